// The cell scanner: the data section read value by value, each value with the cell it
// belongs to, for every writer of the engine.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lines.hpp"
#include "table_model.hpp"
#include "value_tokens.hpp"

namespace cubeflat_engine {

// Byte classes of the data section.
enum : unsigned char { blank = 1, line_end = 2, cut = 4, quote = 8, comma = 16 };

constexpr std::array<unsigned char, 256> data_byte_classes() {
    std::array<unsigned char, 256> classes{};
    for (const char c : {' ', '\t', '\v', '\f'}) classes[static_cast<unsigned char>(c)] = blank;
    classes[static_cast<unsigned char>('\n')] = line_end;
    classes[static_cast<unsigned char>('\r')] = line_end;
    classes[static_cast<unsigned char>(';')] = cut;
    classes[static_cast<unsigned char>('"')] = quote;
    classes[static_cast<unsigned char>(',')] = comma;
    return classes;
}

// Skips the bytes that can only continue a token (everything above the space but the
// quote, the comma and the semicolon), sixteen or eight at a time. Returns the first other
// byte's place, which the caller classifies exactly. In each mask of eight bytes below a
// borrow can mark only bytes after a true match, so the lowest mark is always exact.
inline const char* skip_plain_bytes(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(' ');
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Bytes up to the space, unsigned: those that the minimum leaves as they are.
        const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, space), v);
        const __m128i marks = _mm_or_si128(
            _mm_or_si128(low, _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')), _mm_cmpeq_epi8(v, _mm_set1_epi8(';'))));
        const auto bits = static_cast<unsigned>(_mm_movemask_epi8(marks));
        if (bits != 0) return p + __builtin_ctz(bits);
        p += 16;
    }
#endif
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

// The value tokens of a piece of the data section. Blanks and line ends separate tokens,
// and so does a comma outside double quotes, the quotes being counted from the start of
// each line; a semicolon ends its line's values, wherever it stands. A quoted text with a
// blank inside falls apart into two tokens. Never allocates.
class token_reader {
public:
    explicit token_reader(std::string_view text) noexcept
        : p_(text.data()), end_(text.data() + text.size()), counted_(text.data()) {}
    // Reads on from a place in the middle of a line, where the quotes before it on its line
    // leave `in_quotes`.
    token_reader(std::string_view rest, bool in_quotes) noexcept : token_reader(rest) {
        in_quotes_ = in_quotes;
    }

    // The next token and whether it holds a comma or a double quote; false at the end.
    bool next(std::string_view& token, bool& needs_quotes) noexcept {
        static constexpr std::array<unsigned char, 256> classes = data_byte_classes();
        const auto class_of = [](char c) { return classes[static_cast<unsigned char>(c)]; };
        while (p_ != end_) {
            const unsigned char k = class_of(*p_);
            if (k & (blank | line_end)) {
                ++p_;
            } else if (k & cut) {
                while (p_ != end_ && !(class_of(*p_) & line_end)) ++p_;
            } else if ((k & comma) && !inside_quotes(p_)) {
                ++p_;
            } else {
                const char* const start = p_;
                unsigned char seen = 0;
                for (;;) {
                    p_ = skip_plain_bytes(p_, end_);
                    if (p_ == end_) break;
                    const unsigned char c = class_of(*p_);
                    if (c & (blank | line_end | cut)) break;
                    if ((c & comma) && !inside_quotes(p_)) break;
                    seen |= c;  // a comma inside quotes, a quote or a control byte
                    ++p_;
                }
                token = std::string_view(start, static_cast<std::size_t>(p_ - start));
                needs_quotes = (seen & (quote | comma)) != 0;
                return true;
            }
        }
        return false;
    }

    // Where the next call begins to read, and whether the quotes before that place on its
    // line leave it inside quotes: what a reader that goes on from there needs.
    const char* position() const noexcept { return p_; }
    bool quotes_open_here() noexcept { return inside_quotes(p_); }

private:
    // Whether the byte at `at` stands inside double quotes, counted from the start of its
    // line. Only commas ask, so the quotes are counted when one does, from where the last
    // count stopped: the values themselves are scanned without a look at quote state, and
    // a line of many commas is still counted once.
    bool inside_quotes(const char* at) noexcept {
        for (; counted_ != at; ++counted_) {
            if (*counted_ == '"') {
                in_quotes_ = !in_quotes_;
            } else if (*counted_ == '\n' || *counted_ == '\r') {
                in_quotes_ = false;
            }
        }
        return in_quotes_;
    }

    const char* p_;
    const char* end_;
    const char* counted_;  // quotes are counted up to here
    bool in_quotes_ = false;
};

#if defined(__SSE2__)
// Which of the 16 bytes at `at` are blanks or line ends, quotes, commas or semicolons, line
// ends, quotes, commas, semicolons, digits or points, and points: a bit per byte, the first
// byte lowest. The one place that says which byte is of which class for the readers of whole
// blocks; a reader inlines it and leaves out the classes it does not ask for.
struct data_byte_masks {
    unsigned separators = 0;
    unsigned special = 0;
    unsigned line_ends = 0;
    unsigned quotes = 0;
    unsigned commas = 0;
    unsigned cuts = 0;
    unsigned numeric = 0;
    unsigned points = 0;
};

inline data_byte_masks data_byte_masks_at(const char* at) noexcept {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // Blanks and line ends: the space, and the bytes from tab to carriage return.
    const __m128i from_tab = _mm_subs_epu8(_mm_sub_epi8(v, _mm_set1_epi8('\t')), _mm_set1_epi8(4));
    const __m128i separators = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                                            _mm_cmpeq_epi8(from_tab, _mm_setzero_si128()));
    const __m128i quotes = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i commas = _mm_cmpeq_epi8(v, _mm_set1_epi8(','));
    const __m128i cuts = _mm_cmpeq_epi8(v, _mm_set1_epi8(';'));
    const __m128i special = _mm_or_si128(quotes, _mm_or_si128(commas, cuts));
    const __m128i line_ends = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
                                           _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
    // Digits: the bytes that, less '0', are at most 9, unsigned.
    const __m128i from_zero = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    const __m128i digits = _mm_cmpeq_epi8(_mm_min_epu8(from_zero, _mm_set1_epi8(9)), from_zero);
    const __m128i points = _mm_cmpeq_epi8(v, _mm_set1_epi8('.'));
    return {static_cast<unsigned>(_mm_movemask_epi8(separators)),
            static_cast<unsigned>(_mm_movemask_epi8(special)),
            static_cast<unsigned>(_mm_movemask_epi8(line_ends)),
            static_cast<unsigned>(_mm_movemask_epi8(quotes)),
            static_cast<unsigned>(_mm_movemask_epi8(commas)),
            static_cast<unsigned>(_mm_movemask_epi8(cuts)),
            static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(digits, points))),
            static_cast<unsigned>(_mm_movemask_epi8(points))};
}

