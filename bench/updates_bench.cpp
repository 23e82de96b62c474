// The updater's two heavy paths on a 64 MiB release signed with a fresh minisign key: our verifier
// against the `minisign -Vm` process on the same file, and the facility's download from the
// loopback HTTPS server with an "update-status" event per chunk to a shown window against the
// same download with no events. Medians of five alternating runs each.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/context.h"
#include "framework/minisign.h"
#include "framework/updater.h"
#include "src/updates/updates.h"
#include "tests/support/loopback_https.h"
#include "tests/support/test_page.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t body_size = std::size_t{64} << 20;
constexpr int runs = 5;
const std::string version = "0.5.0";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "updates_bench: %s\n", what.c_str());
  std::exit(1);
}

// Incompressible bytes, so nothing on the way can shrink the transfer.
std::string release_body() {
  std::string bytes(body_size, '\0');
  std::uint64_t z = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    z ^= z << 13;
    z ^= z >> 7;
    z ^= z << 17;
    std::memcpy(&bytes[i], &z, 8);
  }
  return bytes;
}

// One `minisign -Vm` run, its output discarded; the seconds from spawn to exit.
double minisign_verify(const fs::path& file, const fs::path& pub) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string m = file.string(), p = pub.string();
  std::vector<char*> argv{const_cast<char*>("minisign"), const_cast<char*>("-Vm"), const_cast<char*>(m.c_str()),
                          const_cast<char*>("-p"), const_cast<char*>(p.c_str()), nullptr};
  auto t0 = Clock::now();
  pid_t pid = 0;
  int err = posix_spawnp(&pid, "minisign", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) die("cannot start minisign: " + std::string(std::strerror(err)));
  int status = 0;
  waitpid(pid, &status, 0);
  auto spent = Clock::now() - t0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("minisign -Vm refused the release");
  return seconds(spent);
}

// The page of the shown window: a progress bar fed by "update-status", as the updates panel is,
// and a report of how many events one download brought once its "verifying" arrives.
const char* page_body = R"JS(
const bar = document.querySelector('progress');
let count = 0;
listen('update-status', (s) => {
  if (s.phase === 'downloading' && s.downloaded === 0) count = 0;
  count++;
  if (s.total !== null) bar.max = s.total;
  bar.value = s.downloaded;
  if (s.phase === 'verifying') call('received', {count});
}).then(() => call('ready', {}));
</script></body></html>)JS";

// What the page has acknowledged, one download at a time.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t downloads = 0;
  std::uint64_t last_count = 0;
};

struct Release {
  fs::path root, www, file;
  std::optional<loopback::Certificates> certs;
  std::optional<loopback::SigningKey> key;
  std::string signature;  // the Base64 of the signature file
};

void verify_bench(const Release& r) {
  const std::string bytes = loopback::read_file(r.file);
  const fw::Bytes body(bytes.begin(), bytes.end());
  const std::string pubkey = r.key->pubkey();
  {
    auto parsed = fw::minisign::parse_signature(r.signature);
    if (!parsed) die(parsed.error());
  }
  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto ok = fw::minisign::verify_base64(pubkey, r.signature, body, version);
    ours.push_back(seconds(Clock::now() - t0));
    if (!ok) die(ok.error());
    theirs.push_back(minisign_verify(r.file, r.key->pub));
  }
  const double a = median(ours), b = median(theirs);
  std::printf("updates_bench: verify 64 MiB    ours %7.1f ms  minisign -Vm %7.1f ms  ratio %.3f (target <= 1.2)%s\n",
              a * 1000, b * 1000, a / b, a / b <= 1.2005 ? "" : "  ABOVE TARGET");
}

