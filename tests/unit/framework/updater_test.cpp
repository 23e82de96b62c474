// The updater facility: manifest reading, Content-Length, the installer's start, and the transport
// against a small loopback https server of this test's own (certificates made with openssl,
// installers signed with minisign).
#include "framework/updater.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <random>
#include <thread>

#include "framework/minisign.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using fw::Json;

using testprog::base64;
using testprog::quote;
using testprog::run;
using testprog::slurp;
using testprog::write_bytes;

fs::path make_temp_dir(const char* stem) {
  std::string tmpl = std::string("/tmp/") + stem + "-XXXXXX";
  return mkdtemp(tmpl.data());
}

fw::semver::Version v(const char* text) { return *fw::semver::parse(text); }

// ---- manifest, lengths, texts -------------------------------------------------------------

TEST(Updater, ManifestReading) {
  fw::UpdaterConfig config;
  config.pubkey = "KEY";
  config.ca_file = "/ca.pem";
  const Json platform = {{"url", "https://dl.example/kelvo-0.5.0"}, {"signature", "U0lH"}};
  auto manifest = [&](Json patch) {
    Json m = {{"version", "0.5.0"}, {"notes", "Faster."}, {"pub_date", "2026-01-01T00:00:00Z"},
              {"platforms", {{"linux-x86_64", platform}, {"windows-x86_64", platform}}}};
    for (auto& [key, value] : patch.items()) {
      if (value.is_null() && key.starts_with("-")) {
        m.erase(key.substr(1));
      } else {
        m[key] = value;
      }
    }
    return m.dump();
  };
  auto fault = [](const char* key, const char* problem) {
    return std::string("The update manifest's \"") + key + "\" " + problem + ".";
  };
  struct Case {
    const char* name;
    std::string body;
    bool allow_downgrades;
    std::optional<std::string> offered;  // version offered
    std::string error;                   // when not empty
  } cases[] = {
      {"newer", manifest({}), false, "0.5.0", ""},
      {"same", manifest({{"version", "0.4.0"}}), false, std::nullopt, ""},
      {"older", manifest({{"version", "0.3.0"}}), false, std::nullopt, ""},
      {"older with downgrades", manifest({{"version", "0.3.0"}}), true, "0.3.0", ""},
      {"same with downgrades", manifest({{"version", "0.4.0"}}), true, std::nullopt, ""},
      {"pre-release of the next", manifest({{"version", "0.5.0-beta.1"}}), false, "0.5.0-beta.1", ""},
      {"pre-release of ours", manifest({{"version", "0.4.0-rc.1"}}), false, std::nullopt, ""},
      {"not newer and no installers", manifest({{"version", "0.4.0"}, {"-platforms", nullptr}}), false, std::nullopt, ""},
      {"not newer, other platforms only", manifest({{"version", "0.4.0"}, {"platforms", {{"windows-x86_64", platform}}}}),
       false, std::nullopt, ""},
      {"notes null", manifest({{"notes", nullptr}}), false, "0.5.0", ""},
      {"notes absent", manifest({{"-notes", nullptr}}), false, "0.5.0", ""},
      {"newer without our platform", manifest({{"platforms", {{"windows-x86_64", platform}}}}), false, std::nullopt,
       fault("platforms.linux-x86_64", "is missing")},
      {"newer without platforms", manifest({{"-platforms", nullptr}}), false, std::nullopt, fault("platforms", "is missing")},
      {"platforms a list", manifest({{"platforms", Json::array()}}), false, std::nullopt, fault("platforms", "is not an object")},
      {"platform a text", manifest({{"platforms", {{"linux-x86_64", "x"}}}}), false, std::nullopt,
       fault("platforms.linux-x86_64", "is not an object")},
      {"plain http installer", manifest({{"platforms", {{"linux-x86_64", {{"url", "http://dl.example/k"}, {"signature", "U0lH"}}}}}}),
       false, std::nullopt, fault("platforms.linux-x86_64.url", "is not an https address")},
      {"installer address not a URL", manifest({{"platforms", {{"linux-x86_64", {{"url", "kelvo-0.5.0"}, {"signature", "U0lH"}}}}}}),
       false, std::nullopt, fault("platforms.linux-x86_64.url", "is not an https address")},
      {"no installer address", manifest({{"platforms", {{"linux-x86_64", {{"signature", "U0lH"}}}}}}), false, std::nullopt,
       fault("platforms.linux-x86_64.url", "is missing")},
      {"no signature", manifest({{"platforms", {{"linux-x86_64", {{"url", "https://dl.example/k"}}}}}}), false, std::nullopt,
       fault("platforms.linux-x86_64.signature", "is missing")},
      {"signature a number", manifest({{"platforms", {{"linux-x86_64", {{"url", "https://dl.example/k"}, {"signature", 5}}}}}}),
       false, std::nullopt, fault("platforms.linux-x86_64.signature", "is not text")},
      {"no version", manifest({{"-version", nullptr}}), false, std::nullopt, fault("version", "is missing")},
      {"version a number", manifest({{"version", 5}}), false, std::nullopt, fault("version", "is not text")},
      {"version with a v", manifest({{"version", "v0.5.0"}}), false, std::nullopt, fault("version", "is not a semantic version")},
      {"version of two parts", manifest({{"version", "0.5"}}), false, std::nullopt, fault("version", "is not a semantic version")},
      {"version with a leading zero", manifest({{"version", "0.05.0"}}), false, std::nullopt,
       fault("version", "is not a semantic version")},
      {"notes a number", manifest({{"notes", 3}}), false, std::nullopt, fault("notes", "is not text")},
      {"a list", "[]", false, std::nullopt, "The update manifest is not a JSON object."},
      {"not JSON", "<html>502</html>", false, std::nullopt, "The update manifest is not a JSON object."},
      {"empty", "", false, std::nullopt, "The update manifest is not a JSON object."},
  };
  for (const auto& c : cases) {
    config.allow_downgrades = c.allow_downgrades;
    auto result = fw::read_manifest(c.body, config, v("0.4.0"));
    if (!c.error.empty()) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    ASSERT_EQ(result->has_value(), c.offered.has_value()) << c.name;
    if (c.offered) {
      EXPECT_EQ((*result)->version, *c.offered) << c.name;
    }
  }

  config.allow_downgrades = false;
  auto update = fw::read_manifest(manifest({}), config, v("0.4.0"));
  ASSERT_TRUE(update && *update);
  EXPECT_EQ((*update)->current_version, "0.4.0");
  EXPECT_EQ((*update)->notes, "Faster.");
  EXPECT_EQ((*update)->pub_date, "2026-01-01T00:00:00Z");
  EXPECT_EQ((*update)->target, "linux-x86_64");
  EXPECT_EQ((*update)->download_url, "https://dl.example/kelvo-0.5.0");
  EXPECT_EQ((*update)->signature, "U0lH");
  EXPECT_EQ((*update)->config.pubkey, "KEY");
  EXPECT_EQ((*update)->config.ca_file, "/ca.pem");
}

