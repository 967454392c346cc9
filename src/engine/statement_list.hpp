// The metadata statements of a table as a list: keyword, language, sub-keys and value items.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cubeflat_engine {

// One statement, KEYWORD[language]("sub-key", ...)=items;
struct statement {
    std::string keyword;
    std::string language;               // the tag in brackets; empty when untagged
    std::vector<std::string> sub_keys;  // the names in parentheses, without their quotes
    // The value: each quoted string without its quotes, pieces that continue one another
    // (a quoted string after a blank or a line end) joined into one; each unquoted word
    // (a number, YES, TLIST(A1, "1994"-"1996")) as it stands.
    std::vector<std::string> items;
};

// Every statement before the line that begins with "DATA=", in file order. A statement
// ends with the line that holds a semicolon outside double quotes, counting quotes from the
// start of that line; a UTF-8 byte-order mark at the start of the text is skipped, and a
// statement whose head is not KEYWORD[language](sub-keys)= is left out.
std::vector<statement> read_statements(std::string_view text);

// The items of one value, as `statement::items` describes them.
std::vector<std::string> value_items(std::string_view value);

}  // namespace cubeflat_engine
