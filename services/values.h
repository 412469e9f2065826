// The parsers of the values a front end is given: hex bytes, numbers,
// fingerprints, thread counts and seconds. Each names the option or field
// in its message and throws usage_error on anything it does not accept.
#ifndef HALVO_SERVICES_VALUES_H
#define HALVO_SERVICES_VALUES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors.h"

namespace halvo_services {

// Threads one run may use.
inline constexpr int kMaxThreads = 1024;

// Exactly 2*N hex digits (either case, no prefix), byte 0 first.
template <size_t N>
std::array<unsigned char, N> parse_hex_bytes(std::string_view option, std::string_view text);

// An unsigned number in decimal, or in hex after "0x"; no sign, no spaces.
// Leading zeros are decimal, never octal.
uint64_t parse_unsigned(std::string_view option, std::string_view text, uint64_t min, uint64_t max);

// 1 to 16 hex digits, an optional "0x" in front: a 64-bit value.
uint64_t parse_hex_u64(std::string_view option, std::string_view text);

// --threads: 1 to kMaxThreads, or every available core when empty.
int parse_threads(std::string_view text);

// --fingerprint: exactly 16 hex digits, as info prints a fingerprint, or
// nothing when not given. A pin that could be empty or short would pin
// nothing, so anything else, an empty value too, is refused.
std::optional<uint64_t> parse_fingerprint(const std::optional<std::string> &text);

// A positive decimal number of seconds, at most `max`.
double parse_seconds(std::string_view option, std::string_view text, double max);

}  // namespace halvo_services

#endif
