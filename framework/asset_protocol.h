// The asset protocol: stored files of the data folder served to the page, by path, with Range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"

namespace fw {

std::string percent_decode(std::string_view text);
std::string percent_encode_component(std::string_view text);

// Resolves the scope patterns ("$LOCALDATA/kelvo/**") against the local data folder.
std::vector<std::string> resolve_scope(const std::vector<std::string>& patterns, const std::string& local_data);

// The real path of an asset request's file when it lies inside the scope, else an error text.
// The path is percent-decoded and resolved with realpath, so "..", encoded "..", and symlinks
// that lead out of the scope are all refused.
Result<std::string> resolve_asset_path(std::string_view request_path, const std::vector<std::string>& scope);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// An open-ended range of the asset protocol is answered in pieces of this size; the player asks
// for the rest.
inline constexpr std::uint64_t asset_range_piece = 8u << 20;

// Parses a Range header against a file size. Nothing: no usable range (serve the whole file).
// An error: the range cannot be satisfied (416). An open-ended range ("bytes=n-") covers at most
// `open_range_limit` bytes.
Result<std::optional<ByteRange>> parse_range(std::string_view header, std::uint64_t size,
                                             std::uint64_t open_range_limit = asset_range_piece);

// A resolved file opened for a GET: the status and headers of the answer (200, 206, 404 or 416)
// and which of the file's bytes follow them (none for 404 and 416).
class FileAnswer {
 public:
  FileAnswer() = default;
  FileAnswer(FileAnswer&& other) noexcept;
  FileAnswer& operator=(FileAnswer&& other) noexcept;
  FileAnswer(const FileAnswer&) = delete;
  FileAnswer& operator=(const FileAnswer&) = delete;
  ~FileAnswer();

  SchemeResponse response;  // its body holds an error text only
  int fd = -1;              // owned; -1 when no bytes follow
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

FileAnswer open_file_answer(const std::string& path, const std::optional<std::string>& range_header,
                            std::uint64_t open_range_limit = asset_range_piece);

// Builds the response for a GET of a resolved file (200, 206, 404 or 416), its bytes read.
SchemeResponse serve_file(const std::string& path, const std::optional<std::string>& range_header);

std::string mime_for_path(std::string_view path);

}  // namespace fw
