// The CSV line writer: escaped fields per dimension, the cached line prefix of the cell
// scanner's current cell, and one line per value.
#include "csv_writer.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cell_scanner.hpp"
#include "code_pages.hpp"
#include "input.hpp"
#include "selection.hpp"
#include "streamed_table.hpp"
#include "data_values.hpp"
#include "table_meaning.hpp"
#include "table_model.hpp"
#include "utils.hpp"

namespace cubeflat_engine {

namespace {

using cubeflat_utils::append_csv_escaped;
using cubeflat_utils::trim_view;

// The header names the columns by the rule of the typed columns (cubeflat_utils::
// unique_column_names), so that `value` is always the value, whatever a dimension is called.
// The names of the dimension columns of the header, in order: per dimension `name`, or
// `name_code` and `name_label`, made unique by the typed tables' rule.
std::vector<std::string> dimension_column_names(const table_model& model,
                                                const cubeflat::options& how) {
    std::vector<std::string> wanted;
    for (const dimension& dim : model.dimensions) {
        if (how.include_codes && how.include_labels) {
            wanted.push_back(std::string(dim.name) + "_code");
            wanted.push_back(std::string(dim.name) + "_label");
        } else if (how.include_codes || how.include_labels) {
            wanted.emplace_back(dim.name);
        }
    }
    std::vector<std::string> names = cubeflat_utils::unique_column_names(
        wanted, how.symbol_column && how.unit_column ? std::vector<std::string>{"unit"}
                                                     : std::vector<std::string>{});
    names.resize(wanted.size());
    return names;
}

void write_header(const table_model& model, const cubeflat::options& how, output_buffer& out) {
    const std::vector<std::string> names = dimension_column_names(model, how);
    const bool unit_column = how.symbol_column && how.unit_column;
    std::string header;
    for (const std::string& name : names) {
        append_csv_escaped(header, name);
        header.push_back(',');
    }
    if (names.empty()) header.push_back(',');  // as every line does without dimension fields
    header.append(how.symbol_column ? "value,symbol" : "value");
    header.append(unit_column ? ",unit\n" : "\n");
    out.append(header);
}

// What the table's meaning changes in its lines: the time dimension's texts replaced by
// ISO dates, and each content's unit field. Made once per conversion, before any output.
struct meaning_fields {
    std::vector<dimension> dimensions;  // the model's, the time dimension's texts dated
    std::deque<std::string> dates;
    value_list date_list;
    std::vector<std::string> unit_fields;  // ",unit" per position of `unit_dimension`
    std::size_t unit_dimension = 0;

    meaning_fields(const table_model& model, const cubeflat::options& how)
        : dimensions(model.dimensions) {
        if (!how.time_dates && !(how.symbol_column && how.unit_column)) return;
        const table_meaning meaning = read_table_meaning(model);
        if (how.time_dates) {
            if (!meaning.time_dimension) {
                throw std::invalid_argument(
                    "The table has no time dimension (no TIMEVAL, no VARIABLE-TYPE time)");
            }
            for (const std::int32_t day : period_days(meaning)) {
                date_list.push_back(dates.emplace_back(iso_date(day)));
            }
            dimension& time = dimensions[*meaning.time_dimension];
            time.labels = &date_list;
            time.codes = &date_list;
        }
        if (how.symbol_column && how.unit_column) {
            unit_dimension = meaning.contents_dimension.value_or(0);
            const std::size_t positions =
                model.dimensions.empty() ? 1 : model.dimensions[unit_dimension].positions;
            for (std::size_t p = 0; p < positions; ++p) {
                std::string field(",");
                append_csv_escaped(field, meaning.unit_at(p).value_or(std::string_view()));
                unit_fields.push_back(std::move(field));
            }
        }
    }

    // The unit field of the cell at `positions`; empty without a unit column.
    std::string_view unit_field(const std::vector<std::size_t>& positions) const noexcept {
        if (unit_fields.empty()) return {};
        return positions.empty() ? std::string_view(unit_fields[0]) : unit_fields[positions[unit_dimension]];
    }
};

// Most pieces of a data line are a few dozen bytes, where a call to memcpy costs more than
// the copy. copy_blocks moves whole 16-byte blocks instead, which may read up to 15 bytes
// past the end of `source` and write as far past `n`: every source handed to it is padded
// and the output buffer has room to spare beyond its capacity.
constexpr std::size_t block = 16;

inline char* copy_blocks(char* to, const char* source, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; i += block) std::memcpy(to + i, source + i, block);
    return to + n;
}

// The text that one dimension contributes to a data line at each of its positions: its
// code and/or label fields, escaped once for the whole conversion, each followed by the
// comma that separates it from the next field.
struct dimension_fields {
    std::string text;  // followed by `block` bytes of padding, see copy_blocks
    std::vector<std::size_t> starts;  // position p is text[starts[p], starts[p + 1])
    std::size_t widest = 0;           // the longest text of any position

