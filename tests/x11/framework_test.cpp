// The framework under a real X server: a probe program with a test page is run per scenario
// and its reports, exit code and standard error are checked.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct ProbeRun {
  int exit_code = -1;
  std::vector<std::pair<std::string, json>> reports;
  std::string out, err;

  std::vector<json> all(const std::string& name) const {
    std::vector<json> found;
    for (const auto& [n, v] : reports)
      if (n == name) found.push_back(v);
    return found;
  }
  json one(const std::string& name) const {
    auto found = all(name);
    return found.empty() ? json() : found.front();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [n, v] : reports) out.push_back(n);
    return out;
  }
};

// Runs the probe with a private data folder; kills it after the timeout.
ProbeRun run_probe(const std::string& scenario, const fs::path& data_home, int timeout_s = 40) {
  fs::path out_file = data_home / ("out-" + scenario), err_file = data_home / ("err-" + scenario);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    execl(PROBE_PATH, PROBE_PATH, scenario.c_str(), nullptr);
    _exit(127);
  }
  ProbeRun run;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "probe " << scenario << " timed out";
      break;
    }
    usleep(20000);
  }
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  std::ifstream o(out_file), e(err_file);
  std::stringstream os, es;
  os << o.rdbuf();
  es << e.rdbuf();
  run.out = os.str();
  run.err = es.str();
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("REPORT ", 0) != 0) continue;
    auto space = line.find(' ', 7);
    run.reports.emplace_back(line.substr(7, space - 7), json::parse(line.substr(space + 1)));
  }
  return run;
}

class Framework : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvo-fw-XXXXXX";
    home = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(home); }
  fs::path home;
};

TEST_F(Framework, CallsRoundTripAndErrorsComeBackAsText) {
  ProbeRun run = run_probe("calls", home);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.one("json"), json::parse(R"({"ok":true,"value":{"a":1,"s":"x","list":[1,2]}})"));
  json raw = run.one("raw");
  EXPECT_EQ(raw["reply"]["value"], raw["expected"]) << raw.dump();
  EXPECT_EQ(raw["expected"]["length"], 8 * 1024 * 1024);
  EXPECT_EQ(run.one("unknown"), json::parse(R"({"ok":false,"error":"command no_such_command not found"})"));
  EXPECT_EQ(run.one("later"), json::parse(R"({"ok":true,"value":"from a worker"})"));
  json denied = run.one("denied");
  EXPECT_FALSE(denied["ok"]);
  EXPECT_NE(denied["error"].get<std::string>().find("plugin:updater|check not allowed"), std::string::npos);
  // On the list but not provided by this framework: refused as unknown, not run.
  EXPECT_EQ(run.one("allowed_unbuilt")["error"], "command plugin:path|join not found");
  EXPECT_EQ(run.one("focus"), json::parse(R"({"ok":true,"value":null})"));
  EXPECT_NE(run.one("bad_args")["error"].get<std::string>().find("invalid args `event` for command `plugin:event|listen`"),
            std::string::npos);
}

TEST_F(Framework, FacilitiesStartInOrderBeforeSetup) {
  ProbeRun run = run_probe("exit0", home);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  auto names = run.names();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(run.all("facility"), (std::vector<json>{"first", "second"}));
  EXPECT_EQ(names[2], "setup");
}

TEST_F(Framework, FailingSetupEndsWith101) {
  ProbeRun run = run_probe("setup-fail", home);
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_NE(run.err.find("Failed to setup app: error encountered during setup hook: boom"), std::string::npos) << run.err;
}

TEST_F(Framework, EventsArriveInOrderAndPageEmitsReachEveryWindow) {
  ProbeRun run = run_probe("events", home);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  json ticks = run.one("ticks");
  ASSERT_EQ(ticks.size(), 1000u) << run.out;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(ticks[i], i);
  EXPECT_EQ(run.one("hello-a"), json::parse(R"({"from":"a"})"));
  EXPECT_EQ(run.one("hello-b"), json::parse(R"({"from":"a"})"));
}

TEST_F(Framework, AssetProtocolServesOnlyInsideTheDataFolder) {
  fs::create_directories(home / "kelvo/captures");
  std::ofstream(home / "kelvo/captures/inside.txt") << "0123456789";
  std::ofstream(home / "secret.txt") << "secret";
  fs::create_symlink(home / "secret.txt", home / "kelvo/captures/link.txt");
  ProbeRun run = run_probe("assets", home);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  json a = run.one("assets");
  EXPECT_EQ(a["inside"]["status"], 200);
  EXPECT_EQ(a["inside"]["text"], "0123456789");
  for (const char* refused : {"outside", "dotdot", "raw_dotdot", "encoded_dotdot", "symlink"}) {
    EXPECT_NE(a[refused]["status"], 200) << refused << ": " << a[refused].dump();
    EXPECT_NE(a[refused]["text"], "secret") << refused;
  }
  EXPECT_NE(a["missing"]["status"], 200);
  EXPECT_EQ(a["range"]["status"], 206);
  EXPECT_EQ(a["range"]["text"], "2345");
  EXPECT_EQ(a["range"]["range"], "bytes 2-5/10");
}

