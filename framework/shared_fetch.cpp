// The UI process's half of the shared-memory route: the extension's folder, and the answer.
#include "framework/shared_fetch.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "framework/app.h"

namespace fw::shared_fetch {

namespace {

// The body in a memfd the web process can only read; -1 when it cannot be made.
int sealed_copy(const Bytes& body) {
  const int fd = memfd_create("kelvo-shared-fetch", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string extension_folder() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  const auto folder = exe.parent_path() / "web-extensions";
  return std::filesystem::exists(folder / "libkelvo_web_extension.so", error) ? folder.string() : std::string();
}

WebKitUserMessage* answer(const SchemeResponse& response) {
  GVariantBuilder headers;
  g_variant_builder_init(&headers, G_VARIANT_TYPE("a(ss)"));
  for (const auto& [name, value] : response.headers) g_variant_builder_add(&headers, "(ss)", name.c_str(), value.c_str());
  g_variant_builder_add(&headers, "(ss)", "content-type", response.content_type.c_str());
  GUnixFDList* fds = nullptr;
  guint status = static_cast<guint>(response.status);
  guint64 size = response.body.size();
  if (size) {
    const int fd = sealed_copy(response.body);
    if (fd >= 0) {
      fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
    } else {
      std::fprintf(stderr, "kelvo: a scheme's answer could not be shared: %s\n", g_strerror(errno));
      status = 500;
      size = 0;
    }
  }
  WebKitUserMessage* message =
      webkit_user_message_new_with_fd_list(request_name, g_variant_new(reply_type, status, &headers, size), fds);
  if (fds) g_object_unref(fds);
  return message;
}

}  // namespace fw::shared_fetch
