// The cell scanner: the rows of KEYS tables, read line by line, and the count of values
// past a dense table's last cell.
#include "cell_scanner.hpp"

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "code_pages.hpp"
#include "utils.hpp"

namespace cubeflat_engine {

namespace {

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::size_t skip_blanks(std::string_view line, std::size_t at) noexcept {
    while (at < line.size() && is_blank(line[at])) ++at;
    return at;
}

// Reads the key at `at`: a quoted text, whose blanks, commas and semicolons belong to it,
// or else a word up to a comma or blank; then the comma that follows it. The key is trimmed
// as list items are, so that " L1 " names the value that VALUES lists as " L1 ".
std::string_view read_key(std::string_view line, std::size_t& at) noexcept {
    at = skip_blanks(line, at);
    std::string_view key;
    if (at < line.size() && line[at] == '"') {
        const std::size_t close = line.find('"', at + 1);
        const std::size_t end = close == std::string_view::npos ? line.size() : close;
        key = line.substr(at + 1, end - at - 1);
        at = close == std::string_view::npos ? line.size() : close + 1;
    } else {
        std::size_t end = at;
        while (end < line.size() && line[end] != ',' && line[end] != ';' && !is_blank(line[end])) {
            ++end;
        }
        key = line.substr(at, end - at);
        at = end;
    }
    at = skip_blanks(line, at);
    if (at < line.size() && line[at] == ',') ++at;
    return cubeflat_utils::trim_view(key);
}

// Text of the table in a message, in quotes.
std::string quoted(std::string_view text) { return "\"" + shown_table_text(text) + "\""; }

std::string counted(std::uint64_t n, const char* thing) {
    return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

[[noreturn]] void fail_on_line(std::size_t line, const std::string& what) {
    throw std::runtime_error("line " + std::to_string(line) + ": " + what);
}

}  // namespace

namespace {

// The token counter's state between bytes.
struct token_count {
    std::uint64_t tokens = 0;
    std::uint64_t next_mark = ~std::uint64_t{0};  // the token whose start is noted next
    bool in_token = false;
    bool in_quotes = false;  // counted from the start of the line
    bool cutting = false;    // after a semicolon, up to the end of its line
    bool narrow = false;     // blocks counted sixteen bytes at a time whatever the processor has
};

unsigned bits_set(unsigned bits) noexcept {
    bits -= (bits >> 1) & 0x55555555u;
    bits = (bits & 0x33333333u) + ((bits >> 2) & 0x33333333u);
    return (((bits + (bits >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24;
}

// One byte, by the rules of token_reader; `on_mark()` is called at the start of the token
// numbered `next_mark`, with the quote state before it, and stops the count there by
// returning true (the byte is then not counted). Returns whether the count stops.
template <typename OnMark>
bool count_byte(token_count& state, char c, OnMark&& on_mark) noexcept {
    const bool line_end = c == '\n' || c == '\r';
    if (state.cutting) {
        if (line_end) state.cutting = state.in_quotes = false;
        return false;
    }
    if (line_end) {
        state.in_token = state.in_quotes = false;
    } else if (c == ' ' || c == '\t' || c == '\v' || c == '\f') {
        state.in_token = false;
    } else if (c == ';') {
        state.in_token = false;
        state.cutting = true;
    } else if (c == ',' && !state.in_quotes) {
        state.in_token = false;
    } else {
        if (!state.in_token) {
            if (state.tokens == state.next_mark && on_mark()) return true;
            ++state.tokens;
        }
        if (c == '"') state.in_quotes = !state.in_quotes;
        state.in_token = true;
    }
    return false;
}

#if defined(__SSE2__)
unsigned bits_set(std::uint64_t bits) noexcept {
    bits -= (bits >> 1) & 0x5555555555555555ULL;
    bits = (bits & 0x3333333333333333ULL) + ((bits >> 2) & 0x3333333333333333ULL);
    bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<unsigned>((bits * 0x0101010101010101ULL) >> 56);
}

// Which of the 64 bytes of a block are blanks or line ends, line ends, quotes, commas and
// semicolons: a bit per byte, the first byte lowest.
struct block_masks {
    std::uint64_t separators = 0;
    std::uint64_t line_ends = 0;
    std::uint64_t quotes = 0;
    std::uint64_t commas = 0;
    std::uint64_t cuts = 0;
};

block_masks block_masks_at(const char* at) noexcept {
    const data_window_masks masks = data_window_masks_at(at);
    return {masks.separators, masks.line_ends, masks.quotes, masks.commas, masks.cuts};
}

// The bytes of a block after which the quotes of their line are open: a prefix XOR of the
// quote bits that every line end starts again (six doubling steps, each extending the XOR
// of a byte over the bytes before it while no line end stands between), the bytes before
// the first line end also taking `open_before`, what the lines' bytes before the block left.
std::uint64_t quotes_open_after(std::uint64_t quotes, std::uint64_t line_ends, bool open_before) noexcept {
    std::uint64_t open = quotes;
    std::uint64_t reaches = ~line_ends;  // the XOR at this byte goes on over the bytes before it
    for (unsigned step = 1; step < 64; step *= 2) {
        open ^= (open << step) & reaches;
        reaches &= reaches << step;
    }
    const std::uint64_t first_line = (line_ends & (std::uint64_t{0} - line_ends)) - 1;
    return open ^ (open_before ? first_line : 0);
}

// Where the tokens of a block of 64 bytes begin, by the rules of count_byte, and the quote
// state after it, when no semicolon stands among them and no line is being cut; false
// otherwise. A comma is a separator where the quotes of its line are closed, so commas need
// the quote state at every byte; without them only the state after the last line end matters.
inline bool block_starts(const token_count& state, const block_masks& masks, std::uint64_t& starts,
                         bool& in_token, bool& in_quotes) noexcept {
    if (state.cutting || masks.cuts != 0) return false;
    std::uint64_t separators = masks.separators;
    std::uint64_t open = 0;
    if (masks.commas != 0) {
        open = quotes_open_after(masks.quotes, masks.line_ends, state.in_quotes);
        separators |= masks.commas & ~open;
    }
    starts = ~separators & ((separators << 1) | (state.in_token ? 0u : 1u));
    in_token = (separators >> 63) == 0;
    if (masks.commas != 0) {
        in_quotes = (open >> 63) != 0;
    } else {
        // The quotes from the last line end on (all of them, and the state before, when the
        // block holds none), without a branch that quoted symbols here and there would miss.
        const int last_end = 63 - __builtin_clzll(masks.line_ends | 1);
        const bool open_before = state.in_quotes && masks.line_ends == 0;
        in_quotes = open_before != (__builtin_parityll(masks.quotes & (~std::uint64_t{0} << last_end)) != 0);
    }
    return true;
}

// Takes the `count` tokens that begin in a block, and the state after it, unless a mark is
// due among them (then the block is counted by the narrower steps, which stop at the mark).
inline bool take_block(token_count& state, unsigned count, bool in_token, bool in_quotes) noexcept {
    if (state.next_mark - state.tokens < count) return false;
    state.tokens += count;
    state.in_token = in_token;
    state.in_quotes = in_quotes;
    return true;
}

// Counts the blocks of 64 bytes from `p` on, one after the other while block_starts can and
// no mark is due. Returns whether it counted any.
bool count_blocks(token_count& state, const char*& p, const char* const end) noexcept {
    const char* const first = p;
    while (end - p >= 64) {
        std::uint64_t starts = 0;
        bool in_token = false;
        bool in_quotes = false;
        if (!block_starts(state, block_masks_at(p), starts, in_token, in_quotes)) break;
        if (!take_block(state, bits_set(starts), in_token, in_quotes)) break;
        p += 64;
    }
    return p != first;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define CUBEFLAT_WIDE_BLOCKS 1
// count_blocks with the masks of 32 bytes at once and the processor's own bit count, on
// processors that have them (most x86-64 since 2013): one and a half to two and a half
// times the bytes per second of count_blocks on the data sections where it was measured.
__attribute__((target("avx2,popcnt"))) bool count_blocks_wide(token_count& state, const char*& p,
                                                             const char* const end) noexcept {
    const char* const first = p;
    const __m256i tab = _mm256_set1_epi8('\t');
    const __m256i four = _mm256_set1_epi8(4);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i space = _mm256_set1_epi8(' ');
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i cr = _mm256_set1_epi8('\r');
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i comma = _mm256_set1_epi8(',');
    const __m256i cut = _mm256_set1_epi8(';');
    while (end - p >= 64) {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        // Blanks and line ends: the space, and the bytes from tab to carriage return.
        const __m256i low_separators = _mm256_or_si256(
            _mm256_cmpeq_epi8(low, space), _mm256_cmpeq_epi8(_mm256_subs_epu8(_mm256_sub_epi8(low, tab), four), zero));
        const __m256i high_separators = _mm256_or_si256(
            _mm256_cmpeq_epi8(high, space), _mm256_cmpeq_epi8(_mm256_subs_epu8(_mm256_sub_epi8(high, tab), four), zero));
        block_masks masks;
        masks.separators = std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(low_separators))} |
                           std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high_separators))} << 32;
        const __m256i low_special = _mm256_or_si256(
            _mm256_cmpeq_epi8(low, quote), _mm256_or_si256(_mm256_cmpeq_epi8(low, comma), _mm256_cmpeq_epi8(low, cut)));
        const __m256i high_special = _mm256_or_si256(
            _mm256_cmpeq_epi8(high, quote), _mm256_or_si256(_mm256_cmpeq_epi8(high, comma), _mm256_cmpeq_epi8(high, cut)));
        std::uint64_t starts = 0;
        bool in_token = (masks.separators >> 63) == 0;
        bool in_quotes = false;
        const __m256i special = _mm256_or_si256(low_special, high_special);
        if (state.in_quotes || state.cutting || _mm256_testz_si256(special, special) == 0) {
            const auto bits = [](__m256i low_matches, __m256i high_matches) __attribute__((target("avx2"))) {
                return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(low_matches))} |
                       std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high_matches))} << 32;
            };
            masks.line_ends = bits(_mm256_or_si256(_mm256_cmpeq_epi8(low, lf), _mm256_cmpeq_epi8(low, cr)),
                                   _mm256_or_si256(_mm256_cmpeq_epi8(high, lf), _mm256_cmpeq_epi8(high, cr)));
            masks.quotes = bits(_mm256_cmpeq_epi8(low, quote), _mm256_cmpeq_epi8(high, quote));
            const __m256i breaks = _mm256_or_si256(
                _mm256_or_si256(_mm256_cmpeq_epi8(low, comma), _mm256_cmpeq_epi8(low, cut)),
                _mm256_or_si256(_mm256_cmpeq_epi8(high, comma), _mm256_cmpeq_epi8(high, cut)));
            if (state.cutting || _mm256_testz_si256(breaks, breaks) == 0) {
                // Commas or a semicolon: every mask, and the rules of block_starts.
                masks.commas = bits(_mm256_cmpeq_epi8(low, comma), _mm256_cmpeq_epi8(high, comma));
                masks.cuts = bits(_mm256_cmpeq_epi8(low, cut), _mm256_cmpeq_epi8(high, cut));
                if (!block_starts(state, masks, starts, in_token, in_quotes)) break;
            } else {
                // Quotes alone: blanks end tokens, and the quotes' parity after the last line
                // end gives the state after the block.
                starts = ~masks.separators & ((masks.separators << 1) | (state.in_token ? 0u : 1u));
                const int last_end = 63 - __builtin_clzll(masks.line_ends | 1);
                const bool open_before = state.in_quotes && masks.line_ends == 0;
                in_quotes = open_before != (__builtin_parityll(masks.quotes & (~std::uint64_t{0} << last_end)) != 0);
            }
        } else {
            // Blanks alone end tokens, and no quote opens.
            starts = ~masks.separators & ((masks.separators << 1) | (state.in_token ? 0u : 1u));
        }
        if (!take_block(state, static_cast<unsigned>(__builtin_popcountll(starts)), in_token, in_quotes)) break;
        p += 64;
    }
    return p != first;
}
#endif

