// The cells of a table as the table model and the cell scanner read them: the cell source
// of the Arrow writer over the engine's model, dense or KEYS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "arrow_writer.hpp"
#include "cell_scanner.hpp"
#include "selection.hpp"
#include "table_model.hpp"

namespace cubeflat_engine {

class model_table final : public cell_source {
public:
    // Reads the metadata of `text` (UTF-8, its byte-order mark removed), which `owner`
    // keeps alive, in `language` (empty: the default one), and reads its data section once
    // to count its values. Throws what read_table_model throws, std::runtime_error naming
    // the line for a KEYS row that cannot be read, and when a dimension has more positions
    // than 32 bits count.
    model_table(std::shared_ptr<const void> owner, std::string_view text,
                std::string_view language);
    // The same table, of which only the cells that `where` selects are handed out (see
    // select_cells; a dimension is also found by the names its columns have with `kinds`),
    // in the table's order. Its dimensions hold only the selected positions. A dense table's
    // values are counted up to its last selected cell, no further (a table that holds too many
    // values is not noticed then); a cursor skips the cells between selected ones from the
    // count's nearest mark by the block counter, and reads no token outside them. A KEYS table's
    // rows whose keys are not selected are skipped whole. Throws what select_cells throws too.
    model_table(std::shared_ptr<const void> owner, std::string_view text,
                std::string_view language, const where_terms& where, dimension_columns kinds);

    const table_model& model() const noexcept { return model_; }
    const cell_selection& selection() const noexcept { return selection_; }
    // In the model's order, STUB then HEADING. A dimension without labels has one position
    // labelled with its own name; one without codes has its labels as codes; an item that
    // a list lacks is the empty string.
    const std::vector<dimension_text>& dimensions() const noexcept { return dimensions_; }
    // How many value tokens the data section holds: all of them, or, with a selection of a
    // dense table, as many as reach its last selected cell (the rest is not read).
    std::uint64_t value_count() const noexcept { return values_; }
    // Whether a dense table's values fill the cells it gives: every cell, or, with a
    // selection, every cell up to its last selected one. Always true for a KEYS table.
    bool fills_its_cells() const noexcept { return model_.keyed || values_ == values_needed_; }
    // The cells that a cursor hands out: a dense table's cells (fewer when the values run
    // out first), or every value of a KEYS table's rows.
    std::uint64_t cell_count() const noexcept override { return cells_; }
    // A dense table's cells are in odometer order (over the selected positions); a KEYS
    // table's rows are not.
    bool in_odometer_order() const noexcept override { return !model_.keyed; }
    std::unique_ptr<cell_cursor> open() const override;
    // A dense table's cursors start at any cell: the count of its values noted where every
    // mark_spacing-th one begins. A KEYS table's start at any cell too, unless a selection
    // skips rows: the count noted where a row begins, about every mark_spacing cells (every
    // row is a line of its own, and a line end always ends quotes, so a line's start is a
    // row's). A selected KEYS table is read from its first row.
    bool opens_anywhere() const noexcept override {
        return !model_.keyed || selection_.everything();
    }
    std::unique_ptr<cell_cursor> open_at(std::uint64_t first) const override;
    // Whether the bytes of the data section that were read (all of them, or a dense table's
    // up to its last selected cell) are UTF-8.
    bool data_read_is_utf8() const noexcept;
    // How many rows a batch of the selected cells should hold, for batches of `usual` rows
    // over the whole table: as many of the table's cells per batch as `usual` (no fewer than
    // 16,384 rows), so that a sparse selection is made on as many threads as the whole table.
    std::size_t batch_rows(std::size_t usual) const noexcept;

    static constexpr std::uint64_t mark_spacing = 1u << 16;

    // Where a KEYS row begins: the byte of its line in the data section and its first cell.
    struct row_mark {
        std::size_t offset = 0;
        std::uint64_t cell = 0;
    };

private:
    std::shared_ptr<const void> owner_;
    table_model model_;
    std::vector<dimension_text> dimensions_;
    std::uint64_t values_ = 0;
    std::uint64_t cells_ = 0;
    std::uint64_t values_needed_ = 0;  // of a dense table: to its last cell given
    std::vector<numbered_mark> marks_;  // of a dense table's values
    std::size_t data_read_ = 0;         // bytes of the data section read
    bool data_read_ascii_ = false;
    std::vector<row_mark> row_marks_;  // of a KEYS table's rows, the first at cell 0
    cell_selection selection_;
};

// The table of `bytes` (as a file holds them, no code page named), decoded as as_utf8 decodes
// a whole text, but only what is read is checked: a table whose metadata and data read (see
// model_table::data_read_is_utf8) are UTF-8 is read as it is, so a byte past a dense table's
// last selected cell is not looked at; a UTF-16 table, or one whose bytes read are not
// UTF-8, is decoded whole into `decoded` from its code page first. `text` is set to the text
// that the table is over, which `owner` must keep alive. Throws what model_table and
// as_utf8 throw.
std::shared_ptr<const model_table> model_table_of_bytes(const std::shared_ptr<const void>& owner,
                                                        std::string_view bytes, std::string& decoded,
                                                        std::string_view& text,
                                                        std::string_view language,
                                                        const where_terms& where,
                                                        dimension_columns kinds);

// What a table is made of, read from its metadata alone: its dimensions (every position, in
// the model's order, as model_table gives them without a selection) and whether it is a KEYS
// table. Nothing after its DATA= line is looked at, so no value is counted and a data section
// that does not fill the cells goes unnoticed. The views point into `model` and the text.
struct table_layout {
    // Reads the model of `text` (UTF-8, its byte-order mark removed) and its dimensions.
    table_layout(std::string_view text, std::string_view language);

    const table_model model;
    std::vector<dimension_text> dimensions;
};

// The metadata of the table of `bytes`: up to and with the "DATA=" that begins its line; all
// of `bytes` for a UTF-16 table (which has no such line in one-byte characters) or one
// without a DATA= line.
std::string_view metadata_part(std::string_view bytes);

// The layout of the table of `bytes` (as a file holds them) in `language`. The metadata is
// read as a selection of no cell reads it: as it is when it is UTF-8 (and not UTF-16), else
// decoded from its code page into `decoded` (its metadata_part only). `bytes` and `decoded` must outlive the layout. Throws what
// read_table_model and as_utf8 throw, and when a dimension has more positions than 32 bits
// count.
std::unique_ptr<const table_layout> read_table_layout(std::string_view bytes, std::string& decoded,
                                                      std::string_view language);

}  // namespace cubeflat_engine