    std::string_view at(std::size_t position) const noexcept {
        return std::string_view(text).substr(starts[position],
                                             starts[position + 1] - starts[position]);
    }
};

dimension_fields fields_of(const dimension& dim, bool include_codes, bool include_labels) {
    dimension_fields fields;
    if (!include_codes && !include_labels) return fields;
    fields.starts.reserve(dim.positions + 1);
    // Room for every field unquoted, so that a long list is not copied as the text grows.
    std::size_t plain_size = dim.positions * 2 + block;
    for (std::size_t p = 0; p < dim.positions; ++p) {
        if (include_codes) plain_size += code_at(dim, p).size();
        if (include_labels) plain_size += label_at(dim, p).size();
    }
    fields.text.reserve(plain_size);
    for (std::size_t p = 0; p < dim.positions; ++p) {
        fields.starts.push_back(fields.text.size());
        if (include_codes) append_csv_escaped(fields.text, code_at(dim, p));
        if (include_codes && include_labels) fields.text.push_back(',');
        if (include_labels) append_csv_escaped(fields.text, label_at(dim, p));
        fields.text.push_back(',');
        fields.widest = std::max(fields.widest, fields.text.size() - fields.starts.back());
    }
    fields.starts.push_back(fields.text.size());
    fields.text.append(block, '\0');
    return fields;
}

// The fields of every dimension in output order. A dimension that stands several times in
// the dimension list shares one set of fields, so naming a dimension n times costs n
// pointers, not n copies of its labels.
struct resolved_dimensions {
    std::deque<dimension_fields> distinct;
    std::vector<const dimension_fields*> in_order;
};

struct same_lists {
    const value_list* labels;
    const value_list* codes;
    std::string_view name;
    bool operator==(const same_lists& other) const noexcept {
        return labels == other.labels && codes == other.codes && name == other.name;
    }
};

struct same_lists_hash {
    std::size_t operator()(const same_lists& key) const noexcept {
        return std::hash<std::string_view>{}(key.name) ^
               (std::hash<const void*>{}(key.labels) * 31) ^ std::hash<const void*>{}(key.codes);
    }
};

resolved_dimensions resolve_fields(const std::vector<dimension>& dimensions, bool include_codes,
                                   bool include_labels) {
    resolved_dimensions resolved;
    std::unordered_map<same_lists, const dimension_fields*, same_lists_hash> by_lists;
    resolved.in_order.reserve(dimensions.size());
    for (const dimension& dim : dimensions) {
        const dimension_fields*& fields = by_lists[{dim.labels, dim.codes, dim.name}];
        if (fields == nullptr) {
            fields = &resolved.distinct.emplace_back(fields_of(dim, include_codes, include_labels));
        }
        resolved.in_order.push_back(fields);
    }
    return resolved;
}

// The line prefix of the current cell: the fields of every dimension at its position. It
// is kept in two parts, the fields of all dimensions but the last (rebuilt only from the
// dimension that moved, which is rare) and the last dimension's fields, which are read
// straight from their escaped text.
class line_prefix {
public:
    line_prefix(const std::vector<const dimension_fields*>& dims,
                const std::vector<std::size_t>& positions, bool has_fields)
        : dims_(dims), positions_(positions), head_cached_(fits_head_limit(dims)),
          last_(has_fields && !dims.empty() ? dims.back() : nullptr),
          cached_dims_(has_fields && head_cached_ && !dims.empty() ? dims.size() - 1 : 0),
          head_starts_(dims.size(), 0) {
        if (last_ == nullptr) head_.assign(",");  // every line starts with ","
        head_size_ = head_.size();
        head_.resize(head_size_ + block, '\0');
    }

    // A head too long to keep (many dimensions with long labels: a line can be far larger
    // than the table) is not cached; its fields go to the output straight from their text,
    // so memory stays in proportion to the input whatever the lines are.
    bool head_streamed() const noexcept { return !head_cached_; }
    void append_head_to(output_buffer& out) const {
        for (std::size_t d = 0; d + 1 < dims_.size(); ++d) out.append(dims_[d]->at(positions_[d]));
    }

