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
        } else if (c == 'e' || c == 'E') {
            return parse_long_number(digits, negative, value);
        } else {
            return false;  // a second point, or a byte no number holds: a symbol such as ".."
        }
    }
    if (count == 0) return false;  // ".", "-" and "+"
    if (count > most_digits) return parse_long_number(digits, negative, value);
    double parsed = static_cast<double>(mantissa);
    const std::size_t after_point = point == digits.size() ? 0 : digits.size() - point - 1;
    if (after_point != 0) parsed /= powers_of_ten[after_point];
    value = negative ? -parsed : parsed;
    return true;
}

// The digits of the first `length` bytes at `at` (1 to 8), with at most one decimal point
// among or around them and at least one digit, as an integer below 10^8: `digits` of them,
// `after_point` after the point. Reads all 8 bytes at `at`, so they must be readable; the
// ones after the token are not used. False for anything else (a sign, an exponent, a quote).
struct short_digits {
    std::uint32_t integer = 0;
    std::size_t digits = 0;
    std::size_t after_point = 0;
};

inline bool read_short_digits(const char* at, std::size_t length, short_digits& out) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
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
    out = {static_cast<std::uint32_t>(n), digits, after_point};
    return true;
#else
    (void)at;
    (void)length;
    (void)out;
    return false;
#endif
}

// The number in the first `length` bytes at `at` (at most 8) when they are digits with at
// most one decimal point among or around them, at least one digit: most values of a
// table. Reads all 8 bytes at `at`, so they must be readable. Returns false for anything
// else (a sign, an exponent, a quote, a symbol), which parse_number then reads. Gives the
// same double as parse_number: the digits make an integer below 10^8, divided once by a
// power of ten.
inline bool parse_short_number(const char* at, std::size_t length, double& value) noexcept {
    static constexpr double powers_of_ten[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
    short_digits read;
    if (!read_short_digits(at, length, read)) return false;
    double parsed = static_cast<double>(read.integer);
    if (read.after_point != 0) parsed /= powers_of_ten[read.after_point];
    value = parsed;
    return true;
}

// The same for tokens of up to 16 bytes with up to 15 digits, as two runs of up to eight
// bytes: the bytes before the last eight, digits only, and the last eight, which may hold
// the point. Reads the 8 bytes at `at`, which must be readable, and no byte after the
// token when it is longer than that. Gives the same double as parse_number: an integer
// below 10^15 divided once by a power of ten.
inline bool parse_plain_number(const char* at, std::size_t length, double& value) noexcept {
    if (length <= 8) return parse_short_number(at, length, value);
    static constexpr double powers_of_ten[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    constexpr std::size_t most_digits = 15;
    short_digits head;
    short_digits tail;
    if (length > 16 || !read_short_digits(at, length - 8, head) || head.digits != length - 8 ||
        !read_short_digits(at + length - 8, 8, tail) || head.digits + tail.digits > most_digits) {
        return false;
    }
    const std::uint64_t integer =
        static_cast<std::uint64_t>(head.integer) * static_cast<std::uint64_t>(powers_of_ten[tail.digits]) +
        tail.integer;
    double parsed = static_cast<double>(integer);
    if (tail.after_point != 0) parsed /= powers_of_ten[tail.after_point];
    value = parsed;
    return true;
}

// What a reader that classifies whole blocks of bytes knows of a token before it is
// parsed: `plain` when it has 1 to 16 bytes, all digits but at most one decimal point, at
// least one digit and at most 15, and the 16 bytes from its start may be read; `point` is
// then the place of its point, or its length when it has none. A token that is not plain
// may still be a number: parse_number decides.
struct token_shape {
    bool plain = false;
    unsigned point = 0;
};

// The most bytes of a plain token, and the bytes from its start that plain_token_value reads.
constexpr std::size_t plain_token_bytes = 16;

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && defined(__SIZEOF_INT128__)
// The integer of eight digit values (0 to 9), one a byte, the first digit in the lowest byte.
inline std::uint64_t eight_digits_value(std::uint64_t n) noexcept {
    n = n * 10 + (n >> 8);
    constexpr std::uint64_t pairs = 0x000000FF000000FFULL;
    return (((n & pairs) * (100 + (1000000ULL << 32))) + (((n >> 16) & pairs) * (1 + (10000ULL << 32)))) >> 32;
}
#endif

// The number of a plain token (see token_shape) of `length` bytes at `at`, its point at
// `point` (`length` when none). Reads all 16 bytes at `at`. Gives parse_number's double: the
// digits make an integer below 10^15, divided once by a power of ten (by 1 without a point,
// cheaper than a branch that the mix of integers and decimals in a table would often miss).
inline double plain_token_value(const char* at, std::size_t length, std::size_t point) noexcept {
    static constexpr double powers_of_ten[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const std::size_t digits = length - (point < length ? 1 : 0);
    const std::size_t after_point = digits - point;  // 0 without a point
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && defined(__SIZEOF_INT128__)
    std::uint64_t integer;
    if (length <= 8) {
        // Most tokens of a table fit in eight bytes, in half the steps of sixteen: worth a
        // branch that tables with a few long numbers among short ones miss now and then.
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        std::uint64_t bytes;
        std::memcpy(&bytes, at, sizeof bytes);
        // The bytes before the point stay, those after it move down over it; with no point
        // (point == length, up to 8) every byte stays. Two shifts, since one of 64 is
        // undefined.
        const std::uint64_t before = ~((~std::uint64_t{0} << (4 * point)) << (4 * point));
        bytes = (bytes & before) | ((bytes >> 8) & ~before);
        // The digits' values, moved to the top as the low places of an eight-digit number
        // whose leading places are 0. The bytes after the token may borrow, but only from
        // bytes above them, which the shift drops.
        integer = eight_digits_value((bytes - ones * '0') << (8 * (8 - digits)));
    } else {
        // The same over sixteen bytes, as two numbers of eight digits.
        using bytes16 = unsigned __int128;
        const bytes16 ones = (bytes16{0x0101010101010101ULL} << 64) | 0x0101010101010101ULL;
        bytes16 bytes;
        std::memcpy(&bytes, at, sizeof bytes);
        const bytes16 before = ~((~bytes16{0} << (4 * point)) << (4 * point));
        bytes = (bytes & before) | ((bytes >> 8) & ~before);
        const bytes16 n = (bytes - ones * '0') << (8 * (16 - digits));
        integer = eight_digits_value(static_cast<std::uint64_t>(n)) * 100000000 +
                  eight_digits_value(static_cast<std::uint64_t>(n >> 64));
    }
#else
    std::uint64_t integer = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (i != point) integer = integer * 10 + static_cast<std::uint64_t>(at[i] - '0');
    }
#endif
    return static_cast<double>(static_cast<std::int64_t>(integer)) / powers_of_ten[after_point];
}

}  // namespace cubeflat_engine