TEST(Updater, ContentLengthIsAnUnsignedDecimalNumber) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> length;
  } cases[] = {
      {"0", 0},
      {"1", 1},
      {"67108864", 67108864},
      {" 42\t", 42},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"12 34", std::nullopt},
      {"12,12", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::parse_content_length(c.value), c.length) << '"' << c.value << '"';
}

TEST(Updater, FixedTexts) {
  EXPECT_EQ(fw::too_large_text(fw::UpdaterConfig().max_download_bytes), "The update is larger than 256 MiB.");
  EXPECT_EQ(fw::too_large_text(1 << 20), "The update is larger than 1 MiB.");
  EXPECT_EQ(fw::too_large_text(1000), "The update is larger than 1000 bytes.");
  EXPECT_EQ(fw::http_status_text(404), "404 Not Found");
  EXPECT_EQ(fw::http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(fw::http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(fw::http_status_text(599), "599");
  EXPECT_EQ(fw::installer_args("passive"), std::vector<std::string>{"--passive"});
  EXPECT_EQ(fw::installer_args("basicUi"), std::vector<std::string>{});
}

TEST(Updater, BuildingRefusesWhatCannotBeTrusted) {
  const std::string key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgREEyNkZDNDAzOEYyMEU5RQpSV1NlRHZJNFFQd20ydUN0cnQ4K0dXS0wvKytLNG5tNDFCR05hVlRLM0IySjJsOTBIZVA1MnBSYwo=";
  auto build = [&](std::vector<std::string> endpoints, std::string pubkey, std::string version) {
    fw::UpdaterConfig config;
    config.endpoints = std::move(endpoints);
    config.pubkey = std::move(pubkey);
    return fw::UpdaterBuilder(config, version).timeout(std::chrono::seconds(20)).build();
  };
  const std::string good = "https://releases.example/kelvo/update/latest.json";
  EXPECT_TRUE(build({good}, key, "0.4.0"));
  EXPECT_EQ(build({}, key, "0.4.0").error(), "The updater has no endpoint.");
  EXPECT_EQ(build({good, "http://releases.example/latest.json"}, key, "0.4.0").error(),
            "The update endpoint is not an https address: http://releases.example/latest.json");
  EXPECT_EQ(build({"releases.example/latest.json"}, key, "0.4.0").error(),
            "The update endpoint is not an https address: releases.example/latest.json");
  EXPECT_EQ(build({good}, key.substr(4), "0.4.0").error(), fw::minisign::kKeyUnreadable);
  EXPECT_EQ(build({good}, key, "0.4").error(), "The running version is not a semantic version: 0.4");
}

// ---- the installer's start ----------------------------------------------------------------

// Records how it was started, then leaves.
const char* kProbeInstaller = R"sh(#!/bin/sh
m="$KELVO_TEST_MARKER"
ls -l /proc/self/fd | sed -n 's/.* \([0-9]*\) -> \(.*\)/fd \1 \2/p' >> "$m.part"
echo "args $*" >> "$m.part"
echo "pid $$" >> "$m.part"
echo "sid $(cut -d' ' -f6 /proc/$$/stat)" >> "$m.part"
echo "stdin $(readlink /proc/$$/fd/0)" >> "$m.part"
grep -E '^Sig(Blk|Ign):' /proc/$$/status | tr -d ':' >> "$m.part"
echo "dir $(stat -c %a "$(dirname "$0")")" >> "$m.part"
echo "file $(stat -c %a "$0")" >> "$m.part"
echo "self $0" >> "$m.part"
cat "$0" > "$m.body"
mv "$m.part" "$m"
)sh";

std::multimap<std::string, std::string> read_marker(const fs::path& path) {
  std::multimap<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::size_t blank = line.find_first_of(" \t");
    out.emplace(line.substr(0, blank), blank == std::string::npos ? "" : line.substr(blank + 1));
  }
  return out;
}

