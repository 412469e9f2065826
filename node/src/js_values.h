// Node-API in the few shapes the entry points use: reading arguments that
// the JavaScript side has already checked (the checks here only keep
// memory safe), making values, and turning C++ exceptions into JavaScript
// errors. Every failed Node-API call throws napi_failed.
#ifndef HALVO_NODE_JS_VALUES_H
#define HALVO_NODE_JS_VALUES_H

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>

namespace halvo_node {

void check(napi_status status);

// The elements of a typed array of `type`; nothing when `value` is not one.
struct typed_view {
  void *data;
  size_t length;
};
std::optional<typed_view> typed_array_of(napi_env env, napi_value value, napi_typedarray_type type);

// The bytes of a Uint8Array or Buffer; TypeError when it is neither.
struct byte_view {
  const unsigned char *data;
  size_t length;
};
byte_view bytes_of(napi_env env, napi_value value, const char *what);
// The same, of exactly `length` bytes (RangeError otherwise).
const unsigned char *bytes_of(napi_env env, napi_value value, const char *what, size_t length);

// The elements of a Uint32Array.
struct u32_view {
  const uint32_t *data;
  size_t length;
};
u32_view u32s_of(napi_env env, napi_value value, const char *what);

// The columns of a list of pairs with their digests, four arguments from
// `first`: seeds (a stride of 32: one row a pair; 0: one seed for all),
// the stride, nonces as a Uint32Array and digests of 32 bytes a pair
// (RangeError when the lengths disagree).
struct pair_columns {
  byte_view seeds;
  size_t stride;
  u32_view nonces;
  byte_view digests;
};
pair_columns pair_columns_of(napi_env env, const napi_value *first);

// A Number that is an integer from lo to hi (RangeError otherwise).
int64_t integer_of(napi_env env, napi_value value, const char *what, int64_t lo, int64_t hi);
uint64_t u64_of(napi_env env, napi_value value, const char *what);  // a BigInt
bool bool_of(napi_env env, napi_value value);
std::string string_of(napi_env env, napi_value value, const char *what);

napi_value make_buffer(napi_env env, const unsigned char *data, size_t length);
napi_value make_number(napi_env env, double v);
napi_value make_bool(napi_env env, bool v);
napi_value make_string(napi_env env, const std::string &s);
napi_value make_bigint(napi_env env, uint64_t v);
napi_value make_null(napi_env env);
napi_value make_undefined(napi_env env);

// The error an exception stands for: a HalvoError (the constructor the
// module's setup() was given) for halvo_error, TypeError, RangeError, or
// an Error with the message.
napi_value error_of(napi_env env, const std::exception_ptr &e);
// Throws it in JavaScript, unless a JavaScript exception is pending.
void throw_js(napi_env env, const std::exception_ptr &e);

// Remembers the HalvoError constructor for this environment (each worker
// thread has its own).
void set_error_class(napi_env env, napi_value constructor);

// The native functions of a table, set on `exports` by name.
struct function_entry {
  const char *name;
  napi_callback callback;
};
void define_functions(napi_env env, napi_value exports, std::span<const function_entry> functions);

// Arguments of a call: at least `expected` of them (TypeError otherwise).
struct call_args {
  call_args(napi_env env, napi_callback_info info, size_t expected);
  napi_value operator[](size_t i) const { return argv[i]; }
  napi_env env;
  napi_value argv[8];
  size_t argc = 8;
};

}  // namespace halvo_node

#endif
