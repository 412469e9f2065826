#include "shares.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "args.h"
#include "evaluate.h"
#include "evaluator.h"
// The services' shares.h, which this file's own name hides, comes with it.
#include "verifier.h"
#include "worker_states.h"

namespace halvo_py {
namespace {

using halvo_services::share;
using halvo_services::share_check;
using halvo_services::share_set;
using halvo_services::share_verdict;

constexpr int kVerdicts = static_cast<int>(share_verdict::error) + 1;

// halvo.Verdict's members by share_verdict, halvo.ShareResult and
// concurrent.futures.Future: looked up at first use, with the GIL, and kept
// for the life of the process, as the verifier's threads use them up to its
// end. No lock but the GIL: two threads that both look them up keep one.
struct python_types {
  PyObject *result;
  PyObject *verdicts[kVerdicts];  // by share_verdict's value
  PyObject *future;
  PyObject *running_loop;  // asyncio.get_running_loop
  PyObject *apply;         // sets a list of (future, outcome, failed) on an event loop
};

const python_types &types() {
  static const python_types *found = nullptr;
  if (found != nullptr) return *found;
  const py::module_ halvo = py::module_::import("halvo");
  const py::object verdict = halvo.attr("Verdict");
  auto *t = new python_types;
  t->result = py::object(halvo.attr("ShareResult")).release().ptr();
  // halvo.Verdict's values are the services' names: a member is looked up by its value.
  for (int i = 0; i < kVerdicts; i++)
    t->verdicts[i] = py::object(verdict(py::str(std::string(
                                    halvo_services::verdict_name(static_cast<share_verdict>(i))))))
                         .release()
                         .ptr();
  t->future = py::object(py::module_::import("concurrent.futures").attr("Future")).release().ptr();
  t->running_loop =
      py::object(py::module_::import("asyncio").attr("get_running_loop")).release().ptr();
  // Called by the event loop: a future cancelled meanwhile keeps its state.
  t->apply = py::cpp_function([](const py::list &items) {
               for (const py::handle item : items) {
                 const py::tuple answer = py::reinterpret_borrow<py::tuple>(item);
                 const py::object future = answer[0];
                 if (future.attr("cancelled")().cast<bool>()) continue;
                 future.attr(answer[2].cast<bool>() ? "set_exception" : "set_result")(answer[1]);
               }
             })
                 .release()
                 .ptr();
  if (found == nullptr) found = t;
  return *found;
}

// A checked share's result: its verdict and its digest's zero bits, but for
// a wrong digest, whose count would be of a digest nobody claimed.
py::object share_result(const share_check &c) {
  const python_types &t = types();
  const py::object bits =
      c.verdict == share_verdict::mismatch ? py::object(py::none()) : py::int_(c.zero_bits);
  return py::reinterpret_borrow<py::object>(t.result)(
      py::handle(t.verdicts[static_cast<int>(c.verdict)]), bits, py::none());
}

py::object malformed_result(const std::string &reason) {
  const python_types &t = types();
  return py::reinterpret_borrow<py::object>(t.result)(
      py::handle(t.verdicts[static_cast<int>(share_verdict::error)]), py::none(), py::str(reason));
}

std::shared_ptr<share_set> to_share_set(py::handle obj) {
  if (obj.is_none()) return nullptr;
  if (!py::isinstance<share_set>(obj))
    throw py::type_error(std::string("accepted must be a halvo.ShareSet or None, not ") +
                         Py_TYPE(obj.ptr())->tp_name);
  return obj.cast<std::shared_ptr<share_set>>();
}

// The reason a share's field cannot be read, or none.
template <class Read>
std::optional<std::string> reading_fails(Read &&read) {
  try {
    read();
    return std::nullopt;
  } catch (const py::builtin_exception &e) {
    return std::string(e.what());
  } catch (py::error_already_set &e) {
    return std::string(py::str(e.value()));
  }
}

bool is_items(py::handle obj) {
  return !py::isinstance<py::str>(obj) && !py::isinstance<py::bytes>(obj) &&
         py::isinstance<py::iterable>(obj);
}

// A column of 32-byte fields: a whole array (checked as a whole, as its
// dtype and shape are the caller's and not a share's), one seed for every
// share, or items each read on its own.
struct rows_column {
  py::array_t<uint8_t> rows;
  std::optional<bytes32> one;
  py::object items;  // a list, where the items are read one by one
  const char *item_name;