    // The fields of every dimension but the last; `block` readable bytes follow it.
    std::string_view head() const noexcept { return std::string_view(head_).substr(0, head_size_); }
    // The last dimension's fields; padded likewise.
    std::string_view tail() const noexcept {
        if (last_ == nullptr) return std::string_view(head_).substr(head_size_, 0);
        return last_->at(positions_.back());
    }

    // Follows the scanner to its next cell, where the dimensions from `moved_from` on may
    // have moved.
    void moved(std::size_t moved_from) {
        if (moved_from >= cached_dims_) return;
        head_.resize(head_starts_[moved_from]);
        for (std::size_t d = moved_from; d < cached_dims_; ++d) {
            head_starts_[d] = head_.size();
            head_.append(dims_[d]->at(positions_[d]));
        }
        head_size_ = head_.size();
        head_.resize(head_size_ + block, '\0');
    }

private:
    static bool fits_head_limit(const std::vector<const dimension_fields*>& dims) noexcept {
        constexpr std::size_t head_limit = std::size_t{64} << 10;
        std::size_t widest_head = 0;
        for (std::size_t d = 0; d + 1 < dims.size(); ++d) widest_head += dims[d]->widest;
        return widest_head <= head_limit;
    }

    const std::vector<const dimension_fields*>& dims_;
    const std::vector<std::size_t>& positions_;
    const bool head_cached_;
    const dimension_fields* const last_;  // the last dimension's fields; null: no fields
    const std::size_t cached_dims_;       // the dimensions whose fields the head holds
    std::vector<std::size_t> head_starts_;
    std::string head_;
    std::size_t head_size_ = 0;
};

// A value whose trimmed form is a lone dot is a missing value. Tokens hold no blank or
// semicolon, so only a dot or a double quote can begin one.
inline bool is_missing_value(std::string_view token) noexcept {
    return (token[0] == '.' || token[0] == '"') && trim_view(token) == ".";
}

// Writes one data line: the prefix, then the value field and the line feed. `padded` says
// whether `block` bytes may be read past the token's end (everywhere but the text's end).
// Inlined into the loop over cells: a call per value costs as much as the copying.
__attribute__((always_inline)) inline void write_data_line(const line_prefix& prefix, std::string_view token, bool needs_quotes,
                     bool padded, output_buffer& out) {
    if (prefix.head_streamed()) prefix.append_head_to(out);
    const std::string_view head = prefix.head();
    const std::string_view tail = prefix.tail();
    const bool missing = is_missing_value(token);
    const std::size_t most = head.size() + tail.size() + 2 * token.size() + 3;
    char* w = out.reserve(most);
    if (w == nullptr) {  // a line larger than the whole buffer goes out piece by piece
        out.append(head);
        out.append(tail);
        if (!missing) out.append(cubeflat_utils::csv_escape(token));
        out.append("\n");
        return;
    }
    w = copy_blocks(w, head.data(), head.size());
    w = copy_blocks(w, tail.data(), tail.size());
    if (missing) {
    } else if (!needs_quotes) {
        if (padded) {
            w = copy_blocks(w, token.data(), token.size());
        } else {
            std::memcpy(w, token.data(), token.size());
            w += token.size();
        }
    } else {
        *w++ = '"';
        for (const char c : token) {
            if (c == '"') *w++ = '"';
            *w++ = c;
        }
        *w++ = '"';
    }
    *w++ = '\n';
    out.commit_until(w);
}

// Writes one data line with the value split in two: the number (empty for a symbol), then
// the symbol (empty for a number).
void write_symbol_line(const line_prefix& prefix, std::string_view token, std::string_view suffix,
                       output_buffer& out) {
    if (prefix.head_streamed()) prefix.append_head_to(out);
    const std::string_view head = prefix.head();
    const std::string_view tail = prefix.tail();
    const data_value value = read_data_value(token);
    const std::size_t most = head.size() + tail.size() + 2 * value.text.size() + 4 + suffix.size();
    char* w = out.reserve(most);
    if (w == nullptr) {  // a line larger than the whole buffer goes out piece by piece
        out.append(head);
        out.append(tail);
        if (value.is_number) out.append(value.text);
        out.append(",");
        if (!value.is_number) out.append(cubeflat_utils::csv_escape(value.text));
        out.append(suffix);
        out.append("\n");
        return;
    }
    w = copy_blocks(w, head.data(), head.size());
    w = copy_blocks(w, tail.data(), tail.size());
    if (value.is_number) {
        std::memcpy(w, value.text.data(), value.text.size());
        w += value.text.size();
        *w++ = ',';
    } else if (!cubeflat_utils::needs_csv_quotes(value.text)) {
        *w++ = ',';
        std::memcpy(w, value.text.data(), value.text.size());
        w += value.text.size();
    } else {
        *w++ = ',';
        *w++ = '"';
        for (const char c : value.text) {
            if (c == '"') *w++ = '"';
            *w++ = c;
        }
        *w++ = '"';
    }
    if (!suffix.empty()) {  // an empty view may hold no pointer, which memcpy must not get
        std::memcpy(w, suffix.data(), suffix.size());
        w += suffix.size();
    }
    *w++ = '\n';
    out.commit_until(w);
}

// Reads the values of the data section and writes one line for each, until every cell
// has had its value or the text ends.
// Writes the cells that the scanner has, up to the end of its text at `text_end`.
template <typename Scanner>
void write_cells(Scanner& cells, line_prefix& prefix, const char* text_end,
                 const cubeflat::options& how, const meaning_fields& meaning, output_buffer& out) {
    constexpr std::uint64_t every_cell = ~std::uint64_t{0};
    if (how.symbol_column) {
        cells.scan(every_cell, [&](const data_cell& cell) {
            prefix.moved(cell.moved_from);
            write_symbol_line(prefix, cell.token, meaning.unit_field(cells.positions()), out);
        });
        return;
    }
    // Inlined into the scanner's loop, like write_data_line: a call per value costs as much
    // as the copying.
    cells.scan(every_cell, [&](const data_cell& cell) __attribute__((always_inline)) {
        prefix.moved(cell.moved_from);
        const bool padded =
            static_cast<std::size_t>(text_end - (cell.token.data() + cell.token.size())) >= block;
        write_data_line(prefix, cell.token, cell.needs_quotes, padded, out);
    });
}

template <typename Scanner>
cubeflat::result write_text(const table_model& model, Scanner& cells, std::string_view text,
                            const cubeflat::options& how, output_buffer& out) {
    const meaning_fields meaning(model, how);
    write_header(model, how, out);
    const resolved_dimensions dims =
        resolve_fields(meaning.dimensions, how.include_codes, how.include_labels);
    line_prefix prefix(dims.in_order, cells.positions(), how.include_codes || how.include_labels);
    write_cells(cells, prefix, text.data() + text.size(), how, meaning, out);
    return found_in(model, cells);
}

template <typename Scanner>
cubeflat::result write_pieces(streamed_table& table, Scanner& cells, const cubeflat::options& how,
                              output_buffer& out) {
    const table_model& model = table.model();
    const meaning_fields meaning(model, how);
    write_header(model, how, out);
    const resolved_dimensions dims =
        resolve_fields(meaning.dimensions, how.include_codes, how.include_labels);
    line_prefix prefix(dims.in_order, cells.positions(), how.include_codes || how.include_labels);
    table.read_data(cells, [&](std::string_view text) {
        write_cells(cells, prefix, text.data() + text.size(), how, meaning, out);
    });
    return found_in(model, cells);
}

}  // namespace

