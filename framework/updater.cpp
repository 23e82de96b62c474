// The updater facility over libcurl: manifest, capped download, signature check, installer start.
#include "framework/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "framework/minisign.h"

extern char** environ;

namespace fw {

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// The manifest is small; anything past this is not one.
constexpr std::uint64_t kManifestCap = kMiB;

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string manifest_fault(std::string_view key, std::string_view problem) {
  return "The update manifest's \"" + std::string(key) + "\" " + std::string(problem) + ".";
}

bool is_https_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && std::string_view(scheme) == "https" &&
            *host != '\0';
  curl_free(scheme);
  curl_free(host);
  return ok;
}

bool success(long status) { return status >= 200 && status <= 299; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

struct Request {
  std::string url;
  std::string accept;
  std::optional<std::chrono::milliseconds> timeout;
  std::string ca_file;
  std::uint64_t cap = 0;
  std::string cap_text;
  std::string status_prefix;  // followed by the status and its reason phrase
  DownloadChunk on_chunk;     // may be empty
};

// What the callbacks see of the response being read; redirects and interim answers reset it.
struct Exchange {
  const Request* request = nullptr;
  long status = 0;
  std::optional<std::uint64_t> content_length;
  Bytes body;
  std::optional<std::string> failure;  // our own reason to stop the transfer
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    x.status = 0;
    x.content_length.reset();
    std::size_t blank = line.find(' ');
    if (blank != std::string_view::npos) x.status = std::strtol(std::string(line.substr(blank + 1, 3)).c_str(), nullptr, 10);
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    if (equals_ignoring_case(line.substr(0, colon), "content-length"))
      x.content_length = parse_content_length(line.substr(colon + 1));
  } else if (line.empty() && success(x.status) && x.content_length && *x.content_length > x.request->cap) {
    // The announced length already breaks the cap: stop before any of the body arrives.
    x.failure = x.request->cap_text;
    return 0;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (!success(x.status)) {
    x.failure = x.request->status_prefix + http_status_text(x.status);
    return 0;
  }
  if (x.body.size() + n > x.request->cap) {
    x.failure = x.request->cap_text;
    return 0;
  }
  if (x.body.empty() && x.content_length) x.body.reserve(*x.content_length);
  x.body.insert(x.body.end(), reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + n);
  if (x.request->on_chunk) x.request->on_chunk(n, x.content_length);
  return n;
}

// One GET over https: the whole body of a 2xx answer, or the failure's text.
Result<Bytes> fetch(const Request& request) {
  ensure_curl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("Network error: the transfer could not be set up");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, ("Accept: " + request.accept).c_str()), curl_slist_free_all);
  Exchange x;
  x.request = &request;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (request.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "kelvo-updater");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  CURLcode rc = curl_easy_perform(c);
  if (x.failure) return fail(*x.failure);
  if (rc != CURLE_OK) return fail("Network error: " + std::string(error[0] ? error : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (!success(status)) return fail(request.status_prefix + http_status_text(status));
  return std::move(x.body);
}

std::string user_cache_dir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.cache";
}

