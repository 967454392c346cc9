// The CSV line writer: the header and one line per data value, from the table model and
// the cell scanner, into an output buffer.
#pragma once

#include <string_view>

#include "cubeflat.hpp"
#include "input.hpp"
#include "output_buffer.hpp"
#include "selection.hpp"
#include "table_model.hpp"

namespace cubeflat_engine {

// The cells of `model` that `how.where` selects (see select_cells): a dimension is named by
// its name or by the name the CSV header gives its column with `how`'s columns. Throws
// what select_cells throws.
cell_selection selection_of(const table_model& model, const cubeflat::options& how);

// Converts PX text into CSV lines handed to `out`. Throws std::runtime_error("DATA=
// section not found in PX file") before writing anything when no line begins with
// "DATA="; whatever `out`'s sink throws propagates. Does not flush `out`. The cells between
// those that `how.where` selects are counted on up to `threads` threads.
cubeflat::result write_csv(std::string_view px_text, output_buffer& out,
                           const cubeflat::options& how, std::size_t threads = 1);

// The same conversion of a table that `input` reads in pieces: memory holds its metadata,
// the escaped labels and codes, and one piece of its data at a time. A code page of
// `how` ("auto": decided on the metadata) decodes every piece alike.
cubeflat::result write_csv_in_pieces(piece_reader& input, output_buffer& out,
                                     const cubeflat::options& how);

// What a writer tells of a table once `cells` has gone through it: the values and cells
// read, whether it is a KEYS table, and its rows.
template <typename Scanner>
cubeflat::result found_in(const table_model& model, const Scanner& cells) {
    cubeflat::result found;
    found.values = cells.values();
    found.cells = model.cells();
    found.keyed = model.keyed;
    found.rows = cells.rows();
    return found;
}

}  // namespace cubeflat_engine
