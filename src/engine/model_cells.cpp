// The cells of a table over the engine's model: the dimensions as the CSV writer resolves
// them, the value count, a cursor that resumes the cell scanner where a KEYS table's batch
// ended, and one that reads a dense table's values from any cell.
#include "model_cells.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "cell_scanner.hpp"
#include "code_pages.hpp"
#include "input.hpp"

namespace cubeflat_engine {

namespace {

// The texts of a dimension at `positions`.
dimension_text text_of(const dimension& dim, const std::vector<std::size_t>& positions) {
    if (dim.positions > std::numeric_limits<std::uint32_t>::max()) {
        throw std::runtime_error("A dimension has more positions than can be counted");
    }
    dimension_text text;
    text.name = dim.name;
    text.place = dim.in_heading ? dimension_place::heading : dimension_place::stub;
    text.labels.reserve(positions.size());
    text.codes.reserve(positions.size());
    for (const std::size_t p : positions) {
        text.labels.push_back(label_at(dim, p));
        text.codes.push_back(code_at(dim, p));
    }
    return text;
}

// The last mark at or before token `cell`; null when there is none (no token was counted).
const numbered_mark* nearest_mark(const std::vector<numbered_mark>& marks, std::uint64_t cell) {
    const auto after = std::upper_bound(marks.begin(), marks.end(), cell,
                                        [](std::uint64_t c, const numbered_mark& m) { return c < m.token; });
    return after == marks.begin() ? nullptr : &*(after - 1);
}

// What the cell scanner needs of a KEYS table's model to read its rows from the one that
// begins at byte `offset` of the data section. Its views point into `model`.
std::unique_ptr<table_model> rows_from(const table_model& model, std::size_t offset) {
    auto rows = std::make_unique<table_model>();
    rows->dimensions = model.dimensions;
    rows->stub_count = model.stub_count;
    rows->keyed = model.keyed;
    rows->data = model.data.substr(std::min(offset, model.data.size()));
    rows->data_line = model.data_line;
    return rows;
}

// The cell scanner, handing each cell to the Arrow writer with the position of every
// dimension. Between two calls the scanner keeps its place.
class scanner_cursor final : public cell_cursor {
public:
    explicit scanner_cursor(const table_model& model)
        : cells_(model), positions_(model.dimensions.size(), 0) {}
    // From the KEYS row whose line begins at byte `offset` of the data section. The rows
    // were read whole once already, so none of them fails here.
    scanner_cursor(const table_model& model, std::size_t offset)
        : rows_(rows_from(model, offset)), cells_(*rows_), positions_(model.dimensions.size(), 0) {}

    // Moves on by `cells` cells without handing them.
    void skip(std::uint64_t cells) {
        cells_.scan(cells, [](const data_cell&) {});
        const std::vector<std::size_t>& at = cells_.positions();
        for (std::size_t d = 0; d < positions_.size(); ++d) {
            positions_[d] = static_cast<std::uint32_t>(at[d]);
        }
    }

    std::size_t next_cells(cell_sink& sink, std::size_t most) override {
        const std::vector<std::size_t>& at = cells_.positions();
        std::uint32_t* const positions = positions_.data();
        return static_cast<std::size_t>(cells_.scan(most, [&](const data_cell& cell) {
            for (std::size_t d = cell.moved_from; d < positions_.size(); ++d) {
                positions[d] = static_cast<std::uint32_t>(at[d]);
            }
            sink.add(positions, cell.token);
        }));
    }

private:
    std::unique_ptr<table_model> rows_;  // the rows from a mark on; null from the first
    cell_scanner cells_;
    std::vector<std::uint32_t> positions_;
};

// The values of a table that holds every cell, in cell order: the dimension columns follow
// from the cells' numbers, so only the tokens are read.
class value_cursor final : public cell_cursor {
public:
    // At the cell of the token that `mark` notes, `left` cells before the end.
    value_cursor(const table_model& model, token_mark mark, std::uint64_t left)
        : tokens_(model.data.substr(std::min(mark.offset, model.data.size())), mark.in_quotes),
          end_(model.data.data() + model.data.size()), left_(left) {}