// mkdir -p with 0700 for what it makes.
int make_private_dirs(const std::string& path) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '/') continue;
    if (mkdir(path.substr(0, at).c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

std::string too_large_text(std::uint64_t cap) {
  std::string size = cap % kMiB == 0   ? std::to_string(cap / kMiB) + " MiB"
                     : cap % 1024 == 0 ? std::to_string(cap / 1024) + " KiB"
                                       : std::to_string(cap) + " bytes";
  return "The update is larger than " + size + ".";
}

std::string http_status_text(long code) {
  static const std::pair<long, const char*> reasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"}};
  for (const auto& [number, reason] : reasons)
    if (number == code) return std::to_string(code) + " " + reason;
  return std::to_string(code);
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::vector<std::string> installer_args(std::string_view install_mode) {
  if (install_mode == "passive") return {"--passive"};
  if (install_mode == "quiet") return {"--quiet"};
  return {};
}

Result<StartedInstaller> spawn_installer(const Bytes& bytes, const std::string& parent,
                                         const std::vector<std::string>& args) {
  if (int err = make_private_dirs(parent)) return fail(os_error_text(err));
  std::string dir = parent + "/update-XXXXXX";
  if (!mkdtemp(dir.data())) return fail(os_error_text(errno));
  StartedInstaller out{0, dir, dir + "/kelvo-installer"};
  auto give_up = [&](int err) {
    unlink(out.path.c_str());
    rmdir(out.dir.c_str());
    return fail(os_error_text(err));
  };
  {
    // A new name in a directory only we can write to, no link followed: the file started holds
    // exactly the bytes written here.
    Fd dirfd{open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (dirfd.fd < 0) return give_up(errno);
    Fd file{openat(dirfd.fd, "kelvo-installer", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700)};
    if (file.fd < 0) return give_up(errno);
    for (std::size_t done = 0; done < bytes.size();) {
      ssize_t n = write(file.fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return give_up(errno);
      done += static_cast<std::size_t>(n);
    }
    if (fchmod(file.fd, 0700) != 0) return give_up(errno);
    // Closed before the start: a file still open for writing cannot be executed.
    if (close(file.fd) != 0) {
      file.fd = -1;
      return give_up(errno);
    }
    file.fd = -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t all, none;
  // sigfillset leaves out the C library's own two signals, and the spawn would hand those on
  // ignored; every bit set resets them too.
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv{out.path.data()};
  std::vector<std::string> owned(args);
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int err = posix_spawn(&out.pid, out.path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return give_up(err);
  return out;
}

Result<Bytes> Update::download(const DownloadChunk& on_chunk, const DownloadFinish& on_finish) const {
  Request request{.url = download_url,
                  .accept = "application/octet-stream",
                  .timeout = timeout,
                  .ca_file = config.ca_file,
                  .cap = config.max_download_bytes,
                  .cap_text = too_large_text(config.max_download_bytes),
                  .status_prefix = "Download request failed with status: ",
                  .on_chunk = on_chunk};
  auto body = fetch(request);
  if (!body) return body;
  if (on_finish) on_finish();
  std::optional<std::string_view> required;
  if (config.require_signed_version) required = version;
  if (auto ok = minisign::verify_base64(config.pubkey, signature, *body, required); !ok) return fail(ok.error());
  return body;
}

Result<void> Update::install(const Bytes& bytes) const {
  auto started = spawn_installer(bytes, user_cache_dir() + "/kelvo", installer_args(config.install_mode));
  if (!started) return fail(started.error());
  return {};
}

Result<std::optional<Update>> read_manifest(std::string_view body, const UpdaterConfig& config,
                                            const semver::Version& running, std::string_view target) {
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("The update manifest is not a JSON object.");
  auto version_it = doc.find("version");
  if (version_it == doc.end()) return fail(manifest_fault("version", "is missing"));
  if (!version_it->is_string()) return fail(manifest_fault("version", "is not text"));
  auto version = semver::parse(version_it->get<std::string>());
  if (!version) return fail(manifest_fault("version", "is not a semantic version"));
  std::optional<std::string> notes;
  if (auto it = doc.find("notes"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return fail(manifest_fault("notes", "is not text"));
    notes = it->get<std::string>();
  }
  if (!semver::offered(*version, running, config.allow_downgrades)) return std::optional<Update>();
  // Only an offered release needs an installer for this platform.
  auto platforms = doc.find("platforms");
  if (platforms == doc.end()) return fail(manifest_fault("platforms", "is missing"));
  if (!platforms->is_object()) return fail(manifest_fault("platforms", "is not an object"));
  const std::string key = "platforms." + std::string(target);
  auto platform = platforms->find(std::string(target));
  if (platform == platforms->end()) return fail(manifest_fault(key, "is missing"));
  if (!platform->is_object()) return fail(manifest_fault(key, "is not an object"));
  auto url = platform->find("url");
  if (url == platform->end()) return fail(manifest_fault(key + ".url", "is missing"));
  if (!url->is_string() || !is_https_url(url->get<std::string>()))
    return fail(manifest_fault(key + ".url", "is not an https address"));
  auto signature = platform->find("signature");
  if (signature == platform->end()) return fail(manifest_fault(key + ".signature", "is missing"));
  if (!signature->is_string()) return fail(manifest_fault(key + ".signature", "is not text"));
  Update update;
  update.current_version = running.text;
  update.version = version->text;
  update.notes = std::move(notes);
  if (auto it = doc.find("pub_date"); it != doc.end() && it->is_string()) update.pub_date = it->get<std::string>();
  update.target = std::string(target);
  update.download_url = url->get<std::string>();
  update.signature = signature->get<std::string>();
  update.config = config;
  return std::optional<Update>(std::move(update));
}

Result<std::optional<Update>> Updater::check() const {
  std::string last_error;
  for (const auto& endpoint : config_.endpoints) {
    Request request{.url = endpoint,
                    .accept = "application/json",
                    .timeout = timeout_,
                    .ca_file = config_.ca_file,
                    .cap = kManifestCap,
                    .cap_text = "The update manifest is larger than 1 MiB.",
                    .status_prefix = "Update check failed with status: "};
    auto body = fetch(request);
    if (!body) {
      last_error = body.error();
      continue;
    }
    auto update = read_manifest(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()), config_,
                                running_, target_);
    if (update && *update) (*update)->timeout = timeout_;
    return update;
  }
  return fail(last_error);
}

UpdaterBuilder::UpdaterBuilder(UpdaterConfig config, std::string running_version)
    : config_(std::move(config)), running_version_(std::move(running_version)) {}

UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::milliseconds value) {
  timeout_ = value;
  return *this;
}

UpdaterBuilder& UpdaterBuilder::target(std::string value) {
  target_ = std::move(value);
  return *this;
}

Result<Updater> UpdaterBuilder::build() const {
  if (config_.endpoints.empty()) return fail("The updater has no endpoint.");
  for (const auto& endpoint : config_.endpoints)
    if (!is_https_url(endpoint)) return fail("The update endpoint is not an https address: " + endpoint);
  if (auto key = minisign::parse_public_key(config_.pubkey); !key) return fail(key.error());
  auto running = semver::parse(running_version_);
  if (!running) return fail("The running version is not a semantic version: " + running_version_);
  Updater updater;
  updater.config_ = config_;
  updater.running_ = std::move(*running);
  updater.timeout_ = timeout_;
  updater.target_ = target_;
  return updater;
}

Result<void> UpdaterFacility::init(App& app) {
  ensure_curl();
  config_ = app.context().config.updater;
  version_ = app.context().config.version;
  return {};
}

UpdaterBuilder UpdaterFacility::builder() const { return UpdaterBuilder(config_, version_); }

}  // namespace fw
