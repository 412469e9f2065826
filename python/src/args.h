// The conversion of Python arguments, with TypeError for a wrong kind of
// object and ValueError for a wrong length or a value out of range. Every
// result is a copy or an array this module holds a reference to, so it stays
// valid while the GIL is released.
#ifndef HALVO_PY_ARGS_H
#define HALVO_PY_ARGS_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvo_py {

namespace py = pybind11;

using bytes32 = std::array<unsigned char, 32>;

// A bytes-like object of exactly 32 bytes: bytes, bytearray, memoryview, a
// numpy uint8 or int8 array of 32 elements; one that is not contiguous is
// copied.
bytes32 to_bytes32(py::handle obj, const char *what);

// An integer (anything with __index__ but a bool) from lo to hi.
int64_t to_integer(py::handle obj, const char *what, int64_t lo, int64_t hi);

// An integer from 0 to 2^64 - 1.
uint64_t to_u64(py::handle obj, const char *what);

inline uint32_t to_nonce(py::handle obj, const char *what) {
  return static_cast<uint32_t>(to_integer(obj, what, 0, UINT32_MAX));
}

// A search target, zero_bits: 0 to the digest bits a model of `dim` can
// set, which are all 256 from dim 256 on (state element j goes to bit
// j % 256), as the halvo program judges --zero-bits.
int to_zero_bits(py::handle obj, int dim);

// A path as os.fspath gives it (str, bytes or os.PathLike), in the file
// system's encoding; no NUL byte.
std::string to_path(py::handle obj);

// Text holding a path's bytes, such as a message naming a file, decoded as
// os.fsdecode decodes a path: bytes the file system's encoding cannot
// decode are kept as surrogates, never refused.
py::str path_text(std::string_view text);

// A one-dimensional integer array of nonces, or any iterable of nonces,
// each judged as to_nonce judges one.
std::vector<uint32_t> to_nonces(py::handle obj, const char *what);

// n rows of 32 bytes: a C-contiguous numpy uint8 array of shape (n, 32),
// from a uint8 or int8 array of that shape or an iterable of bytes-like
// objects. One bytes-like object is a ValueError naming its length. When `single` is
// given, one bytes-like object is accepted too and sets *single (the
// array is then empty).
py::array_t<uint8_t> to_rows(py::handle obj, const char *what, bool *single = nullptr);

}  // namespace halvo_py

#endif