// The same for the 64 bytes at `at`.
struct data_window_masks {
    std::uint64_t separators = 0;  // blanks and line ends
    std::uint64_t special = 0;     // quotes, commas and semicolons
    std::uint64_t line_ends = 0;
    std::uint64_t quotes = 0;
    std::uint64_t commas = 0;
    std::uint64_t cuts = 0;     // semicolons
    std::uint64_t numeric = 0;  // digits and points
    std::uint64_t points = 0;
};

inline data_window_masks data_window_masks_at(const char* at) noexcept {
    data_window_masks masks;
    for (int block = 0; block < 4; ++block) {
        const data_byte_masks bytes = data_byte_masks_at(at + 16 * block);
        const int shift = 16 * block;
        masks.separators |= std::uint64_t{bytes.separators} << shift;
        masks.special |= std::uint64_t{bytes.special} << shift;
        masks.line_ends |= std::uint64_t{bytes.line_ends} << shift;
        masks.quotes |= std::uint64_t{bytes.quotes} << shift;
        masks.commas |= std::uint64_t{bytes.commas} << shift;
        masks.cuts |= std::uint64_t{bytes.cuts} << shift;
        masks.numeric |= std::uint64_t{bytes.numeric} << shift;
        masks.points |= std::uint64_t{bytes.points} << shift;
    }
    return masks;
}
#endif

