// The halvo._halvo extension module: the Model class and the module
// functions, their argument checks and their docstrings.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "args.h"
#include "bound_kernels.h"
#include "cores.h"
#include "evaluate.h"
#include "lines.h"
#include "model_io.h"
#include "model_writer.h"
#include "search.h"
#include "shared_model.h"
#include "shares.h"
#include "values.h"

namespace halvo_py {
namespace {

// halvo.ModelError, created when the module is imported.
PyObject *model_error_type = nullptr;

// The errno whose text ends the message ("cannot open PATH: No such file
// or directory"), or 0: the services give a refusal as text alone.
int errno_of(const std::string &message) {
  // Tries each number's text as the end of the message and returns the lowest that fits. On Linux
  // "cannot open m: No such file or directory" gives 2 (ENOENT). The leading ": " makes the match
  // start at a separator, so a message that merely ends in the same words does not count.
  for (int e = 1; e < 256; e++) {
    const std::string suffix = std::string(": ") + std::strerror(e);
    // The strict comparison keeps the subtraction below from wrapping around and asks for some
    // text before the suffix.
    if (message.size() > suffix.size() &&
        message.compare(message.size() - suffix.size(), suffix.size(), suffix) == 0)
      return e;
  }
  return 0;
}

}  // namespace

py::object model_error(const std::string &message, int status, py::handle path) {
  // Borrowing adds a reference for the temporary to release, so the one held by model_error_type
  // stays. The type must exist by now, that is, module initialisation must have created it. With a
  // single argument OSError leaves errno and strerror at None, which is what a refusal without a
  // system error keeps.
  py::object error = py::reinterpret_borrow<py::object>(model_error_type)(path_text(message));
  error.attr("status") = status;
  error.attr("path") = path;
  // As OSError would have them; str() stays the message (see the type).
  error.attr("filename") = path;
  // Zero means that no system text was found, and then the two attributes are not touched.
  if (const int e = errno_of(message)) {
    error.attr("errno") = e;
    error.attr("strerror") = std::strerror(e);
  }
  return error;
}

namespace {

using halvo_services::available_cores;
using halvo_services::kMaxThreads;
using halvo_services::kNonces;
using halvo_services::kSearchClaim;
using halvo_services::model_closed;
using halvo_services::model_cut;
using halvo_services::model_refused;

// The largest multiple of 64 that fits in int32_t: 2147483647 / 64 is 33554431 in integer
// division, times 64 is 2147483584. expand relies on it when it narrows count to int32_t.
constexpr int64_t kMaxExpand = INT32_MAX / 64 * 64;

// Writing a model failed: OSError.
class write_failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Call with the GIL held. The exception is set in the interpreter first, because error_already_set
// picks up the pending Python error when it is constructed; pybind11 restores it on the way back
// to the caller.
[[noreturn]] void raise_model_error(const std::string &message, int status, py::handle path) {
  const py::object error = model_error(message, status, path);
  PyErr_SetObject(model_error_type, error.ptr());
  throw py::error_already_set();
}

// None stands for the number of available cores. Anything else is read with the bounds 1 to
// kMaxThreads, which is what makes the cast to int lossless.
int to_threads(py::handle obj) {
  if (obj.is_none()) return available_cores();
  return static_cast<int>(to_integer(obj, "threads", 1, kMaxThreads));
}

// count nonces from start: none may pass 2^32 - 1.
uint64_t to_count(py::handle obj, uint32_t start) {
  // The upper bound shrinks as start grows: from start 0 the whole nonce space may be asked for,
  // from start 2^32 - 1 just one nonce. A count of 0 is accepted and gives an empty range.
  return static_cast<uint64_t>(to_integer(obj, "count", 0, static_cast<int64_t>(kNonces - start)));
}

std::string hex64(uint64_t v) {
  // Sixteen digits and the terminating null. Leading zeros are kept, so 255 becomes
  // "00000000000000ff" and the length is the same for all values.
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, v);
  return text;
}

// The Python face of one shared_model. The digest and search methods follow one pattern: convert
// the Python arguments to plain C++ values, then evaluate inside reading() through a reader that
// lives just for that call. Bad arguments are thus reported before any weights are read. The
// attributes come from fields(), which is also used after close().
class Model {
 public:
  // os.fspath accepts str, bytes and PathLike objects and raises TypeError for others. Its result
  // is kept as path_, so error attributes and the path property show the type the caller used.
  Model(py::object path, bool huge_pages) : path_(py::module_::import("os").attr("fspath")(path)) {
    // Copied into a C++ string while the GIL is held, since path_ must not be touched in the
    // unlocked part below.
    const std::string name = to_path(path_);
    const auto pages =
        huge_pages ? halvo_services::huge_pages::collapse : halvo_services::huge_pages::leave;
    try {
      // Opening reads the whole file, so other Python threads may run meanwhile. The lock object
      // is inside the try block: unwinding destroys it and takes the GIL back before a handler
      // runs, and the handlers need the GIL to build Python exceptions.
      py::gil_scoped_release unlocked;
      model_ = std::make_shared<shared_model>(name, pages);
    } catch (const model_refused &e) {
      raise_model_error(e.what(), e.status(), path_);
    } catch (const model_cut &) {
      // The open reads the whole file for its fingerprint.
      raise_model_error(
          "the model changed while in use: " + name + " was cut short while it was opened",
          HALVO_ERR_SIZE, path_);
    }
  }

