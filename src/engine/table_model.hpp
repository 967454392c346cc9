// Statements and the table model: what the metadata before DATA= says about the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace cubeflat_engine {

// The labels or the codes of one dimension, in PX order; views into the text or into
// `table_model::joined_statements`.
using value_list = std::vector<std::string_view>;

// One metadata statement, KEYWORD[language](sub-keys)=value; as the file holds it.
struct statement {
    std::string_view text;      // every line of it, joined; a continued string is one string
    std::string_view key;       // what stands before the first "=" outside quotes, trimmed
    std::string_view keyword;   // "VALUES" of VALUES[sv]("region")=...
    std::string_view language;  // "sv" of the same; empty when untagged
    value_list sub_keys;        // "region" of the same, unquoted; several for PRECISION("a","b")
    std::string_view value;     // the text after the key's "=" (for a list statement: the list)
    // The value as a list of trimmed, unquoted items; in VALUES and CODES a quoted string
    // that trimming leaves empty is an item too (a position), in other lists it is dropped.
    value_list items;
    std::size_t line = 0;       // where it begins, counting from 1
    // True for VALUES and CODES statements written exactly as KEYWORD[xx]("name")=list;
    // with nothing around them: only those give a dimension its labels or codes.
    bool is_list_form = false;
};

// How the data rows of a KEYS table give one stub variable.
enum class key_kind {
    none,    // no KEYS statement names the variable
    values,  // KEYS("name")=VALUES;  each row names its label
    codes,   // KEYS("name")=CODES;   each row names its code
    other,   // a KEYS statement that says something else (kept in `key_word`)
};

struct dimension {
    std::string_view name;     // in the chosen language, trimmed
    std::string_view default_name;  // in the default language
    bool in_heading = false;   // from a HEADING statement (else from STUB)
    // Labels and codes in the chosen language. A dimension without labels has one position,
    // labelled with its own name; one without codes uses its labels as codes.
    const value_list* labels = nullptr;
    const value_list* codes = nullptr;
    std::size_t positions = 1;  // the labels' count; an empty or missing list counts as one
    key_kind key = key_kind::none;
    std::string_view key_word;  // the value of the KEYS statement
    // What a KEYS row's key is matched against: the default language's labels (VALUES) or
    // codes (CODES), since the data rows are the same in every language; null when the
    // default language has no such list, so that only `default_name` matches.
    const value_list* key_items = nullptr;
};

// The label of a dimension's position as every writer shows it: a dimension without labels
// shows its own name at its one position, and an item that a list lacks is empty.
inline std::string_view label_at(const dimension& dim, std::size_t position) noexcept {
    if (dim.labels == nullptr) return position == 0 ? dim.name : std::string_view();
    return position < dim.labels->size() ? (*dim.labels)[position] : std::string_view();
}

// The code of a dimension's position: a dimension without codes uses its labels as codes.
inline std::string_view code_at(const dimension& dim, std::size_t position) noexcept {
    if (dim.codes == nullptr) return label_at(dim, position);
    return position < dim.codes->size() ? (*dim.codes)[position] : std::string_view();
}

struct table_model {
    table_model() = default;
    table_model(const table_model&) = delete;
    table_model& operator=(const table_model&) = delete;
    table_model(table_model&&) = default;
    table_model& operator=(table_model&&) = default;

    std::vector<statement> statements;  // every statement before DATA=, in file order
    std::string_view default_language;  // of the LANGUAGE statement; empty when there is none
    value_list languages;               // of the LANGUAGES statement
    std::string_view language;          // the language the dimensions are in; empty: default
    std::vector<dimension> dimensions;  // the STUB variables, then the HEADING variables
    std::size_t stub_count = 0;         // how many of them come from STUB
    bool keyed = false;                 // a KEYS table: rows name their stub positions
    std::string_view data;              // the text after "DATA=", to the end
    std::size_t data_line = 0;          // the number of the DATA= line
    // Statements gathered from several lines, kept because the views above point into them.
    std::deque<std::string> joined_statements;

    // The number of cells the dimensions from `first_dimension` on give, all of them by
    // default (saturating at the largest value).
    std::uint64_t cells(std::size_t first_dimension = 0) const noexcept;
};

// Reads the metadata of `px_text` (a byte-order mark at its start already removed) in the
// language `language` (empty: the table's default language). Throws
// std::runtime_error("DATA= section not found in PX file") when no line begins with
// "DATA=", and std::invalid_argument naming the table's languages when `language` is
// neither its default language nor one that its LANGUAGES statement lists. Views in the
// model point into `px_text` or into the model itself.
table_model read_table_model(std::string_view px_text, std::string_view language);

// The statements of `px_text` up to its DATA= line, and where that line is; no dimension
// is resolved. Returns false when there is no DATA= line.
bool read_statements(std::string_view px_text, table_model& model);

// Fills `model.dimensions` from its statements for `language`; see read_table_model.
void resolve_dimensions(table_model& model, std::string_view language);

// The items of a statement's value as its metadata shows them: each quoted string without
// its quotes (pieces that follow one another joined into one), each unquoted word
// (a number, YES, TLIST(A1, "1994"-"1996")) as it stands; the final semicolon is not part
// of the value. Allocates the items.
std::vector<std::string> value_items(std::string_view value);

}  // namespace cubeflat_engine
