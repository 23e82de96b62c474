// The web process's half of the shared-memory route of custom schemes: the page asks for a scheme's
// address through `__KELVO_SHARED__.request`, the UI process answers with the body in a sealed
// memfd, and `copy` puts it into an ArrayBuffer the page owns. A scheme response of megabytes would
// otherwise come to the page in 8 KB pieces, one message each. Being the program's one module in
// the web process, it also sets that process's heap up for frame-sized blocks.
#include <gio/gunixfdlist.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <map>

#include "framework/shared_fetch.h"

namespace {

// The bodies being handed to the page, by the id its callback gets: taken by `copy` within the
// callback, dropped when it returns.
struct Body {
  void* data = MAP_FAILED;
  gsize size = 0;
};
std::map<double, Body> bodies;
double next_id = 1;

void drop(Body& body) {
  if (body.data != MAP_FAILED && body.size) munmap(body.data, body.size);
  body.data = MAP_FAILED;
}

struct Pending {
  JSCValue* callback;
};

// callback(status, headers, size, id): status 0 when no answer came.
void answered(GObject* page, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  JSCContext* context = jsc_value_get_context(pending->callback);
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, nullptr);
  guint status = 0;
  guint64 size = 0;
  JSCValue* headers = jsc_value_new_object(context, nullptr, nullptr);
  double id = 0;
  if (reply) {
    GVariant* params = webkit_user_message_get_parameters(reply);
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(fw::shared_fetch::reply_type))) {
      GVariantIter* pairs = nullptr;
      g_variant_get(params, fw::shared_fetch::reply_type, &status, &pairs, &size);
      const char* name;
      const char* value;
      while (g_variant_iter_next(pairs, "(&s&s)", &name, &value)) {
        JSCValue* text = jsc_value_new_string(context, value);
        jsc_value_object_set_property(headers, name, text);
        g_object_unref(text);
      }
      g_variant_iter_free(pairs);
      GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
      if (size && fds && g_unix_fd_list_get_length(fds) == 1) {
        const int fd = g_unix_fd_list_get(fds, 0, nullptr);  // a duplicate, ours to close
        Body body;
        body.size = size;
        body.data = fd >= 0 ? mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
        if (fd >= 0) close(fd);
        if (body.data != MAP_FAILED) bodies[id = next_id++] = body;
        else status = 0;
      } else if (size) {
        status = 0;
      }
    }
    g_object_unref(reply);
  }
  JSCValue* r = jsc_value_function_call(pending->callback, G_TYPE_UINT, status, JSC_TYPE_VALUE, headers,
                                        G_TYPE_DOUBLE, static_cast<double>(size), G_TYPE_DOUBLE, id, G_TYPE_NONE);
  if (r) g_object_unref(r);
  if (auto left = bodies.find(id); left != bodies.end()) {
    drop(left->second);
    bodies.erase(left);
  }
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
  g_object_unref(headers);
  g_object_unref(pending->callback);
  delete pending;
}

void request(const char* scheme, const char* path, JSCValue* callback, gpointer page) {
  WebKitUserMessage* message = webkit_user_message_new(
      fw::shared_fetch::request_name, g_variant_new(fw::shared_fetch::request_type, scheme ? scheme : "", path ? path : ""));
  webkit_web_page_send_message_to_view(WEBKIT_WEB_PAGE(page), message, nullptr, answered,
                                       new Pending{JSC_VALUE(g_object_ref(callback))});
}

// The one copy into the page's buffer (JSC does not take ArrayBuffers over memory of others);
// false when the buffer's size is not the body's.
gboolean copy(double id, JSCValue* target, gpointer) {
  auto it = bodies.find(id);
  if (it == bodies.end()) return FALSE;
  gsize size = 0;
  void* into = jsc_value_is_array_buffer(target) ? jsc_value_array_buffer_get_data(target, &size) : nullptr;
  const bool fits = into && size == it->second.size;
  if (fits) std::memcpy(into, it->second.data, size);
  drop(it->second);
  bodies.erase(it);
  return fits;
}

void window_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* route = jsc_value_new_object(context, nullptr, nullptr);
  JSCValue* ask = jsc_value_new_function(context, "request", G_CALLBACK(request), page, nullptr, G_TYPE_NONE, 3,
                                         G_TYPE_STRING, G_TYPE_STRING, JSC_TYPE_VALUE);
  JSCValue* take = jsc_value_new_function(context, "copy", G_CALLBACK(copy), nullptr, nullptr, G_TYPE_BOOLEAN, 2,
                                          G_TYPE_DOUBLE, JSC_TYPE_VALUE);
  jsc_value_object_set_property(route, "request", ask);
  jsc_value_object_set_property(route, "copy", take);
  jsc_context_set_value(context, "__KELVO_SHARED__", route);
  g_object_unref(take);
  g_object_unref(ask);
  g_object_unref(route);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  // Every capture gives each overlay page a new bitmap of its monitor's size. glibc maps a block
  // that large on its own and unmaps it when freed, so each capture met fresh pages (about 13 ms
  // per 4 MB on a virtual machine); kept in the heap, the last one's pages are used again.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(window_cleared), nullptr);
}
