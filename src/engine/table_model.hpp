// Statements and the table model: what the metadata before DATA= says about the table.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lines.hpp"

namespace cubeflat_engine {

// The labels or the codes of one dimension, in PX order; views into the text or into
// `table_model::joined_statements`.
using value_list = std::vector<std::string_view>;

struct table_model {
    std::vector<std::string_view> dimensions;  // output order, duplicates kept, untrimmed
    std::unordered_map<std::string_view, value_list> dimension_values;
    std::unordered_map<std::string_view, value_list> dimension_codes;
    // Statements gathered from several lines, kept because the views above point into them.
    std::deque<std::string> joined_statements;
};

// Reads statements up to the line that begins with "DATA=", leaving `lines` on the line
// after it, and fills `model`. Returns false when there is no such line. Views in `model`
// point into the text of `lines` or into the model itself.
bool parse_metadata(line_reader& lines, table_model& model);

}  // namespace cubeflat_engine