TEST(Updater, InstallStartsTheVerifiedBytesAloneInAPrivateDirectory) {
  const fs::path tmp = make_temp_dir("kelvo-install");
  const fs::path cache = tmp / "cache";  // missing: made on the way
  const fs::path marker = tmp / "marker";
  ASSERT_EQ(setenv("XDG_CACHE_HOME", cache.c_str(), 1), 0);
  ASSERT_EQ(setenv("KELVO_TEST_MARKER", marker.c_str(), 1), 0);
  // What the installer must not inherit: an open descriptor, a blocked and an ignored signal.
  write_bytes(tmp / "leak", "x");
  int leak = open((tmp / "leak").c_str(), O_RDONLY);
  ASSERT_GE(leak, 3);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  auto old_usr2 = signal(SIGUSR2, SIG_IGN);

  fw::Update update;
  update.config.install_mode = "passive";
  const std::string script = kProbeInstaller;
  auto started = update.install(fw::Bytes(script.begin(), script.end()));

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  signal(SIGUSR2, old_usr2);
  close(leak);
  unsetenv("XDG_CACHE_HOME");
  ASSERT_TRUE(started) << started.error();
  for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(marker));
  auto m = read_marker(marker);

  EXPECT_EQ(m.find("args")->second, "--passive");
  const std::string self = m.find("self")->second;
  EXPECT_EQ(fs::path(self).parent_path().parent_path(), cache / "kelvo") << self;
  EXPECT_TRUE(fs::path(self).parent_path().filename().string().starts_with("update-")) << self;
  EXPECT_EQ(m.find("dir")->second, "700");
  EXPECT_EQ(m.find("file")->second, "700");
  EXPECT_EQ(fs::status(cache / "kelvo").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(slurp(marker.string() + ".body"), script);
  EXPECT_EQ(m.find("stdin")->second, "/dev/null");
  // Its own session: the session id is its own process id, not ours.
  EXPECT_EQ(m.find("sid")->second, m.find("pid")->second);
  EXPECT_NE(m.find("sid")->second, std::to_string(getsid(0)));
  EXPECT_EQ(m.find("SigBlk")->second, "0000000000000000");
  EXPECT_EQ(m.find("SigIgn")->second, "0000000000000000");
  // What the shell hands its commands: 0, 1 and 2, besides the folder `ls` reads.
  std::set<int> fds;
  for (auto [it, end] = m.equal_range("fd"); it != end; ++it) {
    const int number = std::stoi(it->second.substr(0, it->second.find(' ')));
    const std::string target = it->second.substr(it->second.find(' ') + 1);
    if (!(target.starts_with("/proc/") && target.ends_with("/fd"))) fds.insert(number);
    EXPECT_NE(target, (tmp / "leak").string());
  }
  EXPECT_EQ(fds, (std::set<int>{0, 1, 2}));
  fs::remove_all(tmp);
}

