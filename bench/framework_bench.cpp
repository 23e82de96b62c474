// Benchmarks of the command channel: call round-trip latency, raw-call throughput, and the
// scheme-response throughput of an 8 MB body (the slow direction), printed with their ratio.
#include <cstdio>
#include <string>

#include "framework/app.h"
#include "tests/support/test_page.h"

namespace {

const char* page_body = R"JS(
(async () => {
  const out = {};
  for (let i = 0; i < 50; i++) await call('ping', {});
  let t = performance.now();
  const calls = 1000;
  for (let i = 0; i < calls; i++) await call('ping', {i});
  out.call_ms = (performance.now() - t) / calls;

  const big = new Uint8Array(8 * 1024 * 1024);
  for (let i = 0; i < big.length; i += 4096) big[i] = i & 255;
  const rounds = 10;
  t = performance.now();
  for (let i = 0; i < rounds; i++) await call('sink', big);
  out.raw_ms = (performance.now() - t) / rounds;

  t = performance.now();
  for (let i = 0; i < 5; i++) {
    const r = await fetch('bench://localhost/frame');
    const b = await r.arrayBuffer();
    if (b.byteLength !== 1920 * 1080 * 4) throw 'short body ' + b.byteLength;
  }
  out.scheme_ms = (performance.now() - t) / 5;
  await call('result', out);
})().catch((e) => call('result', {error: String(e)}));
</script></body></html>)JS";

}  // namespace

int main() {
  static const std::string page = std::string("<!doctype html><html><body><script>") + testpage::call_js + page_body;
  fw::Context context;
  context.capabilities.windows = {"*"};
  context.assets = testpage::single_page_table(page.c_str());
  const fw::Bytes frame(1920 * 1080 * 4, 7);  // one 1080p RGBA frame, as the frame scheme sends it

  fw::Builder builder;
  builder.register_async_scheme("bench", [&](fw::App& app, fw::SchemeRequest, fw::SchemeResponder responder) {
    app.spawn_blocking([&frame, responder] {
      fw::SchemeResponse r;
      r.body = frame;
      responder.respond(std::move(r));
    });
  });
  builder.invoke_handler([](fw::App& app, fw::Invoke& call) {
    if (call.command == "ping" || call.command == "sink") {
      call.responder.resolve(nullptr);
    } else if (call.command == "result") {
      const auto& r = std::get<fw::Json>(call.payload);
      if (r.contains("error")) {
        std::printf("framework bench failed: %s\n", r["error"].dump().c_str());
      } else {
        double mb = 8.0;
        double raw_ms = r["raw_ms"].get<double>(), scheme_ms = r["scheme_ms"].get<double>();
        std::printf("command round trip (JSON)          %8.3f ms per call\n", r["call_ms"].get<double>());
        std::printf("raw call, 8 MB body page -> native %8.1f ms  (%7.1f MB/s)\n", raw_ms, mb / raw_ms * 1000);
        double frame_mb = 1920.0 * 1080 * 4 / (1024 * 1024);
        std::printf("scheme response, 1920x1080 RGBA frame native -> page %6.1f ms  (%7.1f MB/s)\n", scheme_ms,
                    frame_mb / scheme_ms * 1000);
        std::printf("ratio frame response / 8 MB raw call %6.1f x\n", scheme_ms / raw_ms);
      }
      call.responder.resolve(nullptr);
      app.request_exit(0);
    } else {
      return false;
    }
    return true;
  });
  builder.setup([](fw::App& app) -> fw::Result<void> {
    fw::WindowOptions options;
    options.inner_size = fw::LogicalSize{200, 200};
    auto window = app.build_window("bench", options);
    if (!window) return fw::fail(window.error());
    return {};
  });
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "framework bench: %s\n", app.error().c_str());
    return 1;
  }
  return (*app)->run([](fw::App&, const fw::RunEvent& e) {
    if (e.kind == fw::RunEvent::Kind::ExitRequested && !e.exit_code) e.prevent_exit();
  });
}