// Runs on a worker once the page listens: the check, then downloads with and without events.
void download_bench(fw::App& app, Received& received) {
  auto* facility = app.facility<fw::UpdaterFacility>();
  if (!facility) die("the updater facility is missing");
  auto updater = facility->builder().timeout(std::chrono::seconds(60)).build();
  if (!updater) die(updater.error());
  auto offer = updater->check();
  if (!offer) die(offer.error());
  if (!*offer) die("the loopback manifest offers nothing");
  fw::Update update = **offer;
  update.set_timeout(std::chrono::seconds(120));

  kelvo::updates::UpdateState state("0.4.0");
  std::vector<double> quiet, eventful;
  std::uint64_t chunks = 0, delivered = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto plain = update.download(nullptr, nullptr);
    quiet.push_back(seconds(Clock::now() - t0));
    if (!plain) die(plain.error());

    // As the install reports its download: the status changed under its lock, the copy emitted.
    auto change = [&](auto&& f) {
      kelvo::updates::UpdateStatus copy = state.inner.with([&](kelvo::updates::UpdateInner& inner) {
        f(inner.status);
        return inner.status;
      });
      kelvo::updates::emit_status(app, copy);
    };
    std::uint64_t before;
    {
      std::lock_guard lock(received.mutex);
      before = received.downloads;
    }
    chunks = 0;
    t0 = Clock::now();
    change([](kelvo::updates::UpdateStatus& s) {
      s.phase = "downloading";
      s.downloaded = 0;
      s.total = std::nullopt;
    });
    auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> announced) {
      ++chunks;
      change([&](kelvo::updates::UpdateStatus& s) {
        s.downloaded += length;
        s.total = announced;
      });
    };
    auto on_finish = [&] { change([](kelvo::updates::UpdateStatus& s) { s.phase = "verifying"; }); };
    auto shown = update.download(on_chunk, on_finish);
    if (!shown) die(shown.error());
    // Done once the window has taken the last event too.
    std::unique_lock lock(received.mutex);
    if (!received.changed.wait_for(lock, std::chrono::seconds(60), [&] { return received.downloads > before; }))
      die("the window did not report the download's events");
    eventful.push_back(seconds(Clock::now() - t0));
    delivered = received.last_count;
  }
  const double a = median(eventful), b = median(quiet);
  std::printf("updates_bench: download 64 MiB  %llu chunks, %llu events reached the window\n",
              static_cast<unsigned long long>(chunks), static_cast<unsigned long long>(delivered));
  std::printf("updates_bench: download 64 MiB  events to a window %7.1f ms  no events %7.1f ms  ratio %.3f (target <= 2)%s\n",
              a * 1000, b * 1000, a / b, a / b <= 2.0005 ? "" : "  ABOVE TARGET");
}

}  // namespace

int main() {
  Release r;
  char tmpl[] = "/tmp/kelvo-updates-bench-XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp failed");
  r.root = tmpl;
  r.www = r.root / "www";
  r.file = r.www / "kelvo-setup";
  fs::create_directories(r.www);
  setenv("XDG_CACHE_HOME", (r.root / "cache").c_str(), 1);
  std::printf("updates_bench: a 64 MiB release, a fresh minisign key, a loopback HTTPS server\n");
  std::fflush(stdout);
  try {
    r.certs.emplace(r.root / "tls");
    r.key.emplace(r.root / "key");
    loopback::write_file(r.file, release_body());
    r.signature = r.key->sign(r.file, loopback::SigningKey::comment_for(version));
  } catch (const std::exception& e) {
    die(e.what());
  }

  verify_bench(r);
  std::fflush(stdout);

  int code = 1;
  {
    std::unique_ptr<loopback::HttpsServer> server;
    try {
      server = std::make_unique<loopback::HttpsServer>(r.certs->cert, r.certs->key, r.www);
    } catch (const std::exception& e) {
      die(e.what());
    }
    fw::Json manifest = {{"version", version},
                         {"notes", nullptr},
                         {"pub_date", "2026-12-01T10:00:00Z"},
                         {"platforms",
                          {{std::string(fw::kUpdaterTarget),
                            {{"url", server->url("/files/kelvo-setup")}, {"signature", r.signature}}}}}};
    loopback::write_file(r.www / "latest.json", manifest.dump());

    static const std::string page =
        std::string("<!doctype html><html><body><progress></progress><script>") + testpage::call_js + page_body;
    fw::Context context;
    context.config.version = "0.4.0";
    context.config.updater.endpoints = {server->url("/files/latest.json")};
    context.config.updater.pubkey = r.key->pubkey();
    context.config.updater.ca_file = r.certs->ca.string();
    context.capabilities.windows = {"*"};
    context.capabilities.commands = {"plugin:event|listen"};
    context.assets = testpage::single_page_table(page.c_str());

    Received received;
    fw::Builder builder;
    builder.facility(std::make_unique<fw::UpdaterFacility>());
    builder.invoke_handler([&received](fw::App& app, fw::Invoke& call) {
      if (call.command == "ready") {
        call.responder.resolve(nullptr);
        std::thread([&app, &received] {
          download_bench(app, received);
          app.request_exit(0);
        }).detach();
      } else if (call.command == "received") {
        const auto& body = std::get<fw::Json>(call.payload);
        {
          std::lock_guard lock(received.mutex);
          received.last_count = body.value("count", std::uint64_t{0});
          ++received.downloads;
        }
        received.changed.notify_all();
        call.responder.resolve(nullptr);
      } else {
        return false;
      }
      return true;
    });
    builder.setup([](fw::App& app) -> fw::Result<void> {
      fw::WindowOptions options;
      options.title = "Updates";
      options.inner_size = fw::LogicalSize{420, 240};
      auto window = app.build_window("updates", options);
      if (!window) return fw::fail(window.error());
      return {};
    });
    auto app = builder.build(std::move(context));
    if (!app) die(app.error());
    code = (*app)->run([](fw::App&, const fw::RunEvent& e) {
      if (e.kind == fw::RunEvent::Kind::ExitRequested && !e.exit_code) e.prevent_exit();
    });
  }
  fs::remove_all(r.root);
  return code;
}
