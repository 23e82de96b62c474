// Start-up and run.
#include "src/lib.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "src/context.h"

namespace kelvo {

namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<fw::Context> context;
  bool failed = false;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = build_app_context();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo: the application context failed during creation: %s\n", e.what());
    job->failed = true;
  } catch (...) {
    std::fprintf(stderr, "kelvo: the application context failed during creation\n");
    job->failed = true;
  }
  return nullptr;
}

// The context is built on a thread with a large stack and joined at once.
std::optional<fw::Context> build_context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, context_stack_size);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s (os error %d)\n", std::strerror(rc), rc);
    return std::nullopt;
  }
  pthread_join(thread, nullptr);
  if (job.failed) return std::nullopt;
  return std::move(job.context);
}

}  // namespace

void on_run_event(fw::App&, const fw::RunEvent& event) {
  if (event.kind == fw::RunEvent::Kind::ExitRequested && !event.exit_code) event.prevent_exit();
}

int run() {
  fw::Builder builder;
  auto context = build_context_on_thread();
  if (!context) return 101;
  auto app = builder.build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "kelvo: error while building the application: %s\n", app.error().c_str());
    return 101;
  }
  return (*app)->run(on_run_event);
}

}  // namespace kelvo
