// The JSON-stat writer: the dataset's metadata from the table's meaning, then its values
// and the status of its symbols as the cell scanner gives them.
#include "jsonstat_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cell_scanner.hpp"
#include "code_pages.hpp"
#include "csv_writer.hpp"
#include "data_values.hpp"
#include "selection.hpp"
#include "streamed_table.hpp"
#include "table_meaning.hpp"
#include "table_model.hpp"
#include "value_tokens.hpp"

namespace cubeflat_engine {

namespace {

// Appends `text` as a quoted JSON string. Quotes and backslashes get a backslash, control bytes an
// escape, and everything from 0x20 up is copied byte for byte, so the text must already be UTF-8
// for the output to be valid JSON. It appends in place, which lets the head and the status list
// build long texts without a temporary string for each piece.
void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        // Where plain char is signed, a byte of a multi-byte character is negative and would pass
        // the test for control bytes below; the unsigned value keeps it out.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20) {
            constexpr char hex[] = "0123456789abcdef";
            if (c == '\n') {
                out.append("\\n");
            } else if (c == '\t') {
                out.append("\\t");
            } else if (c == '\r') {
                out.append("\\r");
            } else {
                out.append("\\u00").push_back(hex[byte >> 4]);
                out.push_back(hex[byte & 15]);
            }
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

std::string json_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

// True when a decimal number of the table is a JSON number as it stands: no "+", no
// leading zero, digits on both sides of a point.
bool is_json_number(std::string_view text) noexcept {
    // Walks the text once, part by part: "-0.5" passes the sign, one digit, the point and one
    // digit, and ends at the size. value_writer copies a number that passes as it is written,
    // which keeps its digits; one that fails is parsed and printed anew.
    std::size_t at = 0;
    if (at < text.size() && text[at] == '-') ++at;
    const std::size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // A lone 0 is allowed, but "007" has three digits that start with 0 and is refused, as is a
    // text like ".5" with no digit before the point.
    if (at == first || (text[first] == '0' && at - first > 1)) return false;
    if (at < text.size() && text[at] == '.') {
        const std::size_t point = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        // "1." stops here: after the point `at` has not moved.
        if (at == point) return false;
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        const std::size_t exponent = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == exponent) return false;
    }
    // Anything left over, such as a second point or a trailing letter, makes the text no number.
    return at == text.size();
}

// Status entries past this size go to a temporary file, so that a table of symbols does
// not hold them all in memory.
constexpr std::size_t status_in_memory = std::size_t{16} << 20;

struct file_closer {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// Builds the members of the "status" object, each as "index":"symbol", without the braces around
// them. Entries gather in text_ and move to a temporary file whenever that grows large, so the
// whole list is the file's content followed by text_, in the order of the add calls.
class status_list {
public:
    void add(std::uint64_t index, std::string_view symbol) {
        // After a spill text_ is empty although earlier entries stand in the file, so the comma
        // depends on both: without the second test the last entry in the file and the first one in
        // memory would run together.
        if (!text_.empty()) text_.push_back(',');
        else if (spilled_) text_.push_back(',');
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, index).ptr;
        text_.push_back('"');
        text_.append(digits, end);
        text_.append("\":");
        append_json_string(text_, symbol);
        // Tested after the whole entry is in, so an entry is never split between file and memory,
        // and text_ may pass the bound by part of one entry.
        if (text_.size() >= status_in_memory) spill();
    }
    // text_ alone does not tell: it is empty right after a spill, when the entries are all in the
    // file.
    bool empty() const noexcept { return text_.empty() && !spilled_; }

    // Copies the file first and then what is still in memory, which restores the order of the
    // entries. Meant for when the last add is done; value_writer::finish calls it once.
    void write_to(output_buffer& out) {
        if (spilled_) {
            // Besides going back to the start, this is the repositioning that C requires between
            // writing to a stream and reading from it.
            std::rewind(file_.get());
            std::string piece(std::size_t{1} << 20, '\0');
            for (;;) {
                const std::size_t got = std::fread(piece.data(), 1, piece.size(), file_.get());
                if (got == 0) break;
                out.append(std::string_view(piece.data(), got));
            }
        }
        out.append(text_);
    }

private:
    void spill() {
        // The file is opened by the first spill only, so a table with few symbols creates none. A
        // file from tmpfile is removed when it is closed, which file_closer does when the list is
        // destroyed.
        if (!file_) {
            file_.reset(std::tmpfile());
            if (!file_) throw std::runtime_error("Failed to open a temporary file for the status");
        }
        if (std::fwrite(text_.data(), 1, text_.size(), file_.get()) != text_.size()) {
            throw std::runtime_error("Failed to write a temporary file for the status");
        }
        spilled_ = true;
        // Clears the length only after the write has succeeded; later entries start again from an
        // empty text.
        text_.clear();
    }

