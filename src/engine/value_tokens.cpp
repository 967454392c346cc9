// Data value tokens: the numbers beyond the fast path, through std::from_chars, which
// rounds to nearest.
#include "value_tokens.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace cubeflat_engine {

namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// For a number too large or too small for a double: whether it lies above 1 in magnitude.
// from_chars has already checked the grammar, so the text is digits, at most one point and
// an exponent; only the place of the first non-zero digit and the exponent matter, and
// beyond the range of a double the two sides lie hundreds of decades apart.
bool exceeds_one(std::string_view text) noexcept {
    std::int64_t decade = 0;  // the power of ten of the first non-zero digit, before the exponent
    bool seen_point = false;
    bool seen_nonzero = false;
    std::size_t i = 0;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        const char c = text[i];
        if (c == '.') {
            seen_point = true;
        } else if (!seen_nonzero && c != '0') {
            seen_nonzero = true;
            decade = seen_point ? decade - 1 : 0;
        } else if (seen_nonzero && !seen_point) {
            ++decade;
        } else if (!seen_nonzero && seen_point) {
            --decade;
        }
    }
    std::int64_t exponent = 0;
    bool negative = false;
    if (i < text.size()) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        constexpr std::int64_t saturated = std::int64_t{1} << 40;
        for (; i < text.size(); ++i) {
            if (exponent < saturated) exponent = exponent * 10 + (text[i] - '0');
        }
    }
    return decade + (negative ? -exponent : exponent) > 0;
}

}  // namespace

bool parse_long_number(std::string_view digits, bool negative, double& value) noexcept {
    // from_chars also takes "inf" and "nan", and no sign; both are settled here.
    if (digits.empty() || !(is_digit(digits[0]) || digits[0] == '.')) return false;
    double parsed = 0;
    const char* const end = digits.data() + digits.size();
    const std::from_chars_result result = std::from_chars(digits.data(), end, parsed);
    if (result.ptr != end) return false;
    if (result.ec == std::errc::result_out_of_range) {
        parsed = exceeds_one(digits) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (result.ec != std::errc()) {
        return false;
    }
    value = negative ? -parsed : parsed;
    return true;
}

}  // namespace cubeflat_engine
