#include "shares.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "async_call.h"
#include "digest_calls.h"
#include "errors.h"
#include "evaluator.h"
#include "js_values.h"
#include "shared_model.h"
#include "values.h"
#include "verifier.h"

namespace halvo_node {
namespace {

using halvo_services::share;
using halvo_services::share_check;
using halvo_services::share_set;
using halvo_services::shared_model;
using model_ptr = std::shared_ptr<shared_model>;
using set_ptr = std::shared_ptr<share_set>;

template <napi_value (*Body)(const call_args &)>
napi_value entry(napi_env env, napi_callback_info info) {
  try {
    return Body(call_args(env, info, 0));
  } catch (...) {
    throw_js(env, std::current_exception());
    return nullptr;
  }
}

// A model handle is an external holding a model_ptr (binding.cpp's open).
const model_ptr &model_of(const call_args &a, size_t i) {
  void *data = nullptr;
  if (napi_get_value_external(a.env, a[i], &data) != napi_ok || data == nullptr)
    throw type_error("not a model handle");
  return *static_cast<model_ptr *>(data);
}

template <typename T>
T &external_of(const call_args &a, size_t i, const char *what) {
  void *data = nullptr;
  if (napi_get_value_external(a.env, a[i], &data) != napi_ok || data == nullptr)
    throw type_error(std::string("not a ") + what + " handle");
  return *static_cast<T *>(data);
}

// A share set, or none for null.
set_ptr set_of(const call_args &a, size_t i) {
  napi_valuetype type;
  check(napi_typeof(a.env, a[i], &type));
  if (type == napi_null || type == napi_undefined) return nullptr;
  return external_of<set_ptr>(a, i, "share set");
}

int zero_bits_of(const call_args &a, size_t i) {
  return static_cast<int>(integer_of(a.env, a[i], "zeroBits", 0, 256));
}

// The shares of (seeds, stride, nonces, digests) at a[i] .. a[i + 3]: a
// stride of 0 gives every share the same seed.
std::vector<share> shares_of(const call_args &a, size_t i) {
  const pair_columns c = pair_columns_of(a.env, a.argv + i);
  std::vector<share> out(c.nonces.length);
  for (size_t k = 0; k < out.size(); k++) {
    std::memcpy(out[k].pair.seed, c.seeds.data + c.stride * k, 32);
    out[k].pair.nonce = c.nonces.data[k];
    std::memcpy(out[k].digest.data(), c.digests.data + 32 * k, 32);
  }
  return out;
}

// The verdicts as the JavaScript side reads them: [codes, zero bits], a
// byte a share and two bytes (little-endian) a share.
napi_value verdicts_value(napi_env env, const std::vector<share_check> &checks) {
  std::vector<unsigned char> codes(checks.size()), bits(2 * checks.size());
  for (size_t k = 0; k < checks.size(); k++) {
    codes[k] = static_cast<unsigned char>(checks[k].verdict);
    bits[2 * k] = static_cast<unsigned char>(checks[k].zero_bits & 0xff);
    bits[2 * k + 1] = static_cast<unsigned char>(checks[k].zero_bits >> 8);
  }
  napi_value result;
  check(napi_create_array_with_length(env, 2, &result));
  check(napi_set_element(env, result, 0, make_buffer(env, codes.data(), codes.size())));
  check(napi_set_element(env, result, 1, make_buffer(env, bits.data(), bits.size())));
  return result;
}

napi_value zero_bits(const call_args &a) {
  return make_number(a.env, halvo_services::zero_bits(bytes_of(a.env, a[0], "digest", 32)));
}

bool share_good(const halvo_model &model, const share &s, int min_zero_bits) {
  unsigned char computed[32];
  halvo_services::single_digest(model, s.pair.seed, s.pair.nonce, computed);
  return halvo_services::judge(computed, s.digest.data(), min_zero_bits).verdict ==
         halvo_services::share_verdict::ok;
}

share one_share(const call_args &a, size_t i) {
  share s;
  std::memcpy(s.pair.seed, bytes_of(a.env, a[i], "seed", 32), 32);
  s.pair.nonce = static_cast<uint32_t>(integer_of(a.env, a[i + 1], "nonce", 0, UINT32_MAX));
  std::memcpy(s.digest.data(), bytes_of(a.env, a[i + 2], "digest", 32), 32);
  return s;
}

// verifyShare(model, seed, nonce, digest, zeroBits): on the calling thread.
napi_value verify_share(const call_args &a) {
  const model_ptr &m = model_of(a, 0);
  const share s = one_share(a, 1);
  const int bits = zero_bits_of(a, 4);
  const shared_model::reader r(m);
  const bool good = share_good(r.model(), s, bits);
  r.check();
  return make_bool(a.env, good);
}

class verify_share_call : public async_call {
 public:
  verify_share_call(const model_ptr &m, const share &s, int bits)
      : reader_(m), share_(s), bits_(bits) {}