  const halvo_model &fields() const { return model_->fields(); }
  const py::object &path() const { return path_; }
  bool closed() const { return model_->closed(); }
  void close() { model_->close(); }

  // Refuses a closed model on entry to a with block rather than at the first evaluation inside it.
  // The exception translator turns model_closed into ValueError.
  Model &enter() {
    if (closed()) throw model_closed(model_->path());
    return *this;
  }

  // Also works on a closed model, which it marks with " (closed)". The path goes through Python's
  // repr, so quotes and a bytes prefix appear as Python would write them.
  std::string repr() const {
    const halvo_model &f = fields();
    return "<halvo.Model " + std::string(py::repr(path_)) + (closed() ? " (closed)" : "") + ": " +
           std::to_string(f.layers) + (f.layers == 1 ? " layer" : " layers") + ", dim " +
           std::to_string(f.dim) + ", hidden " + std::to_string(f.hidden) + ", fingerprint " +
           hex64(f.fingerprint) + ">";
  }

  py::bytes digest(py::handle seed_obj, py::handle nonce_obj) {
    const bytes32 seed = to_bytes32(seed_obj, "seed");
    const uint32_t nonce = to_nonce(nonce_obj, "nonce");
    bytes32 out;
    reading([&] {
      // The reader is local to the lambda, so it is gone before reading() handles a model_cut and
      // before the result is built.
      const shared_model::reader r(model_);
      // The qualification is needed: inside the class, the plain name finds the member function
      // and not the one of the namespace.
      halvo_py::digest(r, seed.data(), nonce, out.data());
    });
    return py::bytes(reinterpret_cast<const char *>(out.data()), out.size());
  }

  py::array_t<uint8_t> digests(py::handle seed_obj, py::handle start_obj, py::handle count_obj,
                               py::handle threads_obj) {
    const bytes32 seed = to_bytes32(seed_obj, "seed");
    const uint32_t start = to_nonce(start_obj, "start");
    const uint64_t count = to_count(count_obj, start);
    const int threads = to_threads(threads_obj);
    // Allocated before the evaluation, which writes straight into it. Row i belongs to nonce start
    // + i, and a count of 0 gives an array of shape (0, 32). The start and count checks above keep
    // start + i within 32 bits.
    py::array_t<uint8_t> out({static_cast<py::ssize_t>(count), py::ssize_t{32}});
    reading([&] {
      const shared_model::reader r(model_);
      digest_range(r, seed.data(), start, count, out.mutable_data(), threads);
    });
    return out;
  }

