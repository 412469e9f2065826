// One asynchronous call: its work runs on the libuv thread pool, never on
// the JavaScript thread, and settles the promise the call returned. A
// call's inputs are copied or referenced before it is queued, so that its
// work touches no JavaScript value.
#ifndef HALVO_NODE_ASYNC_CALL_H
#define HALVO_NODE_ASYNC_CALL_H

#include <node_api.h>

#include <exception>

namespace halvo_node {

class async_call {
 public:
  virtual ~async_call() = default;

  // Queues `call`, which it then owns, and returns its promise.
  static napi_value start(napi_env env, async_call *call, const char *name);

 protected:
  // On a pool thread; an exception rejects the promise with its error.
  virtual void execute() = 0;
  // On the JavaScript thread, once execute() has returned.
  virtual napi_value result(napi_env env) = 0;

 private:
  static void run(napi_env env, void *data);
  static void complete(napi_env env, napi_status status, void *data);

  napi_async_work work_ = nullptr;
  napi_deferred deferred_ = nullptr;
  std::exception_ptr error_;
};

}  // namespace halvo_node

#endif
