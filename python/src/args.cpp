#include "args.h"

#include <cstring>

namespace halvo_py {
namespace {

std::string type_name(py::handle obj) {
  return Py_TYPE(obj.ptr())->tp_name;
}

bool is_ndarray(py::handle obj) {
  return py::isinstance<py::array>(obj);
}

// Bytes-like: a C-contiguous buffer of one-byte items.
bool get_bytes(py::handle obj, Py_buffer *view) {
  if (!PyObject_CheckBuffer(obj.ptr())) return false;
  if (PyObject_GetBuffer(obj.ptr(), view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    return false;
  }
  const char *f = view->format;
  if (view->itemsize == 1 && (f == nullptr || std::strcmp(f, "B") == 0 ||
                              std::strcmp(f, "b") == 0 || std::strcmp(f, "c") == 0))
    return true;
  PyBuffer_Release(view);
  return false;
}

}  // namespace

bytes32 to_bytes32(py::handle obj, const char *what) {
  Py_buffer view;
  if (!get_bytes(obj, &view))
    throw py::type_error(std::string(what) + " must be a bytes-like object of 32 bytes, not " +
                         type_name(obj));
  bytes32 out;
  const Py_ssize_t len = view.len;
  if (len == 32) std::memcpy(out.data(), view.buf, 32);
  PyBuffer_Release(&view);
  if (len != 32)
    throw py::value_error(std::string(what) + " must be 32 bytes long, not " + std::to_string(len));
  return out;
}

int64_t to_integer(py::handle obj, const char *what, int64_t lo, int64_t hi) {
  PyObject *index = PyNumber_Index(obj.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    throw py::type_error(std::string(what) + " must be an integer, not " + type_name(obj));
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (overflow == 0 && v == -1 && PyErr_Occurred()) throw py::error_already_set();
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
  PyObject *index = PyNumber_Index(obj.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    throw py::type_error(std::string(what) + " must be an integer, not " + type_name(obj));
  }
  // Negative and too large values are both an OverflowError.
  const unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    throw py::value_error(std::string(what) + " must be from 0 to 18446744073709551615");
  }
  return v;
}

std::string to_path(py::handle obj) {
  PyObject *encoded = nullptr;
  if (PyUnicode_FSConverter(obj.ptr(), &encoded) == 0) throw py::error_already_set();
  std::string path(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
  Py_DECREF(encoded);
  return path;
}

std::vector<uint32_t> to_nonces(py::handle obj, const char *what) {
  if (py::isinstance<py::str>(obj) || py::isinstance<py::bytes>(obj))
    throw py::type_error(std::string(what) + " must be a sequence of integers, not " +
                         type_name(obj));
  const py::array a = py::module_::import("numpy").attr("asarray")(obj);
  if (a.ndim() != 1)
    throw py::value_error(std::string(what) + " must be one-dimensional, not of " +
                          std::to_string(a.ndim()) + " dimensions");
  const auto n = static_cast<size_t>(a.shape(0));
  std::vector<uint32_t> out(n);
  if (n == 0) return out;
  const char kind = a.dtype().kind();
  if (kind == 'i' || kind == 'u') {
    const py::object lowest = a.attr("min")(), highest = a.attr("max")();
    to_integer(lowest, what, 0, UINT32_MAX);
    to_integer(highest, what, 0, UINT32_MAX);
    const auto u = py::array_t<uint32_t, py::array::c_style | py::array::forcecast>::ensure(a);
    std::memcpy(out.data(), u.data(), n * sizeof(uint32_t));
  } else if (kind == 'O') {
    const py::list items = a.attr("tolist")();
    for (size_t i = 0; i < n; i++) out[i] = to_nonce(items[i], what);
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
      return py::array_t<uint8_t>(0);
    }
    // By kind and size, not identity: an array that was pickled (as Dask
    // sends them) carries a dtype object of its own.
    if (a.dtype().kind() != 'u' || a.dtype().itemsize() != 1)
      throw py::type_error(std::string(what) + " must be a uint8 array, not " +
                           std::string(py::str(a.dtype())));
    if (a.ndim() != 2 || a.shape(1) != 32)
      throw py::value_error(std::string(what) + " must be of shape (n, 32), not " +
                            std::string(py::str(obj.attr("shape"))));
    return py::array_t<uint8_t, py::array::c_style>::ensure(a);
  }
  if (single != nullptr && PyObject_CheckBuffer(obj.ptr())) {
    *single = true;
    return py::array_t<uint8_t>(0);
  }
  if (py::isinstance<py::str>(obj) || !py::isinstance<py::iterable>(obj))
    throw py::type_error(std::string(what) +
                         " must be a uint8 array of shape (n, 32) or a sequence of 32-byte "
                         "bytes-like objects, not " +
                         type_name(obj));
  std::vector<bytes32> rows;
  for (py::handle item : obj) rows.push_back(to_bytes32(item, what));
  py::array_t<uint8_t> out({static_cast<py::ssize_t>(rows.size()), py::ssize_t{32}});
  if (!rows.empty()) std::memcpy(out.mutable_data(), rows.data(), rows.size() * 32);
  return out;
}

}  // namespace halvo_py
