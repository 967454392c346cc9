// The CSV line writer: the header and one line per data value, from the table model and
// the cell scanner, into an output buffer.
#pragma once

#include <string_view>

#include "cubeflat.hpp"
#include "output_buffer.hpp"

namespace cubeflat_engine {

// Converts PX text into CSV lines handed to `out`. Throws std::runtime_error("DATA=
// section not found in PX file") before writing anything when no line begins with
// "DATA="; whatever `out`'s sink throws propagates. Does not flush `out`.
cubeflat::result write_csv(std::string_view px_text, output_buffer& out,
                           const cubeflat::options& how);

}  // namespace cubeflat_engine
