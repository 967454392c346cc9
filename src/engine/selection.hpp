// The one selection of a table: the positions wanted of each dimension, resolved from names
// and texts, and the readers that hand only the cells it holds, skipping all others unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cell_scanner.hpp"
#include "table_model.hpp"

namespace cubeflat_engine {

// What a caller asks for, by name: per dimension (its name in the table's chosen language,
// or one of its column names) the texts of the positions wanted, each a label or a code.
// Several terms for one dimension add up; a term with no text selects nothing. The same
// type as cubeflat::options::where.
using where_terms = std::vector<std::pair<std::string, std::vector<std::string>>>;

// A text of `where_terms` that stands for every position of its dimension but the total that
// the table's ELIMINATION names (every position where it says YES, names none of its
// positions, or says nothing). It begins with a NUL byte, which no published label holds.
inline constexpr char not_total_bytes[] = "\0cubeflat:not-total";
inline constexpr std::string_view not_total_text{not_total_bytes, sizeof not_total_bytes - 1};

// The positions wanted of every dimension of a table, each list ascending and without
// repeats: every position by default. The cells selected are every combination of them, in
// the table's own order (the last dimension fastest).
class cell_selection {
public:
    cell_selection() = default;
    // Every cell of `model`.
    explicit cell_selection(const table_model& model);
    // The positions of `wanted`, one list per dimension of `model`, each sorted and made
    // unique here. Throws std::invalid_argument for a position beyond its dimension or a
    // list per dimension that is missing.
    cell_selection(const table_model& model, std::vector<std::vector<std::size_t>> wanted);

    std::size_t dimension_count() const noexcept { return positions_.size(); }
    const std::vector<std::size_t>& positions(std::size_t dimension) const {
        return positions_.at(dimension);
    }
    // Whether a dimension keeps every one of its positions.
    bool whole(std::size_t dimension) const { return whole_.at(dimension); }
    // Whether every cell is selected.
    bool everything() const noexcept { return everything_; }
    // The cells selected: the product of the counts (saturating at the largest value).
    std::uint64_t cells() const noexcept { return cells_; }
    // Per position of a dimension, whether it is selected.
    std::vector<bool> wanted(std::size_t dimension) const;

private:
    std::vector<std::vector<std::size_t>> positions_;
    std::vector<std::size_t> sizes_;
    std::vector<bool> whole_;
    bool everything_ = true;
    std::uint64_t cells_ = 1;
};

// Resolves `where` over `model`: a name is a dimension's name in the model's language or,
// failing that, one of `column_names[d]` (the names under which a writer shows dimension d;
// may be empty); a text is matched against the labels first (a dimension without labels has
// its own name as its one label), then the codes, and selects every position it matches;
// not_total_text selects every position but the dimension's total.
// Throws std::invalid_argument naming the name that is no dimension, or the text that names
// no position, and listing a few of what the table has.
cell_selection select_cells(const table_model& model, const where_terms& where,
                            const std::vector<std::vector<std::string>>& column_names = {});

// The selected cells of a dense table as runs of consecutive cells, in order: where the
// dimensions after some dimension keep every position, the cells of one stretch of that
// dimension's positions follow one another in the data.
class selected_runs {
public:
    struct run {
        std::uint64_t first_cell = 0;  // its cell number in the whole table
        std::uint64_t length = 0;
    };

    selected_runs(const table_model& model, const cell_selection& selection);

    // Goes to the run that holds the selected cell numbered `selected` (counted among the
    // selected cells), and gives it from that cell on. False when there are fewer cells.
    bool seek(std::uint64_t selected, run& out);
    // The run after the last one given; false after the last run.
    bool next(run& out);

private:
    void give(std::uint64_t offset, run& out) const;

    std::vector<std::uint64_t> strides_;               // cells per position, per dimension
    const cell_selection* selection_ = nullptr;
    std::size_t split_ = 0;  // the dimension whose stretches make the runs
    std::vector<std::pair<std::size_t, std::size_t>> stretches_;  // of positions [a, b)
    std::vector<std::uint64_t> stretch_starts_;  // selected cells before each, in one block
    std::uint64_t block_ = 0;  // selected cells per combination of the dimensions before split_
    std::uint64_t total_ = 0;
    std::vector<std::size_t> outer_;  // selected index of each dimension before split_
    std::size_t stretch_ = 0;
    bool started_ = false;
};

// The selected cells of a table, as cell_scanner gives them and in the same order, for the
// CSV writer: each with its cell's position and the first dimension that moved since the
// cell given before it. A dense table's cells outside the selection are counted sixty-four
// bytes at a time, never read as tokens, and the scanner stops after the last selected cell; a
// KEYS row whose keys are not selected is skipped whole (its values not even counted), and
// the cells of a row at heading positions not selected are passed over. Reads a whole text
// or pieces, as cell_scanner does; the cells between selected ones of a text are counted on
// up to `threads` threads where they are many. The model and the selection must outlive the
// scanner.
class selected_scanner {
public:
    selected_scanner(const table_model& model, const cell_selection& selection, std::size_t threads = 1);

