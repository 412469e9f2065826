#include "async_call.h"

#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "js_values.h"

namespace halvo_node {

// The calls of one environment that are queued or running, touched only
// on the environment's own thread, and the cleanup hook that holds its
// teardown until they have all returned.
struct call_registry {
  napi_env env = nullptr;
  std::unordered_set<async_call *> calls;
  napi_async_cleanup_hook_handle hook = nullptr;
  // Set by stop_all(): a call started later, from another 'exit'
  // listener say, starts stopped.
  bool exiting = false;
  bool torn_down = false;

  static call_registry &of(napi_env env);
  static call_registry *find(napi_env env);
  static void on_teardown(napi_async_cleanup_hook_handle hook, void *data);

  void stop_every_call() {
    for (async_call *call : calls) call->stopping_.store(true);
  }
  void finish();
};

namespace {

// Environments by handle: each worker thread has its own.
std::mutex registries_lock;
std::unordered_map<napi_env, call_registry *> registries;

}  // namespace

call_registry *call_registry::find(napi_env env) {
  const std::lock_guard lock(registries_lock);
  const auto it = registries.find(env);
  return it == registries.end() ? nullptr : it->second;
}

call_registry &call_registry::of(napi_env env) {
  if (call_registry *found = find(env)) return *found;
  auto registry = std::make_unique<call_registry>();
  registry->env = env;
  check(napi_add_async_cleanup_hook(env, on_teardown, registry.get(), &registry->hook));
  const std::lock_guard lock(registries_lock);
  registries[env] = registry.get();
  return *registry.release();
}

void call_registry::on_teardown(napi_async_cleanup_hook_handle, void *data) {
  auto *registry = static_cast<call_registry *>(data);
  registry->torn_down = true;
  registry->stop_every_call();
  // Those still queued are dropped from the queue; their completions, as
  // those of the running ones, come on the loop that the teardown turns.
  for (async_call *call : registry->calls) uv_cancel(reinterpret_cast<uv_req_t *>(&call->req_));
  if (registry->calls.empty()) registry->finish();
}

void call_registry::finish() {
  {
    const std::lock_guard lock(registries_lock);
    registries.erase(env);
  }
  napi_remove_async_cleanup_hook(hook);
  delete this;
}

napi_value async_call::start(napi_env env, async_call *call, const char *name) {
  std::unique_ptr<async_call> owned(call);
  call_registry &registry = call_registry::of(env);
  uv_loop_t *loop = nullptr;
  check(napi_get_uv_event_loop(env, &loop));
  napi_value promise, resource;
  check(napi_create_promise(env, &call->deferred_, &promise));
  check(napi_create_object(env, &resource));
  check(napi_async_init(env, resource, make_string(env, name), &call->context_));
  call->env_ = env;
  call->registry_ = &registry;
  call->req_.data = call;
  if (registry.exiting) call->stopping_.store(true);
  if (uv_queue_work(loop, &call->req_, run, complete) != 0) {
    napi_async_destroy(env, call->context_);
    napi_reject_deferred(env, call->deferred_, make_string(env, "cannot queue the work"));
    return promise;
  }
  registry.calls.insert(owned.release());
  return promise;
}

void async_call::stop_all(napi_env env) {
  call_registry &registry = call_registry::of(env);
  registry.exiting = true;
  registry.stop_every_call();
}

void async_call::run(uv_work_t *req) {
  auto *call = static_cast<async_call *>(req->data);
  if (call->stopping_.load()) return;
  try {
    call->execute();
  } catch (...) {
    call->error_ = std::current_exception();
  }
}

void async_call::complete(uv_work_t *req, int) {
  std::unique_ptr<async_call> call(static_cast<async_call *>(req->data));
  call_registry *registry = call->registry_;
  registry->calls.erase(call.get());
  if (registry->torn_down) {
    // Nothing can await the promise any more.
    napi_async_destroy(call->env_, call->context_);
    call.reset();
    if (registry->calls.empty()) registry->finish();
    return;
  }
  napi_env env = call->env_;
  napi_handle_scope handles;
  if (napi_open_handle_scope(env, &handles) != napi_ok) return;
  // A callback scope, as Node-API async work has, so that what the
  // settled promise starts runs before the loop goes on.
  napi_value resource;
  napi_callback_scope scope;
  if (napi_create_object(env, &resource) == napi_ok &&
      napi_open_callback_scope(env, resource, call->context_, &scope) == napi_ok) {
    call->settle(env);
    napi_close_callback_scope(env, scope);
  }
  napi_close_handle_scope(env, handles);
  napi_async_destroy(env, call->context_);
}

void async_call::settle(napi_env env) {
  try {
    std::exception_ptr error = error_;
    if (!error) {
      try {
        napi_resolve_deferred(env, deferred_, result(env));
        return;
      } catch (...) {
        error = std::current_exception();
      }
    }
    napi_reject_deferred(env, deferred_, error_of(env, error));
  } catch (...) {
  }
}

}  // namespace halvo_node