    std::size_t next_cells(cell_sink& sink, std::size_t most) override {
        const std::size_t given = sink.add_values(
            static_cast<std::size_t>(std::min<std::uint64_t>(most, left_)), end_,
            [this](std::size_t n, auto&& on_token) { return static_cast<std::size_t>(tokens_.read_shaped(n, on_token)); });
        left_ -= given;
        return given;
    }

private:
    token_windows tokens_;
    const char* end_;
    std::uint64_t left_;
};

// The selected cells of a KEYS table, each with the index of its position among the selected
// positions of every dimension.
class selected_scanner_cursor final : public cell_cursor {
public:
    selected_scanner_cursor(const table_model& model, const cell_selection& selection)
        : cells_(model, selection), positions_(model.dimensions.size(), 0) {
        for (std::size_t d = 0; d < model.dimensions.size(); ++d) {
            std::vector<std::uint32_t> index(model.dimensions[d].positions, 0);
            const std::vector<std::size_t>& chosen = selection.positions(d);
            for (std::size_t i = 0; i < chosen.size(); ++i) {
                index[chosen[i]] = static_cast<std::uint32_t>(i);
            }
            index_of_.push_back(std::move(index));
        }
        cells_.expect_more(false);
    }

    std::size_t next_cells(cell_sink& sink, std::size_t most) override {
        const std::vector<std::size_t>& at = cells_.positions();
        std::uint32_t* const positions = positions_.data();
        return static_cast<std::size_t>(cells_.scan(most, [&](const data_cell& cell) {
            for (std::size_t d = cell.moved_from; d < positions_.size(); ++d) {
                positions[d] = index_of_[d][at[d]];
            }
            sink.add(positions, cell.token);
        }));
    }

private:
    selected_scanner cells_;
    std::vector<std::uint32_t> positions_;
    std::vector<std::vector<std::uint32_t>> index_of_;  // per dimension: position to index
};

// The selected cells of a dense table from one of them on: each run of consecutive cells is
// reached from the mark nearest its first cell (or from where the run before ended, when
// that is nearer) by the sixteen-byte counter, then read by token windows.
class selected_value_cursor final : public cell_cursor {
public:
    selected_value_cursor(const table_model& model, const cell_selection& selection,
                          const std::vector<numbered_mark>& marks, std::uint64_t first)
        : data_(model.data), marks_(marks), runs_(model, selection),
          tokens_(std::string_view(), false) {
        have_run_ = runs_.seek(first, run_);
    }

    std::size_t next_cells(cell_sink& sink, std::size_t most) override {
        const char* const end = data_.data() + data_.size();
        std::size_t given = 0;
        while (given < most && have_run_) {
            if (!placed_ && !go_to(run_.first_cell)) break;
            const std::uint64_t take = std::min<std::uint64_t>(run_.length, most - given);
            const std::uint64_t read = sink.add_values(
                static_cast<std::size_t>(take), end,
                [this](std::size_t n, auto&& on_token) { return static_cast<std::size_t>(tokens_.read_shaped(n, on_token)); });
            given += static_cast<std::size_t>(read);
            at_ = run_.first_cell + read;
            run_.first_cell += read;
            run_.length -= read;
            if (read != take) break;  // the values ended
            if (run_.length == 0) {
                have_run_ = runs_.next(run_);
                placed_ = have_run_ && run_.first_cell == at_;
                // A short way on is read and dropped by the windows that stand there:
                // placing them anew costs more than a few tokens do.
                if (have_run_ && !placed_ && run_.first_cell - at_ <= read_through) {
                    const std::uint64_t gap = run_.first_cell - at_;
                    if (tokens_.read(gap, [](std::string_view) {}) != gap) break;
                    at_ = run_.first_cell;
                    placed_ = true;
                }
            }
        }
        return given;
    }

private:
    static constexpr std::uint64_t read_through = 32;

    // Places the token windows at the token of cell `cell`, from the mark nearest it or from
    // where the last run ended, when that is nearer. False when the values end first.
    bool go_to(std::uint64_t cell) {
        const numbered_mark* const mark = nearest_mark(marks_, cell);
        token_mark from = mark != nullptr ? mark->at : token_mark{data_.size(), false};
        std::uint64_t from_cell = mark != nullptr ? mark->token : 0;
        if (started_ && at_ <= cell && at_ >= from_cell) {  // the last run ended nearer
            from = {static_cast<std::size_t>(tokens_.position() - data_.data()), tokens_.in_quotes()};
            from_cell = at_;
        }
        std::uint64_t skipped = 0;
        const token_mark found = skip_value_tokens(data_, from, cell - from_cell, skipped);
        if (skipped != cell - from_cell) return false;
        tokens_ = token_windows(data_.substr(found.offset), found.in_quotes);
        at_ = cell;
        started_ = placed_ = true;
        return true;
    }