// Counts blocks of 64 bytes from `p` on as count_blocks does, by count_blocks_wide where the
// processor has what it needs (unless `narrow`).
bool count_any_blocks(token_count& state, const char*& p, const char* const end, bool narrow) noexcept {
#if defined(CUBEFLAT_WIDE_BLOCKS)
    if (!narrow && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) {
        return count_blocks_wide(state, p, end);
    }
#else
    (void)narrow;
#endif
    return count_blocks(state, p, end);
}
#endif

// Counts the tokens of [p, end) into `state`, by the rules of count_byte, sixty-four bytes
// at a time wherever no semicolon stands and no mark is due, else sixteen where no comma
// stands either: quotes change no token's bounds there, so only their parity after the
// last line end is kept. Returns whether
// `on_mark` stopped the count, `p` then standing at the token where it stopped.
template <typename OnMark>
bool count_tokens(token_count& state, const char*& p, const char* const end, OnMark&& on_mark) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        if (end - p >= 64 && count_any_blocks(state, p, end, state.narrow)) continue;
        // A block with a semicolon in it, or a mark due: sixteen bytes at a time, the bytes
        // of a piece that holds a comma or semicolon alone.
        const data_byte_masks bytes = data_byte_masks_at(p);
        const unsigned before = (bytes.separators << 1) | (state.in_token ? 0u : 1u);
        const unsigned starts = bits_set(~bytes.separators & before & 0xFFFFu);
        const unsigned breaks = bytes.special & ~bytes.quotes;  // commas and semicolons
        if (state.cutting || breaks != 0 || state.next_mark - state.tokens < starts) {
            for (const char* const stop = p + 16; p != stop; ++p) {
                if (count_byte(state, *p, on_mark)) return true;
            }
            continue;
        }
        state.tokens += starts;
        state.in_token = (bytes.separators & 0x8000u) == 0;
        unsigned quotes = bytes.quotes;
        if (bytes.line_ends != 0) {
            state.in_quotes = false;
            quotes &= ~0u << (31 - __builtin_clz(bytes.line_ends));
        }
        if (quotes != 0) state.in_quotes = state.in_quotes != (__builtin_parity(quotes) != 0);
        p += 16;
    }