// The value tokens of a text as token_reader gives them, found sixty-four bytes at a time:
// a mask of the blanks and line ends of each window gives where every token in it begins
// and ends. Quotes change no token's bounds where no comma stands, so a quoted symbol such
// as ".." is read in the window like any other token, the quotes only counted; a window
// with a comma or a semicolon in it is read that way up to that byte, and a token_reader
// reads the token there, which the quotes may change.
class token_windows {
public:
    // Reads `text` from its start, where the quotes before it on its line leave
    // `in_quotes`.
    token_windows(std::string_view text, bool in_quotes) noexcept
        : p_(text.data()), end_(text.data() + text.size()), in_quotes_(in_quotes) {}

    // Gives the next tokens, up to `most`, to `on_token(std::string_view)`; returns how
    // many it gave, fewer only at the end of the text.
    template <typename OnToken>
    __attribute__((always_inline)) std::uint64_t read(std::uint64_t most, OnToken&& on_token) {
        return read_tokens<false>(most, on_token);
    }

    // The same, each token with its shape, to `on_token(std::string_view, token_shape)`: a
    // token that the windows find plain is one; one that they do not is left to
    // parse_number, which a token read by a token_reader (at a comma or a semicolon, past a
    // window's end, in the last 64 bytes) always is.
    template <typename OnToken>
    __attribute__((always_inline)) std::uint64_t read_shaped(std::uint64_t most, OnToken&& on_token) {
        return read_tokens<true>(most, on_token);
    }

    // Where the next token is looked for, and whether the quotes before it on its line leave
    // it inside quotes.
    const char* position() const noexcept { return p_; }
    bool in_quotes() const noexcept { return in_quotes_; }

private:
    template <bool shaped, typename OnToken>
    __attribute__((always_inline)) std::uint64_t read_tokens(std::uint64_t most, OnToken& on_token) {
        std::uint64_t given = 0;
        while (given < most) {
#if defined(__SSE2__)
            if (end_ - p_ >= 64) {
                given += read_window<shaped>(most - given, on_token);
                continue;
            }
#endif
            std::string_view token;
            if (!read_one(token)) break;
            give<shaped>(on_token, token, token_shape{});
            ++given;
        }
        return given;
    }

    template <bool shaped, typename OnToken>
    __attribute__((always_inline)) static void give(OnToken& on_token, std::string_view token, token_shape shape) {
        if constexpr (shaped) {
            on_token(token, shape);
        } else {
            (void)shape;
            on_token(token);
        }
    }

    // One token by a token_reader, from where the windows stand.
    bool read_one(std::string_view& token) noexcept {
        token_reader reader(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), in_quotes_);
        bool needs_quotes = false;
        if (!reader.next(token, needs_quotes)) {
            p_ = end_;
            return false;
        }
        p_ = reader.position();
        in_quotes_ = reader.quotes_open_here();
        return true;
    }

