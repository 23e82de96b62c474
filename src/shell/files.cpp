// Whole-file reads and writes over POSIX calls, so that every failure keeps its errno.
#include "src/shell/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>

namespace kelvo::files {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now so that a failed close is reported.
  int close() {
    int rc = ::close(fd);
    fd = -1;
    return rc;
  }
};

fw::Error last_error() { return fw::fail(fw::os_error_text(errno)); }

}  // namespace

namespace {

// The sequence at `p`: its length when it is one well-formed character, else the length of its
// longest start that could begin one (at least 1), which the lossy form replaces as a whole.
std::size_t sequence_at(const unsigned char* p, const unsigned char* end, bool& well_formed) {
  well_formed = false;
  unsigned char c = *p;
  if (c < 0x80) {
    well_formed = true;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 1;
  }
  std::size_t i = 1;
  for (; i < len && p + i < end; ++i) {
    unsigned char first = i == 1 ? lo : 0x80, last = i == 1 ? hi : 0xBF;
    if (p[i] < first || p[i] > last) return i;
  }
  well_formed = i == len;
  return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  bool well_formed;
  while (p < end) {
    p += sequence_at(p, end, well_formed);
    if (!well_formed) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* p = begin;
  const auto* end = p + bytes.size();
  std::string text;
  text.reserve(bytes.size());
  bool well_formed;
  while (p < end) {
    std::size_t n = sequence_at(p, end, well_formed);
    if (well_formed) text.append(bytes.substr(static_cast<std::size_t>(p - begin), n));
    else text.append("\xEF\xBF\xBD");  // U+FFFD
    p += n;
  }
  return text;
}

fw::Result<int> open_regular(const std::filesystem::path& path) {
  // Without O_NONBLOCK a FIFO would hold the open until a writer came.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return last_error();
  struct stat about {};
  if (::fstat(file.fd, &about) != 0) return last_error();
  if (S_ISDIR(about.st_mode)) return fw::fail(fw::os_error_text(EISDIR));
  if (!S_ISREG(about.st_mode)) return fw::fail(std::string(not_regular_text));
  const int fd = file.fd;
  file.fd = -1;
  return fd;
}

fw::Result<std::string> read_text(const std::filesystem::path& path, std::size_t max_bytes) {
  auto opened = open_regular(path);
  if (!opened) return fw::fail(opened.error());
  Fd file{*opened};
  const auto too_large = [max_bytes] {
    return fw::fail("the file is larger than " + std::to_string(max_bytes >> 20) + " MiB");
  };
  struct stat about {};
  if (::fstat(file.fd, &about) == 0 && static_cast<std::uint64_t>(about.st_size) > max_bytes) return too_large();
  std::string text;
  char buffer[65536];
  for (;;) {
    // A file that grows while it is read, or one whose size the system does not tell.
    if (text.size() > max_bytes) return too_large();
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) return fw::fail("stream did not contain valid UTF-8");
  return text;
}

fw::Result<void> write_whole(const std::filesystem::path& path, std::string_view bytes, bool flush) {
  // O_NONBLOCK: opening a FIFO for writing would wait for a reader; it is refused below instead.
  Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666)};
  if (file.fd < 0) return last_error();
  struct stat about {};
  if (::fstat(file.fd, &about) != 0) return last_error();
  if (!S_ISREG(about.st_mode)) return fw::fail(std::string(not_regular_text));
  if (int flags = ::fcntl(file.fd, F_GETFL); flags >= 0) (void)::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
  while (!bytes.empty()) {
    ssize_t n = ::write(file.fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (flush && ::fsync(file.fd) != 0) return last_error();
  if (file.close() != 0) return last_error();
  return {};
}

std::size_t remove_leftover_temporaries(const std::filesystem::path& dir,
                                        const std::function<bool(std::string_view stem)>& owned) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() <= 4 || !name.ends_with(".tmp")) continue;
    if (!owned(std::string_view(name).substr(0, name.find('.')))) continue;
    // unlink: a folder of that name is not ours to remove.
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

fw::Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes, bool flush) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  // A leftover of any kind (a FIFO placed there included) is replaced, not opened.
  ::unlink(temporary.c_str());
  auto written = write_whole(temporary, bytes, flush);
  if (written) written = rename_over(temporary, path);
  if (!written) ::unlink(temporary.c_str());
  return written;
}

fw::Result<bool> hold_folder_lock(const std::filesystem::path& dir) {
  // The folder itself is locked, so that nothing new lands in it.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return false;
    return fw::fail(fw::os_error_text(error));
  }
  return true;  // the descriptor stays open: the lock lasts as long as the process
}

fw::Result<void> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

}  // namespace kelvo::files
