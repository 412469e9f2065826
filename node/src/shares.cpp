#include "shares.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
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
  const byte_view seeds = bytes_of(a.env, a[i], "seeds");
  const auto stride = static_cast<size_t>(integer_of(a.env, a[i + 1], "stride", 0, 32));
  const u32_view nonces = u32s_of(a.env, a[i + 2], "nonces");
  const byte_view digests = bytes_of(a.env, a[i + 3], "digests");
  const size_t n = nonces.length;
  if ((stride != 0 && stride != 32) || digests.length != 32 * n ||
      seeds.length != (stride == 0 ? 32 : 32 * n))
    throw range_error("seeds, nonces and digests do not match in length");
  std::vector<share> out(n);
  for (size_t k = 0; k < n; k++) {
    std::memcpy(out[k].pair.seed, seeds.data + stride * k, 32);
    out[k].pair.nonce = nonces.data[k];
    std::memcpy(out[k].digest.data(), digests.data + 32 * k, 32);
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
// arrive on its worker threads and go to the JavaScript thread through a
// threadsafe function, which is referenced only while shares are in flight,
// so that an idle verifier keeps no process alive. It is shut down by
// close(), by the collection of its handle, or with the environment,
// whichever comes first.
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

// A lone share's verdict is settled as one Number, code * 512 + zero
// bits, as two Buffers for one share cost more than its batched check.
struct settlement {
  verifier_box *box;
  napi_deferred deferred;
  bool lone;
  std::vector<share_check> checks;
  std::exception_ptr error;
};

napi_value lone_verdict(napi_env env, const share_check &c) {
  return make_number(env, static_cast<int>(c.verdict) * 512 + c.zero_bits);
}

void settle(napi_env env, napi_value, void *, void *data) {
  std::unique_ptr<settlement> s(static_cast<settlement *>(data));
  // No environment: the threadsafe function is torn down with it, and
  // nothing can await the promise any more.
  if (env == nullptr) return;
  try {
    if (s->error)
      napi_reject_deferred(env, s->deferred, error_of(env, s->error));
    else
      napi_resolve_deferred(
          env, s->deferred,
          s->lone ? lone_verdict(env, s->checks.at(0)) : verdicts_value(env, s->checks));
  } catch (...) {
  }
  verifier_box *box = s->box;
  if (--box->in_flight == 0 && !box->closed) napi_unref_threadsafe_function(env, box->tsfn);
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

// verifier(model, maxDelayUs, maxBatch, threads, set) -> handle.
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

  auto tsfn_owner = std::make_unique<box_ptr>(box);
  check(napi_create_threadsafe_function(
      a.env, nullptr, nullptr, make_string(a.env, "halvo.verifier"), 0, 1, tsfn_owner.get(),
      finalize_tsfn, box.get(), settle, &box->tsfn));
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

// Submits to the verifier; the promise it returns is settled on the
// JavaScript thread.
napi_value submit(const call_args &a, verifier_box &box, std::vector<share> shares, int bits,
                  bool lone) {
  napi_value promise;
  napi_deferred deferred;
  check(napi_create_promise(a.env, &deferred, &promise));
  if (box.closed) {
    napi_reject_deferred(
        a.env, deferred,
        error_of(a.env, std::make_exception_ptr(halvo_error(
                            "HALVO_ERR_CLOSED", "the verifier is closed: " + box.path, box.path))));
    return promise;
  }
  if (box.in_flight++ == 0) check(napi_ref_threadsafe_function(a.env, box.tsfn));
  verifier_box *raw = &box;
  auto done = [raw, deferred, lone](std::span<const share_check> checks, std::exception_ptr error) {
    auto *s = new settlement{raw, deferred, lone, {checks.begin(), checks.end()}, error};
    if (napi_call_threadsafe_function(raw->tsfn, s, napi_tsfn_nonblocking) != napi_ok) delete s;
  };
  if (shares.size() == 1)
    box.verifier->submit(shares[0], bits, std::move(done));
  else
    box.verifier->submit(std::move(shares), bits, std::move(done));
  return promise;
}

// verifierSubmit(verifier, seeds, stride, nonces, digests, zeroBits) ->
// a promise of the verdicts, [codes, zero bits].
napi_value verifier_submit(const call_args &a) {
  verifier_box &box = *external_of<box_ptr>(a, 0, "verifier");
  std::vector<share> shares = shares_of(a, 1);
  return submit(a, box, std::move(shares), zero_bits_of(a, 5), false);
}

// verifierSubmitOne(verifier, seed, nonce, digest, zeroBits) -> a promise
// of code * 512 + zero bits; it joins the lone shares' batches.
napi_value verifier_submit_one(const call_args &a) {
  verifier_box &box = *external_of<box_ptr>(a, 0, "verifier");
  std::vector<share> shares{one_share(a, 1)};
  return submit(a, box, std::move(shares), zero_bits_of(a, 4), true);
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

struct function_entry {
  const char *name;
  napi_callback callback;
};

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
    {"verifierSubmitOne", entry<verifier_submit_one>},
    {"verifierClose", entry<verifier_close>},
    {"verifierStats", entry<verifier_stats>},
};

}  // namespace

void register_shares(napi_env env, napi_value exports) {
  for (const function_entry &f : kFunctions) {
    napi_value fn;
    check(napi_create_function(env, f.name, NAPI_AUTO_LENGTH, f.callback, nullptr, &fn));
    check(napi_set_named_property(env, exports, f.name, fn));
  }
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
