// Reads a fuzzer's input as a stream of little-endian fields; a field past
// the end reads as zero, so every input is usable whatever its length.
#ifndef HALVO_FUZZ_INPUT_H
#define HALVO_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvo_fuzz {

class input {
 public:
  input(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}

  uint8_t byte() { return p_ < end_ ? *p_++ : 0; }

  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= uint32_t{byte()} << (8 * i);
    return v;
  }

  std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = byte();
    return v;
  }

  std::vector<uint8_t> rest() {
    std::vector<uint8_t> v(p_, end_);
    p_ = end_;
    return v;
  }

 private:
  const uint8_t *p_;
  const uint8_t *end_;
};

}  // namespace halvo_fuzz

#endif