 private:
  void execute() override {
    good_ = share_good(reader_.model(), share_, bits_);
    reader_.check();
  }
  napi_value result(napi_env env) override { return make_bool(env, good_); }

  shared_model::reader reader_;
  share share_;
  int bits_;
  bool good_ = false;
};

napi_value verify_share_async(const call_args &a) {
  const model_ptr &m = model_of(a, 0);
  const share s = one_share(a, 1);
  const int bits = zero_bits_of(a, 4);
  return async_call::start(a.env, new verify_share_call(m, s, bits), "halvo.verifyAsync");
}

class check_shares_call : public async_call {
 public:
  check_shares_call(const model_ptr &m, std::vector<share> shares, int bits, int threads,
                    set_ptr set)
      : reader_(m), shares_(std::move(shares)), bits_(bits), threads_(threads), set_(set) {}

 private:
  void execute() override {
    checks_.resize(shares_.size());
    halvo_services::check_shares(reader_.model(), shares_.data(), shares_.size(), bits_, set_.get(),
                                 checks_.data(), threads_);
    reader_.check();
  }
  napi_value result(napi_env env) override { return verdicts_value(env, checks_); }

  shared_model::reader reader_;
  std::vector<share> shares_;
  int bits_;
  int threads_;
  set_ptr set_;
  std::vector<share_check> checks_;
};

// checkShares(model, seeds, stride, nonces, digests, zeroBits, threads, set).
napi_value check_shares(const call_args &a) {
  const model_ptr &m = model_of(a, 0);
  std::vector<share> shares = shares_of(a, 1);
  const int bits = zero_bits_of(a, 5);
  const auto threads =
      static_cast<int>(integer_of(a.env, a[6], "threads", 1, halvo_services::kMaxThreads));
  return async_call::start(a.env,
                           new check_shares_call(m, std::move(shares), bits, threads, set_of(a, 7)),
                           "halvo.checkShares");
}

void finalize_set(napi_env, void *data, void *) {
  delete static_cast<set_ptr *>(data);
}

// shareSet(maxSeeds, maxNonces) -> [handle, maxBytes].
napi_value make_share_set(const call_args &a) {
  const auto seeds = static_cast<size_t>(integer_of(a.env, a[0], "maxSeeds", 1, 1 << 20));
  const auto nonces = static_cast<size_t>(integer_of(a.env, a[1], "maxNonces", 1, 1 << 30));
  auto owner = std::make_unique<set_ptr>(std::make_shared<share_set>(seeds, nonces));
  const size_t max_bytes = (*owner)->max_bytes();
  napi_value handle, result;
  check(napi_create_external(a.env, owner.get(), finalize_set, nullptr, &handle));
  owner.release();
  check(napi_create_array_with_length(a.env, 2, &result));
  check(napi_set_element(a.env, result, 0, handle));
  check(napi_set_element(a.env, result, 1, make_number(a.env, static_cast<double>(max_bytes))));
  return result;
}

// shareSetForget(set, seed or null): one seed's nonces, or every seed's.
napi_value share_set_forget(const call_args &a) {
  const set_ptr &set = external_of<set_ptr>(a, 0, "share set");
  napi_valuetype type;
  check(napi_typeof(a.env, a[1], &type));
  if (type == napi_null)
    set->clear();
  else
    set->forget(bytes_of(a.env, a[1], "seed", 32));
  return make_undefined(a.env);
}

napi_value share_set_bytes(const call_args &a) {
  return make_number(a.env, static_cast<double>(external_of<set_ptr>(a, 0, "share set")->bytes()));
}

// A verifier of the services with what its promises need. Its completions
// arrive on its worker threads, a batch's together, and go to the
// JavaScript thread in one call of a threadsafe function, which is
// referenced only while shares are in flight, so that an idle verifier
// keeps no process alive. It is shut down by close(), by the collection of
// its handle, or with the environment, whichever comes first.
struct verifier_box {
  napi_env env = nullptr;
  std::string path;
  std::optional<shared_model::reader> reader;
  set_ptr set;
  napi_threadsafe_function tsfn = nullptr;
  size_t in_flight = 0;  // on the JavaScript thread only
  bool closed = false;
  uint64_t batches = 0, shares_checked = 0;  // as of the shutdown
  std::unique_ptr<halvo_services::verifier> verifier;
};
using box_ptr = std::shared_ptr<verifier_box>;

// What one batch answers. The lone shares, sent by the JavaScript side a
// turn of its event loop at a time, are answered by id through the
// function the verifier was made with, all in one call: each verdict one
// Number, code * 512 + zero bits, or -1 for a share rejected with `error`
// (one batch fails whole, with one error). A list's promise is settled
// with its [codes, zero bits].
struct delivery {
  verifier_box *box;
  std::vector<double> ids;
  std::vector<int32_t> values;
  std::exception_ptr error;
  struct list_answer {
    napi_deferred deferred;
    std::vector<share_check> checks;
    std::exception_ptr error;
  };
  std::vector<list_answer> lists;
  size_t count() const { return ids.size() + lists.size(); }
};

// The delivery the calling worker fills while its batch's completions run.
thread_local delivery *filling = nullptr;

// A typed array of `type` holding a copy of `v`.
template <typename T>
napi_value typed_array_value(napi_env env, napi_typedarray_type type, const std::vector<T> &v) {
  void *data = nullptr;
  napi_value buffer, result;
  check(napi_create_arraybuffer(env, sizeof(T) * v.size(), &data, &buffer));
  if (!v.empty()) std::memcpy(data, v.data(), sizeof(T) * v.size());
  check(napi_create_typedarray(env, type, v.size(), buffer, 0, &result));
  return result;
}

void settle(napi_env env, napi_value answer_fn, void *, void *data) {
  std::unique_ptr<delivery> d(static_cast<delivery *>(data));
  // No environment: the threadsafe function is torn down with it, and
  // nothing can await the promises any more.
  if (env == nullptr) return;
  try {
    if (!d->ids.empty()) {
      napi_value undefined, result;
      check(napi_get_undefined(env, &undefined));
      const napi_value argv[3] = {typed_array_value(env, napi_float64_array, d->ids),
                                  typed_array_value(env, napi_int32_array, d->values),
                                  d->error ? error_of(env, d->error) : undefined};
      napi_call_function(env, undefined, answer_fn, 3, argv, &result);
    }
  } catch (...) {
  }
  for (delivery::list_answer &l : d->lists) {
    try {
      if (l.error)
        napi_reject_deferred(env, l.deferred, error_of(env, l.error));
      else
        napi_resolve_deferred(env, l.deferred, verdicts_value(env, l.checks));
    } catch (...) {
    }
  }
  verifier_box *box = d->box;
  box->in_flight -= d->count();
  if (box->in_flight == 0 && !box->closed) napi_unref_threadsafe_function(env, box->tsfn);
}

void teardown(void *data);

// Answers (or, with `reject`, rejects) every share in flight, joins the
// workers and lets the threadsafe function go once its queue is empty.
void shut_down(verifier_box &box, bool reject) {
  if (box.closed) return;
  box.closed = true;
  box.verifier->close(reject);
  box.batches = box.verifier->batches();
  box.shares_checked = box.verifier->shares_checked();
  box.verifier.reset();
  box.reader.reset();
  napi_remove_env_cleanup_hook(box.env, teardown, &box);
  napi_release_threadsafe_function(box.tsfn, napi_tsfn_release);
}

void teardown(void *data) {
  shut_down(*static_cast<verifier_box *>(data), true);
}

// A verifier collected with shares in flight answers them: their promises
// may still be awaited.
void finalize_verifier(napi_env, void *data, void *) {
  std::unique_ptr<box_ptr> owner(static_cast<box_ptr *>(data));
  shut_down(**owner, false);
}

void finalize_tsfn(napi_env, void *data, void *) {
  delete static_cast<box_ptr *>(data);
}

// verifier(model, maxDelayUs, maxBatch, threads, set, answer) -> handle;
// answer(ids, values, error) is called with the lone shares' verdicts.
napi_value make_verifier(const call_args &a) {
  const model_ptr &m = model_of(a, 0);
  halvo_services::verifier_options options;
  options.max_delay =
      std::chrono::microseconds(integer_of(a.env, a[1], "maxDelayUs", 0, int64_t{1} << 40));
  options.max_batch = static_cast<size_t>(integer_of(a.env, a[2], "maxBatch", 1, 1 << 20));
  options.threads =
      static_cast<int>(integer_of(a.env, a[3], "threads", 1, halvo_services::kMaxThreads));
  auto box = std::make_shared<verifier_box>();
  box->env = a.env;
  box->path = m->path();
  box->reader.emplace(m);
  box->set = set_of(a, 4);
  options.accepted = box->set.get();
  // The reads go through the reader, so that a model cut short rejects the
  // batch that read it and every later one.
  const shared_model::reader *reader = &*box->reader;
  options.evaluate = [reader](const halvo::seed_nonce *pairs, size_t count,
                              unsigned char *digests) {
    halvo_services::digest_pairs(reader->model(), pairs, count, digests,
                                 halvo_services::fitted_workspace(reader->model()));
    reader->check();
  };
  verifier_box *raw = box.get();
  options.answering = [raw](const std::function<void()> &answer) {
    auto d = std::make_unique<delivery>();
    d->box = raw;
    delivery *outer = std::exchange(filling, d.get());
    answer();
    filling = outer;
    if (d->count() > 0 &&
        napi_call_threadsafe_function(raw->tsfn, d.get(), napi_tsfn_nonblocking) == napi_ok)
      d.release();
  };

  napi_valuetype type;
  check(napi_typeof(a.env, a[5], &type));
  if (type != napi_function) throw type_error("answer must be a function");
  auto tsfn_owner = std::make_unique<box_ptr>(box);
  check(napi_create_threadsafe_function(a.env, a[5], nullptr, make_string(a.env, "halvo.verifier"),
                                        0, 1, tsfn_owner.get(), finalize_tsfn, box.get(), settle,
                                        &box->tsfn));
  tsfn_owner.release();
  check(napi_unref_threadsafe_function(a.env, box->tsfn));
  box->verifier = std::make_unique<halvo_services::verifier>(box->reader->model(), options);
  check(napi_add_env_cleanup_hook(a.env, teardown, box.get()));

  auto owner = std::make_unique<box_ptr>(box);
  napi_value handle;
  if (napi_create_external(a.env, owner.get(), finalize_verifier, nullptr, &handle) != napi_ok) {
    shut_down(*box, true);
    throw napi_failed();
  }
  owner.release();
  return handle;
}

napi_value closed_error(napi_env env, const verifier_box &box) {
  return error_of(env, std::make_exception_ptr(halvo_error(
                           "HALVO_ERR_CLOSED", "the verifier is closed: " + box.path, box.path)));
}

void hold(napi_env env, verifier_box &box, size_t shares) {
  if (box.in_flight == 0) check(napi_ref_threadsafe_function(env, box.tsfn));
  box.in_flight += shares;
}

// verifierSubmit(verifier, seeds, stride, nonces, digests, zeroBits) ->
// a promise of the verdicts, [codes, zero bits], checked in pieces that
// take their turn with the lone shares.
napi_value verifier_submit(const call_args &a) {
  verifier_box &box = *external_of<box_ptr>(a, 0, "verifier");
  std::vector<share> shares = shares_of(a, 1);
  const int bits = zero_bits_of(a, 5);
  napi_value promise;
  napi_deferred deferred;
  check(napi_create_promise(a.env, &deferred, &promise));
  if (box.closed) {
    napi_reject_deferred(a.env, deferred, closed_error(a.env, box));
    return promise;
  }
  hold(a.env, box, 1);
  box.verifier->submit(
      std::move(shares), bits,
      [deferred](std::span<const share_check> checks, std::exception_ptr error) {
        filling->lists.push_back({deferred, {checks.begin(), checks.end()}, error});
      });
  return promise;
}

// verifierSubmitLone(verifier, firstId, seeds, nonces, digests, zeroBits):
// the lone shares of one turn of the event loop (32-byte rows, a
// Uint32Array, a Uint16Array of zero bits), ids firstId, firstId + 1, ...;
// undefined, or, once the verifier is closed, the error to reject them with.
napi_value verifier_submit_lone(const call_args &a) {
  verifier_box &box = *external_of<box_ptr>(a, 0, "verifier");
  if (box.closed) return closed_error(a.env, box);
  const auto first = static_cast<double>(integer_of(a.env, a[1], "firstId", 0, int64_t{1} << 52));
  const byte_view seeds = bytes_of(a.env, a[2], "seeds");
  const u32_view nonces = u32s_of(a.env, a[3], "nonces");
  const byte_view digests = bytes_of(a.env, a[4], "digests");
  const std::optional<typed_view> zero_bits = typed_array_of(a.env, a[5], napi_uint16_array);
  const size_t n = nonces.length;
  if (!zero_bits || zero_bits->length != n || seeds.length != 32 * n || digests.length != 32 * n)
    throw range_error("seeds, nonces, digests and zero bits do not match in length");
  const auto *bits = static_cast<const uint16_t *>(zero_bits->data);
  std::vector<halvo_services::verifier::lone_share> lone(n);
  for (size_t k = 0; k < n; k++) {
    std::memcpy(lone[k].s.pair.seed, seeds.data + 32 * k, 32);
    lone[k].s.pair.nonce = nonces.data[k];
    std::memcpy(lone[k].s.digest.data(), digests.data + 32 * k, 32);
    lone[k].min_zero_bits = std::min<int>(bits[k], 256);
    const double id = first + static_cast<double>(k);
    lone[k].done = [id](std::span<const share_check> checks, std::exception_ptr error) {
      filling->ids.push_back(id);
      if (error) {
        filling->values.push_back(-1);
        filling->error = error;
      } else {
        filling->values.push_back(static_cast<int32_t>(checks[0].verdict) * 512 +
                                  checks[0].zero_bits);
      }
    };
  }
  hold(a.env, box, n);
  box.verifier->submit(std::move(lone));
  return make_undefined(a.env);
}

// verifierClose(verifier, reject).
napi_value verifier_close(const call_args &a) {
  shut_down(*external_of<box_ptr>(a, 0, "verifier"), bool_of(a.env, a[1]));
  return make_undefined(a.env);
}

// verifierStats(verifier) -> [batches, shares checked].
napi_value verifier_stats(const call_args &a) {
  verifier_box &box = *external_of<box_ptr>(a, 0, "verifier");
  napi_value result;
  check(napi_create_array_with_length(a.env, 2, &result));
  const auto batches = static_cast<double>(box.verifier ? box.verifier->batches() : box.batches);
  const auto checked =
      static_cast<double>(box.verifier ? box.verifier->shares_checked() : box.shares_checked);
  check(napi_set_element(a.env, result, 0, make_number(a.env, batches)));
  check(napi_set_element(a.env, result, 1, make_number(a.env, checked)));
  return result;
}

constexpr function_entry kFunctions[] = {
    {"zeroBits", entry<zero_bits>},
    {"verifyShare", entry<verify_share>},
    {"verifyShareAsync", entry<verify_share_async>},
    {"checkShares", entry<check_shares>},
    {"shareSet", entry<make_share_set>},
    {"shareSetForget", entry<share_set_forget>},
    {"shareSetBytes", entry<share_set_bytes>},
    {"verifier", entry<make_verifier>},
    {"verifierSubmit", entry<verifier_submit>},
    {"verifierSubmitLone", entry<verifier_submit_lone>},
    {"verifierClose", entry<verifier_close>},
    {"verifierStats", entry<verifier_stats>},
};

}  // namespace

void register_shares(napi_env env, napi_value exports) {
  define_functions(env, exports, kFunctions);
  // The verdicts' names by code, as the services spell them.
  constexpr halvo_services::share_verdict kVerdicts[] = {
      halvo_services::share_verdict::ok,
      halvo_services::share_verdict::mismatch,
      halvo_services::share_verdict::too_few_zero_bits,
      halvo_services::share_verdict::duplicate,
      halvo_services::share_verdict::seed_full,
      halvo_services::share_verdict::error};
  napi_value names;
  check(napi_create_array(env, &names));
  for (const auto v : kVerdicts) {
    check(napi_set_element(env, names, static_cast<uint32_t>(v),
                           make_string(env, std::string(halvo_services::verdict_name(v)))));
  }
  check(napi_set_named_property(env, exports, "verdictNames", names));
}

}  // namespace halvo_node
