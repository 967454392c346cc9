// The cells of a table as the table model and the cell scanner read them, walked by a
// dense odometer: the cell source of the Arrow writer over the engine's model.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "arrow_writer.hpp"
#include "statement_list.hpp"
#include "table_model.hpp"

namespace cubeflat_engine {

// A dense table: every combination of positions is a cell, in the order of the model's
// dimensions with the last one fastest, and the data section holds one value per cell.
class model_table final : public cell_source {
public:
    // Reads the metadata of `text`, which `owner` keeps alive, and counts the values of its
    // data section. Throws std::runtime_error("DATA= section not found in PX file") when no
    // line begins with "DATA=", and when the dimensions give more cells than 64 bits count.
    model_table(std::shared_ptr<const void> owner, std::string_view text);

    // In the model's order. A dimension without labels has one position labelled with its
    // own name; one without codes has its labels as codes; an item that a list lacks is the
    // empty string.
    const std::vector<dimension_text>& dimensions() const noexcept { return dimensions_; }
    // How many value tokens the data section holds, all of them.
    std::uint64_t value_count() const noexcept { return values_; }
    // How many cells the dimensions give; a cursor hands out at most this many, fewer when
    // the values run out first.
    std::uint64_t cell_count() const noexcept override { return cells_; }
    std::unique_ptr<cell_cursor> open() const override;

private:
    std::shared_ptr<const void> owner_;
    table_model model_;
    std::vector<dimension_text> dimensions_;
    std::string_view data_;
    std::uint64_t values_ = 0;
    std::uint64_t cells_ = 1;
};

// The place of each dimension of the table model, in the model's order: the model takes the
// items of every STUB and HEADING statement in the order the statements stand.
std::vector<dimension_place> model_dimension_places(std::string_view text);

// The same dimensions in another language that the table lists, matched by position: the
// n-th STUB (HEADING) dimension takes the n-th item of STUB[language] (HEADING[language]) as
// its name, and its labels from VALUES[language] under that name, its codes from
// CODES[language]. What the language does not give (or gives with another number of
// positions) stays as it is, except that a dimension without labels or codes in the
// default language follows the translated name or labels. The views point into
// `dimensions` and `statements`.
std::vector<dimension_text> dimensions_in_language(const std::vector<dimension_text>& dimensions,
                                                   const std::vector<statement>& statements,
                                                   std::string_view language);

}  // namespace cubeflat_engine
