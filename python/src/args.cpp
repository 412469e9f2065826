/*
 * Checks Python arguments and copies their contents into plain C++ values and arrays, using
 * CPython's buffer and number protocols and numpy's own methods. Bytes-like objects pass through
 * get_bytes, and to_rows and to_nonces hand single items to to_bytes32 and to_nonce, so an item of
 * a list meets the same test as a lone argument. The functions call the Python API and need the
 * GIL. A failed API call leaves a Python error set, which is either cleared before a new exception
 * is thrown or carried on as error_already_set.
 */
#include "args.h"

#include <algorithm>
#include <cstring>

namespace halvo_py {
namespace {

std::string type_name(py::handle obj) {
  return Py_TYPE(obj.ptr())->tp_name;
}

bool is_ndarray(py::handle obj) {
  return py::isinstance<py::array>(obj);
}

// True and False are ints to Python, and numpy's bools have __index__ in
// some versions: neither is taken for a number.
bool is_bool(py::handle obj) {
  return PyBool_Check(obj.ptr()) || type_name(obj) == "numpy.bool_";
}

bool byte_format(const char *f) {
  // In the buffer protocol a null format means unsigned bytes. The match is on the whole string,
  // so a format with a byte-order prefix, such as "<B", is not taken.
  return f == nullptr || std::strcmp(f, "B") == 0 || std::strcmp(f, "b") == 0 ||
         std::strcmp(f, "c") == 0;
}

// What a refused object is, for the message: its type, and for a buffer of
// other items than bytes their format.
std::string given(py::handle obj) {
  std::string text = type_name(obj);
  Py_buffer view;
  if (PyObject_CheckBuffer(obj.ptr()) && PyObject_GetBuffer(obj.ptr(), &view, PyBUF_FULL_RO) == 0) {
    // An array of 32-bit integers, for example, is described as "numpy.ndarray of 4-byte items
    // (format 'i')".
    if (!byte_format(view.format) || view.itemsize != 1)
      text += " of " + std::to_string(view.itemsize) + "-byte items (format '" +
              (view.format ? view.format : "B") + "')";
    PyBuffer_Release(&view);
  } else {
    // A refused buffer request sets a Python error, which must not stay pending beside the
    // exception the caller is about to throw. With none set this does nothing.
    PyErr_Clear();
  }
  return text;
}

// Bytes-like: a buffer of one-byte items, contiguous or not.
bool get_bytes(py::handle obj, Py_buffer *view) {
  // On true the caller owns the view and must release it; on false nothing is held and no Python
  // error is pending.
  if (!PyObject_CheckBuffer(obj.ptr())) return false;
  if (PyObject_GetBuffer(obj.ptr(), view, PyBUF_FULL_RO) != 0) {
    PyErr_Clear();
    return false;
  }
  if (view->itemsize == 1 && byte_format(view->format)) return true;
  PyBuffer_Release(view);
  return false;
}

}  // namespace

bytes32 to_bytes32(py::handle obj, const char *what) {
  Py_buffer view;
  if (!get_bytes(obj, &view))
    throw py::type_error(std::string(what) + " must be a bytes-like object of 32 bytes, not " +
                         given(obj));
  bytes32 out;
  // The length is the total over all dimensions, so a (4, 8) array of bytes passes as 32. It is
  // kept because the error below is built after the view is released.
  const Py_ssize_t len = view.len;
  // Only a view of exactly 32 bytes is copied, so `out` cannot be overrun. The copy follows the
  // view's strides, which a memcpy from view.buf would not.
  const int copied = len == 32 ? PyBuffer_ToContiguous(out.data(), &view, 32, 'C') : 0;
  // Released before either throw, so that a failure does not leave the object's buffer exported; a
  // bytearray, for one, cannot be resized while it is.
  PyBuffer_Release(&view);
  if (copied != 0) throw py::error_already_set();
  if (len != 32)
    throw py::value_error(std::string(what) + " must be 32 bytes long, not " + std::to_string(len));
  return out;
}

int64_t to_integer(py::handle obj, const char *what, int64_t lo, int64_t hi) {
  if (is_bool(obj)) throw py::type_error(std::string(what) + " must be an integer, not bool");
  // Floats and strings have no __index__ and fail here, so 1.0 is refused rather than truncated.
  // The result is a new reference, dropped once its value is read.
  PyObject *index = PyNumber_Index(obj.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    throw py::type_error(std::string(what) + " must be an integer, not " + type_name(obj));
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  // -1 is both a valid value and the error return; only a pending Python error tells them apart.
  if (overflow == 0 && v == -1 && PyErr_Occurred()) throw py::error_already_set();
  // After an overflow v is -1 and says nothing of the argument, hence the wording in place of a
  // number. With hi at 4294967295, 2^32 is shown in digits, while 2^63 overflows and is "a very
  // large number".
  if (overflow != 0 || v < lo || v > hi) {
    const std::string shown = overflow < 0   ? "a very negative number"
                              : overflow > 0 ? "a very large number"
                                             : std::to_string(v);
    throw py::value_error(std::string(what) + " must be from " + std::to_string(lo) + " to " +
                          std::to_string(hi) + ", not " + shown);
  }
  return v;
}

uint64_t to_u64(py::handle obj, const char *what) {
  if (is_bool(obj)) throw py::type_error(std::string(what) + " must be an integer, not bool");
  PyObject *index = PyNumber_Index(obj.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    throw py::type_error(std::string(what) + " must be an integer, not " + type_name(obj));
  }
  // Negative and too large values are both an OverflowError.
  const unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // 2^64 - 1 is a legal argument and also the error return, so the pending error decides.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    throw py::value_error(std::string(what) + " must be from 0 to 18446744073709551615");
  }
  return v;
}

int to_zero_bits(py::handle obj, int dim) {
  const auto zero_bits = static_cast<int>(to_integer(obj, "zero_bits", 0, 256));
  // With dim 64, 64 is accepted and 65 is refused here, while 257 has already failed the range
  // check above for any dim.
  const int settable = std::min(dim, 256);
  if (zero_bits > settable)
    throw py::value_error("zero_bits " + std::to_string(zero_bits) + " exceeds the " +
                          std::to_string(settable) + " digest bits a model of dim " +
                          std::to_string(dim) + " can set; no digest has more zero bits");
  return zero_bits;
}

std::string to_path(py::handle obj) {
  PyObject *encoded = nullptr;
  if (PyUnicode_FSConverter(obj.ptr(), &encoded) == 0) throw py::error_already_set();
  // The bytes are copied by size before the reference to the encoded object is dropped, since the
  // pointer is only valid while that object lives.
  std::string path(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
  Py_DECREF(encoded);
  return path;
}

py::str path_text(std::string_view text) {
  PyObject *decoded =
      PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (decoded == nullptr) throw py::error_already_set();
  // The decoder returned a new reference; stealing it hands it to the result without a second
  // count.
  return py::reinterpret_steal<py::str>(decoded);
}

std::vector<uint32_t> to_nonces(py::handle obj, const char *what) {
  // Both str and bytes are iterable, so they are refused first: b"\x01\x02" would otherwise pass
  // as nonces 1 and 2. Arrays are asked for apart because a zero-dimensional one cannot be
  // iterated, and it should reach the error about dimensions.
  if (py::isinstance<py::str>(obj) || py::isinstance<py::bytes>(obj) ||
      !(is_ndarray(obj) || py::isinstance<py::iterable>(obj)))
    throw py::type_error(std::string(what) + " must be an iterable of integers, not " +
                         type_name(obj));
  std::vector<uint32_t> out;
  if (!is_ndarray(obj)) {
    // Item by item, so that each is judged as a nonce argument is: an
    // array made of the list would turn True into 1 and [1.5] into floats.
    const std::string item = std::string(what) + " item";
    for (py::handle x : obj) out.push_back(to_nonce(x, item.c_str()));
    return out;
  }
  const py::array a = py::reinterpret_borrow<py::array>(obj);
  if (a.ndim() != 1)
    throw py::value_error(std::string(what) + " must be one-dimensional, not of " +
                          std::to_string(a.ndim()) + " dimensions");
  const auto n = static_cast<size_t>(a.shape(0));
  out.resize(n);
  const char kind = a.dtype().kind();
  if (kind == 'i' || kind == 'u') {
    // numpy's min and max raise an error on an empty array.
    if (n == 0) return out;
    const py::object lowest = a.attr("min")(), highest = a.attr("max")();
    // If the lowest and highest values are in range, so is every element. This must come before
    // the forced cast below, which would wrap -1 to 4294967295 without an error.
    to_integer(lowest, what, 0, UINT32_MAX);
    to_integer(highest, what, 0, UINT32_MAX);
    const auto u = py::array_t<uint32_t, py::array::c_style | py::array::forcecast>::ensure(a);
    std::memcpy(out.data(), u.data(), n * sizeof(uint32_t));
  } else if (kind == 'O') {
    // An object array can mix bools, floats and integers of any size, so its items are judged one
    // by one like those of a list.
    const py::list items = a.attr("tolist")();
    const std::string item = std::string(what) + " item";
    for (size_t i = 0; i < n; i++) out[i] = to_nonce(items[i], item.c_str());
  } else {
    throw py::type_error(std::string(what) + " must hold integers, not " +
                         std::string(py::str(a.dtype())));
  }
  return out;
}

py::array_t<uint8_t> to_rows(py::handle obj, const char *what, bool *single) {
  if (is_ndarray(obj)) {
    const py::array a = py::reinterpret_borrow<py::array>(obj);
    if (single != nullptr && a.ndim() == 1) {
      *single = true;
      // Nothing about the array's dtype or length has been checked at this point. *single is only
      // ever set to true, so the caller must start it at false.
      return py::array_t<uint8_t>(0);
    }
    // By kind and size, not identity: an array that was pickled (as Dask
    // sends them) carries a dtype object of its own.
    const char kind = a.dtype().kind();
    if ((kind != 'u' && kind != 'i') || a.dtype().itemsize() != 1)
      throw py::type_error(std::string(what) + " must be a uint8 or int8 array, not " +
                           std::string(py::str(a.dtype())));
    if (a.ndim() != 2 || a.shape(1) != 32)
      throw py::value_error(std::string(what) + " must be of shape (n, 32), not " +
                            std::string(py::str(obj.attr("shape"))));
    // An array that is already contiguous is returned by reference and shares the caller's memory;
    // another layout is copied.
    if (kind == 'u') return py::array_t<uint8_t, py::array::c_style>::ensure(a);
    // The view reinterprets the bytes without converting values: int8 -1 becomes 255.
    return py::array_t<uint8_t, py::array::c_style>::ensure(a.attr("view")("uint8"));
  }
  if (PyObject_CheckBuffer(obj.ptr())) {
    if (single != nullptr) {
      *single = true;
      return py::array_t<uint8_t>(0);
    }
    Py_buffer view;
    // Iterating a bytes object would yield integers and an error about its first item; this names
    // the real mistake. Buffers of wider items go on to the checks below.
    if (get_bytes(obj, &view)) {
      const Py_ssize_t len = view.len;
      PyBuffer_Release(&view);
      throw py::value_error(std::string(what) +
                            " must be rows of 32 bytes (an array of shape (n, 32) or a sequence "
                            "of 32-byte bytes-like objects), not one bytes-like object of " +
                            std::to_string(len) + " bytes");
    }
  }
  if (py::isinstance<py::str>(obj) || !py::isinstance<py::iterable>(obj))
    throw py::type_error(std::string(what) +
                         " must be a uint8 array of shape (n, 32) or a sequence of 32-byte "
                         "bytes-like objects, not " +
                         type_name(obj));
  // Rows are collected first because an iterable, such as a generator, need not know its length.
  // The 32-byte arrays lie end to end, so one memcpy moves them all: 3 rows are 96 bytes.
  std::vector<bytes32> rows;
  for (py::handle item : obj) rows.push_back(to_bytes32(item, what));
  py::array_t<uint8_t> out({static_cast<py::ssize_t>(rows.size()), py::ssize_t{32}});
  if (!rows.empty()) std::memcpy(out.mutable_data(), rows.data(), rows.size() * 32);
  return out;
}

}  // namespace halvo_py