TEST(Updater, SpawnRunsElfAndRefusesWhatIsNotExecutable) {
  const fs::path tmp = make_temp_dir("kelvo-spawn");
  const std::string elf = slurp("/bin/true");
  auto started = fw::spawn_installer(fw::Bytes(elf.begin(), elf.end()), tmp.string(), {"--passive"});
  ASSERT_TRUE(started) << started.error();
  int status = -1;
  ASSERT_EQ(waitpid(started->pid, &status, 0), started->pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(slurp(started->path), elf);
  EXPECT_EQ(getsid(0) == started->pid, false);

  const std::string text = "just some text, no interpreter line\n";
  auto refused = fw::spawn_installer(fw::Bytes(text.begin(), text.end()), tmp.string(), {"--passive"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Exec format error (os error 8)");
  // The failed one leaves nothing behind; the started one's directory stays for it.
  std::size_t dirs = 0;
  for (const auto& entry : fs::directory_iterator(tmp)) dirs += entry.is_directory();
  EXPECT_EQ(dirs, 1u);
  fs::remove_all(tmp);
}

// ---- the transport, against a loopback https server ----------------------------------------

const char* kServer = R"py(import http.server, os, ssl, sys
root, cert, key = sys.argv[1:4]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, length=True, extra=()):
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        if length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for i in range(0, len(body), 16384):
            part = body[i:i + 16384]
            self.wfile.write(part if length else b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.flush()
        if not length:
            self.wfile.write(b"0\r\n\r\n")

    def do_GET(self):
        kind, _, name = self.path.lstrip("/").partition("/")
        port = self.server.server_address[1]
        if kind == "redirect":
            return self.send_body(302, b"", extra=[("Location", "/files/" + name)])
        if kind == "redirect-http":
            return self.send_body(302, b"", extra=[("Location", "http://127.0.0.1:%d/files/%s" % (port, name))])
        path = os.path.join(root, name)
        if kind not in ("files", "chunked") or "/" in name or not os.path.isfile(path):
            return self.send_body(404, b"not here")
        if not name.endswith(".json") and self.headers.get("Accept") != "application/octet-stream":
            return self.send_body(406, b"wrong Accept")
        self.send_body(200, open(path, "rb").read(), length=(kind == "files"))

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)py";

class UpdaterTransport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(make_temp_dir("kelvo-transport"));
    const fs::path& d = *dir_;
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    for (const char* ca : {"ca", "other-ca"})
      run("openssl req -x509" + ec + " -keyout " + quote((d / ca).string() + ".key") + " -out " +
          quote((d / ca).string() + ".pem") + " -days 2 -subj /CN=" + ca +
          " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    write_bytes(d / "server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    run("openssl req" + ec + " -keyout " + quote((d / "server.key").string()) + " -out " +
        quote((d / "server.csr").string()) + " -subj /CN=127.0.0.1");
    run("openssl x509 -req -in " + quote((d / "server.csr").string()) + " -CA " + quote((d / "ca.pem").string()) +
        " -CAkey " + quote((d / "ca.key").string()) + " -CAcreateserial -days 2 -extfile " +
        quote((d / "server.ext").string()) + " -out " + quote((d / "server.pem").string()));
    run("minisign -G -W -p " + quote((d / "k.pub").string()) + " -s " + quote((d / "k.key").string()));

    const fs::path files = d / "files";
    fs::create_directory(files);
    std::mt19937 gen(3);
    std::string big(3 << 20, '\0');
    for (auto& c : big) c = static_cast<char>(gen());
    for (auto [name, body] : {std::pair<std::string, std::string>{"installer", big}, {"empty", ""}, {"one", "#"}}) {
      write_bytes(files / name, body);
      run("minisign -S -s " + quote((d / "k.key").string()) + " -m " + quote((files / name).string()) + " -x " +
          quote((d / (name + ".minisig")).string()) + " -t " +
          quote("timestamp:1700000000\tfile:" + name + "\tversion:0.5.0"));
    }
    write_bytes(d / "server.py", kServer);
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execlp("python3", "python3", (d / "server.py").c_str(), files.c_str(), (d / "server.pem").c_str(),
             (d / "server.key").c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = std::atoi(line.c_str());
    write_bytes(files / "latest.json",
               Json{{"version", "0.5.0"},
                    {"notes", "Better."},
                    {"platforms",
                     {{"linux-x86_64", {{"url", base() + "/files/installer"}, {"signature", signature_of("installer")}}}}}}
                   .dump());
  }
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    ASSERT_GT(port_, 0) << "the loopback server did not start (python3, openssl and minisign are needed)";
  }

  static std::string base() { return "https://127.0.0.1:" + std::to_string(port_); }
  static std::string signature_of(const std::string& name) { return base64(slurp(*dir_ / (name + ".minisig"))); }
  static std::string file(const std::string& name) { return slurp(*dir_ / "files" / name); }

  static fw::UpdaterConfig config() {
    fw::UpdaterConfig c;
    c.pubkey = base64(slurp(*dir_ / "k.pub"));
    c.ca_file = (*dir_ / "ca.pem").string();
    return c;
  }

  static fw::Result<std::optional<fw::Update>> check(std::vector<std::string> endpoints, fw::UpdaterConfig c = config()) {
    c.endpoints = std::move(endpoints);
    auto updater = fw::UpdaterBuilder(c, "0.4.0").timeout(std::chrono::seconds(10)).build();
    if (!updater) return fw::fail(updater.error());
    return updater->check();
  }

  static fw::Update update_of(const std::string& route, const std::string& name, fw::UpdaterConfig c = config()) {
    fw::Update u;
    u.version = "0.5.0";
    u.download_url = base() + "/" + route + "/" + name;
    u.signature = signature_of(name);
    u.config = std::move(c);
    u.set_timeout(std::chrono::seconds(10));
    return u;
  }

  struct Progress {
    std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
    int finished = 0;
    std::size_t chunks_at_finish = 0;
    std::uint64_t received() const {
      std::uint64_t sum = 0;
      for (const auto& chunk : chunks) sum += chunk.first;
      return sum;
    }
  };

  static fw::Result<fw::Bytes> download(const fw::Update& update, Progress& p) {
    return update.download([&](std::size_t n, std::optional<std::uint64_t> total) { p.chunks.emplace_back(n, total); },
                           [&] {
                             ++p.finished;
                             p.chunks_at_finish = p.chunks.size();
                           });
  }

  static inline fs::path* dir_ = nullptr;
  static inline pid_t pid_ = -1;
  static inline int port_ = 0;
};

TEST_F(UpdaterTransport, CheckFetchesTheManifestOverVerifiedHttps) {
  for (const std::string& endpoint : {base() + "/files/latest.json", base() + "/redirect/latest.json"}) {
    auto found = check({endpoint});
    ASSERT_TRUE(found) << endpoint << ": " << found.error();
    ASSERT_TRUE(*found) << endpoint;
    EXPECT_EQ((*found)->version, "0.5.0");
    EXPECT_EQ((*found)->notes, "Better.");
    EXPECT_EQ((*found)->download_url, base() + "/files/installer");
    EXPECT_EQ((*found)->timeout, std::chrono::milliseconds(10000));
  }
  EXPECT_EQ(check({base() + "/files/none.json"}).error(), "Update check failed with status: 404 Not Found");
  auto second = check({base() + "/files/none.json", base() + "/files/latest.json"});
  ASSERT_TRUE(second && *second);

  // Leaving https on a redirect, a certificate from another authority and a name the certificate
  // does not hold are all refused by the transport.
  fw::UpdaterConfig untrusted = config();
  untrusted.ca_file = (*dir_ / "other-ca.pem").string();
  for (auto [what, result] : {std::pair{"redirect to http", check({base() + "/redirect-http/latest.json"})},
                              {"other authority", check({base() + "/files/latest.json"}, untrusted)},
                              {"system authorities", check({base() + "/files/latest.json"}, [] {
                                 auto c = config();
                                 c.ca_file.clear();
                                 return c;
                               }())},
                              {"other host name", check({"https://localhost:" + std::to_string(port_) + "/files/latest.json"})}}) {
    ASSERT_FALSE(result) << what;
    EXPECT_TRUE(result.error().starts_with("Network error: ")) << what << ": " << result.error();
  }
}

TEST_F(UpdaterTransport, DownloadReportsEveryChunkThenVerifies) {
  const std::string body = file("installer");
  for (const char* route : {"files", "chunked"}) {
    Progress p;
    auto bytes = download(update_of(route, "installer"), p);
    ASSERT_TRUE(bytes) << route << ": " << bytes.error();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), body) << route;
    EXPECT_GT(p.chunks.size(), 10u) << route;
    EXPECT_EQ(p.received(), body.size()) << route;
    EXPECT_EQ(p.finished, 1) << route;
    EXPECT_EQ(p.chunks_at_finish, p.chunks.size()) << route;
    const std::optional<std::uint64_t> announced =
        std::string_view(route) == "files" ? std::optional<std::uint64_t>(body.size()) : std::nullopt;
    for (const auto& chunk : p.chunks) EXPECT_EQ(chunk.second, announced) << route;
  }
  for (const char* name : {"empty", "one"}) {
    Progress p;
    auto bytes = download(update_of("files", name), p);
    ASSERT_TRUE(bytes) << name << ": " << bytes.error();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), file(name));
    EXPECT_EQ(p.chunks.size(), file(name).size());
    EXPECT_EQ(p.finished, 1);
  }
  // The update a check returns downloads as it is.
  auto found = check({base() + "/files/latest.json"});
  ASSERT_TRUE(found && *found);
  Progress p;
  EXPECT_TRUE(download(**found, p));
}

