// The updater facility: reads the release manifest at the configured endpoint, downloads the
// installer it names under a size cap, checks its minisign signature and starts it.
// Transport is https only, redirects included, with the certificate and host always checked.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/context.h"
#include "framework/semver.h"
#include "framework/types.h"

namespace fw {

// The platform key of the manifest this build reads.
inline constexpr std::string_view kUpdaterTarget = "linux-x86_64";

// "The update is larger than 256 MiB." (the cap as it is set).
std::string too_large_text(std::uint64_t cap);

// The standard reason phrase after the number ("404 Not Found"); the number alone when unknown.
std::string http_status_text(long code);

// A Content-Length value as an unsigned decimal number, blanks around it allowed; none when it is
// anything else.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// Called for every chunk of the body in arrival order: its length and the announced length.
using DownloadChunk = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;
// Called once after the last chunk, before the signature is checked.
using DownloadFinish = std::function<void()>;

// The installer written to its private directory and started.
struct StartedInstaller {
  pid_t pid = 0;
  std::string dir;   // the fresh 0700 directory
  std::string path;  // the installer inside it
};

// Writes the bytes to a new file in a fresh 0700 directory made under `parent` (created 0700 when
// missing) and starts it in a session of its own with default signal handling, stdin on
// /dev/null and no descriptors but 0, 1 and 2. Fails with os_error_text.
Result<StartedInstaller> spawn_installer(const Bytes& bytes, const std::string& parent,
                                         const std::vector<std::string>& args);

// The installer's arguments for an install mode: "passive" → --passive, "quiet" → --quiet.
std::vector<std::string> installer_args(std::string_view install_mode);

// The release a check offers. Copyable; the program keeps it and hands it back.
struct Update {
  std::string current_version;
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string target;
  std::string download_url;
  std::string signature;  // the Base64 of the whole minisign signature file
  UpdaterConfig config;   // key, version rule, CA file, cap and install mode of the updater
  std::optional<std::chrono::milliseconds> timeout;  // of the download's whole transfer

  Update& set_timeout(std::chrono::milliseconds value) {
    timeout = value;
    return *this;
  }

  // GETs the installer with Accept "application/octet-stream", then verifies the whole body
  // against the configured key (and the version, when required) and returns it. Texts: "Download
  // request failed with status: 404 Not Found", "Network error: ...", the cap's, the signature's.
  Result<Bytes> download(const DownloadChunk& on_chunk, const DownloadFinish& on_finish) const;

  // Starts the verified bytes as the installer (spawn_installer under the user cache folder's
  // "kelvo", with installer_args). Returns once it has started; the caller then ends the program.
  Result<void> install(const Bytes& bytes) const;
};

// Reads a manifest body: `version` (strict semantic version), `notes` (text, null or absent),
// `platforms.<target>` with `url` (https) and `signature` (text). Offered per semver::offered;
// an offered version without the target is an error. Faults name the key at fault.
Result<std::optional<Update>> read_manifest(std::string_view body, const UpdaterConfig& config,
                                            const semver::Version& running, std::string_view target = kUpdaterTarget);

class Updater {
 public:
  // Asks the endpoints in order; the first that answers with a readable manifest decides. Texts:
  // "Update check failed with status: 404 Not Found", "Network error: ...", manifest faults.
  Result<std::optional<Update>> check() const;

 private:
  friend class UpdaterBuilder;
  UpdaterConfig config_;
  semver::Version running_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::string target_;
};

class UpdaterBuilder {
 public:
  UpdaterBuilder(UpdaterConfig config, std::string running_version);
  // Of each request's whole transfer; also the download's until the update sets its own.
  UpdaterBuilder& timeout(std::chrono::milliseconds value);
  UpdaterBuilder& target(std::string value);
  // Fails without an endpoint, with an endpoint that is not https, an unreadable key or a running
  // version that is not a semantic version.
  Result<Updater> build() const;

 private:
  UpdaterConfig config_;
  std::string running_version_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::string target_{kUpdaterTarget};
};

// The facility: carries the context's updater settings and the application's version.
class UpdaterFacility final : public Facility {
 public:
  std::string name() const override { return "updater"; }
  Result<void> init(App& app) override;
  UpdaterBuilder builder() const;

 private:
  UpdaterConfig config_;
  std::string version_;
};

}  // namespace fw