  rows_column(py::handle obj, const char *what, const char *item, bool may_be_one)
      : item_name(item) {
    if (py::isinstance<py::array>(obj)) {
      bool single = false;
      rows = to_rows(obj, what, may_be_one ? &single : nullptr);
      if (single) one = to_bytes32(obj, what);
    } else if (may_be_one && PyObject_CheckBuffer(obj.ptr())) {
      one = to_bytes32(obj, what);
    } else if (is_items(obj)) {
      items = py::list(py::reinterpret_borrow<py::iterable>(obj));
    } else {
      throw py::type_error(std::string(what) +
                           " must be a uint8 array of shape (n, 32) or a sequence of 32-byte "
                           "bytes-like objects, not " +
                           Py_TYPE(obj.ptr())->tp_name);
    }
  }

  std::optional<size_t> size() const {
    if (one) return std::nullopt;
    return items ? py::len(items) : static_cast<size_t>(rows.shape(0));
  }

  std::optional<std::string> get(size_t i, unsigned char *out) const {
    if (one) {
      std::memcpy(out, one->data(), 32);
      return std::nullopt;
    }
    if (!items) {
      std::memcpy(out, rows.data(static_cast<py::ssize_t>(i), 0), 32);
      return std::nullopt;
    }
    return reading_fails([&] {
      const bytes32 b = to_bytes32(
          py::handle(PyList_GET_ITEM(items.ptr(), static_cast<py::ssize_t>(i))), item_name);
      std::memcpy(out, b.data(), 32);
    });
  }
};

// The nonces: an integer array in range converted whole, else items.
struct nonces_column {
  std::vector<uint32_t> values;
  py::object items;  // a list, where the items are read one by one

  explicit nonces_column(py::handle obj) {
    if (py::isinstance<py::array>(obj)) {
      const py::array a = py::reinterpret_borrow<py::array>(obj);
      const char kind = a.dtype().kind();
      if (a.ndim() == 1 && (kind == 'i' || kind == 'u')) {
        try {
          values = to_nonces(obj, "nonces");
          return;
        } catch (const py::value_error &) {
          // Some out of range: each share's own verdict says which.
        }
      }
      if (a.ndim() == 1) {
        items = py::list(a.attr("tolist")());
        return;
      }
      values = to_nonces(obj, "nonces");  // raises for the shape
      return;
    }
    if (!is_items(obj))
      throw py::type_error(std::string("nonces must be an iterable of integers, not ") +
                           Py_TYPE(obj.ptr())->tp_name);
    items = py::list(py::reinterpret_borrow<py::iterable>(obj));
  }

  size_t size() const { return items ? py::len(items) : values.size(); }

  std::optional<std::string> get(size_t i, uint32_t *out) const {
    if (!items) {
      *out = values[i];
      return std::nullopt;
    }
    return reading_fails([&] {
      *out =
          to_nonce(py::handle(PyList_GET_ITEM(items.ptr(), static_cast<py::ssize_t>(i))), "nonce");
    });
  }
};

// One share's fields, each raising as Model.verify raises for it.
share to_share(py::handle seed_obj, py::handle nonce_obj, py::handle digest_obj) {
  share s{};
  const bytes32 seed = to_bytes32(seed_obj, "seed");
  std::memcpy(s.pair.seed, seed.data(), 32);
  s.pair.nonce = to_nonce(nonce_obj, "nonce");
  s.digest = to_bytes32(digest_obj, "digest");
  return s;
}

// The verifier with what it needs, none of it a Python object, so that it
// can end on any thread.
struct engine {
  std::shared_ptr<halvo_services::shared_model> model;
  std::shared_ptr<share_set> accepted;
  std::string path;  // Model.path's bytes
  bool path_is_bytes;
  // The workers' Python thread states, which outlast them.
  mutable worker_states threads;
  std::unique_ptr<halvo_services::verifier> checks;  // last: it ends first
};

// The engine whose completion the calling thread runs, if any.
thread_local const engine *answering = nullptr;

py::object python_error(const engine &e, const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const halvo_services::model_cut &cut) {
    const py::object path =
        e.path_is_bytes ? py::object(py::bytes(e.path)) : py::object(path_text(e.path));
    return model_error(cut.what(), HALVO_ERR_SIZE, path);
  } catch (const halvo_services::model_closed &closed) {
    return py::reinterpret_borrow<py::object>(PyExc_ValueError)(closed.what());
  } catch (const std::exception &other) {
    return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(other.what());
  }
}

// The future of one share, settled once from whichever thread answers it:
// a concurrent.futures.Future there, an asyncio future through its event
// loop. It holds its own references, given up with the GIL when it
// settles.
class settler : public std::enable_shared_from_this<settler> {
 public:
  settler(const engine *e, py::object future, py::object loop)
      : engine_(e), future_(future.release().ptr()), loop_(loop.release().ptr()) {}
  settler(const settler &) = delete;
  settler &operator=(const settler &) = delete;