    std::string text_;
    bool spilled_ = false;
    std::unique_ptr<std::FILE, file_closer> file_;
};

// Whether a note applies to any selected cell: each position it names is selected.
bool holds_somewhere(const cell_rule& rule, const cell_selection& selection) {
    for (std::size_t d = 0; d < rule.positions.size(); ++d) {
        // An unnamed position stands for the whole dimension and excludes nothing, so a rule that
        // names none holds for any selection.
        if (!rule.positions[d]) continue;
        const std::vector<std::size_t>& kept = selection.positions(d);
        // The binary search relies on the selection keeping its positions in ascending order. With
        // positions 1 and 3 kept, a rule that names position 2 ends here.
        if (!std::binary_search(kept.begin(), kept.end(), std::size_t{*rule.positions[d]})) return false;
    }
    return true;
}

// The dataset up to the values: everything the metadata says, of the positions that
// `selection` keeps.
std::string dataset_head(const table_model& model, const cell_selection& selection,
                         const table_meaning& meaning, const cubeflat::options& how) {
    // One date for each period of the whole time dimension, since the labels below look dates up
    // by the table's position and not by the place in the selection. A missing time dimension
    // throws here, before any of the dataset has been written to the output.
    std::vector<std::string> dates;
    if (how.time_dates) {
        if (!meaning.time_dimension) {
            throw std::invalid_argument(
                "The table has no time dimension (no TIMEVAL, no VARIABLE-TYPE time)");
        }
        for (const std::int32_t day : period_days(meaning)) dates.push_back(iso_date(day));
    }
    std::string head = "{\"version\":\"2.0\",\"class\":\"dataset\"";
    if (const auto title = meaning.title ? meaning.title : meaning.contents) {
        head.append(",\"label\":");
        append_json_string(head, *title);
    }
    if (meaning.source) {
        head.append(",\"source\":");
        append_json_string(head, *meaning.source);
    }
    // The latest update: the table's, or the latest of its contents' own; a text that
    // is not written CCYYMMDD hh:mm is left out, since the field is ISO 8601.
    const auto iso = [](std::string_view text) {
        std::string converted = iso_timestamp(text);
        const bool dated = converted.size() >= 10 && converted[4] == '-' && converted[7] == '-';
        return dated ? converted : std::string();
    };
    // An empty string stands for "no usable date". It sorts before every other text, so std::max
    // below replaces it with the first date found.
    std::string updated = meaning.last_updated ? iso(*meaning.last_updated) : std::string();
    if (meaning.contents_dimension) {
        const std::size_t contents = *meaning.contents_dimension;
        const auto& last_updated = meaning.dimensions[contents].last_updated;
        // Only the contents that the selection keeps count. The list of their dates may be shorter
        // than the dimension, hence the test of the size. The dates compare as text, which works
        // because the year comes first, then month and day: "2024-05-01" is greater than
        // "2023-12-31".
        for (const std::size_t p : selection.positions(contents)) {
            if (p < last_updated.size() && last_updated[p]) {
                updated = std::max(updated, iso(*last_updated[p]));
            }
        }
    }
    if (!updated.empty()) {
        head.append(",\"updated\":");
        append_json_string(head, updated);
    }
    head.append(",\"id\":[");
    for (std::size_t d = 0; d < model.dimensions.size(); ++d) {
        if (d != 0) head.push_back(',');
        append_json_string(head, model.dimensions[d].name);
    }
    head.append("],\"size\":[");
    for (std::size_t d = 0; d < model.dimensions.size(); ++d) {
        if (d != 0) head.push_back(',');
        // The number of positions kept, not that of the table. The product of these sizes is the
        // number of cells that the values are indexed by, so they must come from the same
        // selection that value_writer gets.
        head.append(std::to_string(selection.positions(d).size()));
    }
    head.push_back(']');
    if (meaning.time_dimension || meaning.contents_dimension) {
        head.append(",\"role\":{");
        if (meaning.time_dimension) {
            head.append("\"time\":[");
            append_json_string(head, model.dimensions[*meaning.time_dimension].name);
            head.push_back(']');
        }
        if (meaning.contents_dimension) {
            if (meaning.time_dimension) head.push_back(',');
            head.append("\"metric\":[");
            append_json_string(head, model.dimensions[*meaning.contents_dimension].name);
            head.push_back(']');
        }
        head.push_back('}');
    }

    head.append(",\"dimension\":{");
    for (std::size_t d = 0; d < model.dimensions.size(); ++d) {
        const dimension& dim = model.dimensions[d];
        const dimension_meaning& m = meaning.dimensions[d];
        const std::vector<std::size_t>& kept = selection.positions(d);
        if (d != 0) head.push_back(',');
        append_json_string(head, dim.name);
        head.append(":{\"label\":");
        append_json_string(head, dim.name);
        head.append(",\"category\":{\"index\":[");
        for (const std::size_t p : kept) {
            // Positions in a selection are distinct, so only the first equals front() and goes
            // without a comma.
            if (p != kept.front()) head.push_back(',');
            append_json_string(head, code_at(dim, p));
        }
        head.append("],\"label\":{");
        for (const std::size_t p : kept) {
            if (p != kept.front()) head.push_back(',');
            append_json_string(head, code_at(dim, p));
            head.push_back(':');
            // `dates` is filled only when time_dates is set; testing the option here also keeps
            // dates[p] from being read when it is empty.
            append_json_string(head, m.is_time && how.time_dates ? std::string_view(dates[p]) : label_at(dim, p));
        }
        head.push_back('}');
        if (m.is_contents) {
            head.append(",\"unit\":{");
            for (const std::size_t p : kept) {
                if (p != kept.front()) head.push_back(',');
                append_json_string(head, code_at(dim, p));
                head.append(":{");
                // Tells whether a label was written, and so whether the decimals need a comma
                // before them.
                bool first = true;
                if (const auto unit = meaning.unit_at(p)) {
                    head.append("\"label\":");
                    append_json_string(head, *unit);
                    first = false;
                }
                // JSON-stat asks for the decimals of every unit; a table without DECIMALS
                // stores whole numbers.
                if (!first) head.push_back(',');
                head.append("\"decimals\":").append(std::to_string(meaning.decimals_at(p).value_or(0)));
                head.push_back('}');
            }
            head.push_back('}');
        }
        bool any_note = false;
        for (const std::size_t p : kept) {
            const auto& note = m.valuenotes[p];
            const auto& notex = m.valuenotesx[p];
            if (!note && !notex) continue;
            // The first note found opens the object and later ones only add a comma, so a
            // dimension without value notes gets no empty "note".
            head.append(any_note ? "," : ",\"note\":{");
            any_note = true;
            append_json_string(head, code_at(dim, p));
            head.append(":[");
            if (notex) append_json_string(head, *notex);
            if (note) {
                if (notex) head.push_back(',');
                append_json_string(head, *note);
            }
            head.push_back(']');
        }
        if (any_note) head.push_back('}');
        // Closes "category". What follows belongs to the dimension itself: its own notes, which
        // are an array and not an object by code, and its elimination.
        head.push_back('}');
        if (!m.notes.empty()) {
            head.append(",\"note\":[");
            for (std::size_t i = 0; i < m.notes.size(); ++i) {
                if (i != 0) head.push_back(',');
                append_json_string(head, m.notes[i]);
            }
            head.push_back(']');
        }
        if (m.elimination != elimination_kind::none) {
            head.append(",\"extension\":{\"elimination\":");
            // A plain yes becomes the JSON value true; any other kind is written as a string with
            // the text the table gave.
            head.append(m.elimination == elimination_kind::yes ? "true" : json_string(m.elimination_text));
            head.push_back('}');
        }
        head.push_back('}');
    }
    head.push_back('}');

    if (!meaning.notes.empty()) {
        head.append(",\"note\":[");
        for (std::size_t i = 0; i < meaning.notes.size(); ++i) {
            if (i != 0) head.push_back(',');
            append_json_string(head, meaning.notes[i]);
        }
        head.push_back(']');
    }

    head.append(",\"extension\":{\"cubeflat\":{\"symbols\":{");
    for (std::size_t i = 0; i < px_symbols.size(); ++i) {
        if (i != 0) head.push_back(',');
        append_json_string(head, px_symbols[i]);
        head.push_back(':');
        // Every symbol is listed, with null where the table gives it no text of its own.
        head.append(meaning.symbols[i] ? json_string(*meaning.symbols[i]) : "null");
    }
    head.push_back('}');
    for (const auto& [name, rules] : {std::pair{"cell_notes", &meaning.cell_notes},
                                      std::pair{"data_notes", &meaning.data_notes}}) {
        head.append(",\"").append(name).append("\":[");
        bool first_rule = true;
        for (const cell_rule& rule : *rules) {
            // A rule that touches no selected cell is left out. The comma therefore follows
            // first_rule and not the place in the list.
            if (!holds_somewhere(rule, selection)) continue;
            if (!first_rule) head.push_back(',');
            first_rule = false;
            head.append("{\"cell\":{");
            for (std::size_t d = 0; d < model.dimensions.size(); ++d) {
                if (d != 0) head.push_back(',');
                append_json_string(head, model.dimensions[d].name);
                head.push_back(':');
                // "*" stands for a dimension that the rule leaves open.
                append_json_string(head, rule.positions[d] ? code_at(model.dimensions[d], *rule.positions[d])
                                                           : std::string_view("*"));
            }
            head.append("},\"text\":");
            append_json_string(head, rule.text);
            head.push_back('}');
        }
        head.push_back(']');
    }
    // Closes "cubeflat" and "extension" but not the dataset: value_writer goes on from here with
    // ",\"value\":", and its finish writes the last brace.
    head.append("}}");
    return head;
}

// Writes the values as the scanner gives them: an array in the table's order, or the
// cells of a KEYS table as an object by index; symbols go to the status.
class value_writer {
public:
    // The cells given are those `selection` keeps, in the table's order; a KEYS cell's index
    // counts among them.
    value_writer(const table_model& model, const cell_selection& selection, output_buffer& out)
        : keyed_(model.keyed), out_(out), strides_(model.dimensions.size(), 1) {
        // Strides run from the last dimension, which varies fastest, to the first. Kept sizes 2, 3
        // and 4 give strides 12, 4 and 1, so the cell at 1, 2, 3 has index 12 + 8 + 3 = 23.
        for (std::size_t d = model.dimensions.size(); d-- > 1;) {
            strides_[d - 1] = strides_[d] * selection.positions(d).size();
        }
        // Maps each position of the table to its place among those kept: with 1 and 3 kept of
        // four, position 3 maps to 1. Positions left out hold 0, the same as the first one kept,
        // so the map is right only for selected cells. With everything selected the two are equal
        // and no map is built.
        if (keyed_ && !selection.everything()) {
            for (std::size_t d = 0; d < model.dimensions.size(); ++d) {
                std::vector<std::uint64_t> index(model.dimensions[d].positions, 0);
                const std::vector<std::size_t>& kept = selection.positions(d);
                for (std::size_t i = 0; i < kept.size(); ++i) index[kept[i]] = i;
                selected_index_.push_back(std::move(index));
            }
        }
        out_.append(keyed_ ? ",\"value\":{" : ",\"value\":[");
    }

