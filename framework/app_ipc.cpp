// IPC: a page's call over the ipc scheme, read, checked to come from the program's own page and
// routed to the program's handler or to the framework's own commands (events, window), with
// exactly one answer each.
#include "framework/app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>

#include "framework/app_impl.h"
#include "framework/args.h"
#include "framework/asset_protocol.h"
#include "framework/json_tree.h"

namespace fw {

namespace {

// KELVO_LOG_CALLS=1 prints each command call and its answer's status, for the end-to-end tests'
// failure reports.
bool log_calls() {
  static const bool on = g_strcmp0(g_getenv("KELVO_LOG_CALLS"), "1") == 0;
  return on;
}

}  // namespace

// ---- responders ---------------------------------------------------------------------------

struct Responder::State {
  AppImpl* impl = nullptr;
  WebKitURISchemeRequest* request = nullptr;  // owned reference
  std::string command;
  std::atomic<bool> answered{false};
  std::function<void(const Result<Json>&)> sink;

  State(AppImpl* i, WebKitURISchemeRequest* r, std::string c)
      : impl(i), request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))), command(std::move(c)) {}
  explicit State(std::function<void(const Result<Json>&)> f) : sink(std::move(f)) {}

  void send(int status, Json value) {
    if (answered.exchange(true)) return;
    if (request && log_calls()) std::fprintf(stderr, "kelvo: call %s answered %d\n", command.c_str(), status);
    if (sink) {
      if (status == 200)
        sink(value);
      else
        sink(fail(value.is_string() ? value.get<std::string>() : value.dump()));
      return;
    }
    impl->finish_later(request, json_response(status, value));
  }

  ~State() {
    if (!answered) send(400, Json(command + " ended without a reply"));
    if (!request) return;
    auto* req = request;
    impl->post([req] { g_object_unref(req); });
  }
};

Responder Responder::to_function(std::function<void(const Result<Json>&)> sink) {
  return Responder(std::make_shared<State>(std::move(sink)));
}

void Responder::resolve(Json value) const {
  if (state_) state_->send(200, std::move(value));
}
void Responder::reject(std::string error) const {
  if (state_) state_->send(400, Json(std::move(error)));
}
void Responder::reply(const Result<Json>& result) const {
  if (result)
    resolve(*result);
  else
    reject(result.error());
}
bool Responder::answered() const { return state_ && state_->answered; }

void AppImpl::handle_ipc(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  WindowRec* rec = view ? find_view(view) : nullptr;
  if (log_calls())
    std::fprintf(stderr, "kelvo: call %s from %s\n", webkit_uri_scheme_request_get_path(request),
                 rec ? rec->label.c_str() : "no window");
  if (!rec || !is_app_page(view)) {
    finish(request, json_response(403, Json("calls are accepted only from the program's own pages")));
    return;
  }
  std::string method = webkit_uri_scheme_request_get_http_method(request);
  if (method == "OPTIONS") {
    SchemeResponse r = text_response(204, "");
    r.headers = {{"Access-Control-Allow-Methods", "POST"}, {"Access-Control-Allow-Headers", "content-type"}};
    finish(request, r);
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  std::string command = percent_decode(path.size() > 1 ? std::string_view(path).substr(1) : std::string_view());
  auto headers = read_headers(request);
  Bytes body = read_body(request);
  Invoke call;
  call.command = command;
  call.window_label = rec->label;
  call.responder = Responder(std::make_shared<Responder::State>(this, request, command));
  auto type = headers.find("content-type");
  if (type != headers.end() && type->second.rfind("application/octet-stream", 0) == 0) {
    call.payload = std::move(body);
  } else {
    auto parsed = body.empty() ? Result<JsonTree>(JsonTree{Json::object(), {}})
                               : parse_json_tree(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!parsed) {
      call.responder.reject("invalid JSON in the arguments of " + command);
      return;
    }
    call.payload = std::move(parsed->value);
    call.repeated_members = std::move(parsed->repeated);
  }
  if (command.rfind("plugin:", 0) == 0) {
    handle_framework_command(call);
    return;
  }
  if (!invoke || !invoke(*app, call)) call.responder.reject(command_not_found(command));
}

void AppImpl::handle_framework_command(Invoke& call) {
  if (!context.capabilities.allows(call.window_label, call.command)) {
    call.responder.reject(command_not_allowed(call.command));
    return;
  }
  const std::string& name = call.command;
  WindowRec* rec = find(call.window_label);
  if (!rec) {
    call.responder.reject("window not found");
    return;
  }
  std::string label = call.window_label;
  if (name == "plugin:event|listen") {
    auto event = arg<std::string>(call, "event");
    auto handler = arg<std::uint64_t>(call, "handler");
    if (!event || !handler) return call.responder.reject(!event ? event.error() : handler.error());
    rec->listeners[*event].insert(*handler);
    return call.responder.resolve(*handler);
  }
  if (name == "plugin:event|unlisten") {
    auto event = arg<std::string>(call, "event");
    auto id = arg<std::uint64_t>(call, "eventId");
    if (!event || !id) return call.responder.reject(!event ? event.error() : id.error());
    rec->listeners[*event].erase(*id);
    return call.responder.resolve(nullptr);
  }
  if (name == "plugin:event|emit" || name == "plugin:event|emit_to") {
    auto event = arg<std::string>(call, "event");
    if (!event) return call.responder.reject(event.error());
    const Json& body = std::get<Json>(call.payload);
    Json payload = body.contains("payload") ? body["payload"] : Json();
    if (name == "plugin:event|emit") {
      emit_all(*event, payload);
    } else {
      Json target = body.contains("target") ? body["target"] : Json();
      std::string to = target.is_string() ? target.get<std::string>()
                       : target.is_object() && target.contains("label") && target["label"].is_string()
                           ? target["label"].get<std::string>()
                           : std::string();
      if (WindowRec* dest = find(to)) deliver(*dest, *event, payload);
    }
    return call.responder.resolve(nullptr);
  }
  if (name == "plugin:window|close") {
    call.responder.resolve(nullptr);
    post([this, label] { request_close(label); });
    return;
  }
  if (name == "plugin:window|destroy") {
    call.responder.resolve(nullptr);
    post([this, label] { destroy(label); });
    return;
  }
  if (name == "plugin:window|set_focus") {
    Window(app, label).set_focus();
    return call.responder.resolve(nullptr);
  }
  if (name == "plugin:window|set_title") {
    auto title = arg<std::string>(call, "value");
    if (!title) return call.responder.reject(title.error());
    gtk_window_set_title(GTK_WINDOW(rec->window), title->c_str());
    return call.responder.resolve(nullptr);
  }
  if (name == "plugin:window|start_dragging") {
    GdkDisplay* display = gtk_widget_get_display(rec->window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(rec->window), 1, x, y, GDK_CURRENT_TIME);
    return call.responder.resolve(nullptr);
  }
  call.responder.reject(command_not_found(name));
}

}  // namespace fw