  // The verifier's completion: the answer joins those of its batch, which
  // the verifier's answering hook settles together.
  void answer(std::span<const share_check> verdicts, std::exception_ptr error);

  void settle(const share_check *check, const std::exception_ptr &error) {
    // A done-callback that raises is logged by the future itself; what
    // could still fail here is reported, as no caller is there to see it.
    try {
      const py::handle future(future_);
      if (error)
        future.attr("set_exception")(python_error(*engine_, error));
      else
        future.attr("set_result")(share_result(*check));
    } catch (py::error_already_set &e) {
      e.discard_as_unraisable("settling a halvo.Verifier future");
    } catch (const std::exception &) {
      PyErr_SetString(PyExc_RuntimeError, "a halvo.Verifier future could not be settled");
      PyErr_WriteUnraisable(nullptr);
    }
    Py_CLEAR(future_);
  }

  // An asyncio future's (future, outcome, failed), for the loop to set;
  // with the GIL.
  py::tuple outcome(const share_check *check, const std::exception_ptr &error) {
    const py::object value = error ? python_error(*engine_, error) : share_result(*check);
    py::tuple t = py::make_tuple(py::handle(future_), value, error != nullptr);
    Py_CLEAR(future_);
    return t;
  }

  const engine *owner() const { return engine_; }
  // The event loop of an asyncio future, else null; with the GIL.
  PyObject *loop() const { return loop_; }
  py::object take_loop() {
    return py::reinterpret_steal<py::object>(std::exchange(loop_, nullptr));
  }

 private:
  const engine *engine_;
  PyObject *future_;
  PyObject *loop_;
};

struct pending_answer {
  std::shared_ptr<settler> to;
  share_check check;
  std::exception_ptr error;
};

// The answers of the batch whose completions the calling thread runs:
// settled together, under one hold of the GIL, once they have all come
// (the verifier's answering hook).
thread_local std::vector<pending_answer> batch_answers;

void settle_all(std::vector<pending_answer> &answers) {
  if (answers.empty()) return;
  const engine *outer = answering;
  answering = answers.front().to->owner();
  answering->threads.adopt();
  {
    py::gil_scoped_acquire locked;
    // The asyncio futures of each loop go in one call to it.
    std::vector<std::pair<py::object, py::list>> loops;
    for (pending_answer &a : answers) {
      if (a.to->loop() == nullptr) {
        a.to->settle(&a.check, a.error);
        continue;
      }
      try {
        py::object loop = a.to->take_loop();
        auto it = std::find_if(loops.begin(), loops.end(),
                               [&](const auto &l) { return l.first.is(loop); });
        if (it == loops.end()) it = loops.insert(loops.end(), {loop, py::list()});
        it->second.append(a.to->outcome(&a.check, a.error));
      } catch (py::error_already_set &e) {
        e.discard_as_unraisable("settling a halvo.Verifier future");
      }
    }
    for (auto &[loop, items] : loops) {
      try {
        loop.attr("call_soon_threadsafe")(py::handle(types().apply), items);
      } catch (py::error_already_set &) {
        // The loop is closed: nothing waits for its futures.
      }
    }
    // The settlers' last references, given up with the GIL held.
    answers.clear();
  }
  answering = outer;
}

void answer_together(const std::function<void()> &completions) {
  // A done-callback run here may submit again and be refused: the answers
  // gathered so far are this call's own.
  std::vector<pending_answer> outer = std::exchange(batch_answers, {});
  completions();
  std::vector<pending_answer> mine = std::exchange(batch_answers, std::move(outer));
  settle_all(mine);
}

void settler::answer(std::span<const share_check> verdicts, std::exception_ptr error) {
  batch_answers.push_back(
      {shared_from_this(), verdicts.empty() ? share_check{} : verdicts[0], std::move(error)});
}

class Verifier;

// The open verifiers, closed before the interpreter finalizes: after that
// their threads could no longer take the GIL to answer.
std::mutex open_mutex;
std::set<Verifier *> open_verifiers;

class Verifier {
 public:
  explicit Verifier(std::unique_ptr<engine> e) : engine_(std::move(e)) {
    std::lock_guard lock(open_mutex);
    open_verifiers.insert(this);
  }

