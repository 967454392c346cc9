// The CSV line writer: escaped fields per dimension, the row odometer with its cached line
// prefix, and one line per value.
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
#include "lines.hpp"
#include "table_model.hpp"
#include "utils.hpp"

namespace cubeflat_engine {

namespace {

using cubeflat_utils::append_csv_escaped;
using cubeflat_utils::trim_view;

void write_header(const table_model& model, bool include_codes, bool include_labels,
                  output_buffer& out) {
    std::string header;
    std::string column;
    bool first_col = true;
    for (const std::string_view stored : model.dimensions) {
        if (!include_codes && !include_labels) break;  // no dimension columns at all
        const std::string_view dim = trim_view(stored);
        if (!first_col) header.push_back(',');
        first_col = false;
        if (include_codes && include_labels) {
            column.assign(dim).append("_code");
            append_csv_escaped(header, column);
            header.push_back(',');
            column.assign(dim).append("_label");
            append_csv_escaped(header, column);
        } else {
            append_csv_escaped(header, dim);
        }
    }
    header.append(",value\n");
    out.append(header);
}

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
    std::size_t positions = 1;        // a dimension without labels counts as one position
    std::size_t widest = 0;           // the longest text of any position

    std::string_view at(std::size_t position) const noexcept {
        return std::string_view(text).substr(starts[position],
                                             starts[position + 1] - starts[position]);
    }
};

// An item that a list does not have (an empty label list, a code list shorter than the
// labels) is written as an empty field.
std::string_view item_or_empty(const value_list& list, std::size_t index) noexcept {
    return index < list.size() ? list[index] : std::string_view();
}

dimension_fields fields_of(const table_model& model, std::string_view name, bool include_codes,
                           bool include_labels) {
    const value_list fallback{name};  // a dimension without labels shows its own name
    const auto labels_found = model.dimension_values.find(name);
    const value_list& labels =
        labels_found != model.dimension_values.end() ? labels_found->second : fallback;
    const auto codes_found = model.dimension_codes.find(name);
    const value_list& codes =
        codes_found != model.dimension_codes.end() ? codes_found->second : labels;

    dimension_fields fields;
    fields.positions = std::max<std::size_t>(labels.size(), 1);
    if (!include_codes && !include_labels) return fields;
    fields.starts.reserve(fields.positions + 1);
    // Room for every field unquoted, so that a long list is not copied as the text grows.
    std::size_t plain_size = fields.positions * 2 + block;
    for (std::size_t p = 0; p < fields.positions; ++p) {
        if (include_codes) plain_size += item_or_empty(codes, p).size();
        if (include_labels) plain_size += item_or_empty(labels, p).size();
    }
    fields.text.reserve(plain_size);
    for (std::size_t p = 0; p < fields.positions; ++p) {
        fields.starts.push_back(fields.text.size());
        if (include_codes) append_csv_escaped(fields.text, item_or_empty(codes, p));
        if (include_codes && include_labels) fields.text.push_back(',');
        if (include_labels) append_csv_escaped(fields.text, item_or_empty(labels, p));
        fields.text.push_back(',');
        fields.widest = std::max(fields.widest, fields.text.size() - fields.starts.back());
    }
    fields.starts.push_back(fields.text.size());
    fields.text.append(block, '\0');
    return fields;
}

// The fields of every dimension in output order. A name that stands several times in the
// dimension list shares one set of fields, so naming a dimension n times costs n pointers,
// not n copies of its labels.
struct resolved_dimensions {
    std::deque<dimension_fields> distinct;
    std::vector<const dimension_fields*> in_order;
};

resolved_dimensions resolve_dimensions(const table_model& model, bool include_codes,
                                       bool include_labels) {
    resolved_dimensions resolved;
    std::unordered_map<std::string_view, const dimension_fields*> by_name;
    resolved.in_order.reserve(model.dimensions.size());
    for (const std::string_view stored : model.dimensions) {
        const std::string_view name = trim_view(stored);
        const dimension_fields*& fields = by_name[name];
        if (fields == nullptr) {
            fields = &resolved.distinct.emplace_back(
                fields_of(model, name, include_codes, include_labels));
        }
        resolved.in_order.push_back(fields);
    }
    return resolved;
}

// The odometer over the dimensions and the line prefix it implies: the fields of every
// dimension at its current position. The prefix is kept in two parts, the fields of all
// dimensions but the last (rebuilt only from the dimension that moved, which is rare) and
// the last dimension's fields, which are read straight from their escaped text.
class row_cursor {
public:
    row_cursor(const std::vector<const dimension_fields*>& dims, bool has_fields)
        : dims_(dims), has_fields_(has_fields), head_cached_(fits_head_limit(dims)),
          indices_(dims.size(), 0), head_starts_(dims.size(), 0) {
        if (!has_fields_ || dims_.empty()) head_.assign(",");  // every line starts with ","
        head_size_ = head_.size();
        rebuild_head_from(0);
        head_.resize(head_size_ + block, '\0');
    }

