// One asynchronous call: its work runs on the libuv thread pool, never on
// the JavaScript thread, and settles the promise the call returned. A
// call's inputs are copied or referenced before it is queued, so that its
// work touches no JavaScript value.
//
// The work is queued on the loop itself rather than as Node-API async
// work, which a worker's teardown would wait for before telling anything
// to stop: here the environment's teardown marks every call of its own as
// stopping and waits only for them to return, which they then do at once.
#ifndef HALVO_NODE_ASYNC_CALL_H
#define HALVO_NODE_ASYNC_CALL_H

#include <node_api.h>
#include <uv.h>

#include <atomic>
#include <exception>

namespace halvo_node {

struct call_registry;

class async_call {
 public:
  virtual ~async_call() = default;

  // Queues `call`, which it then owns, and returns its promise.
  static napi_value start(napi_env env, async_call *call, const char *name);
  // Marks every call of `env` queued or running, and every one started
  // later, as stopping, for a process about to exit: their promises are
  // never settled.
  static void stop_all(napi_env env);

 protected:
  // On a pool thread; an exception rejects the promise with its error.
  // Not called for a call already stopping when its turn comes.
  virtual void execute() = 0;
  // On the JavaScript thread, once execute() has returned.
  virtual napi_value result(napi_env env) = 0;

  // Set once the call's environment is going away: the work should then
  // end as soon as it can, as its result is not wanted.
  const std::atomic<bool> &stopping() const { return stopping_; }

 private:
  friend struct call_registry;
  static void run(uv_work_t *req);
  static void complete(uv_work_t *req, int status);
  void settle(napi_env env);

  uv_work_t req_ = {};
  napi_env env_ = nullptr;
  call_registry *registry_ = nullptr;
  napi_deferred deferred_ = nullptr;
  napi_async_context context_ = nullptr;
  std::exception_ptr error_;
  std::atomic<bool> stopping_{false};
};

}  // namespace halvo_node

#endif