#endif
    for (; p != end; ++p) {
        if (count_byte(state, *p, on_mark)) return true;
    }
    return false;
}

}  // namespace

std::uint64_t count_value_tokens(std::string_view text, std::uint64_t every,
                                 std::vector<token_mark>* marks, block_width width) {
    token_count state;
    state.narrow = width == block_width::sixteen;
    const char* p = text.data();
    const bool marking = marks != nullptr && every != 0;
    if (marking) state.next_mark = 0;
    count_tokens(state, p, text.data() + text.size(), [&] {
        marks->push_back({static_cast<std::size_t>(p - text.data()), state.in_quotes});
        state.next_mark += every;
        return false;
    });
    return state.tokens;
}

named_rows::named_rows(std::vector<std::size_t> stub_sizes) : sizes_(std::move(stub_sizes)) {
    constexpr std::uint64_t most_bits = std::uint64_t{1} << 26;
    for (const std::size_t n : sizes_) {
        if (cells_ == 0 || n > most_bits / cells_) {
            cells_ = 0;
            return;
        }
        cells_ *= n;
    }
}

bool named_rows::note(const std::vector<std::size_t>& positions) {
    if (cells_ != 0) {
        if (bits_.empty()) bits_.assign((cells_ + 63) / 64, 0);
        std::uint64_t cell = 0;
        for (std::size_t d = 0; d < sizes_.size(); ++d) cell = cell * sizes_[d] + positions[d];
        std::uint64_t& word = bits_[cell / 64];
        const std::uint64_t bit = std::uint64_t{1} << (cell % 64);
        if ((word & bit) != 0) return false;
        word |= bit;
        return true;
    }
    std::string key(sizes_.size() * sizeof(std::size_t), '\0');
    std::memcpy(key.data(), positions.data(), key.size());
    return named_.insert(std::move(key)).second;
}