#if defined(__SSE2__)
    // The tokens of the 64 bytes from p_ that end before its first comma or semicolon; then
    // the token there, or the one that runs past the window, by read_one.
    // p_ never stands inside a token, so a byte of the window that is no separator and
    // follows one (or the window's start) begins a token, and the separator after it ends
    // it: the n-th start of the window and its n-th end belong to one token.
    template <bool shaped, typename OnToken>
    __attribute__((always_inline)) std::uint64_t read_window(std::uint64_t most, OnToken& on_token) {
        const data_window_masks masks = data_window_masks_at(p_);
        const std::uint64_t breaks = masks.special & ~masks.quotes;  // commas and semicolons
        const unsigned limit = breaks != 0 ? static_cast<unsigned>(__builtin_ctzll(breaks)) : 64;
        const std::uint64_t before_limit = limit == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << limit) - 1;
        std::uint64_t starts = ~masks.separators & ((masks.separators << 1) | 1);
        const std::uint64_t token_ends = masks.separators & ~((masks.separators << 1) | 1);
        // The ends of the tokens that end before the comma or semicolon (no separator itself).
        std::uint64_t whole_ends = token_ends & before_limit;
        // A plain token's bytes are read from its start: the last start that has them all.
        const auto last_start = static_cast<unsigned>(
            std::min<std::ptrdiff_t>(end_ - p_ - static_cast<std::ptrdiff_t>(plain_token_bytes), 63));
        std::uint64_t given = 0;
        unsigned at = 0;  // the bytes of the window read
        const auto take = [&]() __attribute__((always_inline)) {
            const auto start = static_cast<unsigned>(__builtin_ctzll(starts));
            const auto stop = static_cast<unsigned>(__builtin_ctzll(whole_ends));
            const unsigned length = stop - start;
            token_shape shape;
            if constexpr (shaped) shape = shape_of(masks, start, length, last_start);
            give<shaped>(on_token, std::string_view(p_ + start, length), shape);
            ++given;
            at = stop;
            starts &= starts - 1;
            whole_ends &= whole_ends - 1;
        };
        // No more than 32 tokens end in a window: with as many left to give, none is counted
        // against `most`.
        if (most >= 32) {
            while (whole_ends != 0) take();
        } else {
            while (whole_ends != 0 && given < most) take();
        }
        bool by_reader = false;
        if (given < most) {
            if (starts == 0) {
                at = limit;
                by_reader = limit < 64;
            } else if (const auto start = static_cast<unsigned>(__builtin_ctzll(starts)); start >= limit) {
                at = limit;
                by_reader = true;
            } else if ((token_ends & ~before_limit) == 0) {
                // The token runs past the window: a new window begins at it.
                at = start;
                by_reader = start == 0;
            } else {  // the token holds the comma or semicolon
                at = start;
                by_reader = true;
            }
        }
        const std::uint64_t read = at == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << at) - 1;
        // The quotes read after the last line end read, or after the window's start.
        std::uint64_t quotes = masks.quotes & read;
        const std::uint64_t ends = masks.line_ends & read;
        if (ends != 0) {
            in_quotes_ = false;
            quotes &= ~std::uint64_t{0} << (63 - __builtin_clzll(ends));
        }
        if (quotes != 0) in_quotes_ = in_quotes_ != (__builtin_parityll(quotes) != 0);
        p_ += at;
        if (by_reader && given < most) {
            std::string_view token;
            if (read_one(token)) {
                give<shaped>(on_token, token, token_shape{});
                ++given;
            }
        }
        return given;
    }
#endif

#if defined(__SSE2__)
    // The shape of the token of `length` bytes at `start` of a window, from whose starts up
    // to `last_start` plain_token_bytes can be read. No branch: plain tokens and others mix
    // in a table.
    static token_shape shape_of(const data_window_masks& masks, unsigned start, unsigned length,
                                unsigned last_start) noexcept {
        // The separator after the token is no digit, so the run of digits and points from its
        // start stops at the latest there.
        const auto numeric = static_cast<unsigned>(__builtin_ctzll(~masks.numeric >> start));
        const std::uint64_t points = masks.points >> start;  // the token's, and later ones
        const auto point = static_cast<unsigned>(__builtin_ctzll(points | (std::uint64_t{1} << length)));
        const auto second_point =
            static_cast<unsigned>(__builtin_ctzll((points & (points - 1)) | (std::uint64_t{1} << 63)));
        // Every byte a digit or a point, at most one point, and 1 to 15 digits besides it.
        const unsigned digits = length - (point < length ? 1 : 0);
        const bool plain = (numeric == length) & (second_point >= length) & (digits - 1 < 15) &
                           (start <= last_start);
        return {plain, point};
    }
#endif

    const char* p_;
    const char* end_;
    bool in_quotes_;
};

// Where a token begins, and whether the quotes before it on its line leave it inside
// quotes: a token_reader can start there.
struct token_mark {
    std::size_t offset = 0;
    bool in_quotes = false;
};

