// Reading and writing a firmware variable's value: JSON for what `peek` shows, bytes from
// the text a scenario writes for `poke`.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "bench/image.hpp"

namespace bench {

// The value of a variable of at most 8 bytes as JSON (a number, or true/false), from its
// bytes in memory order.
nlohmann::json decode_value(const Variable& v, const std::uint8_t* bytes);
// The bytes to store for a value written as a number (decimal, 0x hex, negative for
// signed variables, decimal fraction for floating point), true/false, or the name of a
// function or variable in the image (its address). Throws Error when it does not fit.
std::vector<std::uint8_t> encode_value(const Image& image, const Variable& v,
                                       std::string_view text);
// The value as a signed 64-bit integer, for comparisons; false for floats and records.
bool integer_value(const Variable& v, const std::uint8_t* bytes, std::int64_t& out);
// Hex digits of the bytes, in memory order.
std::string hex_bytes(const std::uint8_t* bytes, std::uint32_t size);

}  // namespace bench