namespace {

std::vector<std::size_t> stub_sizes(const table_model& model) {
    std::vector<std::size_t> sizes;
    if (!model.keyed) return sizes;
    for (std::size_t d = 0; d < model.stub_count; ++d) sizes.push_back(model.dimensions[d].positions);
    return sizes;
}

}  // namespace

std::uint64_t count_value_tokens(std::string_view text, line_state& state, block_width width) {
    token_count count;
    count.narrow = width == block_width::sixteen;
    count.in_quotes = state.in_quotes;
    count.cutting = state.cutting;
    const char* p = text.data();
    count_tokens(count, p, text.data() + text.size(), [] { return false; });
    state = {count.in_quotes, count.cutting};
    return count.tokens;
}

std::uint64_t count_value_tokens_up_to(std::string_view text, std::uint64_t every,
                                       std::vector<token_mark>* marks, std::uint64_t most,
                                       block_width width) {
    if (most == ~std::uint64_t{0}) return count_value_tokens(text, every, marks, width);
    token_count state;
    state.narrow = width == block_width::sixteen;
    const bool marking = marks != nullptr && every != 0;
    state.next_mark = marking ? 0 : most;
    const char* p = text.data();
    const bool stopped = count_tokens(state, p, text.data() + text.size(), [&] {
        if (state.tokens == most) return true;
        marks->push_back({static_cast<std::size_t>(p - text.data()), state.in_quotes});
        state.next_mark = std::min(state.next_mark + every, most);
        return false;
    });
    return stopped ? most : state.tokens;
}