    // Writes one cell. next_ counts the cells given so far; in an array that count is also the
    // index, while a KEYS cell computes its index from `positions`, which array cells do not use.
    void add(const data_cell& cell, const std::vector<std::size_t>& positions) {
        std::uint64_t index = next_;
        if (keyed_) {
            index = 0;
            for (std::size_t d = 0; d < positions.size(); ++d) {
                const std::uint64_t at =
                    selected_index_.empty() ? positions[d] : selected_index_[d][positions[d]];
                index += at * strides_[d];
            }
        }
        // Counted before the writing starts, so next_ is 1 exactly for the first cell, the one
        // without a comma.
        ++next_;
        const data_value value = read_data_value(cell.token);
        if (value.text.size() > std::size_t{1} << 16) {  // a token larger than the buffer
            write_large(index, value);
            return;
        }
        // The 64 spare bytes cover everything besides the token: a comma, two quotes and a colon,
        // at most 20 digits of index, and the 32 allowed for a number that is printed anew.
        char* w = out_.reserve(value.text.size() + 64);
        if (next_ != 1) *w++ = ',';
        if (keyed_) {
            *w++ = '"';
            w = std::to_chars(w, w + 24, index).ptr;
            *w++ = '"';
            *w++ = ':';
        }
        // The null keeps the symbol's place, so that later values in an array do not shift; the
        // symbol itself goes to the status under the same index.
        if (!value.is_number) {
            std::memcpy(w, "null", 4);
            w += 4;
            out_.commit_until(w);
            status_.add(index, value.text);
            return;
        }
        if (is_json_number(value.text)) {
            std::memcpy(w, value.text.data(), value.text.size());
            w += value.text.size();
        } else {
            // A number in a form JSON does not allow, such as "+5" or ".5", is written as the
            // shortest decimal that reads back as the same double: 5 and 0.5.
            double number = 0;
            parse_number(value.text, number);
            w = std::to_chars(w, w + 32, number).ptr;
        }
        out_.commit_until(w);
    }

