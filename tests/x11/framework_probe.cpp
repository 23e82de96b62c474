// A small program on the framework with a test page, driven by framework_test: each scenario
// prints "REPORT <name> <json>" lines and ends with an exit code the test checks.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "framework/app.h"
#include "framework/args.h"
#include "framework/asset_protocol.h"
#include "framework/native_window.h"
#include "tests/support/test_page.h"
#include "tests/support/web_processes.h"

// Last: Xlib's macros clash with the names above.
#include <gdk/gdkx.h>

namespace {

using fw::Json;

const char* page_head = R"HTML(<!doctype html>
<html><head><meta charset="UTF-8"><title>probe</title></head><body>
<script>
const q = new URLSearchParams(location.search);
)HTML";

const char* page_body = R"HTML(
const report = (name, value) => call('report', {name, value});
async function attempt(fn) { try { return {ok: true, value: await fn()}; } catch (e) { return {ok: false, error: String(e)}; } }

const scenarios = {
  async calls() {
    await report('json', await attempt(() => call('echo', {a: 1, s: 'x', list: [1, 2]})));
    const big = new Uint8Array(8 * 1024 * 1024);
    let sum = 0;
    for (let i = 0; i < big.length; i++) { big[i] = (i * 31 + 7) & 255; sum = (sum + big[i]) % 1000000007; }
    const reply = await attempt(() => call('raw_sum', big));
    await report('raw', {reply, expected: {length: big.length, sum}});
    await report('unknown', await attempt(() => call('no_such_command', {})));
    await report('later', await attempt(() => call('later', {})));
    await report('denied', await attempt(() => call('plugin:updater|check', {})));
    await report('allowed_unbuilt', await attempt(() => call('plugin:path|join', {})));
    await report('focus', await attempt(() => call('plugin:window|set_focus', {})));
    await report('bad_args', await attempt(() => call('plugin:event|listen', {event: 5, handler: 1})));
    await call('done', {});
  },
  async events() {
    const who = q.get('w');
    const got = [];
    await listen('hello', (p) => report('hello-' + who, p));
    if (who === 'a') {
      await listen('tick', (p) => { got.push(p); if (got.length === 1000) report('ticks', got); });
      await listen('go', async () => { await call('plugin:event|emit', {event: 'hello', payload: {from: 'a'}}); });
    }
    await call('ready', {who});
  },
  async shared() {
    // A scheme's answer through shared memory: what came, and a checksum of its body.
    const route = globalThis.__KELVO_SHARED__;
    const get = (scheme, path) => new Promise((resolve) => route.request(scheme, path, (status, headers, size, id) => {
      const body = new Uint8Array(size);
      const copied = size > 0 && route.copy(id, body.buffer);
      let sum = 0;
      for (const b of body) sum = (sum + b) % 1000000007;
      resolve({status, kind: headers['x-kind'] ?? null, size, copied, sum, again: size > 0 && route.copy(id, body.buffer)});
    }));
    await report('shared', route ? {
      big: await get('bulk', '/big'),
      missing: await get('bulk', '/missing'),
      unknown: await get('nosuch', '/big'),
    } : null);
    await call('done', {});
  },
  async assets() {
    const paths = await call('paths', {});
    const out = {};
    for (const [name, p] of Object.entries(paths.files)) {
      const url = name === 'raw_dotdot' ? 'asset://localhost' + p : 'asset://localhost/' + (name === 'encoded_dotdot' ? p : encodeURIComponent(p));
      const r = await attempt(async () => { const res = await fetch(url); return {status: res.status, text: await res.text()}; });
      out[name] = r.ok ? r.value : {status: 0, text: r.error};
    }
    const ranged = await attempt(async () => {
      const res = await fetch('asset://localhost/' + encodeURIComponent(paths.files.inside), {headers: {Range: 'bytes=2-5'}});
      return {status: res.status, text: await res.text(), range: res.headers.get('Content-Range')};
    });
    out.range = ranged.ok ? ranged.value : {status: 0, text: ranged.error};
    await report('assets', out);
    await call('done', {});
  },
  async media() {
    const base = window.__KELVO__.mediaBase;
    await report('media-base', base ?? null);
    const {video: path} = await call('media_paths', {});
    if (!base) return call('done', {});
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    const v = document.createElement('video');
    v.crossOrigin = 'anonymous';
    v.muted = true;
    v.style.width = '320px';
    document.body.appendChild(v);
    const errors = [];
    v.addEventListener('error', () => errors.push(v.error ? v.error.code + ': ' + v.error.message : 'error'));
    v.src = base + encodeURIComponent(path);
    // Its promise may never settle here: nothing waits for it.
    v.play().catch((e) => errors.push('play: ' + e));
    let t = performance.now();
    while (v.currentTime === 0 && !errors.length && performance.now() - t < 30000) await sleep(20);
    const start = {media: v.currentTime, clock: performance.now()};
    await sleep(2000);
    const end = {media: v.currentTime, clock: performance.now()};
    v.pause();

    // Where a seek lands, as drawn on a canvas: the same time twice draws the same picture and
    // another time another one. (Pages draw without GL, where no frame callbacks come.)
    const still = document.createElement('canvas');
    still.width = 192;
    still.height = 108;
    const sctx = still.getContext('2d', {willReadFrequently: true});
    let seekedAt = null;
    const seekTo = async (time) => {
      let seeked = false;
      v.addEventListener('seeked', () => { seeked = true; }, {once: true});
      v.currentTime = time;
      const t0 = performance.now();
      while (!seeked && performance.now() - t0 < 15000) await sleep(10);
      if (!seeked) return null;
      seekedAt = performance.now();
      sctx.drawImage(v, 0, 0, still.width, still.height);
      try {
        return {time: v.currentTime, data: Array.from(sctx.getImageData(0, 0, still.width, still.height).data)};
      } catch (e) {
        errors.push('seek picture: ' + e);
        return null;
      }
    };
    const first = await seekTo(7.3);
    const other = await seekTo(2);
    const again = await seekTo(7.3);
    const same = (a, b) => a !== null && b !== null && a.data.every((x, i) => x === b.data[i]);
    const seek = {landed: [first, other, again].map((s) => (s ? s.time : null)),
                  again: same(first, again), moved: !same(first, other)};

    const canvas = document.createElement('canvas');
    canvas.width = 64;
    canvas.height = 36;
    const ctx = canvas.getContext('2d');
    const pixels = await attempt(() => {
      ctx.drawImage(v, 0, 0, canvas.width, canvas.height);
      const data = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
      let lit = 0;
      for (let i = 0; i < data.length; i += 4) if (data[i] + data[i + 1] + data[i + 2] > 60) lit++;
      return lit;
    });
    await report('media', {errors, start, end, seeked: seekedAt !== null, seek, pixels,
                           readyState: v.readyState, currentTime: v.currentTime});
    await call('media_checks', {base, path});
    await call('done', {});
  },
  async close() {
    const who = q.get('w');
    await listen('kelvo://close-requested', async () => {
      await report('callback', who);
      if (who === 'keep') return;  // a failing callback: the window is not destroyed
      await call('plugin:window|destroy', {});
    });
    await call('ready', {who});
  },
  // A window kept live until shown, sharing the kept-live page's web process, given another label.
  async spare() {
    const who = q.get('w');
    if (who === 'adopted') return call('loaded', {w: who});
    await listen('open', (p) => call('opened', {w: who, payload: p}));
    await call('standing', {w: who});
  },
};
(scenarios[q.get('t')] || (() => report('error', 'unknown scenario')))().catch((e) => report('error', String(e)));
</script></body></html>)HTML";