  bool verify(py::handle seed_obj, py::handle nonce_obj, py::handle digest_obj,
              py::handle zero_bits_obj) {
    // The claimed digest and the zero-bit minimum are converted first, so an error in either is
    // raised without paying for an evaluation. digest() then checks the seed and the nonce.
    const bytes32 expected = to_bytes32(digest_obj, "digest");
    const int zero_bits = to_min_zero_bits(zero_bits_obj);
    const std::string got = digest(seed_obj, nonce_obj);
    return verified(reinterpret_cast<const unsigned char *>(got.data()), expected.data(),
                    zero_bits);
  }

  py::array_t<bool> verify_many(py::handle seeds_obj, py::handle nonces_obj, py::handle digests_obj,
                                py::handle threads_obj, py::handle zero_bits_obj) {
    // Set by to_rows when the argument is a single 32-byte seed. That seed is then read into its
    // own buffer, and the seeds array is used only when there is a seed per pair.
    bool one_seed = false;
    py::array_t<uint8_t> seeds = to_rows(seeds_obj, "seeds", &one_seed);
    bytes32 seed{};
    if (one_seed) seed = to_bytes32(seeds_obj, "seeds");
    const std::vector<uint32_t> nonces = to_nonces(nonces_obj, "nonces");
    const py::array_t<uint8_t> digests = to_rows(digests_obj, "digests");
    const int threads = to_threads(threads_obj);
    const int zero_bits = to_min_zero_bits(zero_bits_obj);
    const size_t n = nonces.size();
    // verify_pairs gets one length for all columns, so unequal ones must be stopped here or it
    // would read past the shorter array. A shared seed has no length to compare. Three empty
    // columns agree and give an empty result.
    if (static_cast<size_t>(digests.shape(0)) != n ||
        (!one_seed && static_cast<size_t>(seeds.shape(0)) != n))
      throw py::value_error("seeds, nonces and digests must be of the same length, not " +
                            (one_seed ? std::string("one seed") : std::to_string(seeds.shape(0))) +
                            ", " + std::to_string(n) + " and " + std::to_string(digests.shape(0)));
    py::array_t<bool> ok(static_cast<py::ssize_t>(n));
    reading([&] {
      const shared_model::reader r(model_);
      // A stride of 0 makes every pair read the same seed. With a seed per pair the stride is 32,
      // so pair 2 takes its seed from byte 64 of the array.
      verify_pairs(r, one_seed ? seed.data() : seeds.data(), one_seed ? 0 : 32, nonces.data(),
                   digests.data(), n, ok.mutable_data(), threads);
    });
    // The bits are counted on the caller's digests, not on computed ones. That is enough, since a
    // pair that is still true has a claimed digest equal to the computed one. A minimum of 0 is
    // met by any digest, so the pass is skipped.
    if (zero_bits > 0) require_zero_bits(ok.mutable_data(), digests.data(), n, zero_bits);
    return ok;
  }

  py::list check_shares(py::handle seeds, py::handle nonces, py::handle digests,
                        py::handle zero_bits, py::handle threads, py::handle accepted) {
    py::list out;
    // Hands over model_ itself instead of a reader, unlike the methods above. The list is assigned
    // to a variable outside the lambda because reading() returns nothing; a file cut short still
    // ends in ModelError.
    reading([&] {
      out = halvo_py::check_shares(model_, seeds, nonces, digests, zero_bits, to_threads(threads),
                                   accepted);
    });
    return out;
  }

  py::object verifier(py::handle max_delay, py::handle max_batch, py::handle threads,
                      py::handle accepted) {
    // Checked here so that a closed model is refused when the verifier is made, not when its first
    // batch is due. A close() after this point is still possible.
    if (closed()) throw model_closed(model_->path());
    return make_verifier(model_, path_, max_delay, max_batch, to_threads(threads), accepted);
  }

