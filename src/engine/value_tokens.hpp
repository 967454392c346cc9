// Data value tokens: telling a number from a symbol, and the number's exact value.
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace cubeflat_engine
