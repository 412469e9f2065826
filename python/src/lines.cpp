/*
 * Wraps the project's line and hex parsers as two Python functions, next to the length limit they
 * share with callers. A batch line passes a kind lookup, byte-order mark removal and a length
 * check before parse_line sees it, and the outcome is told apart by its Python type: None, a str
 * or a tuple. Hex text takes a separate path, where a parser failure becomes a ValueError. Nothing
 * is kept between calls, so the caller has to say which line is the first.
 */
#include "lines.h"

#include <string>
#include <string_view>

#include "errors.h"
#include "line_format.h"
#include "values.h"

namespace halvo_py {
namespace {

namespace py = pybind11;
using halvo_services::line_kind;

// What the tool's reader skips when its input starts with it.
constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

line_kind kind_of(std::string_view name) {
  if (name == "verify") return line_kind::verify;
  if (name == "hash") return line_kind::hash;
  throw py::value_error("kind must be 'verify' or 'hash', not '" + std::string(name) + "'");
}

py::bytes bytes_of(const unsigned char *data, size_t size) {
  return py::bytes(reinterpret_cast<const char *>(data), size);
}

// None for a skipped line, the reason (a str) for a malformed one, else
// (seed, nonce, digest) for verify and (seed, nonce) for hash.
py::object parse(const py::bytes &line, std::string_view kind_name, bool first) {
  // Checked before the line is looked at, so a bad kind raises ValueError even for a line that
  // would be skipped or is too long.
  const line_kind kind = kind_of(kind_name);
  std::string_view text = line;
  if (first && text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  // One trailing CR is not counted: a line of exactly kMaxLineBytes bytes followed by CR still
  // passes. The CR stays in text for parse_line to deal with.
  const size_t counted = text.ends_with('\r') ? text.size() - 1 : text.size();
  if (counted > halvo_services::kMaxLineBytes) return py::str(halvo_services::overlong_reason());
  halvo_services::parsed_line parsed;
  halvo_services::parse_line(text, kind, parsed);
  switch (parsed.what) {
    case halvo_services::parsed_line::skip:
      return py::none();
    case halvo_services::parsed_line::malformed:
      return py::str(parsed.reason);
    case halvo_services::parsed_line::evaluate:
      break;
  }
  py::bytes seed = bytes_of(parsed.pair.seed, sizeof parsed.pair.seed);
  py::int_ nonce(parsed.pair.nonce);
  if (kind == line_kind::hash) return py::make_tuple(seed, nonce);
  return py::make_tuple(seed, nonce, bytes_of(parsed.claim.data(), parsed.claim.size()));
}

py::bytes hex32(std::string_view option, const py::bytes &text) {
  try {
    const auto value = halvo_services::parse_hex_bytes<32>(option, std::string_view(text));
    return bytes_of(value.data(), value.size());
  } catch (const halvo_services::usage_error &e) {
    // The text's bytes as latin-1 characters, as the caller encoded them.
    const std::string_view message = e.what();
    // py::value_error would have its message decoded as UTF-8, which fails on stray bytes. Latin-1
    // maps every byte to a character, so only a failed allocation leaves reason null.
    py::object reason = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeLatin1(message.data(), static_cast<py::ssize_t>(message.size()), nullptr));
    if (!reason) throw py::error_already_set();
    PyErr_SetObject(PyExc_ValueError, reason.ptr());
    throw py::error_already_set();
  }
}

constexpr const char *kParseLineDoc = R"(_parse_line(line, kind, first) -> tuple | str | None

One --batch line without its LF, as the halvo program reads it for kind
"verify" (SEED NONCE DIGEST) or "hash" (SEED NONCE): None when it is
skipped, the reason when it is malformed (longer than _line_limit bytes
too), else (seed, nonce, digest) or (seed, nonce). first: the input's
first line, which may start with a UTF-8 byte-order mark.)";

constexpr const char *kHex32Doc = R"(_parse_hex32(option, text) -> bytes

32 bytes from exactly 64 hex digits; ValueError with the halvo program's
reason, naming option, otherwise, its bytes read as latin-1.)";

}  // namespace

void add_line_format(py::module_ &m) {
  m.attr("_line_limit") = halvo_services::kMaxLineBytes;
  m.def("_parse_line", &parse, py::arg("line"), py::arg("kind"), py::arg("first") = false,
        kParseLineDoc);
  m.def("_parse_hex32", &hex32, py::arg("option"), py::arg("text"), kHex32Doc);
}

}  // namespace halvo_py