    std::string_view data_;
    const std::vector<numbered_mark>& marks_;
    selected_runs runs_;
    selected_runs::run run_;
    bool have_run_ = false;
    bool placed_ = false;   // the windows stand at the run's first cell
    bool started_ = false;  // the windows have been placed once
    std::uint64_t at_ = 0;  // the cell of the token the windows stand at
    token_windows tokens_;
};

std::vector<std::vector<std::string>> column_names_by_dimension(
    const std::vector<dimension_text>& dimensions, dimension_columns kinds) {
    const std::vector<std::string> names = column_names(dimensions, kinds);
    const std::size_t per = kinds == dimension_columns::both ? 2 : 1;
    std::vector<std::vector<std::string>> by_dimension(dimensions.size());
    for (std::size_t d = 0; d < dimensions.size(); ++d) {
        for (std::size_t k = 0; k < per; ++k) by_dimension[d].push_back(names[d * per + k]);
    }
    return by_dimension;
}

// The parts in which a dense table's values are counted on threads.
constexpr std::size_t count_part_bytes = std::size_t{1} << 20;

// How many of `threads` to count the first `values` of a dense table's values on: no more
// than the parts that they fill, their bytes guessed from the whole data section's bytes
// per cell, since a thread started for a part that is not needed costs more than counting
// a part.
std::size_t threads_to_count(const table_model& model, std::uint64_t values, std::size_t threads) {
    const std::uint64_t cells = std::max<std::uint64_t>(model.cells(), 1);
    const double bytes = static_cast<double>(model.data.size()) * (static_cast<double>(values) / static_cast<double>(cells));
    const auto parts = static_cast<std::size_t>(bytes / static_cast<double>(count_part_bytes)) + 1;
    return std::max<std::size_t>(std::min(threads, parts), 1);
}

}  // namespace

model_table::model_table(std::shared_ptr<const void> owner, std::string_view text,
                         std::string_view language)
    : model_table(std::move(owner), text, language, where_terms(), dimension_columns::labels) {}

model_table::model_table(std::shared_ptr<const void> owner, std::string_view text,
                         std::string_view language, const where_terms& where,
                         dimension_columns kinds)
    : owner_(std::move(owner)), model_(read_table_model(text, language)) {
    if (model_.cells() == std::numeric_limits<std::uint64_t>::max()) {
        throw std::runtime_error("The table's dimensions give more cells than can be counted");
    }
    if (where.empty()) {
        selection_ = cell_selection(model_);
    } else {
        const cell_selection all(model_);
        std::vector<dimension_text> whole;
        for (const dimension& dim : model_.dimensions) {
            whole.push_back(text_of(dim, all.positions(whole.size())));
        }
        selection_ = select_cells(model_, where, column_names_by_dimension(whole, kinds));
    }
    dimensions_.reserve(model_.dimensions.size());
    for (std::size_t d = 0; d < model_.dimensions.size(); ++d) {
        dimensions_.push_back(text_of(model_.dimensions[d], selection_.positions(d)));
    }
    if (!model_.keyed) {
        cells_ = selection_.cells();
        values_needed_ = model_.cells();
        if (!selection_.everything()) {
            selected_runs runs(model_, selection_);
            selected_runs::run last;
            values_needed_ = runs.seek(cells_ - 1, last) ? last.first_cell + last.length : 0;
        }
        const bool all = selection_.everything();
        counted_values count = count_values_on_threads(
            model_.data, mark_spacing, all ? ~std::uint64_t{0} : values_needed_,
            all ? default_thread_count() : threads_to_count(model_, values_needed_, default_thread_count()),
            count_part_bytes);
        values_ = count.values;
        marks_ = std::move(count.marks);
        data_read_ = count.bytes_read;
        data_read_ascii_ = count.ascii;
        return;
    }
    data_read_ = model_.data.size();
    data_read_ascii_ = false;  // checked when asked
    if (selection_.everything()) {
        // A mark at the first cell of a row, every `spacing` cells: a whole number of rows.
        const std::uint64_t row_cells = model_.cells(model_.stub_count);
        const std::uint64_t spacing =
            row_cells >= mark_spacing ? row_cells : mark_spacing / row_cells * row_cells;
        const char* const data = model_.data.data();
        row_marks_.push_back({0, 0});
        std::uint64_t cell = 0;
        std::uint64_t to_mark = spacing;
        cell_scanner counter(model_);
        cells_ = counter.scan(~std::uint64_t{0}, [&](const data_cell& given) {
            if (to_mark-- == 0) {
                to_mark = spacing - 1;
                // The row's keys stand before its first value on the same line.
                const char* line = given.token.data();
                while (line != data && line[-1] != '\n' && line[-1] != '\r') --line;
                row_marks_.push_back({static_cast<std::size_t>(line - data), cell});
            }
            ++cell;
        });
        values_ = counter.values();
        return;
    }
    selected_scanner counter(model_, selection_);
    cells_ = counter.scan(~std::uint64_t{0}, [](const data_cell&) {});
    values_ = counter.values();
}

std::unique_ptr<cell_cursor> model_table::open() const {
    if (!model_.keyed) return open_at(0);
    if (!selection_.everything()) return std::make_unique<selected_scanner_cursor>(model_, selection_);
    return std::make_unique<scanner_cursor>(model_);
}

std::unique_ptr<cell_cursor> model_table::open_at(std::uint64_t first) const {
    if (model_.keyed && !selection_.everything()) {
        throw std::logic_error("A selected KEYS table's cells are read from the first");
    }
    const auto nothing = [this] {
        return std::make_unique<value_cursor>(model_, token_mark{model_.data.size(), false}, 0);
    };
    if (first >= cells_) return nothing();
    if (model_.keyed) {
        const auto after = std::upper_bound(
            row_marks_.begin(), row_marks_.end(), first,
            [](std::uint64_t cell, const row_mark& mark) { return cell < mark.cell; });
        const row_mark& mark = *(after - 1);  // the first mark is at cell 0
        auto cursor = std::make_unique<scanner_cursor>(model_, mark.offset);
        cursor->skip(first - mark.cell);
        return cursor;
    }
    if (!selection_.everything()) {
        return std::make_unique<selected_value_cursor>(model_, selection_, marks_, first);
    }
    const numbered_mark* const mark = nearest_mark(marks_, first);
    if (mark == nullptr) return nothing();  // the table holds no values
    std::uint64_t skipped = 0;
    const token_mark at = skip_value_tokens(model_.data, mark->at, first - mark->token, skipped);
    if (skipped != first - mark->token) return nothing();  // the values run out before this cell
    return std::make_unique<value_cursor>(model_, at, cells_ - first);
}

bool model_table::data_read_is_utf8() const noexcept {
    return data_read_ascii_ || is_valid_utf8(model_.data.substr(0, data_read_));
}

std::size_t model_table::batch_rows(std::size_t usual) const noexcept {
    if (model_.keyed || selection_.everything() || model_.cells() == 0) return usual;
    // As many of the table's cells per batch as a whole table's batch spans, so that a
    // sparse selection is made on as many threads as the whole table.
    const long double share = static_cast<long double>(cells_) / static_cast<long double>(model_.cells());
    const auto rows = static_cast<std::size_t>(static_cast<long double>(usual) * share);
    return std::clamp(rows, std::min<std::size_t>(usual, std::size_t{1} << 14), usual);
}

std::shared_ptr<const model_table> model_table_of_bytes(const std::shared_ptr<const void>& owner,
                                                        std::string_view bytes, std::string& decoded,
                                                        std::string_view& text,
                                                        std::string_view language,
                                                        const where_terms& where,
                                                        dimension_columns kinds) {
    // Metadata in a code page is decoded before anything is counted.
    const std::size_t data_line = metadata_bound(~std::uint64_t{0}).data_line(bytes);
    if (utf16_code_page(bytes).empty() && is_valid_utf8(bytes.substr(0, data_line))) {
        try {
            auto table = std::make_shared<const model_table>(owner, without_byte_order_mark(bytes),
                                                             language, where, kinds);
            if (table->data_read_is_utf8()) {
                text = bytes;
                return table;
            }
        } catch (...) {
            // Decoded from its code page, the text may read otherwise.
            if (is_valid_utf8(bytes)) throw;
        }
    }
    text = as_utf8(bytes, decoded);
    return std::make_shared<const model_table>(owner, without_byte_order_mark(text), language,
                                               where, kinds);
}

table_layout::table_layout(std::string_view text, std::string_view language)
    : model(read_table_model(text, language)) {
    const cell_selection all(model);
    dimensions.reserve(model.dimensions.size());
    for (std::size_t d = 0; d < model.dimensions.size(); ++d) {
        dimensions.push_back(text_of(model.dimensions[d], all.positions(d)));
    }
}

std::string_view metadata_part(std::string_view bytes) {
    if (!utf16_code_page(bytes).empty()) return bytes;
    const std::size_t data_line = metadata_bound(~std::uint64_t{0}).data_line(bytes);
    constexpr std::string_view keyword = "DATA=";
    return data_line == std::string_view::npos ? bytes : bytes.substr(0, data_line + keyword.size());
}

std::unique_ptr<const table_layout> read_table_layout(std::string_view bytes, std::string& decoded,
                                                      std::string_view language) {
    // The data after the metadata stays unread.
    std::string_view text = metadata_part(bytes);
    if (!utf16_code_page(text).empty() || !is_valid_utf8(text)) text = as_utf8(text, decoded);
    return std::make_unique<const table_layout>(without_byte_order_mark(text), language);
}

}  // namespace cubeflat_engine