  py::object search(py::handle seed_obj, py::handle zero_bits_obj, py::handle start_obj,
                    py::handle count_obj, py::handle threads_obj) {
    const bytes32 seed = to_bytes32(seed_obj, "seed");
    // The allowed number of bits depends on the model's dim. As fields() works after close(), a
    // bad zero_bits is reported even on a closed model.
    const int zero_bits = to_zero_bits(zero_bits_obj, fields().dim);
    const uint32_t start = to_nonce(start_obj, "start");
    // None means every nonce left from start on. The count needs 64 bits: from start 0 it is 2^32,
    // one more than uint32_t can hold.
    const uint64_t count = count_obj.is_none() ? kNonces - start : to_count(count_obj, start);
    const int threads = to_threads(threads_obj);
    std::optional<uint32_t> found;
    reading([&] {
      const shared_model::reader r(model_);
      found = halvo_py::search(r, seed.data(), start, count, zero_bits, threads);
    });
    // None and nonce 0 are different answers, and both are false in Python. Callers have to
    // compare with None instead of testing the truth of the result.
    if (!found) return py::none();
    return py::int_(*found);
  }

 private:
  // Runs an evaluation; a file cut short under it leaves the model unusable
  // and raises ModelError.
  template <class Evaluate>
  void reading(Evaluate &&evaluate) {
    // Only model_cut is translated here, because ModelError needs path_. Others, such as
    // model_closed, pass through to the translator registered with the module. evaluate must have
    // the GIL back by the time it throws, as the handler creates Python objects.
    try {
      evaluate();
    } catch (const model_cut &e) {
      raise_model_error(e.what(), HALVO_ERR_SIZE, path_);
    }
  }

  // A Python object, so a Model has to be destroyed with the GIL held.
  py::object path_;
  // Shared ownership lets the mapping outlive close() for calls still running on it. It is set at
  // the end of a successful constructor, so methods may use it without a null check.
  std::shared_ptr<shared_model> model_;
};

py::array_t<int16_t> expand(py::handle seed_obj, py::handle nonce_obj, py::handle count_obj) {
  const bytes32 seed = to_bytes32(seed_obj, "seed");
  const uint32_t nonce = to_nonce(nonce_obj, "nonce");
  // Bounded before the multiple-of-64 test: 128 passes, 100 leaves a remainder of 36 and raises
  // ValueError, and 0 gives an empty array.
  const int64_t count = to_integer(count_obj, "count", 0, kMaxExpand);
  if (count % 64 != 0)
    throw py::value_error("count must be a multiple of 64, not " + std::to_string(count));
  py::array_t<int16_t> out(static_cast<py::ssize_t>(count));
  // Taken while the GIL is held; the unlocked block then works on plain memory alone. out keeps
  // that memory alive.
  int16_t *p = out.mutable_data();
  {
    py::gil_scoped_release unlocked;
    halvo_expand(seed.data(), nonce, p, static_cast<int32_t>(count));
  }
  return out;
}

uint64_t fnv64(py::handle data) {
  Py_buffer view;
  // Asks for contiguous memory, since the hash walks one flat run of bytes; a memoryview with a
  // step such as [::2] is refused. The buffer protocol's own error is cleared and replaced by a
  // TypeError that names the type given.
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    throw py::type_error(std::string("data must be a contiguous bytes-like object, not ") +
                         Py_TYPE(data.ptr())->tp_name);
  }
  uint64_t hash;
  {
    // The buffer view holds a reference to the exporting object, so its memory remains valid while
    // other Python threads run.
    py::gil_scoped_release unlocked;
    hash = halvo_fnv64(view.buf, static_cast<size_t>(view.len));
  }
  // Needs the GIL, hence after the unlocked block. Without it the object would stay exported, and
  // a bytearray, for one, could not be resized again.
  PyBuffer_Release(&view);
  return hash;
}

