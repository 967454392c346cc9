// Data value tokens: telling a number from a symbol, and the number's exact value.
#pragma once

#include <string_view>

#include "utils.hpp"

namespace cubeflat_engine {

// The text of a value token without its PX quotes (`".."` and `..` are the same symbol,
// `"5"` and `5` the same number). Tokens hold no blank and no semicolon, so the trimming
// rule of names and labels takes off exactly the quotes.
constexpr std::string_view unquoted_value(std::string_view token) noexcept {
    return cubeflat_utils::trim_view(token);
}

// True when `text` is a decimal number: an optional sign, digits with an optional decimal
// point (at least one digit in all), then an optional exponent (e or E, an optional sign,
// digits); nothing else, so no blanks, no "inf" or "nan", no hexadecimal and no
// thousands separators. Sets `value` to the double nearest to it, as Python's float()
// gives it: infinity beyond the range of a double, zero (with its sign) below it.
// Otherwise leaves `value` alone and returns false. Never allocates.
bool parse_number(std::string_view text, double& value) noexcept;

}  // namespace cubeflat_engine
