// What the update tests stand on: a test CA and 127.0.0.1 certificates made with openssl, a
// minisign key that signs test releases, and the loopback HTTPS server of loopback_https.py
// (LOOPBACK_SERVER_PATH) run as a child process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace loopback {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs a shell command; throws with its output when it fails.
inline void sh(const std::string& command) {
  std::string line = "(" + command + ") 2>&1";
  FILE* pipe = popen(line.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  std::string out;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command + "\n" + out);
}

inline std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = unsigned(std::uint8_t(bytes[i])) << 16 | unsigned(std::uint8_t(bytes[i + 1])) << 8 |
                 std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(n >> s) & 63];
  }
  if (i < bytes.size()) {
    unsigned n = unsigned(std::uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= unsigned(std::uint8_t(bytes[i + 1])) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A CA whose certificate the updater is told to trust, a certificate for 127.0.0.1 signed by it,
// and one for 127.0.0.1 signed by another CA that nobody trusts.
struct Certificates {
  fs::path ca, cert, key, untrusted_cert, untrusted_key;

  explicit Certificates(const fs::path& dir) {
    fs::create_directories(dir);
    const std::string d = quote(dir.string()) + "/";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256";
    write_file(dir / "server.ext",
               "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n");
    for (const std::string name : {"ca", "other-ca"})
      sh("openssl req -x509" + ec + " -days 2 -subj /CN=kelvo-test-" + name +
         " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " + d + name +
         ".key -out " + d + name + ".pem");
    for (auto [server, signer] : {std::pair{"server", "ca"}, std::pair{"untrusted", "other-ca"}}) {
      const std::string own = d + server, issuer = d + signer;
      sh("openssl req" + ec + " -subj /CN=127.0.0.1 -keyout " + own + ".key -out " + own + ".csr");
      sh("openssl x509 -req -sha256 -days 2 -in " + own + ".csr -CA " + issuer + ".pem -CAkey " + issuer +
         ".key -CAcreateserial -extfile " + d + "server.ext -out " + own + ".pem");
    }
    ca = dir / "ca.pem";
    cert = dir / "server.pem";
    key = dir / "server.key";
    untrusted_cert = dir / "untrusted.pem";
    untrusted_key = dir / "untrusted.key";
  }
};

// A minisign key pair without a password; signs files the way a release is signed.
struct SigningKey {
  fs::path pub, sec;

  explicit SigningKey(const fs::path& dir) : pub(dir / "test.pub"), sec(dir / "test.key") {
    fs::create_directories(dir);
    sh("minisign -G -f -W -p " + quote(pub.string()) + " -s " + quote(sec.string()));
  }
  // The Base64 of the public-key file, as the updater's configuration holds it.
  std::string pubkey() const { return base64(read_file(pub)); }
  // Signs the file (prehashed) with the trusted comment; the Base64 of the signature file, as a
  // manifest holds it.
  std::string sign(const fs::path& file, const std::string& trusted_comment) const {
    const fs::path sig = file.string() + ".minisig";
    sh("minisign -S -s " + quote(sec.string()) + " -m " + quote(file.string()) + " -x " + quote(sig.string()) + " -t " +
       quote(trusted_comment));
    return base64(read_file(sig));
  }
  // A release's trusted comment stating its version.
  static std::string comment_for(const std::string& version) {
    return "timestamp:1767225600\tfile:kelvo-installer\tversion:" + version;
  }
};

// The loopback server as a child process; its lines are collected as they come.
class HttpsServer {
 public:
  HttpsServer(const fs::path& cert, const fs::path& key, const fs::path& root) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execlp("python3", "python3", LOOPBACK_SERVER_PATH, cert.c_str(), key.c_str(), root.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    commands_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return port_ != 0 || ended_; }) || port_ == 0)
      throw std::runtime_error("the loopback server did not start");
  }
  ~HttpsServer() {
    close(commands_);  // the server ends with its standard input
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    reader_.join();
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  // From now on bodies of the file stop after their first half, until release.
  void hold(const std::string& name) { command("hold " + name); }
  // Lets every held body of the file go on.
  void release(const std::string& name) { command("release " + name); }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int count(const std::string& line) {
    std::lock_guard lock(mutex_);
    return count_locked(line);
  }
  // Waits until the line has been printed `times` times in all.
  bool wait_line(const std::string& line, int times = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_locked(line) >= times; });
  }

 private:
  int count_locked(const std::string& line) const {
    int n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }
  void command(const std::string& text) {
    int before = count("DONE " + text);
    std::string line = text + "\n";
    if (write(commands_, line.data(), line.size()) != ssize_t(line.size()) || !wait_line("DONE " + text, before + 1))
      throw std::runtime_error("the loopback server did not take: " + text);
  }

  void read_lines(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, std::size_t(n));
      std::size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        std::lock_guard lock(mutex_);
        if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
        lines_.push_back(line);
        changed_.notify_all();
      }
    }
    close(fd);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int commands_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  int port_ = 0;
  bool ended_ = false;
};

}  // namespace loopback
