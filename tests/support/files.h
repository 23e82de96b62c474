// Whole files as bytes, shell commands run for their exit status, and Base64: what tests need
// that make their keys, certificates and signatures with command-line tools.
#pragma once

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace testprog {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One word for sh, whatever it holds.
inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The command's exit code, its output dropped; -1 when it did not exit.
inline int run(const std::string& command) {
  int status = std::system((command + " </dev/null >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline std::string base64(std::string_view in) {
  const char* a = kBase64Alphabet;
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<std::uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<std::uint8_t>(in[i + 2]);
    out += a[n >> 18 & 63];
    out += a[n >> 12 & 63];
    out += i + 1 < in.size() ? a[n >> 6 & 63] : '=';
    out += i + 2 < in.size() ? a[n & 63] : '=';
  }
  return out;
}

// Decodes up to the first '=' or character outside the alphabet.
inline std::string unbase64(std::string_view in) {
  std::string out;
  std::uint32_t n = 0;
  int bits = 0;
  for (char c : in) {
    const std::size_t at = std::string_view(kBase64Alphabet).find(c);
    if (at == std::string_view::npos) break;
    n = n << 6 | static_cast<std::uint32_t>(at);
    if ((bits += 6) >= 8) out += static_cast<char>(n >> (bits -= 8) & 0xFF);
  }
  return out;
}

// The ids of a recordings folder's finished recordings: those with an info file and no longer a
// journal (a running recording has both, its info written at the start).
inline std::set<std::string> finished_recordings(const fs::path& folder) {
  std::set<std::string> ids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    auto dot = name.find('.');
    if (dot != std::string::npos && name.substr(dot) == ".json" &&
        !fs::exists(folder / (name.substr(0, dot) + ".events.part")))
      ids.insert(name.substr(0, dot));
  }
  return ids;
}

// The PNG files of a captures folder; none while it does not exist.
inline std::set<std::string> capture_pngs(const fs::path& folder) {
  std::set<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == ".png") found.insert(e.path().string());
  return found;
}

}  // namespace testprog
