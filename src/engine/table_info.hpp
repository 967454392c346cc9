// A table described for a reader: its title, contents, units, source, last update, code
// page, languages, dimensions and cells, as the command's --info prints it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cubeflat_engine {

// Reads the table at `input_fd` and returns its description, one "name: value" line each;
// `max_metadata` bounds its metadata as a conversion's option does.
// A dense table is read no further than its metadata; a KEYS table is read to its end to
// count its rows. The text is decoded by the table's own code page rules and shown as
// shown_table_text shows it (names as labels); the cells are counted exactly, however many. Throws what a conversion throws for the same table
// ("DATA= section not found in PX file", an unknown language, a KEYS row that cannot be
// read, a byte that does not decode).
std::string table_info(int input_fd, std::string_view language, std::uint64_t max_metadata);

}  // namespace cubeflat_engine
