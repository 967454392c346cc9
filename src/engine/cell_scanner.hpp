// The cell scanner: splits the data section into value tokens, one per cell, for every
// writer of the engine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace cubeflat_engine {

// Byte classes of the data section.
enum : unsigned char { separator = 1, cut = 2, quote_trigger = 4 };

constexpr std::array<unsigned char, 256> data_byte_classes() {
    std::array<unsigned char, 256> classes{};
    for (const char c : {' ', '\t', '\v', '\f', '\n', '\r'}) {
        classes[static_cast<unsigned char>(c)] = separator;
    }
    classes[static_cast<unsigned char>(';')] = cut;
    classes[static_cast<unsigned char>(',')] = quote_trigger;
    classes[static_cast<unsigned char>('"')] = quote_trigger;
    return classes;
}

// Skips the bytes that can only continue a token (everything above the space but the
// quote, the comma and the semicolon), eight at a time. Returns the first other byte's
// place, which the caller classifies exactly. In each mask below a borrow can mark only
// bytes after a true match, so the lowest mark is always exact.
inline const char* skip_plain_bytes(const char* p, const char* end) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto zero_bytes = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    while (end - p >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        const std::uint64_t marks = ((v - ones * 0x21) & ~v & highs)  // below 0x21
                                    | zero_bytes(v ^ (ones * '"')) | zero_bytes(v ^ (ones * ',')) |
                                    zero_bytes(v ^ (ones * ';'));
        if (marks != 0) return p + (__builtin_ctzll(marks) >> 3);
        p += 8;
    }
#endif
    const auto plain = [](unsigned char c) { return c > ' ' && c != '"' && c != ',' && c != ';'; };
    while (p != end && plain(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// Splits `data`, the text after the DATA= line, into value tokens: blanks separate them
// and a semicolon ends its line's values. Calls `on_token(token, needs_quotes,
// bytes_after)` for each, where `needs_quotes` says the token holds a comma or a quote and
// `bytes_after` how many bytes of `data` follow it; stops at the end of the
// text or when `on_token` returns false. Never allocates.
template <typename OnToken>
void scan_tokens(std::string_view data, OnToken&& on_token) {
    static constexpr std::array<unsigned char, 256> classes = data_byte_classes();
    const char* p = data.data();
    const char* const end = p + data.size();
    const auto class_of = [](char c) { return classes[static_cast<unsigned char>(c)]; };
    while (p != end) {
        const unsigned char k = class_of(*p);
        if (k & separator) {
            ++p;
        } else if (k & cut) {
            while (p != end && *p != '\n' && *p != '\r') ++p;
        } else {
            const char* const start = p;
            unsigned char seen = 0;
            for (;;) {
                p = skip_plain_bytes(p, end);
                if (p == end || (class_of(*p) & (separator | cut))) break;
                seen |= class_of(*p++);  // a comma, a quote or a control byte within the token
            }
            const std::string_view token(start, static_cast<std::size_t>(p - start));
            if (!on_token(token, (seen & quote_trigger) != 0,
                          static_cast<std::size_t>(end - p))) {
                return;
            }
        }
    }
}

}  // namespace cubeflat_engine
