#include "framework/asset_protocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace fw {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string percent_encode_component(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::strchr("-_.!~*'()", c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::vector<std::string> resolve_scope(const std::vector<std::string>& patterns, const std::string& local_data) {
  std::vector<std::string> out;
  for (auto pattern : patterns) {
    const std::string var = "$LOCALDATA";
    if (pattern.rfind(var, 0) == 0) pattern = local_data + pattern.substr(var.size());
    out.push_back(pattern);
  }
  return out;
}

Result<std::string> resolve_asset_path(std::string_view request_path, const std::vector<std::string>& scope) {
  std::string_view encoded = request_path;
  if (!encoded.empty() && encoded.front() == '/') encoded.remove_prefix(1);
  std::string path = percent_decode(encoded);
  if (path.empty() || path.front() != '/') return fail("asset path is not absolute");
  if (path.find('\0') != std::string::npos) return fail("asset path holds a NUL byte");
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return fail(os_error_text(errno));
  std::string real = resolved;
  for (const auto& pattern : scope) {
    // The scope's own folder is resolved too, so a data folder reached through a symlink works.
    std::string base = pattern;
    std::string tail;
    if (ends_with(base, "/**")) {
      tail = "/**";
      base.resize(base.size() - 3);
    }
    char base_real[PATH_MAX];
    if (!::realpath(base.c_str(), base_real) || tail.empty()) continue;
    // The folder is compared as it is: a '?' or '*' in its name is a character, not a wildcard
    // that would let in its siblings.
    std::string folder = base_real;
    if (folder.back() != '/') folder += '/';
    if (real.size() > folder.size() && real.compare(0, folder.size(), folder) == 0) return real;
  }
  return fail("asset not allowed: the path is outside the asset scope");
}

Result<std::optional<ByteRange>> parse_range(std::string_view header, std::uint64_t size,
                                             std::uint64_t open_range_limit) {
  constexpr std::string_view unit = "bytes=";
  if (header.rfind(unit, 0) != 0) return std::optional<ByteRange>{};
  std::string_view spec = header.substr(unit.size());
  if (spec.find(',') != std::string_view::npos) return std::optional<ByteRange>{};  // multiple ranges: whole file
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::optional<ByteRange>{};
  auto number = [](std::string_view s) -> std::optional<std::uint64_t> {
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  };
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  ByteRange range;
  if (a.empty()) {  // suffix: the last n bytes
    auto n = number(b);
    if (!n) return std::optional<ByteRange>{};
    if (*n == 0 || size == 0) return fail("range not satisfiable");
    range.first = *n >= size ? 0 : size - *n;
    range.last = size - 1;
  } else {
    auto first = number(a);
    if (!first) return std::optional<ByteRange>{};
    if (*first >= size) return fail("range not satisfiable");
    range.first = *first;
    if (b.empty()) {
      range.last = open_range_limit < size - *first ? *first + open_range_limit - 1 : size - 1;
    } else {
      auto last = number(b);
      if (!last || *last < *first) return std::optional<ByteRange>{};
      range.last = std::min(*last, size - 1);
    }
  }
  return std::optional<ByteRange>{range};
}

std::string mime_for_path(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {".png", "image/png"},        {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},      {".mp4", "video/mp4"},        {".json", "application/json"},
      {".html", "text/html"},       {".js", "text/javascript"},   {".css", "text/css"},
      {".svg", "image/svg+xml"},    {".txt", "text/plain"},
  };
  for (const auto& [ext, mime] : table)
    if (ends_with(path, ext)) return std::string(mime);
  return "application/octet-stream";
}

FileAnswer::FileAnswer(FileAnswer&& other) noexcept { *this = std::move(other); }

FileAnswer& FileAnswer::operator=(FileAnswer&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    response = std::move(other.response);
    fd = std::exchange(other.fd, -1);
    offset = other.offset;
    length = other.length;
  }
  return *this;
}

FileAnswer::~FileAnswer() {
  if (fd >= 0) ::close(fd);
}

FileAnswer open_file_answer(const std::string& path, const std::optional<std::string>& range_header,
                            std::uint64_t open_range_limit) {
  FileAnswer answer;
  SchemeResponse& response = answer.response;
  response.content_type = mime_for_path(path);
  response.headers.emplace_back("Accept-Ranges", "bytes");
  // Non-blocking, so a FIFO in the folder is refused below instead of holding the thread until a
  // writer comes; reads of regular files are not affected.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    response.status = 404;
    response.content_type = "text/plain";
    std::string text = os_error_text(errno);
    response.body.assign(text.begin(), text.end());
    return answer;
  }
  std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) { ::close(*f); });
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    response.status = 404;
    response.content_type = "text/plain";
    return answer;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  ByteRange range{0, size ? size - 1 : 0};
  bool partial = false;
  if (range_header) {
    auto parsed = parse_range(*range_header, size, open_range_limit);
    if (!parsed) {
      response.status = 416;
      response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return answer;
    }
    if (*parsed) {
      range = **parsed;
      partial = true;
    }
  }
  answer.offset = range.first;
  answer.length = size == 0 ? 0 : range.last - range.first + 1;
  if (partial) {
    response.status = 206;
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                       std::to_string(range.last) + "/" + std::to_string(size));
  }
  answer.fd = std::exchange(fd, -1);
  guard.release();
  return answer;
}

SchemeResponse serve_file(const std::string& path, const std::optional<std::string>& range_header) {
  FileAnswer answer = open_file_answer(path, range_header);
  SchemeResponse response = std::move(answer.response);
  if (answer.fd < 0) return response;
  const std::uint64_t length = answer.length;
  response.body.resize(length);
  std::uint64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(answer.fd, response.body.data() + done, length - done, static_cast<off_t>(answer.offset + done));
    if (n <= 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  response.body.resize(done);
  if (done < length) {
    // The file shrank under us: the range says what was read.
    for (auto& [name, value] : response.headers) {
      if (name != "Content-Range") continue;
      auto slash = value.rfind('/');
      value = "bytes " + std::to_string(answer.offset) + "-" + std::to_string(answer.offset + done - (done ? 1 : 0)) +
              value.substr(slash);
    }
  }
  return response;
}

}  // namespace fw