void report(const std::string& name, const Json& value) {
  std::printf("REPORT %s %s\n", name.c_str(), value.dump().c_str());
  std::fflush(stdout);
}

// One request over a fresh connection, written out in full, so a test can send any Host.
Json http_exchange(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return Json{{"error", std::strerror(errno)}};
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  auto end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return Json{{"error", "no complete reply"}, {"raw", reply.substr(0, 200)}};
  std::istringstream head(reply.substr(0, end));
  std::string line;
  std::getline(head, line);
  Json out;
  out["status"] = line.size() > 12 ? std::stoi(line.substr(9, 3)) : 0;
  Json headers = Json::object();
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  out["headers"] = headers;
  out["body"] = reply.substr(end + 4);
  return out;
}

// This process's listening TCP sockets, from the kernel's tables and its own descriptors.
Json listening_sockets() {
  std::set<std::string> inodes;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) {
      char target[128];
      std::string link = std::string("/proc/self/fd/") + entry->d_name;
      ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      std::string text(target, static_cast<std::size_t>(n));
      if (text.rfind("socket:[", 0) == 0) inodes.insert(text.substr(8, text.size() - 9));
    }
    ::closedir(dir);
  }
  Json out = Json::array();
  for (int family : {4, 6}) {
    std::ifstream table(family == 4 ? "/proc/self/net/tcp" : "/proc/self/net/tcp6");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != "0A" || !inodes.count(inode)) continue;  // 0A: listening
      auto colon = local.find(':');
      std::string hex = local.substr(0, colon);
      unsigned char raw[16];
      for (std::size_t word = 0; word < hex.size() / 8; ++word) {
        std::uint32_t value = static_cast<std::uint32_t>(std::stoul(hex.substr(word * 8, 8), nullptr, 16));
        std::memcpy(raw + word * 4, &value, 4);  // the kernel prints each word in host order
      }
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(family == 4 ? AF_INET : AF_INET6, raw, text, sizeof text);
      out.push_back({{"family", family}, {"address", text}, {"port", std::stoul(local.substr(colon + 1), nullptr, 16)}});
    }
  }
  return out;
}

