// The JSON-stat writer: a table as one JSON-stat 2.0 dataset, its values streamed from the
// cell scanner into an output buffer.
#pragma once

#include <string_view>

#include "cubeflat.hpp"
#include "input.hpp"
#include "output_buffer.hpp"

namespace cubeflat_engine {

// Writes the dataset of PX text (UTF-8, or decoded by `how.code_page`; JSON is UTF-8, so
// an empty code page is taken as "auto"). Its shape:
//   version, class, label (TITLE), source, updated (LAST-UPDATED as ISO 8601, the latest
//   of the contents' own where they have them), id, size, role (time, metric), dimension
//   (per dimension its label, its category index of codes and their labels; the contents
//   variable's category unit: label from UNITS, decimals from PRECISION, else
//   SHOWDECIMALS, else DECIMALS; its note from VALUENOTE and VALUENOTEX), note (NOTE and
//   NOTEX), value (an array in the table's order, null for a symbol; for a KEYS table an
//   object of the cells it holds, keyed by their index), status (the symbols, by index)
//   and extension.cubeflat (symbols: each symbol's text; cell_notes and data_notes: each
//   a list of {"cell": {dimension id: code or "*"}, "text": ...}; elimination per
//   dimension). With `how.time_dates` the time dimension's category labels are ISO dates.
// Memory holds the metadata, the status of up to 16 MiB of symbols (more goes through
// a temporary file) and the output buffer. Throws what write_csv throws.
cubeflat::result write_jsonstat(std::string_view px_text, output_buffer& out,
                                const cubeflat::options& how);

// The same, over a table that `input` reads in pieces.
cubeflat::result write_jsonstat_in_pieces(piece_reader& input, output_buffer& out,
                                          const cubeflat::options& how);

}  // namespace cubeflat_engine
