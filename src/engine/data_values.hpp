// Data values: the one rule that tells a number from a symbol in the data section.
#pragma once

#include <cstddef>
#include <string_view>

namespace cubeflat_engine {

// What a data token holds.
struct data_value {
    bool is_number = false;
    std::string_view text;  // the number, or the symbol, without its double quotes
};

// True when `text` is a decimal number written in full: an optional sign (+ or -), then
// digits with at most one decimal point among or around them (at least one digit: "5",
// "-0.25", ".5" and "5." are numbers), then optionally an exponent: e or E, an optional
// sign and at least one digit ("1e-05"). Nothing else: no blanks, no thousands separators,
// no decimal comma, no "inf" or "nan", no hexadecimal.
constexpr bool is_decimal_number(std::string_view text) noexcept {
    std::size_t at = 0;
    const auto digits = [&]() {
        const std::size_t from = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        return at - from;
    };
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    std::size_t mantissa = digits();
    if (at < text.size() && text[at] == '.') {
        ++at;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        if (digits() == 0) return false;
    }
    return at == text.size();
}

// Reads one data token: its text is the token without the double quotes at either end,
// and it is a number when that text is a decimal number (above), so "5" is the number 5.
// Any other token is a symbol: the PX marks ".", ".." to "......" and "-", quoted or not,
// and whatever other text the file holds.
constexpr data_value read_data_value(std::string_view token) noexcept {
    std::size_t first = 0;
    std::size_t last = token.size();
    while (first < last && token[first] == '"') ++first;
    while (last > first && token[last - 1] == '"') --last;
    const std::string_view text = token.substr(first, last - first);
    return {is_decimal_number(text), text};
}

}  // namespace cubeflat_engine