token_mark skip_value_tokens(std::string_view text, token_mark from, std::uint64_t n,
                             std::uint64_t& skipped, block_width width) noexcept {
    token_count state;
    state.narrow = width == block_width::sixteen;
    state.in_quotes = from.in_quotes;
    state.next_mark = n;
    const char* p = text.data() + std::min(from.offset, text.size());
    if (count_tokens(state, p, text.data() + text.size(), [] { return true; })) {
        skipped = n;
        return {static_cast<std::size_t>(p - text.data()), state.in_quotes};
    }
    skipped = state.tokens;
    return {text.size(), false};
}

token_mark skip_value_tokens_on_threads(std::string_view text, token_mark from, std::uint64_t n,
                                        std::uint64_t& skipped, std::size_t threads) {
    constexpr std::uint64_t spacing = std::uint64_t{1} << 16;
    // Below a few marks' spans, starting threads costs more than one thread's count.
    if (threads <= 1 || from.in_quotes || n < 4 * spacing || from.offset >= text.size()) {
        return skip_value_tokens(text, from, n, skipped);
    }
    const counted_values count = count_values_on_threads(text.substr(from.offset), spacing, n, threads);
    if (count.marks.empty()) {
        skipped = 0;
        return {text.size(), false};
    }
    const numbered_mark& nearest = count.marks.back();
    std::uint64_t after = 0;
    const token_mark found = skip_value_tokens(
        text, {from.offset + nearest.at.offset, nearest.at.in_quotes}, n - nearest.token, after);
    skipped = nearest.token + after;
    return found;
}

namespace {

// The tokens of one part of a text, which begins a line, its marks numbered from its start.
struct part_count {
    std::uint64_t tokens = 0;
    std::vector<numbered_mark> marks;
    std::size_t end = 0;  // where the count stopped
    bool ascii = true;
    bool done = false;
};

bool holds_only_ascii(std::string_view text) noexcept {
    const char* p = text.data();
    const char* const end = p + text.size();
#if defined(__SSE2__)
    __m128i high = _mm_setzero_si128();
    const auto at = [&p](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)); };
    for (; end - p >= 64; p += 64) {
        high = _mm_or_si128(high, _mm_or_si128(_mm_or_si128(at(0), at(1)), _mm_or_si128(at(2), at(3))));
    }
    for (; end - p >= 16; p += 16) high = _mm_or_si128(high, at(0));
    if (_mm_movemask_epi8(high) != 0) return false;
#endif
    for (; p != end; ++p) {
        if (static_cast<unsigned char>(*p) > 0x7F) return false;
    }
    return true;
}

// Counts the part [begin, end) of `text`, which begins a line, noting its marks numbered
// from its start; stops where its token `most` begins.
void count_part(std::string_view text, std::size_t begin, std::size_t end, std::uint64_t every,
                std::uint64_t most, part_count& out) {
    const std::string_view part = text.substr(begin, end - begin);
    token_count state;
    state.next_mark = std::min(every != 0 ? 0 : ~std::uint64_t{0}, most);
    const char* p = part.data();
    const char* const end_of_part = part.data() + part.size();
    const auto on_mark = [&] {
        if (state.tokens == most) return true;
        out.marks.push_back({state.tokens, {begin + static_cast<std::size_t>(p - part.data()), state.in_quotes}});
        state.next_mark = std::min(state.next_mark + every, most);
        return false;
    };
    // In chunks, each looked at for bytes above 0x7F while it is in the cache.
    constexpr std::size_t chunk = std::size_t{1} << 16;
    bool stopped = false;
    while (!stopped && p != end_of_part) {
        const char* const start = p;
        stopped = count_tokens(state, p, static_cast<std::size_t>(end_of_part - p) > chunk ? p + chunk : end_of_part, on_mark);
        out.ascii = out.ascii && holds_only_ascii(std::string_view(start, static_cast<std::size_t>(p - start)));
    }
    out.tokens = state.tokens;
    out.end = begin + static_cast<std::size_t>(p - part.data());
}

// The parts of a text, found in order as they are asked for, so that a count that stops
// early never looks further: its start, then after the first line end from every
// part_bytes on. Its user holds a lock around it.
class part_plan {
public:
    part_plan(std::string_view text, std::size_t part_bytes) noexcept
        : text_(text), part_bytes_(part_bytes) {}