TEST_F(Framework, SchemesAnswerThroughSharedMemoryWhole) {
  ProbeRun run = run_probe("shared", home);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  json shared = run.one("shared");
  ASSERT_FALSE(shared.is_null()) << "the page has no shared-memory route";
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < 8 * 1024 * 1024; ++i) sum = (sum + ((i * 31 + 7) & 255)) % 1000000007;
  // Whole, once: a body is the page's to take within its callback only.
  EXPECT_EQ(shared["big"], json({{"status", 200}, {"kind", "pattern"}, {"size", 8 * 1024 * 1024}, {"copied", true},
                                 {"sum", sum}, {"again", false}}));
  EXPECT_EQ(shared["missing"], json({{"status", 404}, {"kind", "pattern"}, {"size", 0}, {"copied", false}, {"sum", 0},
                                     {"again", false}}));
  EXPECT_EQ(shared["unknown"]["status"], 404);
  EXPECT_EQ(shared["unknown"]["kind"], nullptr);
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST_F(Framework, VideosPlayAndSeekFromTheLoopbackRouteWhichRefusesEverythingElse) {
  fs::create_directories(home / "kelvo/recordings");
  const fs::path clip = home / "kelvo/recordings/clip.mp4";
  // Without B-frames, as the program's own recordings are written.
  std::string make = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=1920x1080:rate=30:duration=10 "
                     "-c:v libx264 -preset veryfast -bf 0 -pix_fmt yuv420p '" + clip.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  std::ofstream(home / "kelvo/recordings/small.txt") << "small\n";
  // Longer than the asset protocol's 8 MB pieces, so an open range is sent in many chunks.
  std::string long_file((17u << 20) + 12345, '\0');
  for (std::size_t i = 0; i < long_file.size(); ++i) long_file[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(home / "kelvo/recordings/long.bin", std::ios::binary) << long_file;
  std::uint64_t long_hash = 14695981039346656037ull;
  for (std::size_t i = 100; i < long_file.size(); ++i) long_hash = (long_hash ^ static_cast<unsigned char>(long_file[i])) * 1099511628211ull;
  std::ofstream(home / "secret.txt") << "secret";
  fs::create_symlink(home / "secret.txt", home / "kelvo/recordings/link.txt");
  const auto size = fs::file_size(clip);
  std::string head(100, '\0');
  std::ifstream(clip, std::ios::binary).read(head.data(), 100);

  ProbeRun run = run_probe("media", home, 120);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const std::string base = run.one("media-base").get<std::string>();
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(base, parts, std::regex(R"(http://127\.0\.0\.1:(\d+)/[0-9a-f]{32}/)"))) << base;
  const int port = std::stoi(parts[1]);

  // Plays with the clock, and a seek lands on the frame asked for.
  json media = run.one("media");
  EXPECT_EQ(media["errors"], json::array()) << media.dump();
  const double played = media["end"]["media"].get<double>() - media["start"]["media"].get<double>();
  const double waited = (media["end"]["clock"].get<double>() - media["start"]["clock"].get<double>()) / 1000;
  EXPECT_GT(media["start"]["media"].get<double>(), 0) << media.dump();
  EXPECT_GT(played, waited * 0.5) << media.dump();
  EXPECT_LT(played, waited * 1.25 + 0.1) << media.dump();
  EXPECT_TRUE(media["seeked"]) << media.dump();
  EXPECT_EQ(media["seek"]["landed"], json::array({7.3, 2, 7.3})) << media.dump();
  EXPECT_TRUE(media["seek"]["again"]) << "7.3 s drew another picture the second time: " << media.dump();
  EXPECT_TRUE(media["seek"]["moved"]) << "2 s drew the picture of 7.3 s: " << media.dump();
  // Served for the app origin, the canvas it is drawn on stays readable.
  EXPECT_EQ(media["pixels"]["ok"], true) << media.dump();
  EXPECT_GT(media["pixels"]["value"].get<int>(), 0) << media.dump();

  json http = run.one("media-http");
  auto status = [&](const char* name) { return http[name].value("status", 0); };
  auto header = [&](const char* name, const char* key) { return http[name]["headers"].value(key, std::string()); };
  EXPECT_EQ(status("range"), 206) << http["range"].dump();
  EXPECT_EQ(header("range", "content-range"), "bytes 0-99/" + std::to_string(size));
  EXPECT_EQ(from_hex(http["range"].value("body_hex", std::string())), head);
  EXPECT_EQ(header("range", "access-control-allow-origin"), "kelvo://localhost");
  EXPECT_EQ(status("long"), 206) << http["long"].dump();
  EXPECT_EQ(header("long", "content-range"),
            "bytes 100-" + std::to_string(long_file.size() - 1) + "/" + std::to_string(long_file.size()));
  EXPECT_EQ(http["long"]["body_size"], long_file.size() - 100);
  EXPECT_EQ(http["long"]["body_fnv"], std::to_string(long_hash));
  EXPECT_EQ(status("whole"), 200);
  EXPECT_EQ(from_hex(http["whole"].value("body_hex", std::string())), "small\n");
  EXPECT_EQ(status("head"), 200);
  EXPECT_EQ(header("head", "content-length"), std::to_string(size));
  EXPECT_EQ(http["head"]["body_size"], 0);
  EXPECT_EQ(status("beyond"), 416);
  EXPECT_EQ(status("post"), 405);
  EXPECT_EQ(header("post", "allow"), "GET, HEAD");
  for (const char* refused : {"wrong_token", "no_token", "outside", "symlink", "missing", "host_name", "host_other",
                              "host_port", "no_host"}) {
    EXPECT_EQ(status(refused), 404) << refused << ": " << http[refused].dump();
  }
  // The HTTP library itself turns away paths that climb with "..", before any handler.
  for (const char* refused : {"dotdot", "encoded_dotdot"}) {
    EXPECT_TRUE(status(refused) == 400 || status(refused) == 404) << refused << ": " << http[refused].dump();
  }
  for (auto& [name, reply] : http.items()) {
    EXPECT_EQ(from_hex(reply.value("body_hex", std::string())).find("secret"), std::string::npos) << name;
  }

  // One listening socket, on the loopback address only.
  json listening = run.one("media-listening");
  EXPECT_EQ(listening["sockets"], json::array({{{"family", 4}, {"address", "127.0.0.1"}, {"port", port}}}))
      << listening.dump();
}

