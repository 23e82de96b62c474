// A folder on a filesystem of its own that holds only a few kilobytes: a tmpfs mounted for the
// test (which needs root), so that writes meet a full disk for real.
#pragma once

#include <stdlib.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace testprog {

class SmallDisk {
 public:
  // Mounts `bytes` of tmpfs; why not when it cannot (the caller skips the test with it).
  explicit SmallDisk(std::size_t bytes) {
    char tmpl[] = "/tmp/kelvo-small-disk-XXXXXX";
    path_ = mkdtemp(tmpl);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    if (::mount("kelvo-test", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      refused_ = "cannot mount a small tmpfs here: " + std::string(std::strerror(errno));
  }
  ~SmallDisk() {
    if (!refused_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::optional<std::string>& refused() const { return refused_; }
  const std::filesystem::path& path() const { return path_; }

  // Fills what is left with one file, so that the next write fails at once.
  void fill(const std::string& name = "filler") const {
    const int fd = ::open((path_ / name).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    char block[4096] = {};
    while (::write(fd, block, sizeof block) > 0) {
    }
    while (::write(fd, block, 1) > 0) {
    }
    ::close(fd);
  }

 private:
  std::filesystem::path path_;
  std::optional<std::string> refused_;
};

}  // namespace testprog
