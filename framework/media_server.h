// The media route: files of the asset scope served over loopback HTTP, because WebKit's
// `<video>` plays nothing from a custom scheme. A per-run token opens every path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/asset_protocol.h"

namespace fw {

// 128 bits of the system's randomness as 32 hexadecimal digits.
Result<std::string> new_media_token();

// The Host header a request must carry: the loopback address and the server's port, exactly.
bool media_host_allowed(std::string_view host, std::uint16_t port);

// The request path after the token's segment ("/<token>/<encoded path>" gives "/<encoded path>"),
// or nothing when the first segment is not the token.
std::optional<std::string_view> strip_media_token(std::string_view path, std::string_view token);

struct MediaRequest {
  std::string method;
  std::optional<std::string> host;
  std::string path;  // percent-encoded, with the leading "/"
  std::optional<std::string> range;
};

struct MediaRoute {
  std::string token;
  std::uint16_t port = 0;
  std::vector<std::string> scope;
  std::string allowed_origin;
};

// The answer to one request, its file opened but not read. Another host, a wrong token, a path
// outside the scope and a missing file are 404 and open nothing; methods other than GET and HEAD
// (with the right host and token) are 405. The file is opened by the asset protocol's
// open_file_answer, an open-ended range running to the file's end.
FileAnswer answer_media_request(const MediaRequest& request, const MediaRoute& route);

// A SoupServer on 127.0.0.1 at a port the system picks, on a thread and main context of its own.
// Answers are worked out and files read by `run_blocking` (a pool), a chunk at a time as the
// connection takes them, never on the server's thread or the program's main loop.
class MediaServer {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  static Result<std::unique_ptr<MediaServer>> start(std::vector<std::string> scope, std::string allowed_origin,
                                                    Spawn run_blocking);
  ~MediaServer();  // stops listening; requests still being read are dropped
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // "http://127.0.0.1:<port>/<token>/": a file's address is this and its percent-encoded path.
  std::string base_url() const;

  struct Impl;

 private:
  explicit MediaServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fw
