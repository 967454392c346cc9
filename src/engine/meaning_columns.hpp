// The columns of a table's meaning for the Arrow writer: the time dimension as dates, each
// cell's unit, and its cell and data notes.
#pragma once

#include <vector>

#include "arrow_writer.hpp"
#include "selection.hpp"
#include "table_meaning.hpp"
#include "table_model.hpp"

namespace cubeflat_engine {

// Each takes the positions that `selection` keeps of every dimension (the dimensions of the
// Arrow writer's table), so that its column holds the selected cells only, and reads the
// notes of every dimension whether its columns are made or not.

// Makes the time dimension of `dimensions` (in the model's order, of the selected
// positions) a column of its positions' days. Throws what period_days throws, for every
// position of the table, selected or not; does nothing for a table without a time
// dimension.
void add_time_days(const table_meaning& meaning, const cell_selection& selection,
                   std::vector<dimension_text>& dimensions);

// The `unit` column: each cell's unit by its content (the table's UNITS where it has no
// contents variable, or for a content without its own), null where there is none.
extra_column unit_column(const table_model& model, const cell_selection& selection,
                         const table_meaning& meaning);

// The `cell_note` (CELLNOTE, CELLNOTEX) and `data_note` (DATANOTECELL) columns: each
// cell's texts joined by join_notes, null where none applies. `meaning` must outlive them.
extra_column cell_note_column(const table_model& model, const cell_selection& selection,
                              const table_meaning& meaning);
extra_column data_note_column(const table_model& model, const cell_selection& selection,
                              const table_meaning& meaning);

}  // namespace cubeflat_engine
