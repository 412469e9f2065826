// The native half of the package: the functions lib/native.js loads, each
// taking arguments that index.js has already checked and converted (seeds
// and digests as Uint8Arrays, nonces as Numbers or a Uint32Array). Models
// are passed as externals that own a reference to a shared_model.
#include <node_api.h>

#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "async_call.h"
#include "cores.h"
#include "digest_calls.h"
#include "errors.h"
#include "js_values.h"
#include "model_io.h"
#include "model_writer.h"
#include "search.h"
#include "shared_model.h"
#include "shares.h"
#include "values.h"

namespace halvo_node {
namespace {

using halvo_services::shared_model;
using model_ptr = std::shared_ptr<shared_model>;

constexpr int64_t kMaxNonce = UINT32_MAX;
constexpr auto kNonces = static_cast<int64_t>(halvo_services::kNonces);
constexpr int64_t kMaxExpand = INT32_MAX / 64 * 64;

// A native function's body: the exceptions it throws become JavaScript
// errors.
template <napi_value (*Body)(const call_args &)>
napi_value entry(napi_env env, napi_callback_info info) {
  // Node-API calls this through a C function pointer, so no exception may leave it. After throw_js
  // the null return value is ignored in favour of the pending JavaScript exception.
  try {
    return Body(call_args(env, info, 0));
  } catch (...) {
    throw_js(env, std::current_exception());
    return nullptr;
  }
}

// Runs when the external is garbage-collected. It closes the model even if JavaScript never did,
// then frees the heap-allocated shared_ptr that open() handed over, which drops this handle's
// reference.
void finalize_model(napi_env, void *data, void *) {
  auto *owner = static_cast<model_ptr *>(data);
  (*owner)->close();
  delete owner;
}

// The reference points into the external's own shared_ptr, so it stays good while the handle is
// alive, as an argument is for the length of the native call. Work that outlasts the call must
// take its own hold, as model_call does with a reader.
const model_ptr &model_of(const call_args &a, size_t i) {
  void *data = nullptr;
  if (napi_get_value_external(a.env, a[i], &data) != napi_ok || data == nullptr)
    throw type_error("not a model handle");
  return *static_cast<model_ptr *>(data);
}

// Copies the seed out of JavaScript memory, for the asynchronous calls: once they have returned,
// the caller may overwrite its buffer or let it be collected. The synchronous functions read the
// buffer in place instead.
std::array<unsigned char, 32> seed_of(const call_args &a, size_t i) {
  std::array<unsigned char, 32> seed;
  std::memcpy(seed.data(), bytes_of(a.env, a[i], "seed", 32), 32);
  return seed;
}

uint32_t nonce_of(const call_args &a, size_t i, const char *what) {
  // The bounds passed to integer_of make the narrowing to 32 bits lossless.
  return static_cast<uint32_t>(integer_of(a.env, a[i], what, 0, kMaxNonce));
}

int threads_of(const call_args &a, size_t i) {
  return static_cast<int>(integer_of(a.env, a[i], "threads", 1, halvo_services::kMaxThreads));
}

napi_value setup(const call_args &a) {
  set_error_class(a.env, a[0]);
  return make_undefined(a.env);
}

napi_value open(const call_args &a) {
  const std::string path = string_of(a.env, a[0], "path");
  const auto pages = bool_of(a.env, a[1]) ? halvo_services::huge_pages::collapse
                                          : halvo_services::huge_pages::leave;
  auto owner = std::make_unique<model_ptr>(std::make_shared<shared_model>(path, pages));
  const halvo_model &f = (*owner)->fields();
  napi_value handle;
  check(napi_create_external(a.env, owner.get(), finalize_model, nullptr, &handle));
  owner.release();
  napi_value result;
  check(napi_create_array_with_length(a.env, 6, &result));
  const napi_value items[6] = {handle,
                               make_number(a.env, f.layers),
                               make_number(a.env, f.dim),
                               make_number(a.env, f.hidden),
                               make_number(a.env, static_cast<double>(f.size)),
                               make_bigint(a.env, f.fingerprint)};
  for (uint32_t i = 0; i < 6; i++) check(napi_set_element(a.env, result, i, items[i]));
  return result;
}

napi_value close(const call_args &a) {
  model_of(a, 0)->close();
  return make_undefined(a.env);
}

napi_value is_closed(const call_args &a) {
  return make_bool(a.env, model_of(a, 0)->closed());
}

void digest_into(const model_ptr &m, const unsigned char *seed, uint32_t nonce,
                 unsigned char *out) {
  const shared_model::reader r(m);
  halvo_services::single_digest(r.model(), seed, nonce, out);
  r.check();
}

// Into a 32-byte buffer of the caller's: a slice of Node's buffer pool
// costs a small part of what a new Buffer made here does.
napi_value digest(const call_args &a) {
  const model_ptr &m = model_of(a, 0);
  const unsigned char *seed = bytes_of(a.env, a[1], "seed", 32);
  const uint32_t nonce = nonce_of(a, 2, "nonce");
  // bytes_of yields a const pointer because the other arguments are only read; this one is the
  // output buffer.
  auto *out = const_cast<unsigned char *>(bytes_of(a.env, a[3], "out", 32));
  // Computed on the stack first, so that an exception from digest_into leaves the caller's buffer
  // as it was.
  unsigned char digest[32];
  digest_into(m, seed, nonce, digest);
  std::memcpy(out, digest, 32);
  return a[3];
}

napi_value verify(const call_args &a) {
  const model_ptr &m = model_of(a, 0);
  const unsigned char *seed = bytes_of(a.env, a[1], "seed", 32);
  const uint32_t nonce = nonce_of(a, 2, "nonce");
  const unsigned char *expected = bytes_of(a.env, a[3], "digest", 32);
  unsigned char out[32];
  digest_into(m, seed, nonce, out);
  return make_bool(a.env, std::memcmp(out, expected, 32) == 0);
}

// The asynchronous calls hold a reader from the call on, so that a close()
// made after the call lets it finish.
class model_call : public async_call {
 protected:
  explicit model_call(const model_ptr &m) : reader_(m) {}
  shared_model::reader reader_;
};

class digest_call : public model_call {
 public:
  digest_call(const model_ptr &m, const std::array<unsigned char, 32> &seed, uint32_t nonce)
      : model_call(m), seed_(seed), nonce_(nonce) {}

