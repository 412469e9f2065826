#include "js_values.h"

#include <cmath>
#include <new>

#include "errors.h"
#include "halvo.h"
#include "shared_model.h"

namespace halvo_node {
namespace {

// Kept as the environment's instance data. The reference has a count of 1, so the constructor is
// not collected while this lives.
struct instance {
  napi_ref error_class = nullptr;
};

void delete_instance(napi_env env, void *data, void *) {
  auto *inst = static_cast<instance *>(data);
  if (inst->error_class != nullptr) napi_delete_reference(env, inst->error_class);
  delete inst;
}

napi_value plain_error(napi_env env,
                       napi_status (*make)(napi_env, napi_value, napi_value, napi_value *),
                       const char *message) {
  napi_value result;
  check(make(env, nullptr, make_string(env, message), &result));
  return result;
}

napi_value halvo_error_of(napi_env env, const halvo_error &e) {
  instance *inst = nullptr;
  check(napi_get_instance_data(env, reinterpret_cast<void **>(&inst)));
  napi_value ctor = nullptr;
  // With no class set, `ctor` stays null and the error carries the message alone, without code,
  // status or path.
  if (inst != nullptr && inst->error_class != nullptr)
    check(napi_get_reference_value(env, inst->error_class, &ctor));
  if (ctor == nullptr) return plain_error(env, napi_create_error, e.what());
  // The JavaScript constructor must take its arguments in this order: message, code, status (null
  // when there is none), path.
  napi_value argv[4] = {make_string(env, e.what()), make_string(env, e.code()),
                        e.status() ? make_number(env, *e.status()) : make_null(env),
                        make_string(env, e.path())};
  napi_value result;
  check(napi_new_instance(env, ctor, 4, argv, &result));
  return result;
}

}  // namespace

void check(napi_status status) {
  if (status != napi_ok) throw napi_failed();
}

std::optional<typed_view> typed_array_of(napi_env env, napi_value value,
                                         napi_typedarray_type type) {
  bool is_typed = false;
  check(napi_is_typedarray(env, value, &is_typed));
  if (!is_typed) return std::nullopt;
  napi_typedarray_type actual;
  typed_view v;
  check(napi_get_typedarray_info(env, value, &actual, &v.length, &v.data, nullptr, nullptr));
  if (actual != type) return std::nullopt;
  return v;
}

byte_view bytes_of(napi_env env, napi_value value, const char *what) {
  const std::optional<typed_view> v = typed_array_of(env, value, napi_uint8_array);
  if (!v) throw type_error(std::string(what) + " must be a Uint8Array");
  return {static_cast<const unsigned char *>(v->data), v->length};
}

const unsigned char *bytes_of(napi_env env, napi_value value, const char *what, size_t length) {
  const byte_view v = bytes_of(env, value, what);
  if (v.length != length)
    throw range_error(std::string(what) + " must be " + std::to_string(length) + " bytes long");
  return v.data;
}

u32_view u32s_of(napi_env env, napi_value value, const char *what) {
  const std::optional<typed_view> v = typed_array_of(env, value, napi_uint32_array);
  if (!v) throw type_error(std::string(what) + " must be a Uint32Array");
  return {static_cast<const uint32_t *>(v->data), v->length};
}

pair_columns pair_columns_of(napi_env env, const napi_value *first) {
  const pair_columns c{bytes_of(env, first[0], "seeds"),
                       static_cast<size_t>(integer_of(env, first[1], "stride", 0, 32)),
                       u32s_of(env, first[2], "nonces"), bytes_of(env, first[3], "digests")};
  const size_t n = c.nonces.length;
  if ((c.stride != 0 && c.stride != 32) || c.digests.length != 32 * n ||
      c.seeds.length != (c.stride == 0 ? 32 : 32 * n))
    throw range_error("seeds, nonces and digests do not match in length");
  return c;
}

void define_functions(napi_env env, napi_value exports, std::span<const function_entry> functions) {
  for (const function_entry &f : functions) {
    napi_value fn;
    check(napi_create_function(env, f.name, NAPI_AUTO_LENGTH, f.callback, nullptr, &fn));
    check(napi_set_named_property(env, exports, f.name, fn));
  }
}

int64_t integer_of(napi_env env, napi_value value, const char *what, int64_t lo, int64_t hi) {
  double v;
  if (napi_get_value_double(env, value, &v) != napi_ok)
    throw type_error(std::string(what) + " must be a number");
  // The range test is negated so that NaN, which fails both comparisons, is refused as well. With
  // lo = 0 and hi = 10, 2.5 is in range but truncates to 2, and so is refused too.
  if (!(v >= static_cast<double>(lo) && v <= static_cast<double>(hi)) || std::trunc(v) != v)
    throw range_error(std::string(what) + " must be an integer from " + std::to_string(lo) +
                      " to " + std::to_string(hi));
  return static_cast<int64_t>(v);
}

uint64_t u64_of(napi_env env, napi_value value, const char *what) {
  uint64_t v;
  bool lossless;
  if (napi_get_value_bigint_uint64(env, value, &v, &lossless) != napi_ok)
    throw type_error(std::string(what) + " must be a BigInt");
  // Node-API clears `lossless` for a negative BigInt and for one past 64 bits, so -1n ends here.
  if (!lossless) throw range_error(std::string(what) + " must be from 0 to 2^64 - 1");
  return v;
}

bool bool_of(napi_env env, napi_value value) {
  bool v = false;
  check(napi_get_value_bool(env, value, &v));
  return v;
}

std::string string_of(napi_env env, napi_value value, const char *what) {
  size_t length;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok)
    throw type_error(std::string(what) + " must be a string");
  std::string s(length, '\0');
  // The first call gave the length in UTF-8 bytes without the terminator. This one needs room for
  // it, hence length + 1; the extra zero lands on the string's own terminator.
  check(napi_get_value_string_utf8(env, value, s.data(), length + 1, &length));
  return s;
}