void generate(py::handle path_obj, py::handle layers_obj, py::handle dim_obj, py::handle hidden_obj,
              py::handle seed_obj, bool force) {
  const std::string path = to_path(path_obj);
  // The three sizes are bounded by INT32_MAX so that the casts into model_shape below lose
  // nothing. Further limits on the shape are left to model_size_problem, whose text becomes a
  // ValueError before any file is written.
  const int64_t layers = to_integer(layers_obj, "layers", 1, INT32_MAX);
  const int64_t dim = to_integer(dim_obj, "dim", 1, INT32_MAX);
  const int64_t hidden = to_integer(hidden_obj, "hidden", 1, INT32_MAX);
  const uint64_t seed = to_u64(seed_obj, "seed");
  const halvo::model_shape shape{static_cast<int32_t>(layers), static_cast<int32_t>(dim),
                                 static_cast<int32_t>(hidden)};
  if (std::optional<std::string> problem = halvo_services::model_size_problem(shape))
    throw py::value_error(*problem);
  halvo_services::write_options options;
  options.replace = force;
  // Worded for Python callers, who replace a file through the force argument.
  options.replace_hint = "pass force=True to replace it";
  std::optional<std::string> failed;
  {
    py::gil_scoped_release unlocked;
    // The failure is caught while the GIL is released, so only its text is kept. It is thrown
    // again as write_failure after the block, and the translator makes an OSError of it.
    try {
      halvo_services::write_model(path, shape, seed, options);
    } catch (const halvo_services::failure &e) {
      failed = e.what();
    }
  }
  if (failed) throw write_failure(*failed);
}

py::str variant(bool batched) {
  // The two kernels are bound separately, so the answers may differ: the batched one can be a VNNI
  // variant, which the row kernel has no counterpart for.
  return batched ? halvo_services::batch_variant() : halvo_services::row_variant();
}

constexpr const char *kModuleDoc =
    "The compiled part of the halvo package: import halvo, whose help() describes it.";

constexpr const char *kModelDoc = R"(Model(path, *, huge_pages=True)

An open model file: mapped read-only, validated and fingerprinted.

path is a str, bytes or os.PathLike. Raises ModelError when the file cannot
be opened or is not a model. Once open, the mapping is collapsed into 2 MiB
pages where the kernel can, which speeds up the evaluations that read the
weights from memory; where it cannot, the model opens all the same.
huge_pages=False leaves the mapping with the pages it has. A Model is a context manager; close() releases
the mapping, after which every evaluating call raises ValueError. The
attributes stay readable after close().

Any number of threads may evaluate on one Model at once. A close() while
others evaluate takes effect at once for new calls; the mapping goes when
the last running call has returned.)";

constexpr const char *kDigestDoc = R"(digest(seed, nonce) -> bytes

The 32-byte digest of seed (32 bytes) and nonce (0 to 2**32 - 1).)";

constexpr const char *kDigestsDoc =
    R"(digests(seed, start, count, threads=1) -> numpy.ndarray

The digests of nonces start, start + 1, ..., start + count - 1 of one seed,
as a uint8 array of shape (count, 32), row i being the digest of start + i.
The last nonce may be 2**32 - 1 at most.

Evaluated by the batched evaluator, which serves several consecutive nonces
with each pass over the weights: many times faster per digest than digest()
in a loop. threads (1 to 1024, or None for every core) share the range.)";

constexpr const char *kVerifyDoc = R"(verify(seed, nonce, digest, zero_bits=0) -> bool

Whether digest (32 bytes) is the digest of seed and nonce and has at least
zero_bits (0 to 256) zero bits, counted as search and zero_bits() count
them.)";

constexpr const char *kVerifyManyDoc =
    R"(verify_many(seeds, nonces, digests, threads=1, zero_bits=0) -> numpy.ndarray

