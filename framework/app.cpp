// The app: the main thread's queue, the worker pools and delayed tasks, managed state, events to
// the pages, exit requests and the run loop. The windows, IPC, schemes, the native surface and the
// builder are the other app_*.cpp files, over the state in app_impl.h.
#include "framework/app.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "framework/app_clipboard.h"
#include "framework/app_impl.h"
#include "framework/pool.h"

namespace fw {

std::thread::id g_main_thread;

// ---- the main thread's queue --------------------------------------------------------------

void AppImpl::post(Task task) {
  std::lock_guard lock(queue_mutex);
  main_queue.push_back(std::move(task));
  if (!drain_scheduled) {
    drain_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &AppImpl::drain, this, nullptr);
  }
}

gboolean AppImpl::drain(gpointer data) {
  auto* self = static_cast<AppImpl*>(data);
  std::deque<Task> batch;
  {
    std::lock_guard lock(self->queue_mutex);
    batch.swap(self->main_queue);
    self->drain_scheduled = false;
  }
  for (auto& task : batch) task();
  return G_SOURCE_REMOVE;
}

// ---- events -------------------------------------------------------------------------------

void AppImpl::deliver(WindowRec& rec, const std::string& event, const Json& payload) {
  auto it = rec.listeners.find(event);
  if (it == rec.listeners.end() || it->second.empty()) return;
  Json message = {{"event", event}, {"payload", payload}};
  std::string script = "window.__KELVO__.dispatch(" + message.dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
  webkit_web_view_evaluate_javascript(rec.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void AppImpl::emit_all(const std::string& event, const Json& payload) {
  for (auto& [label, rec] : windows) deliver(*rec, event, payload);
  std::vector<std::function<void(const Json&)>> handlers;
  {
    std::lock_guard lock(listeners_mutex);
    auto it = native_listeners.find(event);
    if (it != native_listeners.end()) handlers = it->second;
  }
  for (auto& handler : handlers) handler(payload);
}

// ---- exit ---------------------------------------------------------------------------------

void AppImpl::request_exit(std::optional<int> code) {
  if (exiting) return;
  RunEvent event{RunEvent::Kind::ExitRequested, code, std::make_shared<std::atomic<bool>>(false)};
  if (run_handler) run_handler(*app, event);
  if (*event.exit_prevented) return;
  exiting = true;
  exit_code = code.value_or(0);
  if (run_handler) run_handler(*app, RunEvent{RunEvent::Kind::Exit, exit_code, nullptr});
  store_clipboard(clipboard_store_ms);
  std::vector<GtkWidget*> all;
  for (auto& [label, rec] : windows) all.push_back(rec->window);
  for (auto* w : all) gtk_widget_destroy(w);
  g_main_loop_quit(loop);
}

// ---- App ----------------------------------------------------------------------------------

App::App(std::unique_ptr<AppImpl> impl) : impl_(std::move(impl)) { impl_->app = this; }
App::~App() = default;

const Context& App::context() const { return impl_->context; }

bool App::on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void App::run_on_main_thread(Task task) { impl_->post(std::move(task)); }

void App::run_on_main_thread_wait(Task task) {
  if (on_main_thread()) {
    task();
    return;
  }
  std::promise<void> done;
  auto future = done.get_future();
  impl_->post([&] {
    task();
    done.set_value();
  });
  future.wait();
}

void App::sync_display() {
  run_on_main_thread_wait([] {
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
  });
}

void App::spawn(Task task) { impl_->workers->post(std::move(task)); }
void App::spawn_blocking(Task task) { impl_->blocking->post(std::move(task)); }

void App::spawn_after(std::chrono::milliseconds delay, Task task) {
  struct Timer {
    ThreadPool* pool;
    Task task;
  };
  auto* timer = new Timer{impl_->workers, std::move(task)};
  impl_->post([timer, delay] {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        +[](gpointer data) -> gboolean {
          auto* t = static_cast<Timer*>(data);
          t->pool->post(std::move(t->task));
          delete t;
          return G_SOURCE_REMOVE;
        },
        timer, nullptr);
  });
}

std::vector<Facility*> App::facilities() {
  std::vector<Facility*> out;
  for (auto& f : impl_->facilities) out.push_back(f.get());
  return out;
}

void App::manage_any(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(impl_->state_mutex);
  impl_->managed[type] = std::move(value);
}

std::optional<std::shared_ptr<void>> App::state_any(std::type_index type) {
  std::lock_guard lock(impl_->state_mutex);
  auto it = impl_->managed.find(type);
  if (it == impl_->managed.end()) return std::nullopt;
  return it->second;
}

Result<Window> App::build_window(const std::string& label, const WindowOptions& options) {
  Result<Window> result = fail("window not built");
  run_on_main_thread_wait([&] { result = impl_->build_window(label, options); });
  return result;
}

std::optional<Window> App::get_window(const std::string& label) {
  std::lock_guard lock(impl_->labels_mutex);
  if (!impl_->labels.count(label)) return std::nullopt;
  return Window(this, label);
}

std::vector<std::string> App::window_labels() {
  std::lock_guard lock(impl_->labels_mutex);
  return {impl_->labels.begin(), impl_->labels.end()};
}

void App::emit(const std::string& event, const Json& payload) {
  impl_->post([this, event, payload] { impl_->emit_all(event, payload); });
}

void App::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  impl_->post([this, label, event, payload] {
    if (WindowRec* rec = impl_->find(label)) impl_->deliver(*rec, event, payload);
  });
}

void App::listen(const std::string& event, std::function<void(const Json&)> handler) {
  std::lock_guard lock(impl_->listeners_mutex);
  impl_->native_listeners[event].push_back(std::move(handler));
}

void App::request_exit(std::optional<int> code) {
  impl_->post([this, code] { impl_->request_exit(code); });
}

int App::run(RunEventHandler on_run_event) {
  impl_->run_handler = std::move(on_run_event);
  bool setup_failed = false;
  impl_->post([this, &setup_failed] {
    for (auto& facility : impl_->facilities) {
      if (auto ok = facility->init(*this); !ok) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s: %s\n",
                     facility->name().c_str(), ok.error().c_str());
        setup_failed = true;
        g_main_loop_quit(impl_->loop);
        return;
      }
    }
    if (impl_->setup) {
      if (auto ok = impl_->setup(*this); !ok) {
        std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", ok.error().c_str());
        setup_failed = true;
        g_main_loop_quit(impl_->loop);
        return;
      }
    }
    if (impl_->run_handler) impl_->run_handler(*this, RunEvent{RunEvent::Kind::Ready, std::nullopt, nullptr});
  });
  g_main_loop_run(impl_->loop);
  gdk_flush();
  impl_->media.reset();
  if (setup_failed) return 101;
  return impl_->exit_code.value_or(0);
}

std::string local_data_dir() { return g_get_user_data_dir(); }

}  // namespace fw