    // The most parts the text can have: each begins at or after its own multiple of part_bytes.
    std::size_t most_parts() const noexcept { return text_.size() / part_bytes_ + 1; }

    // The bounds of part `i`; false when the text has fewer parts.
    bool bounds(std::size_t i, std::size_t& begin, std::size_t& end) {
        while (!complete_ && starts_.size() <= i + 1) find_next();
        if (i >= starts_.size()) return false;
        begin = starts_[i];
        end = i + 1 < starts_.size() ? starts_[i + 1] : text_.size();
        return true;
    }

private:
    // Where the line after the first line end at or after `from` begins (the text's end when
    // none does), looked for in spans, so that a text of CR line ends is not read to its end
    // for a line feed.
    std::size_t after_line_end(std::size_t from) const noexcept {
        constexpr std::size_t span = std::size_t{1} << 16;
        for (; from < text_.size(); from += span) {
            // memchr for each of the two, the CR only before the LF: find_first_of would
            // look up every byte of a long line in the set.
            const char* const begin = text_.data() + from;
            const std::size_t size = std::min(span, text_.size() - from);
            const void* found = std::memchr(begin, '\n', size);
            const std::size_t lf = found == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(found) - begin);
            found = std::memchr(begin, '\r', lf);
            const std::size_t first = found == nullptr ? lf : static_cast<std::size_t>(static_cast<const char*>(found) - begin);
            if (first != size) return from + first + 1;
        }
        return text_.size();
    }

    void find_next() {
        for (;;) {
            nominal_ += part_bytes_;
            if (nominal_ >= text_.size()) break;
            if (nominal_ < starts_.back()) continue;  // a line longer than a part
            const std::size_t start = after_line_end(nominal_);
            if (start >= text_.size()) break;
            starts_.push_back(start);
            return;
        }
        complete_ = true;
    }

    std::string_view text_;
    std::size_t part_bytes_;
    std::vector<std::size_t> starts_{0};
    std::size_t nominal_ = 0;
    bool complete_ = false;
};

// Threads that are joined however their maker leaves.
struct joined_threads {
    std::vector<std::thread> threads;
    ~joined_threads() {
        for (std::thread& t : threads) t.join();
    }
};

}  // namespace

counted_values count_values_on_threads(std::string_view text, std::uint64_t every,
                                       std::uint64_t most, std::size_t threads,
                                       std::size_t part_bytes) {
    if (most == 0) return {};
    part_plan plan(text, std::max<std::size_t>(part_bytes, 1));
    std::vector<part_count> counts(plan.most_parts());
    std::mutex lock;  // over the plan and what the parts have counted
    std::condition_variable moved;  // the frontier, or `enough`
    // With `most`, no part is begun this far past the first part not yet counted, so that a
    // thread held up in its part (the others may well be running ahead of it on a busy
    // machine) does not leave them counting, and mapping, parts that are not needed.
    const std::size_t ahead = most == ~std::uint64_t{0} ? ~std::size_t{0} : 2 * std::max<std::size_t>(threads, 1);
    std::size_t next = 0;          // the part taken next
    bool enough = false;           // no part is taken any more
    std::size_t frontier = 0;      // the parts before it are counted
    std::uint64_t before_it = 0;   // and hold this many tokens
    std::exception_ptr failure;
    const auto work = [&]() noexcept {
        for (;;) {
            std::size_t i = 0;
            std::size_t begin = 0;
            std::size_t end = 0;
            try {
                {
                    std::unique_lock<std::mutex> hold(lock);
                    moved.wait(hold, [&] { return enough || next - frontier < ahead; });
                    if (enough) return;
                    i = next++;
                    if (!plan.bounds(i, begin, end)) return;
                }
                // Only the first part knows where its tokens stand in the whole count.
                count_part(text, begin, end, every, i == 0 ? most : ~std::uint64_t{0}, counts[i]);
            } catch (...) {  // memory for the marks or the plan
                {
                    const std::lock_guard<std::mutex> hold(lock);
                    if (!failure) failure = std::current_exception();
                    enough = true;
                }
                moved.notify_all();
                return;
            }
            {
                const std::lock_guard<std::mutex> hold(lock);
                counts[i].done = true;
                if (i != frontier) continue;
                while (frontier < counts.size() && counts[frontier].done) before_it += counts[frontier++].tokens;
                if (before_it >= most) enough = true;
            }
            moved.notify_all();
        }
    };
    {
        joined_threads helpers;
        const std::size_t helpers_wanted = std::min(threads, counts.size());
        const std::size_t extra = helpers_wanted > 1 ? helpers_wanted - 1 : 0;
        for (std::size_t t = 0; t < extra; ++t) helpers.threads.emplace_back(work);
        work();
    }
    if (failure) std::rethrow_exception(failure);
    counted_values result;
    std::uint64_t token = 0;
    for (std::size_t i = 0; i < frontier && token < most; ++i) {
        for (const numbered_mark& mark : counts[i].marks) {
            if (token + mark.token >= most) break;
            result.marks.push_back({token + mark.token, mark.at});
        }
        token += counts[i].tokens;
        result.ascii = result.ascii && counts[i].ascii;
        result.bytes_read = counts[i].end;
    }
    result.values = std::min(token, most);
    return result;
}