Checks n digests at once: a bool array of length n, element i telling
whether digests[i] is the digest of seeds[i] and nonces[i] and has at least
zero_bits (0 to 256) zero bits. Any bad argument raises for the whole call;
check_shares gives each share its own verdict.

seeds is a uint8 array of shape (n, 32), a sequence of n 32-byte bytes-like
objects, or one 32-byte seed shared by every nonce; nonces a sequence or
array of n integers from 0 to 2**32 - 1; digests like seeds, of n rows.
The pairs go through the batched evaluator, which shares each pass over
the weights among the pairs of a batch whatever their seeds.
threads (1 to 1024, or None for every core) share the work.)";

constexpr const char *kCheckSharesDoc =
    R"(check_shares(seeds, nonces, digests, zero_bits=0, threads=None, accepted=None) -> list

The verdict on each share (seeds[i], nonces[i], digests[i]), a
halvo.ShareResult a share in order: its result is a halvo.Verdict, "ok"
when the digest is right and has at least zero_bits (0 to 256) zero bits,
else "mismatch" or "too_few_zero_bits"; with accepted (a halvo.ShareSet), a
good share is recorded there and one already there, an earlier one of the
list too, is "duplicate" ("seed_full" when its seed has no room).

The columns are taken as verify_many takes them, but a share whose seed,
nonce or digest cannot be read is an "error" verdict with the reason, and
the others are checked: only columns of different lengths, or of a wrong
kind as a whole, raise. A few shares go one at a time, more through the
batched evaluator. threads (1 to 1024, or None for every core) share the
work; Ctrl-C stops it.)";

constexpr const char *kVerifierDoc =
    R"(verifier(*, max_delay=0.001, max_batch=64, threads=1, accepted=None) -> halvo.Verifier

A verifier of shares that arrive one at a time, from any thread or event
loop: submit() returns a concurrent.futures.Future, averify() an awaitable,
each of a halvo.ShareResult. The shares that arrive within max_delay
seconds of the first (0 to 3600), or max_batch of them, or those that come
until every caller the last batch answered is back, are checked together in one pass on threads threads of its
own (1 to 1024, or None for every core); accepted as for check_shares.
The verifier reads the model for each batch: closing the model fails the
later batches with ValueError. Close the verifier (close(), or a with
block) to answer every share still waiting; interpreter exit closes it.)";

constexpr const char *kSearchDoc =
    R"(search(seed, zero_bits, start=0, count=None, threads=None) -> int | None

The smallest nonce from start whose digest has its lowest zero_bits bits
zero, digest bit k being bit k % 8 (least significant first) of byte k // 8;
None when no nonce of the range qualifies.

zero_bits is 0 to the digest bits the model can set: dim, or 256 from dim
256 on (ValueError otherwise, as `halvo search` refuses it). The range is
start to start + count - 1, or to 2**32 - 1 when count is None. threads
(1 to 1024; None, the default, for every core this process may use) take
chunks of the range in increasing order, and the search ends only when
every smaller nonce has been tried, so the answer does not depend on their
number: the same as `halvo search`.
Ctrl-C stops it with KeyboardInterrupt.)";

constexpr const char *kExpandDoc = R"(expand(seed, nonce, count) -> numpy.ndarray

The sign vector that evaluation starts from: count elements of +1 and -1
(an int16 array), expanded from seed (32 bytes) and nonce. count is a
multiple of 64, from 0 to 2147483584.)";

constexpr const char *kFnv64Doc = R"(fnv64(data) -> int

The 64-bit word-wise FNV-1a hash of a contiguous bytes-like object, as the
model fingerprint uses it: one step per whole little-endian 8-byte word, the
len(data) % 8 trailing bytes left out. Model.fingerprint is fnv64 of the
whole file.)";

constexpr const char *kGenerateDoc =
    R"(generate(path, layers, dim, hidden, seed=0, force=False) -> None