    // A head too long to keep (many dimensions with long labels: a line can be far larger
    // than the table) is not cached; its fields go to the output straight from their text,
    // so memory stays in proportion to the input whatever the lines are.
    bool head_streamed() const noexcept { return !head_cached_; }
    void append_head_to(output_buffer& out) const;

    // The fields of every dimension but the last; `block` readable bytes follow it.
    std::string_view head() const noexcept { return std::string_view(head_).substr(0, head_size_); }
    // The last dimension's fields; padded likewise.
    std::string_view tail() const noexcept {
        if (!has_fields_ || dims_.empty()) return std::string_view(head_).substr(head_size_, 0);
        return dims_.back()->at(indices_.back());
    }

    // Moves to the next cell, last dimension fastest. Returns false once every dimension
    // has wrapped around: every cell has had its value.
    bool advance() {
        for (std::size_t d = dims_.size(); d-- > 0;) {
            if (++indices_[d] < dims_[d]->positions) {
                if (d + 1 < dims_.size()) {
                    rebuild_head_from(d);
                    head_.resize(head_size_ + block, '\0');
                }
                return true;
            }
            indices_[d] = 0;
        }
        return false;
    }

private:
    static bool fits_head_limit(const std::vector<const dimension_fields*>& dims) noexcept {
        constexpr std::size_t head_limit = std::size_t{64} << 10;
        std::size_t widest_head = 0;
        for (std::size_t d = 0; d + 1 < dims.size(); ++d) widest_head += dims[d]->widest;
        return widest_head <= head_limit;
    }

    void rebuild_head_from(std::size_t first) {
        if (!has_fields_ || !head_cached_ || first + 1 >= dims_.size()) return;
        head_.resize(head_starts_[first]);
        for (std::size_t d = first; d + 1 < dims_.size(); ++d) {
            head_starts_[d] = head_.size();
            head_.append(dims_[d]->at(indices_[d]));
        }
        head_size_ = head_.size();
    }

    const std::vector<const dimension_fields*>& dims_;
    const bool has_fields_;
    const bool head_cached_;
    std::vector<std::size_t> indices_;
    std::vector<std::size_t> head_starts_;
    std::string head_;
    std::size_t head_size_ = 0;
};

void row_cursor::append_head_to(output_buffer& out) const {
    for (std::size_t d = 0; d + 1 < dims_.size(); ++d) out.append(dims_[d]->at(indices_[d]));
}

// A value whose trimmed form is a lone dot is a missing value. Tokens hold no blank or
// semicolon, so only a dot or a double quote can begin one.
inline bool is_missing_value(std::string_view token) noexcept {
    return (token[0] == '.' || token[0] == '"') && trim_view(token) == ".";
}

// Writes one data line: the prefix, then the value field and the line feed. `padded` says
// whether `block` bytes may be read past the token's end (everywhere but the text's end).
void write_data_line(const row_cursor& cursor, std::string_view token, bool needs_quotes,
                     bool padded, output_buffer& out) {
    if (cursor.head_streamed()) cursor.append_head_to(out);
    const std::string_view head = cursor.head();
    const std::string_view tail = cursor.tail();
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

// Reads the values that follow the "DATA=" line and writes one line for each, until every
// cell has had its value or the text ends.
void write_data(std::string_view data, const std::vector<const dimension_fields*>& dims,
                bool has_fields, output_buffer& out) {
    row_cursor cursor(dims, has_fields);
    scan_tokens(data, [&](std::string_view token, bool needs_quotes, std::size_t bytes_after) {
        write_data_line(cursor, token, needs_quotes, bytes_after >= block, out);
        return cursor.advance();
    });
}

}  // namespace

cubeflat::result write_csv(std::string_view px_text, output_buffer& out,
                           const cubeflat::options& how) {
    const bool include_codes = how.include_codes;
    const bool include_labels = how.include_labels;
    line_reader lines(px_text);
    table_model model;
    if (!parse_metadata(lines, model)) {
        throw std::runtime_error("DATA= section not found in PX file");
    }
    write_header(model, include_codes, include_labels, out);
    const resolved_dimensions dims = resolve_dimensions(model, include_codes, include_labels);
    write_data(lines.rest(), dims.in_order, include_codes || include_labels, out);
    return {};
}

}  // namespace cubeflat_engine