 private:
  void execute() override {
    halvo_services::single_digest(reader_.model(), seed_.data(), nonce_, out_);
    reader_.check();
  }
  napi_value result(napi_env env) override { return make_buffer(env, out_, 32); }

  std::array<unsigned char, 32> seed_;
  uint32_t nonce_;
  unsigned char out_[32];
};

napi_value digest_async(const call_args &a) {
  const model_ptr &m = model_of(a, 0);
  const auto seed = seed_of(a, 1);
  const uint32_t nonce = nonce_of(a, 2, "nonce");
  return async_call::start(a.env, new digest_call(m, seed, nonce), "halvo.digestAsync");
}

class digests_call : public model_call {
 public:
  digests_call(const model_ptr &m, const std::array<unsigned char, 32> &seed, uint32_t start,
               uint64_t count, int threads)
      : model_call(m), seed_(seed), start_(start), count_(count), threads_(threads) {}

 private:
  void execute() override {
    out_.resize(32 * count_);
    halvo_services::range_digests(reader_.model(), seed_.data(), start_, count_, out_.data(),
                                  threads_, [this] { return reader_.cut() || stopping().load(); });
    reader_.check();
  }
  napi_value result(napi_env env) override { return make_buffer(env, out_.data(), out_.size()); }

  std::array<unsigned char, 32> seed_;
  uint32_t start_;
  uint64_t count_;
  int threads_;
  std::vector<unsigned char> out_;
};

napi_value digests(const call_args &a) {
  const model_ptr &m = model_of(a, 0);
  const auto seed = seed_of(a, 1);
  const uint32_t start = nonce_of(a, 2, "start");
  // Bounding the count by what is left after `start` keeps the range from wrapping past the last
  // nonce.
  const auto count = static_cast<uint64_t>(integer_of(a.env, a[3], "count", 0, kNonces - start));
  const int threads = threads_of(a, 4);
  return async_call::start(a.env, new digests_call(m, seed, start, count, threads),
                           "halvo.digests");
}

// The shares are read in place on the pool thread, not copied on the
// JavaScript thread: the call holds references to the three arrays.
class verify_many_call : public model_call {
 public:
  verify_many_call(napi_env env, const model_ptr &m, const napi_value (&arrays)[3], byte_view seeds,
                   size_t stride, u32_view nonces, byte_view digests, int threads)
      : model_call(m),
        env_(env),
        seeds_(seeds.data),
        stride_(stride),
        nonces_(nonces.data),
        count_(nonces.length),
        digests_(digests.data),
        threads_(threads) {
    for (int i = 0; i < 3; i++) check(napi_create_reference(env, arrays[i], 1, &refs_[i]));
  }
  ~verify_many_call() override {
    for (napi_ref ref : refs_)
      if (ref != nullptr) napi_delete_reference(env_, ref);
  }