cell_scanner::cell_scanner(const table_model& model)
    : model_(model), keyed_(model.keyed), positions_(model.dimensions.size(), 0),
      tokens_(model.keyed ? std::string_view() : model.data), lines_(model.data),
      named_(stub_sizes(model)) {
    sizes_.reserve(model.dimensions.size());
    for (const dimension& dim : model.dimensions) sizes_.push_back(dim.positions);
    if (!keyed_) return;
    row_cells_ = model.cells(model.stub_count);
    key_positions_.resize(model.stub_count);
    for (std::size_t d = 0; d < model.stub_count; ++d) {
        const dimension& dim = model.dimensions[d];
        const value_list own_name{dim.default_name};
        const value_list& items = dim.key_items != nullptr ? *dim.key_items : own_name;
        auto& by_key = key_positions_[d];
        by_key.reserve(items.size());
        for (std::size_t p = 0; p < items.size(); ++p) by_key.emplace(items[p], p);
    }
}

void cell_scanner::count_the_rest(token_reader& tokens) noexcept {
    std::string_view token;
    bool needs_quotes = false;
    while (tokens.next(token, needs_quotes)) ++values_;
    finished_ = true;
    filled_ = true;
}

// Every stub variable must say how its rows name it, whether the table holds rows or not;
// the metadata is at fault, so the message names the DATA= line.
void cell_scanner::check_keys() const {
    for (std::size_t d = 0; d < model_.stub_count; ++d) {
        const dimension& dim = model_.dimensions[d];
        if (dim.key == key_kind::none) {
            fail_on_line(model_.data_line, "the stub variable " + quoted(dim.default_name) +
                                               " has no KEYS statement");
        }
        if (dim.key == key_kind::other) {
            fail_on_line(model_.data_line, "KEYS(" + quoted(dim.default_name) + ") says " +
                                               quoted(dim.key_word) + ", not VALUES or CODES");
        }
    }
}

bool cell_scanner::next_row() {
    if (!keys_checked_) {
        check_keys();
        keys_checked_ = true;
    }
    while (row_left_ == 0) {
        if (finished_) return false;
        if (!start_row()) {
            finished_ = !more_coming_;
            return false;
        }
    }
    return true;
}

// How a message names the row on `line`: "the row "men","O"", by its keys.
std::string cell_scanner::row_named(std::string_view line) const {
    std::string keys;
    std::size_t at = 0;
    for (std::size_t d = 0; d < model_.stub_count; ++d) {
        keys += (d == 0 ? "" : ",") + quoted(read_key(line, at));
    }
    return keys.empty() ? std::string("the row") : "the row " + keys;
}

void cell_scanner::continue_rows(std::string_view piece) noexcept {
    // A line that the last piece ended inside of goes on here under its own number.
    const std::size_t lines = lines_.line_number();
    line_offset_ += piece_ends_line_ || lines == 0 ? lines : lines - 1;
    lines_ = line_reader(piece);
    piece_ends_line_ = piece.empty() || piece.back() == '\n' || piece.back() == '\r';
}

// Whether the start of a row that a piece ends inside of holds all its keys: the last one
// must end before the text does, since what comes next may go on with it.
bool cell_scanner::keys_are_whole(std::string_view text) const noexcept {
    std::size_t at = 0;
    for (std::size_t d = 0; d < model_.stub_count; ++d) read_key(text, at);
    return at < text.size();
}