TEST_F(UpdaterTransport, DownloadFaults) {
  {
    Progress p;
    auto u = update_of("files", "installer");
    u.download_url = base() + "/files/gone";
    EXPECT_EQ(download(u, p).error(), "Download request failed with status: 404 Not Found");
    EXPECT_TRUE(p.chunks.empty());
    EXPECT_EQ(p.finished, 0);
  }
  fw::UpdaterConfig capped = config();
  capped.max_download_bytes = 1 << 20;
  {
    // Announced too long: refused before any of the body is taken.
    Progress p;
    EXPECT_EQ(download(update_of("files", "installer", capped), p).error(), "The update is larger than 1 MiB.");
    EXPECT_TRUE(p.chunks.empty());
    EXPECT_EQ(p.finished, 0);
  }
  {
    // Unannounced: refused when the bytes pass the cap.
    Progress p;
    EXPECT_EQ(download(update_of("chunked", "installer", capped), p).error(), "The update is larger than 1 MiB.");
    EXPECT_FALSE(p.chunks.empty());
    EXPECT_LE(p.received(), capped.max_download_bytes);
    EXPECT_EQ(p.finished, 0);
  }
  {
    Progress p;
    auto u = update_of("files", "installer");
    u.version = "0.5.1";
    EXPECT_EQ(download(u, p).error(), "The update's signature is for version 0.5.0, not 0.5.1.");
    EXPECT_EQ(p.finished, 1);
  }
  {
    Progress p;
    auto u = update_of("files", "installer");
    u.signature = signature_of("one");
    EXPECT_EQ(download(u, p).error(), fw::minisign::kInvalid);
  }
  {
    Progress p;
    auto u = update_of("files", "installer");
    u.download_url = "http://127.0.0.1:" + std::to_string(port_) + "/files/installer";
    auto result = download(u, p);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Network error: ")) << result.error();
  }
}

}  // namespace