 private:
  void execute() override {
    ok_.resize(count_);
    halvo_services::verify_pairs(reader_.model(), seeds_, stride_, nonces_, digests_, count_,
                                 ok_.data(), threads_,
                                 [this] { return reader_.cut() || stopping().load(); });
    reader_.check();
  }
  napi_value result(napi_env env) override { return make_buffer(env, ok_.data(), ok_.size()); }

  napi_env env_;
  napi_ref refs_[3] = {};
  const unsigned char *seeds_;
  size_t stride_;
  const uint32_t *nonces_;
  size_t count_;
  const unsigned char *digests_;
  int threads_;
  std::vector<unsigned char> ok_;
};

napi_value verify_many(const call_args &a) {
  const model_ptr &m = model_of(a, 0);
  const pair_columns c = pair_columns_of(a.env, a.argv + 1);
  const int threads = threads_of(a, 5);
  const napi_value arrays[3] = {a[1], a[3], a[4]};
  return async_call::start(
      a.env,
      new verify_many_call(a.env, m, arrays, c.seeds, c.stride, c.nonces, c.digests, threads),
      "halvo.verifyMany");
}

class search_call : public model_call {
 public:
  search_call(napi_env env, const model_ptr &m, const std::array<unsigned char, 32> &seed,
              int zero_bits, uint32_t start, uint64_t count, int threads, napi_value flag,
              int32_t *stop)
      : model_call(m),
        env_(env),
        seed_(seed),
        zero_bits_(zero_bits),
        start_(start),
        count_(count),
        threads_(threads),
        stop_(stop) {
    // The strong reference keeps the flag's typed array from being collected while pool threads
    // read through stop_. If creating it fails the constructor throws, and the destructor, which
    // would delete it, does not run.
    check(napi_create_reference(env, flag, 1, &flag_ref_));
  }
  // Deleting a reference belongs on the JavaScript thread. That holds here because async_call
  // destroys a call only in start() or complete().
  ~search_call() override { napi_delete_reference(env_, flag_ref_); }

 private:
  void execute() override {
    const auto aborted = [this] { return std::atomic_ref<int32_t>(*stop_).load() != 0; };
    // Aborted while it waited for a thread: nothing to do.
    if (aborted()) {
      stopped_ = true;
      return;
    }
    if (count_ == 0) return;
    // The environment's end reaches every search thread before its next
    // batch; the signal and a cut are the calling thread's checks.
    found_ = halvo_services::first_hit(
        reader_.model(), seed_.data(), start_, count_, zero_bits_, threads_,
        [&] { return reader_.cut() || aborted(); }, &stopped_, &stopping());
    reader_.check();
  }
  // undefined when stopped: the caller has rejected with the signal's
  // reason by then, or nothing awaits the promise.
  napi_value result(napi_env env) override {
    if (stopped_) return make_undefined(env);
    return found_ ? make_number(env, *found_) : make_null(env);
  }