// A spare window: parked and mapped out of the window manager's hands while hidden, in the kept-live
// page's web process, taken under another label, shown as an ordinary window, and loaded from its
// new address when its web process ends.
TEST_F(Framework, ASpareWindowSharesTheLiveProcessTakesAnotherLabelAndShowsAsAnOrdinaryWindow) {
  ProbeRun run = run_probe("spare", home);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.one("processes"), 1) << "the two pages do not share one web process";
  EXPECT_EQ(run.one("listens"), json::parse("[true, false]"));
  EXPECT_EQ(run.one("parked"), json::parse(R"({"viewable": true, "override_redirect": true})"));
  EXPECT_EQ(run.one("relabel-taken"), "a window with the label `live` already exists");
  EXPECT_EQ(run.one("relabel"), "editor-1");
  EXPECT_EQ(run.one("labels"), json::parse(R"(["editor-1", "live"])"));
  EXPECT_EQ(run.one("old-label"), false);
  EXPECT_EQ(run.one("processes-after-peer"), 1) << "a page built after the first one went started a process";
  EXPECT_EQ(run.one("shown"), json::parse(R"({"viewable": true, "override_redirect": false})"));
  // The page hears under its new label, and comes back from the new address.
  EXPECT_EQ(run.one("opened"), json::parse(R"({"label": "editor-1", "body": {"w": "spare", "payload": {"n": 7}}})"));
  EXPECT_EQ(run.one("loaded"), json::parse(R"({"label": "editor-1", "body": {"w": "adopted"}})"));
}

TEST_F(Framework, CloseRequestsRunTheCallbackAndTheLastWindowKeepsTheProcess) {
  ProbeRun run = run_probe("close", home);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  auto names = run.names();
  auto at = [&](const std::string& name, const json& value) {
    for (std::size_t i = 0; i < run.reports.size(); ++i)
      if (run.reports[i].first == name && run.reports[i].second == value) return static_cast<long>(i);
    return -1L;
  };
  // The program's handler first, then the page's callback, then the window goes.
  EXPECT_GE(at("native-close-requested", "go"), 0);
  EXPECT_LT(at("native-close-requested", "go"), at("callback", "go"));
  EXPECT_LT(at("callback", "go"), at("destroyed", "go"));
  // A failing callback keeps its window open.
  EXPECT_GE(at("callback", "keep"), 0);
  EXPECT_EQ(run.one("open"), json::array({"keep"}));
  // Destroying the last window asks to exit without a code; that is prevented.
  EXPECT_GE(at("destroyed", "keep"), 0);
  EXPECT_EQ(run.one("exit-prevented"), true);
  EXPECT_LT(at("exit-prevented", true), at("alive", true));
  EXPECT_EQ(run.one("exit"), 0);
}

}  // namespace
