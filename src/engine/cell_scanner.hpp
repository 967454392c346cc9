// The cell scanner: the data section read value by value, each value with the cell it
// belongs to, for every writer of the engine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lines.hpp"
#include "table_model.hpp"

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

// The value tokens of a piece of the data section. Blanks and line ends separate tokens,
// and so does a comma outside double quotes, the quotes being counted from the start of
// each line; a semicolon ends its line's values, wherever it stands. A quoted text with a
// blank inside falls apart into two tokens. Never allocates.
class token_reader {
public:
    explicit token_reader(std::string_view text) noexcept
        : p_(text.data()), end_(text.data() + text.size()), counted_(text.data()) {}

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
        if (keyed_) return next_keyed(cell);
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
            while (given < most && next_keyed(cell)) {
                on_cell(static_cast<const data_cell&>(cell));
                ++given;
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
    // continue_with() hands it the next piece, which must begin where a line begins (a
    // piece ends with a line end, but the last). After expect_more(false), one more scan()
    // ends the table. next() reads only a whole text.
    void expect_more(bool more) noexcept { more_coming_ = more; }
    void continue_with(std::string_view piece) noexcept {
        if (keyed_) {
            line_offset_ += lines_.line_number();
            lines_ = line_reader(piece);
            return;
        }
        token_reader tokens(piece);
        if (filled_) {
            count_the_rest(tokens);  // values past the last cell are counted, not given
            return;
        }
        tokens_ = tokens;
    }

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

    void check_keys() const;
    bool next_keyed(data_cell& cell);
    bool start_row();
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
};

}  // namespace cubeflat_engine