Writes the model file that `halvo gen` writes for the same arguments: the
header, then the weights as the splitmix64 stream of seed (0 to 2**64 - 1),
so that anyone can rebuild the same model.

layers and hidden are 1 to 2**31 - 1, dim a multiple of 64 in that range.
The file is written beside path under a temporary name and renamed into
place once complete. An existing file is kept (OSError) unless force is
true; on any failure path is left as it was and OSError is raised.)";

constexpr const char *kVariantDoc = R"(variant(batched=False) -> str

The kernel variant this processor was given when the library loaded:
"x86-64-v4" (AVX-512), "avx2" or "baseline"; all give the same digests.
With batched true, the batched evaluator's kernel: one of those, or
"avx512-vnni" or "avx-vnni" where the processor has VNNI.)";

constexpr const char *kModelErrorDoc = R"(A model file that cannot be opened or is not a model.

An OSError: filename and path are the path as given, errno and strerror
the system's error where one caused the refusal (None for a file that is
not a model); str() is the message alone. status is the library's status
code (ERR_OPEN, ERR_SIZE, ERR_MAP or ERR_FORMAT); the message names the
cause. A file
cut short while it is mapped raises it too, from the call that read the
lost part, with status ERR_SIZE; that Model refuses every later call.)";

}  // namespace
}  // namespace halvo_py

