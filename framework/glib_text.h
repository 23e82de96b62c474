// Framework-internal: the text of a GLib error, which is freed.
#pragma once

#include <glib.h>

#include <string>

namespace fw {

inline std::string gerror_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace fw