// Reads the keys that begin `text`, a row on `line`, into the stub positions; returns where
// its values begin.
std::size_t cell_scanner::place_keys(std::string_view text, std::size_t line) {
    std::size_t at = 0;
    for (std::size_t d = 0; d < model_.stub_count; ++d) {
        const std::string_view key = read_key(text, at);
        const auto found = key_positions_[d].find(key);
        const dimension& dim = model_.dimensions[d];
        if (found == key_positions_[d].end() || found->second >= sizes_[d]) {
            fail_on_line(line, "the key " + quoted(key) + " names no " +
                                   (dim.key == key_kind::values ? "value" : "code") + " of " +
                                   quoted(dim.name));
        }
        positions_[d] = found->second;
    }
    if (!named_.note(positions_)) {
        fail_on_line(line, row_named(text) + " repeats the keys of an earlier row");
    }
    for (std::size_t d = model_.stub_count; d < positions_.size(); ++d) positions_[d] = 0;
    started_ = false;
    ++rows_;
    return at;
}

bool cell_scanner::row_is_kept() const noexcept {
    for (std::size_t d = 0; d < kept_rows_.size(); ++d) {
        if (!kept_rows_[d][positions_[d]]) return false;
    }
    return true;
}

// The values of the row that an earlier piece began, up to this piece's end (`open`) or
// the row's. Its count is checked once the row has ended, before its last values are given;
// a row known to hold too many gives no more cells.
void cell_scanner::go_on_with_row(std::string_view values, bool open) {
    line_state state = row_state_;
    row_counted_ += count_value_tokens(values, state);
    if (!open && row_counted_ != row_cells_) {
        fail_on_line(row_line_, row_named(row_start_) + " holds " + counted(row_counted_, "value") +
                                    " for " + counted(row_cells_, "cell"));
    }
    tokens_ = token_reader(row_state_.cutting ? std::string_view() : values, row_state_.in_quotes);
    row_state_ = state;
    row_left_ = row_counted_ > row_cells_ ? 0 : row_counted_ - row_given_;
    row_given_ += row_left_;
    if (open) carried_ = carried::values;
}

// A row is one line: the keys of the stub variables in STUB order, then exactly as many
// values as the heading variables have cells. Blank lines hold no row. A row wholly in one
// piece is counted before it gives its first cell; one that a piece ends inside of goes on
// in the next, its keys gathered until they are whole, its values counted as they come.
bool cell_scanner::start_row() {
    for (;;) {
        std::string_view line;
        bool open = false;  // the line goes on in the next piece
        if (lines_.next(line)) {
            open = more_coming_ && !piece_ends_line_ && lines_.rest().empty();
        } else if (carried_ == carried::nothing || more_coming_) {
            return false;
        }  // else the input has ended inside a line that an earlier piece began
        const carried before = std::exchange(carried_, carried::nothing);
        if (before == carried::rest_of_line) {
            if (open) carried_ = carried::rest_of_line;
            continue;
        }
        if (before == carried::values) {
            go_on_with_row(line, open);
            return true;
        }
        std::string_view text = line;
        std::size_t number = row_line_;
        std::size_t earlier = 0;  // bytes of the row in earlier pieces
        if (before == carried::row_start) {
            earlier = row_start_.size();
            row_start_.append(line);
            text = row_start_;
        } else {
            number = model_.data_line + line_offset_ + lines_.line_number() - 1;
        }
        const std::size_t first = skip_blanks(text, 0);
        if (first < text.size() && text[first] == ';') {
            if (open) carried_ = carried::rest_of_line;
            continue;
        }
        if (first == text.size() && !open) continue;
        if (open && !keys_are_whole(text)) {
            if (before != carried::row_start) row_start_.assign(line);
            row_line_ = number;
            carried_ = carried::row_start;
            continue;
        }
        const std::size_t at = place_keys(text, number);
        if (!row_is_kept()) {
            --rows_;
            if (open) carried_ = carried::rest_of_line;
            continue;
        }
        // The keys of a row gathered from pieces end in this one: those before did not hold
        // them all.
        const std::string_view values = line.substr(at - earlier);
        if (!open) {
            const std::uint64_t count = count_value_tokens(values);
            if (count != row_cells_) {
                fail_on_line(number, row_named(text) + " holds " + counted(count, "value") +
                                         " for " + counted(row_cells_, "cell"));
            }
            tokens_ = token_reader(values);
            row_left_ = count;
            return true;
        }
        if (before == carried::row_start) {
            row_start_.resize(at);
        } else {
            row_start_.assign(text.substr(0, at));
        }
        row_line_ = number;
        row_counted_ = 0;
        row_given_ = 0;
        row_state_ = {};
        go_on_with_row(values, true);
        return true;
    }
}

}  // namespace cubeflat_engine