// Requests to the media route that a page cannot make (another Host, other methods) or should
// not be trusted to judge (the status of refused paths).
void check_media_route(const std::string& base, const std::string& video) {
  // base: "http://127.0.0.1:<port>/<token>/"
  const std::string authority = base.substr(7, base.find('/', 7) - 7);
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(authority.substr(authority.find(':') + 1)));
  const std::string token = base.substr(7 + authority.size() + 1, base.size() - 7 - authority.size() - 2);
  std::string wrong = token;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  const std::string data = fw::local_data_dir();
  auto target = [&](const std::string& path, const std::string& tok) { return "/" + tok + "/" + fw::percent_encode_component(path); };
  auto request = [](const std::string& method, const std::string& path, const std::string& host,
                    const std::string& extra) {
    return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + extra + "\r\n";
  };
  auto get = [&](const std::string& path, const std::string& extra = "") { return request("GET", path, authority, extra); };
  const std::string video_path = target(video, token);
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"range", get(video_path, "Range: bytes=0-99\r\n")},
      {"long", get(target(data + "/kelvo/recordings/long.bin", token), "Range: bytes=100-\r\n")},
      {"whole", get(target(data + "/kelvo/recordings/small.txt", token))},
      {"head", request("HEAD", video_path, authority, "")},
      {"beyond", get(video_path, "Range: bytes=999999999-\r\n")},
      {"post", request("POST", video_path, authority, "Content-Length: 0\r\n")},
      {"wrong_token", get(target(video, wrong))},
      {"no_token", get("/" + fw::percent_encode_component(video))},
      {"outside", get(target(data + "/secret.txt", token))},
      {"dotdot", get(target(data + "/kelvo/../secret.txt", token))},
      {"encoded_dotdot", get("/" + token + "/" + fw::percent_encode_component(data + "/kelvo/") + "%2e%2e%2Fsecret.txt")},
      {"symlink", get(target(data + "/kelvo/recordings/link.txt", token))},
      {"missing", get(target(data + "/kelvo/recordings/none.mp4", token))},
      {"host_name", request("GET", video_path, "localhost:" + std::to_string(port), "")},
      {"host_other", request("GET", video_path, "example.com", "")},
      {"host_port", request("GET", video_path, "127.0.0.1:" + std::to_string(port + 1), "")},
      {"no_host", "GET " + video_path + " HTTP/1.0\r\n\r\n"},
  };
  Json replies = Json::object();
  for (const auto& c : cases) {
    Json reply = http_exchange(port, c.request);
    // Bodies go out in hexadecimal (they may be binary), long ones by their size and FNV-1a hash.
    if (reply.contains("body")) {
      const std::string body = reply["body"].get<std::string>();
      reply.erase("body");
      reply["body_size"] = body.size();
      std::uint64_t hash = 14695981039346656037ull;
      for (unsigned char c : body) hash = (hash ^ c) * 1099511628211ull;
      reply["body_fnv"] = std::to_string(hash);
      if (body.size() <= 200) {
        static const char* hex = "0123456789abcdef";
        std::string text;
        for (unsigned char c : body) text += {hex[c >> 4], hex[c & 15]};
        reply["body_hex"] = text;
      }
    }
    replies[c.name] = reply;
  }
  report("media-http", replies);
  report("media-listening", Json{{"port", port}, {"sockets", listening_sockets()}});
}

class Recorder : public fw::Facility {
 public:
  explicit Recorder(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  fw::Result<void> init(fw::App&) override {
    report("facility", name_);
    return {};
  }

 private:
  std::string name_;
};

// The window's X state as the window manager sees it: mapped, and out of its hands or not.
Json x_state(fw::App& app, const std::string& label) {
  Json state = nullptr;
  app.run_on_main_thread_wait([&] {
    GtkWidget* view = fw::native_web_view(app, label);
    GdkWindow* gdk = view ? gtk_widget_get_window(gtk_widget_get_toplevel(view)) : nullptr;
    if (!gdk) return;
    XWindowAttributes attributes{};
    XGetWindowAttributes(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), &attributes);
    state = {{"viewable", attributes.map_state == IsViewable}, {"override_redirect", attributes.override_redirect != 0}};
  });
  return state;
}