    // As cell_scanner::scan.
    template <typename OnCell>
    std::uint64_t scan(std::uint64_t most, OnCell&& on_cell) {
        if (keyed_) return scan_keyed(most, on_cell);
        return scan_dense(most, on_cell);
    }

    void expect_more(bool more) noexcept {
        more_coming_ = more;
        keyed_cells_.expect_more(more);
    }
    void continue_with(std::string_view piece, const line_state& start = {}) noexcept {
        if (keyed_) {
            keyed_cells_.continue_with(piece, start);
            return;
        }
        if (start.cutting) {  // the rest of the line holds no values
            piece.remove_prefix(std::min(piece.size(), piece.find_first_of("\n\r")));
        }
        piece_ = piece;
        tokens_ = token_reader(piece, start.in_quotes && !start.cutting);
    }

    // The position of the last cell given, per dimension.
    const std::vector<std::size_t>& positions() const noexcept {
        return keyed_ ? keyed_cells_.positions() : positions_;
    }
    // The values read so far. A dense table read to its last selected cell counts as
    // holding every cell, since the rest of it is not read.
    std::uint64_t values() const noexcept {
        if (keyed_) return keyed_cells_.values();
        return complete_ ? cell_total_ : values_;
    }
    // The KEYS rows read (not those skipped).
    std::uint64_t rows() const noexcept { return keyed_cells_.rows(); }
    // Whether the last selected cell of a dense table has been given: the rest of the data
    // need not be read.
    bool complete() const noexcept { return complete_; }

private:
    template <typename OnCell>
    std::uint64_t scan_dense(std::uint64_t most, OnCell& on_cell) {
        std::uint64_t given = 0;
        data_cell cell;
        while (given < most && !finished_) {
            if (run_left_ == 0 && !next_run()) break;
            if (values_ < run_start_ && !skip_to_run()) break;
            if (!tokens_.next(cell.token, cell.needs_quotes)) {
                finished_ = !more_coming_;  // the values ended before the selection did
                break;
            }
            ++values_;
            --run_left_;
            cell.moved_from = advance();
            on_cell(static_cast<const data_cell&>(cell));
            ++given;
        }
        return given;
    }

    template <typename OnCell>
    std::uint64_t scan_keyed(std::uint64_t most, OnCell& on_cell) {
        std::uint64_t given = 0;
        while (given < most) {
            std::uint64_t passed = 0;
            const std::uint64_t seen = keyed_cells_.scan(most - given, [&](const data_cell& c) {
                moved_since_ = std::min(moved_since_, c.moved_from);
                const std::vector<std::size_t>& at = keyed_cells_.positions();
                for (std::size_t d = stub_count_; d < at.size(); ++d) {
                    if (!heading_wanted_[d][at[d]]) return;
                }
                data_cell given_cell = c;
                given_cell.moved_from = moved_since_;
                moved_since_ = ~std::size_t{0};
                on_cell(static_cast<const data_cell&>(given_cell));
                ++passed;
            });
            given += passed;
            if (seen == 0) break;
        }
        return given;
    }

    bool next_run();
    bool skip_to_run();
    std::size_t advance() noexcept;

    const cell_selection& selection_;
    const bool keyed_;
    std::size_t threads_;
    // Dense tables.
    selected_runs runs_;
    std::string_view piece_;
    token_reader tokens_;
    std::uint64_t values_ = 0;     // tokens read or skipped: the cell number of the next one
    std::uint64_t run_start_ = 0;
    std::uint64_t run_left_ = 0;
    std::uint64_t cell_total_ = 0;
    bool started_ = false;
    bool complete_ = false;  // the last selected cell has been given
    bool finished_ = false;  // nothing more is read
    bool more_coming_ = false;
    std::vector<std::size_t> chosen_;     // selected index of every dimension
    std::vector<std::size_t> positions_;  // the position of every dimension
    // KEYS tables.
    cell_scanner keyed_cells_;
    std::vector<std::vector<bool>> heading_wanted_;  // of the heading dimensions
    std::size_t stub_count_ = 0;  // the rows of other stub positions are skipped whole
    std::size_t moved_since_ = 0;
};

// A reader of the data in pieces stops once the selection is complete.
inline bool reads_no_further(const selected_scanner& cells) noexcept { return cells.complete(); }

}  // namespace cubeflat_engine