// How the counts below take blocks of sixty-four bytes: by the widest instructions the
// processor has (32 bytes at once where it has AVX2), or sixteen bytes at once whatever it
// has (which every x86-64 processor can; tests compare the two).
enum class block_width { widest, sixteen };

// How many value tokens `text` holds, as a token_reader over it gives them, counted
// sixty-four bytes at a time wherever no semicolon stands. With `marks`, also notes there
// where tokens 0, every, 2 x every, ... begin.
std::uint64_t count_value_tokens(std::string_view text, std::uint64_t every = 0,
                                 std::vector<token_mark>* marks = nullptr,
                                 block_width width = block_width::widest);

// The stub cells that the KEYS rows of a table have named so far, so that a row that
// repeats an earlier row's keys is found: one bit per stub cell while the stub has at most
// 2^26 cells (8 MiB, taken at the first row), else the positions of each row in a hash set,
// whose memory grows with the rows, not with the stub.
class named_rows {
public:
    explicit named_rows(std::vector<std::size_t> stub_sizes);
    // Notes the stub cell at the first positions (one per stub dimension); false when an
    // earlier row named it.
    bool note(const std::vector<std::size_t>& positions);

private:
    std::vector<std::size_t> sizes_;
    std::uint64_t cells_ = 1;       // of the stub; 0 when past the bits' bound
    std::vector<std::uint64_t> bits_;
    std::unordered_set<std::string> named_;
};
// The same count for a text that begins where `state` says on its line (it begins and ends
// between two tokens), leaving in `state` what stands at its end.
std::uint64_t count_value_tokens(std::string_view text, line_state& state,
                                 block_width width = block_width::widest);

// The same count, no more than `most`: it stops where token `most` begins, noting the
// marks as count_value_tokens does.
std::uint64_t count_value_tokens_up_to(std::string_view text, std::uint64_t every,
                                       std::vector<token_mark>* marks, std::uint64_t most,
                                       block_width width = block_width::widest);

// A place where a token begins, with the token's number.
struct numbered_mark {
    std::uint64_t token = 0;
    token_mark at;
};

// What count_values_on_threads found.
struct counted_values {
    std::uint64_t values = 0;
    // Ascending, the first at token 0 when there is one, never more than `every` tokens
    // apart, none at or past the last token counted.
    std::vector<numbered_mark> marks;
    std::size_t bytes_read = 0;  // the text read from its start: all of it, or less with `most`
    bool ascii = true;           // no byte of what was read is above 0x7F
};

// The count of count_value_tokens_up_to (no more than `most`), made on up to `threads`
// threads: the text is cut after line ends (where no quote or semicolon reaches) into parts
// of about `part_bytes`, taken in order and counted at once; with `most`, no part is begun
// once the parts before it hold that many tokens. A text without line ends is one part.
counted_values count_values_on_threads(std::string_view text, std::uint64_t every,
                                       std::uint64_t most, std::size_t threads,
                                       std::size_t part_bytes = std::size_t{1} << 20);

// Where the token `n` tokens on from `from` begins in `text`, counted as count_value_tokens
// counts (`from` must stand between tokens or at one's start), and in `skipped` how many
// tokens lay between: fewer than `n` when the text ends first, and the mark is then the
// text's end.
token_mark skip_value_tokens(std::string_view text, token_mark from, std::uint64_t n,
                             std::uint64_t& skipped, block_width width = block_width::widest) noexcept;

// As skip_value_tokens, the tokens counted on up to `threads` threads by
// count_values_on_threads when they are many and `from` stands outside quotes (where a
// count from a line's start counts as one from `from` would); only the tokens after the
// nearest mark before the one wanted are then skipped on one thread. Throws std::bad_alloc.
token_mark skip_value_tokens_on_threads(std::string_view text, token_mark from, std::uint64_t n,
                                        std::uint64_t& skipped, std::size_t threads);

// One data value and where its cell is.
struct data_cell {
    std::string_view token;  // as the file writes it, quotes included
    bool needs_quotes = false;  // the token holds a comma or a double quote
    // The first dimension whose position differs from the previous cell's: 0 for the first
    // cell and for the first cell of each KEYS row.
    std::size_t moved_from = 0;
};