// The spare scenario, on a worker once both pages listen: the label changed, the peer of the
// shared web process gone, the window shown and told, then its web process killed.
void spare_steps(fw::App& app) {
  fw::Window spare(&app, "spare");
  report("processes", testprog::web_processes(getpid()).size());
  report("listens", Json::array({spare.listens("open"), spare.listens("other")}));
  report("parked", x_state(app, "spare"));
  auto taken = spare.relabel("live", "index.html?t=spare&w=adopted");
  report("relabel-taken", taken ? Json("done") : Json(taken.error()));
  auto renamed = spare.relabel("editor-1", "index.html?t=spare&w=adopted");
  report("relabel", renamed ? Json(spare.label()) : Json(renamed.error()));
  report("labels", app.window_labels());
  report("old-label", app.get_window("spare").has_value());
  // The first page of the process goes: the next one still joins it.
  (void)fw::Window(&app, "live").destroy();
  fw::WindowOptions options;
  options.url = "index.html?t=spare&w=third";
  options.visible = false;
  options.share_live_process = true;
  auto third = app.build_window("third", options);
  for (int i = 0; i < 300 && third && !third->listens("open"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  report("processes-after-peer", testprog::web_processes(getpid()).size());
  spare.emit("open", Json{{"n", 7}});
  (void)spare.show();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  report("shown", x_state(app, "editor-1"));
  for (pid_t pid : testprog::web_processes(getpid())) kill(pid, SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario = argc > 1 ? argv[1] : "";
  fw::Context context;
  context.config.product_name = "probe";
  context.config.asset_scope = {"$LOCALDATA/kelvo/**"};
  context.capabilities.windows = {"*"};
  context.capabilities.commands = {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                                   "plugin:event|emit_to", "plugin:window|close",   "plugin:window|destroy",
                                   "plugin:window|set_focus", "plugin:path|join"};
  static const std::string page = std::string(page_head) + testpage::call_js + page_body;
  context.assets = testpage::single_page_table(page.c_str());

  int ready = 0;
  int hellos = 0;
  fw::Builder builder;
  builder.facility(std::make_unique<Recorder>("first")).facility(std::make_unique<Recorder>("second"));
  builder.on_window_event([](fw::App&, const fw::Window& window, const fw::WindowEvent& event) {
    if (event.kind == fw::WindowEventKind::CloseRequested) report("native-close-requested", window.label());
    if (event.kind == fw::WindowEventKind::Destroyed) report("destroyed", window.label());
  });
  builder.invoke_handler([&](fw::App& app, fw::Invoke& call) -> bool {
    const std::string& name = call.command;
    if (name == "report") {
      auto n = fw::arg<std::string>(call, "name");
      const Json& body = std::get<Json>(call.payload);
      report(n ? *n : "?", body.contains("value") ? body["value"] : Json());
      call.responder.resolve(nullptr);
      if (n && n->rfind("hello-", 0) == 0 && ++hellos == 2) app.request_exit(0);
    } else if (name == "echo") {
      call.responder.resolve(std::get<Json>(call.payload));
    } else if (name == "raw_sum") {
      if (!call.is_raw()) {
        call.responder.reject("expected raw bytes");
        return true;
      }
      const auto& bytes = std::get<fw::Bytes>(call.payload);
      std::uint64_t sum = 0;
      for (auto b : bytes) sum = (sum + b) % 1000000007;
      call.responder.resolve(Json{{"length", bytes.size()}, {"sum", sum}});
    } else if (name == "later") {
      fw::Responder responder = call.responder;
      app.spawn([responder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        responder.resolve("from a worker");
      });
    } else if (name == "paths") {
      std::string base = fw::local_data_dir() + "/kelvo";
      Json files = {{"inside", base + "/captures/inside.txt"},
                    {"outside", fw::local_data_dir() + "/secret.txt"},
                    {"dotdot", base + "/../secret.txt"},
                    {"raw_dotdot", base + "/../secret.txt"},
                    {"encoded_dotdot", base + "/%2e%2e/secret.txt"},
                    {"symlink", base + "/captures/link.txt"},
                    {"missing", base + "/captures/none.txt"}};
      call.responder.resolve(Json{{"files", files}});
    } else if (name == "media_paths") {
      call.responder.resolve(Json{{"video", fw::local_data_dir() + "/kelvo/recordings/clip.mp4"}});
    } else if (name == "media_checks") {
      auto base = fw::arg<std::string>(call, "base");
      auto path = fw::arg<std::string>(call, "path");
      if (!base || !path) {
        call.responder.reject("base and path expected");
        return true;
      }
      fw::Responder responder = call.responder;
      // Off the main thread: the exchanges wait for answers.
      std::thread([responder, base = *base, path = *path] {
        check_media_route(base, path);
        responder.resolve(nullptr);
      }).detach();
    } else if (name == "ready") {
      call.responder.resolve(nullptr);
      ++ready;
      if (scenario == "events" && ready == 2) {
        for (int i = 0; i < 1000; ++i) app.emit_to("a", "tick", i);
        app.emit_to("a", "go", nullptr);
      }
      if (scenario == "close" && ready == 2) {
        for (const char* label : {"go", "keep"}) app.get_window(label)->close();
        app.spawn([&app] {
          std::this_thread::sleep_for(std::chrono::milliseconds(1500));
          report("open", app.window_labels());
          if (auto keep = app.get_window("keep")) keep->destroy();  // the last window
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          report("alive", true);
          app.request_exit(0);
        });
      }
    } else if (name == "standing") {
      call.responder.resolve(nullptr);
      if (++ready == 2) app.spawn([&app] { spare_steps(app); });
    } else if (name == "opened") {
      call.responder.resolve(nullptr);
      report("opened", Json{{"label", call.window_label}, {"body", std::get<Json>(call.payload)}});
    } else if (name == "loaded") {
      call.responder.resolve(nullptr);
      report("loaded", Json{{"label", call.window_label}, {"body", std::get<Json>(call.payload)}});
      app.request_exit(0);
    } else if (name == "done") {
      call.responder.resolve(nullptr);
      app.request_exit(0);
    } else {
      return false;
    }
    return true;
  });
  builder.setup([&](fw::App& app) -> fw::Result<void> {
    report("setup", true);
    if (scenario == "setup-fail") return fw::fail("boom");
    if (scenario == "exit0") {
      app.request_exit(0);
      return {};
    }
    auto open = [&](const std::string& label, const std::string& url) {
      fw::WindowOptions options;
      options.url = url;
      options.inner_size = fw::LogicalSize{320, 240};
      if (auto w = app.build_window(label, options); !w) report("error", w.error());
    };
    if (scenario == "calls") open("main", "index.html?t=calls");
    if (scenario == "assets") open("main", "index.html?t=assets");
    if (scenario == "shared") open("main", "index.html?t=shared");
    if (scenario == "media") open("main", "index.html?t=media");
    if (scenario == "events") {
      open("a", "index.html?t=events&w=a");
      open("b", "index.html?t=events&w=b");
    }
    if (scenario == "close") {
      open("go", "index.html?t=close&w=go");
      open("keep", "index.html?t=close&w=keep");
    }
    if (scenario == "spare") {
      fw::WindowOptions live;
      live.url = "index.html?t=spare&w=live";
      live.visible = false;
      live.keep_page_live = true;
      fw::WindowOptions spare;
      spare.url = "index.html?t=spare&w=spare";
      spare.title = "probe spare";
      spare.inner_size = fw::LogicalSize{320, 240};
      spare.visible = false;
      spare.live_until_shown = true;
      spare.share_live_process = true;
      for (auto [label, options] : {std::pair{"live", live}, std::pair{"spare", spare}})
        if (auto w = app.build_window(label, options); !w) report("error", w.error());
    }
    return {};
  });
  // 8 MB of a pattern for "/big", 404 for anything else.
  builder.register_async_scheme("bulk", [](fw::App& app, fw::SchemeRequest request, fw::SchemeResponder responder) {
    app.spawn([path = request.path, responder] {
      fw::SchemeResponse r;
      r.status = path == "/big" ? 200 : 404;
      r.headers = {{"x-kind", "pattern"}};
      if (path == "/big") {
        r.body.resize(8 * 1024 * 1024);
        for (std::size_t i = 0; i < r.body.size(); ++i) r.body[i] = static_cast<std::uint8_t>((i * 31 + 7) & 255);
      }
      responder.respond(std::move(r));
    });
  });
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "probe: %s\n", app.error().c_str());
    return 101;
  }
  // Like the program: exits without a code (the last window closed) are prevented.
  int code = (*app)->run([](fw::App&, const fw::RunEvent& event) {
    if (event.kind == fw::RunEvent::Kind::ExitRequested && !event.exit_code) {
      report("exit-prevented", true);
      event.prevent_exit();
    }
  });
  report("exit", code);
  return code;
}