PYBIND11_MODULE(_halvo, m) {
  using namespace halvo_py;
  // The setting lasts as long as this object and also covers the functions that add_line_format
  // and add_shares define. It must come before the first def: the docstrings above start with
  // their own signatures, and pybind11 would otherwise put generated ones in front of them.
  py::options options;
  options.disable_function_signatures();

  m.doc() = kModuleDoc;
  m.attr("__version__") = HALVO_VERSION;
  // An OSError whose str() is its message alone, not OSError's
  // "[Errno N] text: 'path'".
  const py::dict model_error_dict;
  // Filled in before the type is created, because the dict becomes the type's namespace. Without
  // this entry, str() would change its form once errno and strerror are set on an error.
  model_error_dict["__str__"] = py::handle(PyExc_BaseException).attr("__str__");
  // The part of the name before the dot becomes the type's __module__, so tracebacks show
  // halvo.ModelError and not the extension module. The reference returned here is kept for the
  // life of the process.
  model_error_type = PyErr_NewExceptionWithDoc("halvo.ModelError", kModelErrorDoc, PyExc_OSError,
                                               model_error_dict.ptr());
  if (model_error_type == nullptr) throw py::error_already_set();
  // The attribute takes its own reference; deleting it from the module does not invalidate
  // model_error_type.
  m.attr("ModelError") = py::handle(model_error_type);

  // Called for C++ exceptions that leave a bound function. A type not caught here escapes from the
  // rethrow, and pybind11 goes on to its other translators. Without the write_failure case, its
  // base std::runtime_error would surface as RuntimeError.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const model_closed &e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const write_failure &e) {
      PyErr_SetObject(PyExc_OSError, path_text(e.what()).ptr());
    }
  });

  // For halvo.distributed, which cuts a search into slices of whole claims.
  m.attr("_search_claim") = kSearchClaim;
  add_line_format(m);
  add_shares(m);

  // The values that ModelError.status is compared with, for example ERR_SIZE for a file cut short
  // while in use.
  m.attr("OK") = HALVO_OK;
  m.attr("ERR_OPEN") = HALVO_ERR_OPEN;
  m.attr("ERR_SIZE") = HALVO_ERR_SIZE;
  m.attr("ERR_MAP") = HALVO_ERR_MAP;
  m.attr("ERR_FORMAT") = HALVO_ERR_FORMAT;

  // The defaults for threads differ: digests, verify_many and verifier use one thread unless told
  // otherwise, check_shares and search all available cores. __enter__ returns by reference, so the
  // with statement gets the same Python object and no copy is made. Setting __module__ at the end
  // makes the class show up as halvo.Model.
  py::class_<Model>(m, "Model", kModelDoc)
      .def(py::init<py::object, bool>(), py::arg("path"), py::kw_only(),
           py::arg("huge_pages") = true, "Opens the model file at path.")
      .def_property_readonly(
          "layers", [](const Model &self) { return self.fields().layers; }, "Number of layers L.")
      .def_property_readonly(
          "dim", [](const Model &self) { return self.fields().dim; },
          "State width N, a multiple of 64.")
      .def_property_readonly(
          "hidden", [](const Model &self) { return self.fields().hidden; }, "Hidden width M.")
      .def_property_readonly(
          "size", [](const Model &self) { return self.fields().size; },
          "File size in bytes: 24 + 6 * layers * dim * hidden.")
      .def_property_readonly(
          "fingerprint", [](const Model &self) { return self.fields().fingerprint; },
          "fnv64 of the whole file, an int; fingerprint_hex is its 16 hex digits.")
      .def_property_readonly(
          "fingerprint_hex", [](const Model &self) { return hex64(self.fields().fingerprint); },
          "The fingerprint as 16 lowercase hex digits, as halvo info prints it and "
          "--fingerprint takes it.")
      .def_property_readonly(
          "path", [](const Model &self) { return self.path(); }, "The path, as os.fspath gave it.")
      .def_property_readonly("closed", &Model::closed, "Whether close() has been called.")
      .def("close", &Model::close,
           "close() -> None\n\nReleases the model: further evaluating calls raise ValueError.\n"
           "Closing again does nothing.")
      .def("__enter__", &Model::enter, py::return_value_policy::reference,
           "The model itself; ValueError when it is closed.")
      .def(
          "__exit__", [](Model &self, py::args) { self.close(); }, "close()s the model.")
      .def("__repr__", &Model::repr, "Path, shape and fingerprint.")
      .def("digest", &Model::digest, py::arg("seed"), py::arg("nonce"), kDigestDoc)
      .def("digests", &Model::digests, py::arg("seed"), py::arg("start"), py::arg("count"),
           py::arg("threads") = 1, kDigestsDoc)
      .def("verify", &Model::verify, py::arg("seed"), py::arg("nonce"), py::arg("digest"),
           py::arg("zero_bits") = 0, kVerifyDoc)
      .def("verify_many", &Model::verify_many, py::arg("seeds"), py::arg("nonces"),
           py::arg("digests"), py::arg("threads") = 1, py::arg("zero_bits") = 0, kVerifyManyDoc)
      .def("check_shares", &Model::check_shares, py::arg("seeds"), py::arg("nonces"),
           py::arg("digests"), py::arg("zero_bits") = 0, py::arg("threads") = py::none(),
           py::arg("accepted") = py::none(), kCheckSharesDoc)
      .def("verifier", &Model::verifier, py::kw_only(), py::arg("max_delay") = 0.001,
           py::arg("max_batch") = 64, py::arg("threads") = 1, py::arg("accepted") = py::none(),
           kVerifierDoc)
      .def("search", &Model::search, py::arg("seed"), py::arg("zero_bits"), py::arg("start") = 0,
           py::arg("count") = py::none(), py::arg("threads") = py::none(), kSearchDoc)
      .attr("__module__") = "halvo";

  m.def("variant", &variant, py::arg("batched") = false, kVariantDoc);
  m.def("expand", &expand, py::arg("seed"), py::arg("nonce"), py::arg("count"), kExpandDoc);
  m.def("fnv64", &fnv64, py::arg("data"), kFnv64Doc);
  // force is false by default, so replacing an existing model takes an explicit argument. With
  // seed left at 0, equal shapes give equal files.
  m.def("generate", &generate, py::arg("path"), py::arg("layers"), py::arg("dim"),
        py::arg("hidden"), py::arg("seed") = 0, py::arg("force") = false, kGenerateDoc);
}