    // The same output as add for a token of more than 65,536 bytes, built with append instead of
    // in reserved room. A number is always printed from its double here, never copied, so a very
    // long one comes out in a few digits.
    void write_large(std::uint64_t index, const data_value& value) {
        if (next_ != 1) out_.append(",");
        if (keyed_) out_.append("\"" + std::to_string(index) + "\":");
        if (!value.is_number) {
            out_.append("null");
            status_.add(index, value.text);
            return;
        }
        double number = 0;
        parse_number(value.text, number);
        char digits[32];
        out_.append(std::string_view(digits, static_cast<std::size_t>(std::to_chars(digits, digits + 32, number).ptr - digits)));
    }

    // Closes the values, writes the status if there is any and closes the dataset that
    // dataset_head opened. Call it once, after the last cell: the status can only follow when the
    // values are complete.
    void finish() {
        out_.append(keyed_ ? "}" : "]");
        if (!status_.empty()) {
            out_.append(",\"status\":{");
            status_.write_to(out_);
            out_.append("}");
        }
        out_.append("}\n");
    }

private:
    const bool keyed_;
    output_buffer& out_;
    std::vector<std::uint64_t> strides_;
    std::vector<std::vector<std::uint64_t>> selected_index_;  // per dimension, of a KEYS table
    std::uint64_t next_ = 0;
    status_list status_;
};

template <typename Scanner>
void write_values(Scanner& cells, value_writer& values) {
    // The largest 64-bit number, so that the count passed to scan sets no practical limit.
    constexpr std::uint64_t every_cell = ~std::uint64_t{0};
    cells.scan(every_cell, [&](const data_cell& cell) { values.add(cell, cells.positions()); });
}

// Turns an empty setting into "auto", so both ways of reading a table below choose the code page
// alike.
std::string code_page_for_json(const cubeflat::options& how) {
    return how.code_page.empty() ? std::string("auto") : how.code_page;
}

}  // namespace

