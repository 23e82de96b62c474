// FFmpeg's log and error codes as the program reports them.
#include "platform/media_ffmpeg.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace kelvo::media {

void quiet_log() {
  static const bool once = [] {
    av_log_set_level(AV_LOG_ERROR);
    return true;
  }();
  (void)once;
}

fw::Error media_fail(int code) { return fw::fail(error_text(code)); }

std::string error_text(int code) {
  // FFmpeg passes the system's errors on as negated errno values, told as any failed system call
  // is; its own codes are tags far below them.
  if (code < 0 && code > -4096) return fw::os_error_text(-code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(static_cast<std::uint32_t>(code)));
  char message[AV_ERROR_MAX_STRING_SIZE * 4] = {};
  if (av_strerror(code, message, sizeof message) < 0) return hex;
  std::string text = message;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (text.empty()) return hex;
  return text + " (" + hex + ")";
}

}  // namespace kelvo::media
