// The cells of a table over the engine's model: the dimensions as the CSV writer resolves
// them, the value count, and a cursor that resumes the cell scanner where a batch ended.
#include "model_cells.hpp"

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

}  // namespace

model_table::model_table(std::shared_ptr<const void> owner, std::string_view text,
                         std::string_view language)
    : owner_(std::move(owner)), model_(read_table_model(text, language)) {
    if (model_.cells() == std::numeric_limits<std::uint64_t>::max()) {
        throw std::runtime_error("The table's dimensions give more cells than can be counted");
    }
    dimensions_.reserve(model_.dimensions.size());
    for (const dimension& dim : model_.dimensions) dimensions_.push_back(text_of(dim));
    cell_scanner counter(model_);
    const std::uint64_t given = counter.scan(~std::uint64_t{0}, [](const data_cell&) {});
    values_ = counter.values();
    cells_ = model_.keyed ? given : model_.cells();
}

std::unique_ptr<cell_cursor> model_table::open() const {
    return std::make_unique<scanner_cursor>(model_);
}

}  // namespace cubeflat_engine