cell_selection selection_of(const table_model& model, const cubeflat::options& how) {
    const std::vector<std::string> names = dimension_column_names(model, how);
    const std::size_t per = names.size() / std::max<std::size_t>(model.dimensions.size(), 1);
    std::vector<std::vector<std::string>> column_names(model.dimensions.size());
    for (std::size_t d = 0; d < model.dimensions.size() && per != 0; ++d) {
        for (std::size_t k = 0; k < per; ++k) column_names[d].push_back(names[d * per + k]);
    }
    return select_cells(model, how.where, column_names);
}

cubeflat::result write_csv(std::string_view px_text, output_buffer& out,
                           const cubeflat::options& how, std::size_t threads) {
    check_metadata_limit(px_text, how.max_metadata);
    std::string decoded;
    const std::string_view text =
        text_in_code_page(without_byte_order_mark(px_text), how.code_page, decoded);
    const table_model model = read_table_model(text, how.language);
    if (!how.where.empty()) {
        const cell_selection selection = selection_of(model, how);
        selected_scanner cells(model, selection, threads);
        return write_text(model, cells, text, how, out);
    }
    cell_scanner cells(model);
    return write_text(model, cells, text, how, out);
}

cubeflat::result write_csv_in_pieces(piece_reader& input, output_buffer& out,
                                     const cubeflat::options& how) {
    streamed_table table(input, how.code_page, how.language);
    if (!how.where.empty()) {
        const cell_selection selection = selection_of(table.model(), how);
        selected_scanner cells(table.model(), selection);
        return write_pieces(table, cells, how, out);
    }
    cell_scanner cells(table.model());
    return write_pieces(table, cells, how, out);
}

}  // namespace cubeflat_engine