// Reads the data section of a table cell by cell, in file order. A dense table's values
// fill the cells with the last dimension moving fastest, until every cell has its value;
// a KEYS table's rows each name their stub positions by key, and their values run over the
// heading dimensions. Resumable: each call to next() gives one cell, so a writer may stop
// after any number of cells and go on later. The model must outlive the scanner.
class cell_scanner {
public:
    explicit cell_scanner(const table_model& model);

    // The next cell; false once every cell of a dense table has had its value (the values
    // after the last cell are then counted, not given) or the text has ended. Throws
    // std::runtime_error, naming the line, for a KEYS row that cannot be read, and at the
    // first call for a KEYS table with a stub variable that no KEYS statement names.
    bool next(data_cell& cell) {
        if (keyed_) return scan(1, [&cell](const data_cell& given) { cell = given; }) == 1;
        return next_dense(tokens_, cell);
    }

    // Gives the next cells, up to `most` of them, to `on_cell(const data_cell&)` as next()
    // would, and returns how many it gave: fewer than `most` only at the end. A loop that
    // keeps the reading position in registers, whatever `on_cell` writes to memory.
    template <typename OnCell>
    std::uint64_t scan(std::uint64_t most, OnCell&& on_cell) {
        std::uint64_t given = 0;
        data_cell cell;
        if (keyed_) {
            while (given < most && (row_left_ != 0 || next_row())) {
                token_reader tokens = tokens_;
                const std::uint64_t take = std::min(row_left_, most - given);
                for (std::uint64_t k = 0; k < take; ++k) {
                    cell.moved_from = started_ ? advance_heading() : 0;
                    started_ = true;
                    tokens.next(cell.token, cell.needs_quotes);  // the row's values were counted
                    on_cell(static_cast<const data_cell&>(cell));
                }
                row_left_ -= take;
                values_ += take;
                given += take;
                tokens_ = tokens;
            }
            return given;
        }
        if (finished_ || most == 0) return 0;
        token_reader tokens = tokens_;
        if (!started_ || pending_move_) {
            // The first cell, or one the odometer reached when the last piece ran out.
            cell.moved_from = started_ ? moved_from_ : 0;
            if (!tokens.next(cell.token, cell.needs_quotes)) {
                finished_ = !more_coming_;
                tokens_ = tokens;
                return 0;
            }
            started_ = true;
            pending_move_ = false;
            on_cell(static_cast<const data_cell&>(cell));
            ++given;
        }
        while (given < most) {
            if (!advance_dense()) {
                values_ += given;
                count_the_rest(tokens);
                return given;
            }
            cell.moved_from = moved_from_;
            if (!tokens.next(cell.token, cell.needs_quotes)) {
                finished_ = !more_coming_;
                pending_move_ = true;  // its value, if any, is in the next piece
                break;
            }
            on_cell(static_cast<const data_cell&>(cell));
            ++given;
        }
        values_ += given;
        tokens_ = tokens;
        return given;
    }

    // Reading the data section in pieces. After expect_more(true) the end of the text is
    // not the end of the data: scan() gives the cells of what it has and stops, and
    // continue_with() hands it the next piece, which begins either where a line begins or
    // where the last piece ended, between two values of a line, which `start` then tells
    // about. After expect_more(false), one more scan() ends the table. next() reads only a
    // whole text.
    void expect_more(bool more) noexcept { more_coming_ = more; }
    void continue_with(std::string_view piece, const line_state& start = {}) noexcept {
        if (keyed_) {
            continue_rows(piece);
            return;
        }
        if (start.cutting) {  // the rest of the line holds no values
            piece.remove_prefix(std::min(piece.size(), piece.find_first_of("\n\r")));
        }
        token_reader tokens(piece, start.in_quotes && !start.cutting);
        if (filled_) {
            count_the_rest(tokens);  // values past the last cell are counted, not given
            return;
        }
        tokens_ = tokens;
    }

    // Of a KEYS table, only the rows whose stub positions `wanted` flags (one list of flags
    // per stub dimension) are read: any other is skipped once its keys are read and
    // checked, its values not even counted, and it counts among no rows.
    void keep_rows(std::vector<std::vector<bool>> wanted) { kept_rows_ = std::move(wanted); }