napi_value make_buffer(napi_env env, const unsigned char *data, size_t length) {
  napi_value result;
  void *copy;
  check(napi_create_buffer_copy(env, length, data, &copy, &result));
  return result;
}

napi_value make_number(napi_env env, double v) {
  napi_value result;
  check(napi_create_double(env, v, &result));
  return result;
}

napi_value make_bool(napi_env env, bool v) {
  napi_value result;
  check(napi_get_boolean(env, v, &result));
  return result;
}

napi_value make_string(napi_env env, const std::string &s) {
  napi_value result;
  check(napi_create_string_utf8(env, s.data(), s.size(), &result));
  return result;
}

napi_value make_bigint(napi_env env, uint64_t v) {
  napi_value result;
  check(napi_create_bigint_uint64(env, v, &result));
  return result;
}

napi_value make_null(napi_env env) {
  napi_value result;
  check(napi_get_null(env, &result));
  return result;
}

napi_value make_undefined(napi_env env) {
  napi_value result;
  check(napi_get_undefined(env, &result));
  return result;
}

namespace {

const char *status_code(int status) {
  switch (status) {
    case HALVO_ERR_OPEN:
      return "HALVO_ERR_OPEN";
    case HALVO_ERR_SIZE:
      return "HALVO_ERR_SIZE";
    case HALVO_ERR_MAP:
      return "HALVO_ERR_MAP";
    case HALVO_ERR_FORMAT:
      return "HALVO_ERR_FORMAT";
    default:
      return "HALVO_ERR_UNKNOWN";
  }
}

}  // namespace

napi_value error_of(napi_env env, const std::exception_ptr &e) {
  try {
    std::rethrow_exception(e);
  } catch (const halvo_error &h) {
    return halvo_error_of(env, h);
  } catch (const halvo_services::model_refused &m) {
    return halvo_error_of(env,
                          halvo_error(status_code(m.status()), m.what(), m.path(), m.status()));
  } catch (const halvo_services::model_cut &m) {
    return halvo_error_of(env, halvo_error("HALVO_ERR_CHANGED", m.what(), m.path()));
  } catch (const halvo_services::model_limit &m) {
    return halvo_error_of(env, halvo_error("HALVO_ERR_LIMIT", m.what(), m.path()));
  } catch (const halvo_services::model_closed &m) {
    return halvo_error_of(
        env, halvo_error("HALVO_ERR_CLOSED", std::string(m.what()) + ": " + m.path(), m.path()));
  } catch (const type_error &t) {
    return plain_error(env, napi_create_type_error, t.what());
  } catch (const range_error &r) {
    return plain_error(env, napi_create_range_error, r.what());
  } catch (const std::bad_alloc &) {
    return plain_error(env, napi_create_range_error, "out of memory");
  } catch (const std::exception &x) {
    return plain_error(env, napi_create_error, x.what());
  }
}

void throw_js(napi_env env, const std::exception_ptr &e) {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  // A failed Node-API call can leave a JavaScript exception behind; that one is kept, being nearer
  // the cause.
  if (pending) return;
  try {
    napi_throw(env, error_of(env, e));
  } catch (...) {
    // Building the error can itself fail through check(), so this fallback uses a fixed text and
    // no value made beforehand.
    napi_throw_error(env, nullptr, "halvo: cannot create the error to throw");
  }
}

void set_error_class(napi_env env, napi_value constructor) {
  auto *inst = new instance;
  if (napi_create_reference(env, constructor, 1, &inst->error_class) != napi_ok ||
      napi_set_instance_data(env, inst, delete_instance, nullptr) != napi_ok) {
    delete inst;
    throw napi_failed();
  }
}

call_args::call_args(napi_env e, napi_callback_info info, size_t expected) : env(e) {
  // `argc` goes in as the capacity of argv, 8, and comes out as the number of arguments passed.
  // Node-API fills the slots left over with undefined.
  check(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
  if (argc < expected)
    throw type_error("expected " + std::to_string(expected) + " arguments, got " +
                     std::to_string(argc));
}

}  // namespace halvo_node