  ~Verifier() {
    {
      std::lock_guard lock(open_mutex);
      open_verifiers.erase(this);
    }
    engine_->threads.end();
    if (answering == engine_.get()) {
      // Dropped by one of its own answers: its threads are joined from
      // another thread, once this one has returned, and their states go
      // at the next release_orphans().
      std::thread([e = std::move(engine_)]() mutable { e.reset(); }).detach();
      return;
    }
    {
      py::gil_scoped_release unlocked;
      engine_->checks.reset();
    }
    engine_->threads.release();
    py::gil_scoped_release unlocked;
    engine_.reset();
  }

  py::object submit(py::handle seed_obj, py::handle nonce_obj, py::handle digest_obj,
                    py::handle zero_bits_obj) {
    const share s = to_share(seed_obj, nonce_obj, digest_obj);
    const int zero_bits = to_min_zero_bits(zero_bits_obj);
    if (closed_) throw std::runtime_error("the verifier is closed");
    // Running from the start: a share once given cannot be taken back, and
    // an answer never meets a cancelled future.
    py::object future = py::reinterpret_borrow<py::object>(types().future)();
    future.attr("set_running_or_notify_cancel")();
    hand_over(s, zero_bits, future, py::object());
    return future;
  }

  py::object averify(py::handle seed_obj, py::handle nonce_obj, py::handle digest_obj,
                     py::handle zero_bits_obj) {
    const share s = to_share(seed_obj, nonce_obj, digest_obj);
    const int zero_bits = to_min_zero_bits(zero_bits_obj);
    if (closed_) throw std::runtime_error("the verifier is closed");
    py::object loop = py::reinterpret_borrow<py::object>(types().running_loop)();
    py::object future = loop.attr("create_future")();
    hand_over(s, zero_bits, future, std::move(loop));
    return future;
  }

  void hand_over(const share &s, int zero_bits, py::object future, py::object loop) {
    auto answer = std::make_shared<settler>(engine_.get(), std::move(future), std::move(loop));
    engine_->checks->submit(
        s, zero_bits, [answer](std::span<const share_check> verdicts, std::exception_ptr error) {
          answer->answer(verdicts, error);
        });
  }

  void close(bool cancel) {
    if (answering == engine_.get())
      throw std::runtime_error(
          "close() from a share's answer would wait for itself; close the verifier elsewhere");
    closed_ = true;
    py::gil_scoped_release unlocked;
    engine_->checks->close(cancel);
  }

  bool closed() const { return closed_; }
  uint64_t batches() const { return engine_->checks->batches(); }
  uint64_t shares_checked() const { return engine_->checks->shares_checked(); }

  static void close_all() {
    release_orphans();
    std::vector<Verifier *> all;
    {
      std::lock_guard lock(open_mutex);
      all.assign(open_verifiers.begin(), open_verifiers.end());
    }
    for (Verifier *v : all)
      if (answering != v->engine_.get()) v->close(false);
  }

 private:
  std::unique_ptr<engine> engine_;
  bool closed_ = false;
};

double to_seconds(py::handle obj, const char *what, double hi) {
  if (PyBool_Check(obj.ptr()) || !PyNumber_Check(obj.ptr()))
    throw py::type_error(std::string(what) + " must be a number of seconds, not " +
                         Py_TYPE(obj.ptr())->tp_name);
  const double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  if (!(v >= 0 && v <= hi))
    throw py::value_error(std::string(what) + " must be from 0 to " + std::to_string(int(hi)) +
                          " seconds, not " + std::string(py::repr(obj)));
  return v;
}

py::int_ zero_bits(py::handle digest_obj) {
  const bytes32 d = to_bytes32(digest_obj, "digest");
  return halvo_services::zero_bits(d.data());
}

constexpr const char *kZeroBitsDoc = R"(zero_bits(digest) -> int

The zero bits that start digest (32 bytes), 0 to 256, counted as search
counts them: from bit 0 of byte 0 upward, bit k being bit k % 8 (least
significant first) of byte k // 8. A digest search finds for zero_bits K
has at least K. Reading the hex from the left counts otherwise:
bytes.fromhex("00e0ca" + "00" * 29) has 13, not 8.)";

constexpr const char *kShareSetDoc = R"(ShareSet(max_seeds=1, max_nonces=1048576)