  napi_env env_;
  std::array<unsigned char, 32> seed_;
  int zero_bits_;
  uint32_t start_;
  uint64_t count_;
  int threads_;
  napi_ref flag_ref_ = nullptr;
  int32_t *stop_;
  std::optional<uint32_t> found_;
  bool stopped_ = false;
};

napi_value search_nonce(const call_args &a) {
  const model_ptr &m = model_of(a, 0);
  const auto seed = seed_of(a, 1);
  const auto zero_bits = static_cast<int>(integer_of(a.env, a[2], "zeroBits", 0, 256));
  const uint32_t start = nonce_of(a, 3, "start");
  const auto count = static_cast<uint64_t>(integer_of(a.env, a[4], "count", 0, kNonces - start));
  const int threads = threads_of(a, 5);
  const std::optional<typed_view> stop = typed_array_of(a.env, a[6], napi_int32_array);
  if (!stop || stop->length != 1) throw type_error("stop must be an Int32Array(1)");
  return async_call::start(a.env,
                           new search_call(a.env, m, seed, zero_bits, start, count, threads, a[6],
                                           static_cast<int32_t *>(stop->data)),
                           "halvo.search");
}

napi_value expand(const call_args &a) {
  const unsigned char *seed = bytes_of(a.env, a[0], "seed", 32);
  const uint32_t nonce = nonce_of(a, 1, "nonce");
  const auto count = static_cast<size_t>(integer_of(a.env, a[2], "count", 0, kMaxExpand));
  // halvo_expand writes whole blocks of 64 elements only, so a multiple of 64 means that every
  // element of the array gets written.
  if (count % 64 != 0) throw range_error("count must be a multiple of 64");
  void *data = nullptr;
  napi_value buffer, result;
  // Two bytes per int16 element: a count of 128 takes 256 bytes. The vector is written straight
  // into the buffer that the returned array views.
  check(napi_create_arraybuffer(a.env, 2 * count, &data, &buffer));
  halvo_expand(seed, nonce, static_cast<int16_t *>(data), static_cast<int32_t>(count));
  check(napi_create_typedarray(a.env, napi_int16_array, count, buffer, 0, &result));
  return result;
}

// Follows halvo_fnv64 in leaving out the last length % 8 bytes: of 20 bytes it hashes 16, and
// fewer than 8 give the offset basis.
napi_value fnv64(const call_args &a) {
  const byte_view data = bytes_of(a.env, a[0], "data");
  return make_bigint(a.env, halvo_fnv64(data.data, data.length));
}

napi_value generate(const call_args &a) {
  const std::string path = string_of(a.env, a[0], "path");
  const auto layers = static_cast<int32_t>(integer_of(a.env, a[1], "layers", 1, INT32_MAX));
  const auto dim = static_cast<int32_t>(integer_of(a.env, a[2], "dim", 1, INT32_MAX));
  const auto hidden = static_cast<int32_t>(integer_of(a.env, a[3], "hidden", 1, INT32_MAX));
  const uint64_t seed = u64_of(a.env, a[4], "seed");
  const halvo::model_shape shape{layers, dim, hidden};
  if (std::optional<std::string> problem = halvo_services::model_size_problem(shape))
    throw range_error(*problem);
  halvo_services::write_options options;
  options.replace = bool_of(a.env, a[5]);
  options.replace_hint = "pass {force: true} to replace it";
  try {
    halvo_services::write_model(path, shape, seed, options);
  } catch (const halvo_services::failure &e) {
    throw halvo_error("HALVO_ERR_WRITE", e.what(), path);
  }
  return make_undefined(a.env);
}

napi_value stop_all(const call_args &a) {
  async_call::stop_all(a.env);
  return make_undefined(a.env);
}

napi_value available_cores(const call_args &a) {
  return make_number(a.env, halvo_services::available_cores());
}

constexpr function_entry kFunctions[] = {
    {"setup", entry<setup>},
    {"open", entry<open>},
    {"close", entry<close>},
    {"isClosed", entry<is_closed>},
    {"digest", entry<digest>},
    {"verify", entry<verify>},
    {"digestAsync", entry<digest_async>},
    {"digests", entry<digests>},
    {"verifyMany", entry<verify_many>},
    {"search", entry<search_nonce>},
    {"expand", entry<expand>},
    {"fnv64", entry<fnv64>},
    {"generate", entry<generate>},
    {"stopAll", entry<stop_all>},
    {"availableCores", entry<available_cores>},
};

}  // namespace
}  // namespace halvo_node

NAPI_MODULE_INIT() {
  using namespace halvo_node;
  try {
    define_functions(env, exports, kFunctions);
    register_shares(env, exports);
    check(napi_set_named_property(env, exports, "maxThreads",
                                  make_number(env, halvo_services::kMaxThreads)));
    check(napi_set_named_property(env, exports, "version", make_string(env, HALVO_VERSION)));
  } catch (...) {
    throw_js(env, std::current_exception());
    return nullptr;
  }
  return exports;
}
