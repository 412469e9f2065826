/*
 * Carries a heap-allocated call from the JavaScript thread to a pool thread and back. start()
 * makes the promise and queues the work, run() executes it and keeps any exception in error_, and
 * complete() deletes the call and, unless the work was cancelled, settles the promise. error_
 * needs no lock, because complete() begins only after run() has returned.
 */
#include "async_call.h"

#include <memory>

#include "js_values.h"

namespace halvo_node {

napi_value async_call::start(napi_env env, async_call *call, const char *name) {
  std::unique_ptr<async_call> owned(call);
  napi_value promise;
  check(napi_create_promise(env, &call->deferred_, &promise));
  napi_value resource_name = make_string(env, name);
  check(napi_create_async_work(env, nullptr, resource_name, run, complete, call, &call->work_));
  if (napi_queue_async_work(env, call->work_) != napi_ok) {
    napi_delete_async_work(env, call->work_);
    napi_reject_deferred(env, call->deferred_, make_string(env, "cannot queue the work"));
    return promise;
  }
  // The queued work now owns the call and complete() deletes it; on every earlier exit the
  // unique_ptr still does.
  owned.release();
  return promise;
}

void async_call::run(napi_env, void *data) {
  auto *call = static_cast<async_call *>(data);
  try {
    call->execute();
  } catch (...) {
    call->error_ = std::current_exception();
  }
}

void async_call::complete(napi_env env, napi_status status, void *data) {
  std::unique_ptr<async_call> call(static_cast<async_call *>(data));
  napi_delete_async_work(env, call->work_);
  if (status == napi_cancelled) return;
  // An environment being torn down refuses new values: the promise is
  // then left, as nothing can await it any more.
  try {
    std::exception_ptr error = call->error_;
    if (!error) {
      try {
        napi_resolve_deferred(env, call->deferred_, call->result(env));
        return;
      } catch (...) {
        error = std::current_exception();
      }
    }
    napi_reject_deferred(env, call->deferred_, error_of(env, error));
  } catch (...) {
  }
}

}  // namespace halvo_node
