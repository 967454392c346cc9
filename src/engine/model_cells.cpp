// The cells of a table over the engine's model: the dimensions as the CSV writer resolves
// them, the value count, a cursor that resumes the cell scanner where a KEYS table's batch
// ended, and one that reads a dense table's values from any cell.
#include "model_cells.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "cell_scanner.hpp"

namespace cubeflat_engine {

namespace {

dimension_text text_of(const dimension& dim) {
    if (dim.positions > std::numeric_limits<std::uint32_t>::max()) {
        throw std::runtime_error("A dimension has more positions than can be counted");
    }
    dimension_text text;
    text.name = dim.name;
    text.place = dim.in_heading ? dimension_place::heading : dimension_place::stub;
    text.labels.reserve(dim.positions);
    text.codes.reserve(dim.positions);
    for (std::size_t p = 0; p < dim.positions; ++p) {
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

}  // namespace

model_table::model_table(std::shared_ptr<const void> owner, std::string_view text,
                         std::string_view language)
    : owner_(std::move(owner)), model_(read_table_model(text, language)) {
    if (model_.cells() == std::numeric_limits<std::uint64_t>::max()) {
        throw std::runtime_error("The table's dimensions give more cells than can be counted");
    }
    dimensions_.reserve(model_.dimensions.size());
    for (const dimension& dim : model_.dimensions) dimensions_.push_back(text_of(dim));
    if (!model_.keyed) {
        values_ = count_value_tokens(model_.data, mark_spacing, &marks_);
        cells_ = model_.cells();
        return;
    }
    cell_scanner counter(model_);
    cells_ = counter.scan(~std::uint64_t{0}, [](const data_cell&) {});
    values_ = counter.values();
}

std::unique_ptr<cell_cursor> model_table::open() const {
    if (!model_.keyed) return open_at(0);
    return std::make_unique<scanner_cursor>(model_);
}

std::unique_ptr<cell_cursor> model_table::open_at(std::uint64_t first) const {
    if (model_.keyed) throw std::logic_error("A KEYS table's cells are read from the first");
    if (first >= cells_) return std::make_unique<value_cursor>(model_, token_mark{~std::size_t{0}}, 0);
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
