// Windows' life cycle: a close request (the program's handler first, then the page's own), the
// destruction and the window's record going with it, and pages whose web process ended, loaded
// again.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <utility>

#include "framework/app_impl.h"

namespace fw {

namespace {

constexpr const char* close_requested_event = "kelvo://close-requested";

}  // namespace

void AppImpl::request_close(const std::string& label) {
  WindowRec* rec = find(label);
  if (!rec || rec->destroying) return;
  WindowEvent event{WindowEventKind::CloseRequested};
  window_event(*rec, event);
  rec = find(label);
  if (!rec) return;
  auto it = rec->listeners.find(close_requested_event);
  if (it != rec->listeners.end() && !it->second.empty()) {
    deliver(*rec, close_requested_event, nullptr);
    return;
  }
  destroy(label);
}

void AppImpl::destroy(const std::string& label) {
  WindowRec* rec = find(label);
  if (!rec || rec->destroying) return;
  rec->destroying = true;
  gtk_widget_destroy(rec->window);  // the "destroy" handler removes the record
}

void AppImpl::on_destroyed(WindowRec* rec) {
  std::string label = rec->label;
  if (rec->view == live_peer) {
    // Another page of the process is the peer of the next ones, which would otherwise start one
    // of their own.
    live_peer = nullptr;
    for (auto& [other, r] : windows)
      if (r.get() != rec && r->shares_live && !r->destroying) live_peer = r->view;
  }
  window_event(*rec, WindowEvent{WindowEventKind::Destroyed});
  windows.erase(label);
  {
    std::lock_guard lock(labels_mutex);
    labels.erase(label);
  }
  if (windows.empty() && !exiting) request_exit(std::nullopt);
}

void AppImpl::page_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason) {
  WindowRec* rec = find_view(view);
  std::fprintf(stderr, "kelvo: the web process of window %s ended (%s)\n", rec ? rec->label.c_str() : "?",
               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
               : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? "ended by the program"
                                                                 : "crashed");
  if (!rec || rec->destroying || exiting || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  // The page and what it listened to are gone.
  rec->listeners.clear();
  const bool first = ended.labels.empty();
  ended.labels.push_back(rec->label);
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) ended.out_of_memory = true;
  if (first) post([this] { reload_ended_pages(); });
}

void AppImpl::reload_ended_pages() {
  PagesEnded taken = std::exchange(ended, {});
  std::erase_if(taken.labels, [&](const std::string& label) {
    WindowRec* r = find(label);
    return !r || r->destroying;
  });
  if (taken.labels.empty() || exiting) return;
  if (pages_ended) pages_ended(*app, taken);
  for (const auto& label : taken.labels)
    if (WindowRec* r = find(label); r && !r->destroying) webkit_web_view_load_uri(r->view, r->url.c_str());
}

}  // namespace fw