The (seed, nonce) pairs of the shares accepted, so that a share sent again
is a "duplicate" rather than "ok": give it as accepted= to
Model.check_shares or Model.verifier, or to several of them at once.

Its memory is bounded (max_bytes): the nonces of at most max_seeds seeds,
at most max_nonces a seed. A new seed, once max_seeds are held, drops the
seed that came first, as a pool moving to a new seed drops the old one's
shares; a seed holding max_nonces answers "seed_full" for a further good
share. Safe to use from any number of threads.)";

constexpr const char *kVerifierDoc =
    R"(A verifier of shares that arrive one at a time: made by Model.verifier.

submit() and averify() hand it one share; it gathers the shares that
arrive within max_delay of the first (or max_batch of them, or until the
callers it answered are back with their next share) and checks them in one
pass over the weights on its own threads, answering each as soon as its
batch is done. A context manager: leaving it closes the verifier.)";

}  // namespace

bool verified(const unsigned char *computed, const unsigned char *claimed, int zero_bits) {
  return halvo_services::judge(computed, claimed, zero_bits).verdict == share_verdict::ok;
}

void require_zero_bits(bool *ok, const unsigned char *digests, size_t count, int zero_bits) {
  // A right digest is the one computed: its zero bits are the claim's.
  for (size_t i = 0; i < count; i++)
    ok[i] = ok[i] && halvo_services::zero_bits(digests + 32 * i) >= zero_bits;
}

int to_min_zero_bits(py::handle obj) {
  return static_cast<int>(to_integer(obj, "zero_bits", 0, 256));
}

py::list check_shares(const std::shared_ptr<halvo_services::shared_model> &model,
                      py::handle seeds_obj, py::handle nonces_obj, py::handle digests_obj,
                      py::handle zero_bits_obj, int threads, py::handle accepted_obj) {
  const int zero_bits = to_min_zero_bits(zero_bits_obj);
  const std::shared_ptr<share_set> accepted = to_share_set(accepted_obj);
  const rows_column seeds(seeds_obj, "seeds", "seed", true);
  const nonces_column nonces(nonces_obj);
  const rows_column digests(digests_obj, "digests", "digest", false);
  const size_t n = nonces.size();
  const std::optional<size_t> seed_count = seeds.size();
  if (*digests.size() != n || (seed_count && *seed_count != n))
    throw py::value_error("seeds, nonces and digests must be of the same length, not " +
                          (seed_count ? std::to_string(*seed_count) : std::string("one seed")) +
                          ", " + std::to_string(n) + " and " + std::to_string(*digests.size()));

  // The shares that can be read, and the reasons of those that cannot.
  std::vector<share> shares;
  std::vector<halvo::seed_nonce> pairs;
  std::vector<std::optional<std::string>> malformed(n);
  shares.reserve(n);
  for (size_t i = 0; i < n; i++) {
    share s{};
    std::optional<std::string> reason = seeds.get(i, s.pair.seed);
    if (!reason) reason = nonces.get(i, &s.pair.nonce);
    if (!reason) reason = digests.get(i, s.digest.data());
    if (reason) {
      malformed[i] = std::move(reason);
    } else {
      shares.push_back(s);
      pairs.push_back(s.pair);
    }
  }

  std::vector<unsigned char> computed(32 * shares.size());
  std::vector<share_check> checks(shares.size());
  {
    const halvo_services::shared_model::reader r(model);
    pair_digests(r, pairs.data(), pairs.size(), computed.data(), threads);
  }
  {
    py::gil_scoped_release unlocked;
    halvo_services::judge_shares(shares.data(), computed.data(), shares.size(), zero_bits,
                                 accepted.get(), checks.data());
  }
  py::list out(n);
  for (size_t i = 0, next = 0; i < n; i++)
    out[i] = malformed[i] ? malformed_result(*malformed[i]) : share_result(checks[next++]);
  return out;
}

