// The cells of a table over the engine's model: the dimensions as the CSV writer resolves
// them, the value count, a cursor that resumes the cell scanner where a KEYS table's batch
// ended, and one that reads a dense table's values from any cell.
#include "model_cells.hpp"

#include <algorithm>
#include <future>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "cell_scanner.hpp"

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

// The cell scanner, handing each cell to the Arrow writer with the position of every
// dimension. Between two calls the scanner keeps its place.
class scanner_cursor final : public cell_cursor {
public:
    explicit scanner_cursor(const table_model& model)
        : cells_(model), positions_(model.dimensions.size(), 0) {}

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

    // Moves on by `cells` cells without reading their values.
    void skip(std::uint64_t cells) {
        left_ -= tokens_.read(std::min(cells, left_), [](std::string_view) {});
    }

    std::size_t next_cells(cell_sink& sink, std::size_t most) override {
        const char* const end = end_;
        const std::uint64_t given = tokens_.read(std::min<std::uint64_t>(most, left_),
                                                 [&](std::string_view token) { sink.add_value(token, end); });
        left_ -= given;
        return static_cast<std::size_t>(given);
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
                          const std::vector<token_mark>& marks, std::uint64_t first)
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
            const std::uint64_t read = tokens_.read(
                take, [&](std::string_view token) { sink.add_value(token, end); });
            given += static_cast<std::size_t>(read);
            at_ = run_.first_cell + read;
            run_.first_cell += read;
            run_.length -= read;
            if (read != take) break;  // the values ended
            if (run_.length == 0) {
                have_run_ = runs_.next(run_);
                placed_ = have_run_ && run_.first_cell == at_;
            }
        }
        return given;
    }

private:
    // Places the token windows at the token of cell `cell`. False when the values end first.
    bool go_to(std::uint64_t cell) {
        token_mark from{0, false};
        std::uint64_t from_cell = 0;
        const std::uint64_t mark = cell / model_table::mark_spacing;
        if (mark < marks_.size()) {
            from = marks_[static_cast<std::size_t>(mark)];
            from_cell = mark * model_table::mark_spacing;
        }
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
    const std::vector<token_mark>& marks_;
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

// Where the line after the first line end at or after `from` begins; the end of `data` when
// no line ends there. Looked for in spans, so that a text without CRs is not read to its end.
std::size_t after_line_end(std::string_view data, std::size_t from) {
    constexpr std::size_t span = std::size_t{1} << 16;
    for (; from < data.size(); from += span) {
        const std::string_view window = data.substr(from, span);
        const std::size_t found = window.find_first_of("\r\n");
        if (found != std::string_view::npos) return from + found + 1;
    }
    return data.size();
}

}  // namespace

// The parts begin after a line end, where no token, quote or cut-off line goes on, so each
// is counted alone; each notes its own tokens more finely, and once the parts before it are
// counted its marks are reached from the nearest fine one.
std::uint64_t count_values_in_parts(std::string_view data, std::uint64_t every,
                                    std::vector<token_mark>& marks, std::size_t threads,
                                    std::size_t smallest_part) {
    if (smallest_part == 0) smallest_part = 1;
    const std::size_t parts_wanted = std::min(threads, data.size() / smallest_part + 1);
    if (parts_wanted <= 1 || every == 0) {
        marks.clear();
        return count_value_tokens(data, every, &marks);
    }
    std::vector<std::size_t> starts{0};
    for (std::size_t p = 1; p < parts_wanted; ++p) {
        const std::size_t start = after_line_end(data, std::max(starts.back(), data.size() / parts_wanted * p));
        if (start > starts.back() && start < data.size()) starts.push_back(start);
    }
    starts.push_back(data.size());
    const std::size_t parts = starts.size() - 1;
    const std::uint64_t fine = std::max<std::uint64_t>(every / 256, 1);
    const auto part_of = [&](std::size_t p) { return data.substr(starts[p], starts[p + 1] - starts[p]); };

    std::vector<std::vector<token_mark>> fine_marks(parts);
    std::vector<std::uint64_t> counts(parts);
    std::vector<std::vector<token_mark>> own_marks(parts);
    const auto on_parts = [&](auto&& work) {
        std::vector<std::future<void>> helpers;
        for (std::size_t p = 1; p < parts; ++p) {
            try {
                helpers.push_back(std::async(std::launch::async, work, p));
            } catch (const std::system_error&) {
                helpers.push_back(std::async(std::launch::deferred, work, p));
            }
        }
        work(std::size_t{0});
        for (std::future<void>& helper : helpers) helper.get();
    };
    on_parts([&](std::size_t p) { counts[p] = count_value_tokens(part_of(p), fine, &fine_marks[p]); });
    std::vector<std::uint64_t> first_token(parts + 1, 0);
    for (std::size_t p = 0; p < parts; ++p) first_token[p + 1] = first_token[p] + counts[p];
    on_parts([&](std::size_t p) {
        const std::string_view part = part_of(p);
        // The first multiple of `every` at or after the part's first token.
        for (std::uint64_t token = (first_token[p] + every - 1) / every * every; token < first_token[p + 1];
             token += every) {
            const std::uint64_t local = token - first_token[p];
            const token_mark& near = fine_marks[p][static_cast<std::size_t>(local / fine)];
            std::uint64_t skipped = 0;
            token_mark mark = skip_value_tokens(part, near, local % fine, skipped);
            mark.offset += starts[p];
            own_marks[p].push_back(mark);
        }
    });
    marks.clear();
    for (const std::vector<token_mark>& own : own_marks) marks.insert(marks.end(), own.begin(), own.end());
    return first_token[parts];
}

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
        values_ = selection_.everything()
                      ? count_values_in_parts(model_.data, mark_spacing, marks_, default_thread_count())
                      : count_value_tokens_up_to(model_.data, mark_spacing, &marks_, values_needed_);
        return;
    }
    if (selection_.everything()) {
        cell_scanner counter(model_);
        cells_ = counter.scan(~std::uint64_t{0}, [](const data_cell&) {});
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
    if (model_.keyed) throw std::logic_error("A KEYS table's cells are read from the first");
    if (first >= cells_) return std::make_unique<value_cursor>(model_, token_mark{~std::size_t{0}}, 0);
    if (!selection_.everything()) {
        return std::make_unique<selected_value_cursor>(model_, selection_, marks_, first);
    }
    const std::uint64_t mark = first / mark_spacing;
    if (mark >= marks_.size()) {  // the values run out before this cell
        return std::make_unique<value_cursor>(model_, token_mark{~std::size_t{0}}, 0);
    }
    auto cursor = std::make_unique<value_cursor>(model_, marks_[static_cast<std::size_t>(mark)],
                                                 cells_ - mark * mark_spacing);
    cursor->skip(first - mark * mark_spacing);
    return cursor;
}

}  // namespace cubeflat_engine