    // The position of the last cell given, per dimension.
    const std::vector<std::size_t>& positions() const noexcept { return positions_; }
    // The values read so far: once next() has returned false, all that the table holds.
    std::uint64_t values() const noexcept { return values_; }
    // The KEYS rows read so far.
    std::uint64_t rows() const noexcept { return rows_; }

private:
    bool next_dense(token_reader& tokens, data_cell& cell) {
        if (finished_) return false;
        if (started_) {
            if (!advance_dense()) {
                count_the_rest(tokens);
                return false;
            }
            cell.moved_from = moved_from_;
        } else {
            cell.moved_from = 0;
        }
        if (!tokens.next(cell.token, cell.needs_quotes)) {
            finished_ = true;
            return false;
        }
        started_ = true;
        ++values_;
        return true;
    }

    // Moves the odometer to the next cell, last dimension fastest, noting in `moved_from_`
    // the first dimension that moved. False once every dimension has wrapped around.
    bool advance_dense() noexcept {
        for (std::size_t d = sizes_.size(); d-- > 0;) {
            if (++positions_[d] < sizes_[d]) {
                moved_from_ = d;
                return true;
            }
            positions_[d] = 0;
        }
        return false;
    }

    // Moves a KEYS row's heading positions to its next cell, last dimension fastest;
    // returns the first dimension that moved (the first heading dimension after a wrap).
    std::size_t advance_heading() noexcept {
        std::size_t d = sizes_.size();
        while (d > model_.stub_count) {
            --d;
            if (++positions_[d] < sizes_[d]) break;
            positions_[d] = 0;
        }
        return d;
    }

    void check_keys() const;
    // Reads on to the next row that holds values; false when the text has no more.
    bool next_row();
    bool start_row();
    void continue_rows(std::string_view piece) noexcept;
    bool keys_are_whole(std::string_view text) const noexcept;
    std::size_t place_keys(std::string_view text, std::size_t line);
    bool row_is_kept() const noexcept;
    void go_on_with_row(std::string_view values, bool open);
    std::string row_named(std::string_view line) const;
    void count_the_rest(token_reader& tokens) noexcept;

    const table_model& model_;
    const bool keyed_;
    std::vector<std::size_t> sizes_;      // positions of each dimension
    std::vector<std::size_t> positions_;  // of the current cell
    token_reader tokens_;                 // a dense table's values; a KEYS row's values
    std::uint64_t values_ = 0;
    std::size_t moved_from_ = 0;
    bool started_ = false;
    bool finished_ = false;
    bool filled_ = false;        // every cell of a dense table has had its value
    bool pending_move_ = false;  // the odometer stands on a cell not given yet
    bool more_coming_ = false;   // more pieces of the data follow the text

    // KEYS tables only.
    line_reader lines_;
    std::size_t line_offset_ = 0;  // lines of the pieces before the current one
    std::vector<std::unordered_map<std::string_view, std::size_t>> key_positions_;
    std::uint64_t row_cells_ = 1;  // the heading dimensions' cells: the values of each row
    std::uint64_t row_left_ = 0;   // values of the current row still to give
    std::uint64_t rows_ = 0;
    bool keys_checked_ = false;
    named_rows named_;
    // A line that a piece ends inside of goes on in the next piece: what it was.
    enum class carried : unsigned char { nothing, row_start, values, rest_of_line };
    carried carried_ = carried::nothing;
    bool piece_ends_line_ = true;  // the current piece ends with a line end
    std::string row_start_;        // a row's text while its keys are unfinished, then its keys
    std::size_t row_line_ = 0;     // the line of that row
    std::uint64_t row_counted_ = 0;  // its values counted so far
    std::uint64_t row_given_ = 0;    // of those, the ones handed to scan()
    line_state row_state_;           // what stands after its values so far
    std::vector<std::vector<bool>> kept_rows_;  // per stub dimension; empty: every row
};

}  // namespace cubeflat_engine
