// The schemes: scheme requests read and answered, the app scheme serving the embedded page, the
// asset protocol serving files of the data folder, and the program's own async schemes.
#include "framework/app.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>

#include "framework/app_impl.h"
#include "framework/asset_protocol.h"
#include "framework/shared_fetch.h"

namespace fw {

namespace {

template <typename T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

}  // namespace

Bytes read_body(WebKitURISchemeRequest* request) {
  Bytes body;
  GObjectPtr<GInputStream> in(webkit_uri_scheme_request_get_http_body(request));
  if (!in) return body;
  // Frames of an export are megabytes: sized up front where the stream tells its length, the body
  // is read in one piece, without the copies of a growing buffer.
  std::size_t expected = 65536;
  if (G_IS_SEEKABLE(in.get()) && g_seekable_can_seek(G_SEEKABLE(in.get()))) {
    GSeekable* seekable = G_SEEKABLE(in.get());
    const goffset start = g_seekable_tell(seekable);
    if (g_seekable_seek(seekable, 0, G_SEEK_END, nullptr, nullptr)) {
      const goffset end = g_seekable_tell(seekable);
      if (g_seekable_seek(seekable, start, G_SEEK_SET, nullptr, nullptr) && end > start)
        expected = static_cast<std::size_t>(end - start) + 1;  // one more byte sees the end
    }
  }
  std::size_t used = 0;
  for (;;) {
    if (body.size() - used < 4096) body.resize(std::max(expected, body.size() * 2));
    gssize n = g_input_stream_read(in.get(), body.data() + used, body.size() - used, nullptr, nullptr);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  body.resize(used);
  return body;
}

std::map<std::string, std::string> read_headers(WebKitURISchemeRequest* request) {
  std::map<std::string, std::string> out;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return out;
  SoupMessageHeadersIter it;
  const char* name;
  const char* value;
  soup_message_headers_iter_init(&it, headers);
  while (soup_message_headers_iter_next(&it, &name, &value)) out[lower(name)] = value;
  return out;
}

void finish(WebKitURISchemeRequest* request, const SchemeResponse& response) {
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> reply(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response.body.size())));
  webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(reply.get(), response.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  bool has_origin = false;
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (lower(name) == "access-control-allow-origin") has_origin = true;
  }
  if (!has_origin) soup_message_headers_append(headers, "Access-Control-Allow-Origin", app_origin);
  soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(reply.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

SchemeResponse text_response(int status, const std::string& text) {
  SchemeResponse r;
  r.status = status;
  r.content_type = "text/plain";
  r.body.assign(text.begin(), text.end());
  return r;
}

SchemeResponse json_response(int status, const Json& value) {
  SchemeResponse r;
  r.status = status;
  r.content_type = "application/json";
  std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  r.body.assign(text.begin(), text.end());
  return r;
}

void AppImpl::finish_later(WebKitURISchemeRequest* request, SchemeResponse response) {
  auto* req = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  post([req, response = std::move(response)] {
    finish(req, response);
    g_object_unref(req);
  });
}

struct SchemeResponder::State {
  AppImpl* impl;
  WebKitURISchemeRequest* request = nullptr;
  WebKitUserMessage* message = nullptr;  // a request by the shared-memory route, in place of `request`
  std::atomic<bool> answered{false};

  State(AppImpl* i, WebKitURISchemeRequest* r) : impl(i), request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  State(AppImpl* i, WebKitUserMessage* m) : impl(i), message(WEBKIT_USER_MESSAGE(g_object_ref(m))) {}
  void send(SchemeResponse response) {
    if (answered.exchange(true)) return;
    if (request) return impl->finish_later(request, std::move(response));
    auto* m = WEBKIT_USER_MESSAGE(g_object_ref(message));
    auto* answer = shared_fetch::answer(response);
    impl->post([m, answer] {
      webkit_user_message_send_reply(m, answer);
      g_object_unref(m);
    });
  }
  ~State() {
    if (!answered) send(text_response(500, "the scheme handler dropped the request"));
    GObject* held = request ? G_OBJECT(request) : G_OBJECT(message);
    impl->post([held] { g_object_unref(held); });
  }
};

void SchemeResponder::respond(SchemeResponse response) const {
  if (state_) state_->send(std::move(response));
}

// ---- schemes ------------------------------------------------------------------------------

void AppImpl::handle_app_scheme(WebKitURISchemeRequest* request) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedAsset* asset = context.assets.find(path);
  auto bytes = context.assets.unpack(path);
  if (!asset || !bytes) {
    finish(request, text_response(404, "not found"));
    return;
  }
  SchemeResponse r;
  r.content_type = std::string(asset->mime);
  r.body = std::move(*bytes);
  finish(request, r);
}

void AppImpl::handle_asset(WebKitURISchemeRequest* request) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  auto headers = read_headers(request);
  std::optional<std::string> range;
  if (auto it = headers.find("range"); it != headers.end()) range = it->second;
  auto* req = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  auto scope_copy = scope;
  blocking->post([this, req, path, range, scope_copy] {
    auto resolved = resolve_asset_path(path, scope_copy);
    SchemeResponse response = resolved ? serve_file(*resolved, range) : text_response(403, resolved.error());
    response.headers.emplace_back("Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length");
    finish_later(req, std::move(response));
    g_object_unref(req);
  });
}

void AppImpl::handle_custom(const std::string& scheme, WebKitURISchemeRequest* request) {
  auto it = schemes.find(scheme);
  if (it == schemes.end()) {
    finish(request, text_response(404, "unknown scheme"));
    return;
  }
  SchemeRequest req;
  req.method = webkit_uri_scheme_request_get_http_method(request);
  req.uri = webkit_uri_scheme_request_get_uri(request);
  req.path = webkit_uri_scheme_request_get_path(request);
  req.headers = read_headers(request);
  req.body = read_body(request);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  if (WindowRec* rec = view ? find_view(view) : nullptr) req.window_label = rec->label;
  it->second(*app, std::move(req), SchemeResponder(std::make_shared<SchemeResponder::State>(this, request)));
}

// A custom scheme's request by the shared-memory route (framework/shared_fetch.h), from the
// program's own pages only; the scheme's handler answers it as any other.
bool AppImpl::handle_shared_fetch(WebKitWebView* view, WebKitUserMessage* message) {
  if (g_strcmp0(webkit_user_message_get_name(message), shared_fetch::request_name) != 0) return false;
  GVariant* params = webkit_user_message_get_parameters(message);
  WindowRec* rec = find_view(view);
  const char* scheme = "";
  const char* path = "";
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(shared_fetch::request_type)))
    g_variant_get(params, "(&s&s)", &scheme, &path);
  auto it = schemes.find(scheme);
  if (!rec || !is_app_page(view) || it == schemes.end()) {
    webkit_user_message_send_reply(message, shared_fetch::answer(text_response(it == schemes.end() ? 404 : 403, "not served")));
    return true;
  }
  SchemeRequest req;
  req.method = "GET";
  req.path = *path == '/' ? path : std::string("/") + path;
  req.uri = std::string(scheme) + "://localhost" + req.path;
  req.window_label = rec->label;
  it->second(*app, std::move(req), SchemeResponder(std::make_shared<SchemeResponder::State>(this, message)));
  return true;
}

}  // namespace fw