namespace {

// The dataset of `model`'s cells that `cells` (a cell_scanner, or a selected_scanner of
// `selection`) gives; `read_data` has it read them.
template <typename Scanner, typename ReadData>
cubeflat::result write_dataset(const table_model& model, const cell_selection& selection,
                               Scanner& cells, const cubeflat::options& how, output_buffer& out,
                               ReadData&& read_data) {
    // The head is complete before anything is appended, so an exception while it is built leaves
    // `out` without a partial dataset. It must come before value_writer, whose constructor already
    // writes the opening of "value".
    out.append(dataset_head(model, selection, read_table_meaning(model), how));
    value_writer values(model, selection, out);
    // read_data decides when and how often the scan runs. The writer lives outside the callback,
    // so the count of cells, and with it commas and indices, carries on from one run to the next.
    read_data([&] { write_values(cells, values); });
    values.finish();
    return found_in(model, cells);
}

template <typename ReadData>
cubeflat::result write_selected(const table_model& model, const cubeflat::options& how,
                                output_buffer& out, ReadData&& read_data) {
    // Without a selection the plain cell_scanner is used and `everything` only supplies sizes and
    // positions. The two scanners are different types, which is why write_dataset and the
    // callbacks are generic.
    if (how.where.empty()) {
        const cell_selection everything(model);
        cell_scanner cells(model);
        return write_dataset(model, everything, cells, how, out,
                             [&](auto&& write) { read_data(cells, write); });
    }
    const cell_selection selection = selection_of(model, how);
    selected_scanner cells(model, selection);
    return write_dataset(model, selection, cells, how, out,
                         [&](auto&& write) { read_data(cells, write); });
}

}  // namespace

cubeflat::result write_jsonstat(std::string_view px_text, output_buffer& out,
                                const cubeflat::options& how) {
    // Declared before the model so that text converted into it outlives the model and the scanner
    // that work from it.
    std::string decoded;
    const std::string_view text =
        text_in_code_page(without_byte_order_mark(px_text), code_page_for_json(how), decoded);
    const table_model model = read_table_model(text, how.language);
    // The whole text is at hand, so the scanner needs no feeding and the values are written in one
    // run.
    return write_selected(model, how, out, [](auto&, auto&& write) { write(); });
}

cubeflat::result write_jsonstat_in_pieces(piece_reader& input, output_buffer& out,
                                          const cubeflat::options& how) {
    // The model has to be there before write_selected starts, as the head is written from it; the
    // data section is read only later, through read_data.
    streamed_table table(input, code_page_for_json(how), how.language);
    return write_selected(table.model(), how, out, [&](auto& cells, auto&& write) {
        // The scan runs each time read_data calls back. The view it passes is not needed here,
        // because the scan goes through `cells`, which read_data was given as well.
        table.read_data(cells, [&](std::string_view) { write(); });
    });
}

}  // namespace cubeflat_engine
