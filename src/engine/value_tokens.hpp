// Data value tokens: telling a number from a symbol, and the number's exact value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "data_values.hpp"

namespace cubeflat_engine {

// The part of parse_number that most values never reach: long digit strings, exponents,
// and everything that is not a number. `digits` is the text after its sign.
bool parse_long_number(std::string_view digits, bool negative, double& value) noexcept;

// True when `text` is a decimal number: an optional sign, digits with an optional decimal
// point (at least one digit in all), then an optional exponent (e or E, an optional sign,
// digits); nothing else, so no blanks, no "inf" or "nan", no hexadecimal and no
// thousands separators. Sets `value` to the double nearest to it, as Python's float()
// gives it: infinity beyond the range of a double, zero (with its sign) below it.
// Otherwise leaves `value` alone and returns false. Never allocates.
//
// Most values are short integers or decimals. Up to 15 digits with an optional point make
// an integer below 2^53 divided by a power of ten that a double holds exactly, so one
// division, which IEEE arithmetic rounds correctly, gives the nearest double (Clinger's
// fast path); anything else goes to parse_long_number.
inline bool parse_number(std::string_view text, double& value) noexcept {
    static constexpr double powers_of_ten[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    constexpr std::size_t most_digits = 15;
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.size() > most_digits + 1) {
        return parse_long_number(digits, negative, value);
    }
    std::uint64_t mantissa = 0;
    std::size_t count = 0;
    std::size_t point = digits.size();  // where the point stands; none: at the end
    for (std::size_t i = 0; i < digits.size(); ++i) {
        const char c = digits[i];
        if (c >= '0' && c <= '9') {
            mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
            ++count;
        } else if (c == '.' && point == digits.size()) {
            point = i;
        } else {
            return parse_long_number(digits, negative, value);
        }
    }
    if (count == 0 || count > most_digits) return parse_long_number(digits, negative, value);
    double parsed = static_cast<double>(mantissa);
    const std::size_t after_point = point == digits.size() ? 0 : digits.size() - point - 1;
    if (after_point != 0) parsed /= powers_of_ten[after_point];
    value = negative ? -parsed : parsed;
    return true;
}

// The number in the first `length` bytes at `at` (at most 8) when they are digits with at
// most one decimal point among or around them, at least one digit: most values of a
// table. Reads all 8 bytes at `at`, so they must be readable; the ones after the token
// are not used. Returns false for anything else (a sign, an exponent, a quote, a symbol),
// which parse_number then reads. Gives the same double as parse_number: the digits make
// an integer below 10^8, divided once by a power of ten.
inline bool parse_short_number(const char* at, std::size_t length, double& value) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    static constexpr double powers_of_ten[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    if (length == 0 || length > 8) return false;
    std::uint64_t bytes;
    std::memcpy(&bytes, at, sizeof bytes);
    const std::uint64_t token = length == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * length)) - 1;
    bytes &= token;
    // The lowest mark is exact; a borrow can mark only bytes above it, which at worst
    // sends a number to parse_number.
    const std::uint64_t dots = bytes ^ (ones * '.');
    const std::uint64_t points = (dots - ones) & ~dots & highs & token;
    std::size_t digits = length;
    std::size_t after_point = 0;
    if (points != 0) {
        if ((points & (points - 1)) != 0) return false;
        const auto point = static_cast<std::size_t>(__builtin_ctzll(points) >> 3);
        const std::uint64_t below = (std::uint64_t{1} << (8 * point)) - 1;
        bytes = (bytes & below) | ((bytes >> 8) & ~below);
        digits = length - 1;
        after_point = length - 1 - point;
        if (digits == 0) return false;
    }
    // The digits moved to the top, as the low places of an eight-digit number whose
    // leading places are '0'.
    if (digits != 8) {
        bytes = (bytes << (8 * (8 - digits))) | (ones * '0' >> (8 * digits));
    }
    constexpr std::uint64_t high_nibbles = 0xF0F0F0F0F0F0F0F0ULL;
    if (((bytes & high_nibbles) | (((bytes + ones * 6) & high_nibbles) >> 4)) != ones * 0x33) {
        return false;
    }
    std::uint64_t n = bytes - ones * '0';
    n = n * 10 + (n >> 8);
    constexpr std::uint64_t pairs = 0x000000FF000000FFULL;
    n = (((n & pairs) * (100 + (1000000ULL << 32))) + (((n >> 16) & pairs) * (1 + (10000ULL << 32)))) >> 32;
    double parsed = static_cast<double>(static_cast<std::uint32_t>(n));
    if (after_point != 0) parsed /= powers_of_ten[after_point];
    value = parsed;
    return true;
#else
    (void)at;
    (void)length;
    (void)value;
    return false;
#endif
}

}  // namespace cubeflat_engine