py::object make_verifier(const std::shared_ptr<halvo_services::shared_model> &model,
                         py::handle path, py::handle max_delay, py::handle max_batch, int threads,
                         py::handle accepted) {
  halvo_services::verifier_options options;
  options.max_delay =
      std::chrono::microseconds(std::llround(to_seconds(max_delay, "max_delay", 3600) * 1e6));
  options.max_batch = static_cast<size_t>(to_integer(max_batch, "max_batch", 1, 1 << 20));
  options.threads = threads;
  release_orphans();
  auto e = std::make_unique<engine>();
  e->model = model;
  e->accepted = to_share_set(accepted);
  e->path_is_bytes = py::isinstance<py::bytes>(path);
  e->path = to_path(path);
  options.accepted = e->accepted.get();
  // A reader a batch: a closed model refuses the batch, and one cut short
  // under it fails it, after its reads.
  options.evaluate = [m = model](const halvo::seed_nonce *pairs, size_t count,
                                 unsigned char *digests) {
    const halvo_services::shared_model::reader r(m);
    halvo_services::digest_pairs(r.model(), pairs, count, digests,
                                 halvo_services::fitted_workspace(r.model()));
    r.check();
  };
  options.answering = answer_together;
  // The evaluate hook reads the model: the fields serve for the reference.
  e->checks = std::make_unique<halvo_services::verifier>(model->fields(), std::move(options));
  types();  // looked up here, so that the verifier's threads find them
  return py::cast(std::make_unique<Verifier>(std::move(e)));
}

void add_shares(py::module_ &m) {
  m.def("zero_bits", &zero_bits, py::arg("digest"), kZeroBitsDoc);

  py::class_<share_set, std::shared_ptr<share_set>>(m, "ShareSet", kShareSetDoc)
      .def(py::init([](py::handle seeds, py::handle nonces) {
             return std::make_shared<share_set>(
                 static_cast<size_t>(to_integer(seeds, "max_seeds", 1, 1 << 20)),
                 static_cast<size_t>(to_integer(nonces, "max_nonces", 1, int64_t{1} << 32)));
           }),
           py::arg("max_seeds") = 1, py::arg("max_nonces") = size_t{1} << 20)
      .def(
          "forget",
          [](share_set &s, py::handle seed) { s.forget(to_bytes32(seed, "seed").data()); },
          py::arg("seed"), "forget(seed) -> None\n\nDrops the nonces accepted for seed.")
      .def("clear", &share_set::clear, "clear() -> None\n\nDrops every seed's nonces.")
      .def_property_readonly("max_seeds", &share_set::max_seeds, "Seeds held at most.")
      .def_property_readonly("max_nonces", &share_set::max_nonces, "Nonces a seed holds at most.")
      .def_property_readonly("max_bytes", &share_set::max_bytes,
                             "The most memory the nonces can take, in bytes.")
      .def_property_readonly("bytes", &share_set::bytes, "The memory the nonces take now.")
      .attr("__module__") = "halvo";

  py::class_<Verifier>(m, "Verifier", kVerifierDoc)
      .def("submit", &Verifier::submit, py::arg("seed"), py::arg("nonce"), py::arg("digest"),
           py::arg("zero_bits") = 0,
           R"(submit(seed, nonce, digest, zero_bits=0) -> concurrent.futures.Future

Hands the verifier one share; the future's result is its halvo.ShareResult.
Wrong arguments raise at once, as Model.verify raises; after close(),
RuntimeError. A batch that fails (its model closed: ValueError; cut short:
ModelError) sets that exception on its shares' futures alone.)")
      .def("averify", &Verifier::averify, py::arg("seed"), py::arg("nonce"), py::arg("digest"),
           py::arg("zero_bits") = 0,
           "averify(seed, nonce, digest, zero_bits=0) -> asyncio.Future\n\nsubmit() for the "
           "running event loop (RuntimeError without one): the answer is set\nthrough the loop. "
           "Cancelling the future does not withdraw the share.")
      .def("close", &Verifier::close, py::arg("cancel") = false,
           R"(close(cancel=False) -> None

Stops taking shares and returns once every share submitted is answered:
those waiting are checked at once, without waiting for max_delay, or, with
cancel true, those not yet in a batch get RuntimeError. Closing again does
nothing more. Not from a share's answer (a future's done-callback run by
the verifier): RuntimeError.)")
      .def_property_readonly("closed", &Verifier::closed, "Whether close() has been called.")
      .def_property_readonly("batches", &Verifier::batches, "Batches checked so far.")
      .def_property_readonly("shares_checked", &Verifier::shares_checked,
                             "Shares in those batches.")
      .def("__enter__", [](py::object self) { return self; })
      .def(
          "__exit__", [](Verifier &self, py::args) { self.close(false); }, "close()s it.")
      .attr("__module__") = "halvo";

  // Interpreter exit closes what is still open while its threads can still
  // take the GIL.
  py::module_::import("atexit").attr("register")(py::cpp_function([] { Verifier::close_all(); }));
}

}  // namespace halvo_py
