// Embedded asset lookup, capability checks and the glob patterns of scopes.
#include "framework/context.h"

#include <brotli/decode.h>

namespace fw {

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  for (const auto& file : files_)
    if (file.path == path) return &file;
  return nullptr;
}

std::optional<Bytes> AssetTable::unpack(std::string_view path) const {
  const EmbeddedAsset* file = find(path);
  if (!file) return std::nullopt;
  Bytes out(file->unpacked_size);
  std::size_t out_size = out.size();
  if (BrotliDecoderDecompress(file->size, file->data, &out_size, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != file->unpacked_size)
    return std::nullopt;
  return out;
}

bool Capabilities::allows(std::string_view label, std::string_view command) const {
  bool window_ok = false;
  for (const auto& pattern : windows)
    if (glob_match(pattern, label)) window_ok = true;
  if (!window_ok) return false;
  for (const auto& name : commands)
    if (name == command) return true;
  return false;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with backtracking to the last star; "**" also crosses "/".
  std::size_t p = 0, t = 0;
  std::size_t star_p = std::string_view::npos, star_t = 0;
  bool star_deep = false;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_deep = p + 1 < pattern.size() && pattern[p + 1] == '*';
      p += star_deep ? 2 : 1;
      star_p = p;
      star_t = t;
      continue;
    }
    if (p < pattern.size() && (pattern[p] == '?' ? text[t] != '/' : pattern[p] == text[t])) {
      ++p;
      ++t;
      continue;
    }
    if (star_p != std::string_view::npos && (star_deep || text[star_t] != '/')) {
      p = star_p;
      t = ++star_t;
      continue;
    }
    return false;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace fw
