// The conversion engine: PX text in, one CSV line per data value out.
#include "cubeflat.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils.hpp"

namespace {

using cubeflat_utils::append_csv_escaped;
using cubeflat_utils::split_quoted_list_sv;
using cubeflat_utils::trim_view;

// ---------------------------------------------------------------------------------------
// Input buffer

// Bytes read from a stream, held in anonymous memory that the kernel may back with huge
// pages: faulting in a large input 4 KiB at a time costs more than reading it.
class input_buffer {
public:
    input_buffer() = default;
    input_buffer(const input_buffer&) = delete;
    input_buffer& operator=(const input_buffer&) = delete;
    ~input_buffer() { release(); }

    char* data() noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    std::string_view view() const noexcept { return {data_, size_}; }
    void grow_size(std::size_t n) noexcept { size_ += n; }

    // Makes room for at least `wanted` bytes in all, keeping the bytes already read. Small
    // inputs take ordinary heap memory; mapping and zeroing a huge page would cost more than
    // converting them.
    void reserve(std::size_t wanted) {
        if (wanted <= capacity_) return;
        constexpr std::size_t huge_page = std::size_t{2} << 20;
        const bool mapped = wanted >= huge_page;
        const std::size_t bytes =
            mapped ? (wanted + huge_page - 1) / huge_page * huge_page : wanted;
        void* fresh = nullptr;
        if (mapped) {
            fresh = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
            if (fresh == MAP_FAILED) throw std::bad_alloc();
            ::madvise(fresh, bytes, MADV_HUGEPAGE);  // a hint; refusal changes nothing
        } else {
            fresh = std::malloc(bytes);
            if (fresh == nullptr) throw std::bad_alloc();
        }
        if (size_ != 0) std::memcpy(fresh, data_, size_);
        release();
        data_ = static_cast<char*>(fresh);
        capacity_ = bytes;
        mapped_ = mapped;
    }

private:
    void release() noexcept {
        if (data_ != nullptr) {
            if (mapped_) {
                ::munmap(data_, capacity_);
            } else {
                std::free(data_);
            }
        }
        data_ = nullptr;
        capacity_ = 0;
    }

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool mapped_ = false;
};

// The number of bytes between the buffer's read position and its end, when the buffer can
// tell (files and string streams can, pipes cannot); 0 otherwise. Only a sizing hint.
std::size_t remaining_size_hint(std::streambuf& source) {
    const auto here = source.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (here == std::streampos(-1)) return 0;
    const auto end = source.pubseekoff(0, std::ios_base::end, std::ios_base::in);
    source.pubseekpos(here, std::ios_base::in);
    if (end == std::streampos(-1) || end < here) return 0;
    const auto remaining = static_cast<unsigned long long>(std::streamoff(end - here));
    constexpr unsigned long long implausible = 1ULL << 42;  // a directory's "size", say
    return remaining < implausible ? static_cast<std::size_t>(remaining) : 0;
}

// Reads every byte from the buffer's position to its end. Read errors that the buffer
// raises (a file stream does, for a directory) propagate: a table is never cut short
// silently.
void read_all(std::streambuf& source, input_buffer& into) {
    constexpr std::size_t probe = 64 * 1024;
    into.reserve(probe);
    into.grow_size(static_cast<std::size_t>(source.sgetn(into.data(), probe)));
    if (into.size() < probe) return;  // short read: the end of the input
    const std::size_t hint = remaining_size_hint(source);
    if (hint != 0) into.reserve(into.size() + hint + 1);
    for (;;) {
        if (into.capacity() == into.size()) into.reserve(into.capacity() * 2);
        const auto room = static_cast<std::streamsize>(into.capacity() - into.size());
        const std::streamsize got = source.sgetn(into.data() + into.size(), room);
        if (got <= 0) return;
        into.grow_size(static_cast<std::size_t>(got));
    }
}

// ---------------------------------------------------------------------------------------
// Lines

// Walks the text line by line. A line ends at LF, CR or CRLF, which gives the same lines
// as turning every CR and CRLF into LF first; a line end at the very end of the text gives
// no extra empty line.
class line_reader {
public:
    explicit line_reader(std::string_view text) noexcept : text_(text) {}

    bool next(std::string_view& line) noexcept {
        if (pos_ >= text_.size()) return false;
        const std::size_t end = std::min(next_of('\n', next_lf_), next_of('\r', next_cr_));
        line = text_.substr(pos_, std::min(end, text_.size()) - pos_);
        if (end >= text_.size()) {
            pos_ = text_.size();
        } else if (text_[end] == '\r' && end + 1 < text_.size() && text_[end + 1] == '\n') {
            pos_ = end + 2;
        } else {
            pos_ = end + 1;
        }
        return true;
    }

    // The text from the start of the next line to the end.
    std::string_view rest() const noexcept { return text_.substr(pos_); }

private:
    // Position of the next `c` at or after the current position; the previous answer is
    // kept while it still lies ahead, so the text is searched once for each byte kind.
    std::size_t next_of(char c, std::size_t& cached) const noexcept {
        if (cached != npos_unknown && cached >= pos_) return cached;  // npos: none left
        const void* const hit = std::memchr(text_.data() + pos_, c, text_.size() - pos_);
        cached = hit == nullptr ? std::string_view::npos
                                : static_cast<std::size_t>(static_cast<const char*>(hit) -
                                                           text_.data());
        return cached;
    }

    static constexpr std::size_t npos_unknown = std::string_view::npos - 1;
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t next_lf_ = npos_unknown;
    std::size_t next_cr_ = npos_unknown;
};

// ---------------------------------------------------------------------------------------
// Table model and metadata statements

using value_list = std::vector<std::string_view>;

struct table_model {
    std::vector<std::string_view> dimensions;  // output order, duplicates kept
    std::unordered_map<std::string_view, value_list> dimension_values;
    std::unordered_map<std::string_view, value_list> dimension_codes;
    // Statements gathered from several lines, kept because the views above point into them.
    std::deque<std::string> joined_statements;
};

// The two groups of a list statement: KEYWORD("name")=list; with nothing around it.
struct list_statement {
    std::string_view name;
    std::string_view list;
};

// Matches the whole statement against KEYWORD("name")=list; where name is one or more
// bytes other than a double quote and the statement's last byte is the semicolon. Linear
// in the statement's length, whatever it holds.
bool match_list_statement(std::string_view statement, std::string_view opening,
                          list_statement& groups) noexcept {
    if (statement.substr(0, opening.size()) != opening) return false;
    const std::size_t close_quote = statement.find('"', opening.size());
    if (close_quote == std::string_view::npos || close_quote == opening.size()) return false;
    const std::size_t list_begin = close_quote + 3;
    if (statement.substr(close_quote, 3) != "\")=") return false;
    if (statement.size() < list_begin + 1 || statement.back() != ';') return false;
    groups.name = statement.substr(opening.size(), close_quote - opening.size());
    groups.list = statement.substr(list_begin, statement.size() - 1 - list_begin);
    return true;
}

// One complete statement: a view into the input when it stood on one line, or the lines
// joined into a string of their own, which is kept only when something points into it.
class statement_text {
public:
    explicit statement_text(std::string_view line) noexcept : text_(line) {}
    explicit statement_text(std::string joined) noexcept
        : joined_(std::move(joined)), text_(joined_), is_joined_(true) {}
    statement_text(const statement_text&) = delete;
    statement_text& operator=(const statement_text&) = delete;

    std::string_view text() const noexcept { return text_; }

    // Moves a joined statement into storage that lives as long as the model, so views taken
    // from it may be kept, and shifts `inner`, a view into the statement, along with it.
    void keep(std::string_view& inner, table_model& model) {
        if (!is_joined_) return;
        const std::size_t offset = static_cast<std::size_t>(inner.data() - text_.data());
        text_ = model.joined_statements.emplace_back(std::move(joined_));
        is_joined_ = false;
        inner = text_.substr(offset, inner.size());
    }

private:
    std::string joined_;
    std::string_view text_;
    bool is_joined_ = false;
};

void take_list_statement(statement_text& statement, std::string_view opening,
                         std::unordered_map<std::string_view, value_list>& lists,
                         table_model& model) {
    list_statement groups;
    if (!match_list_statement(statement.text(), opening, groups)) return;
    if (lists.count(trim_view(groups.name)) != 0) return;  // the first statement wins
    std::string_view whole = statement.text();
    statement.keep(whole, model);
    match_list_statement(whole, opening, groups);
    lists.emplace(trim_view(groups.name), split_quoted_list_sv(groups.list));
}

void process_statement(statement_text& statement, table_model& model) {
    const std::size_t pos = statement.text().find('=');
    if (pos == std::string_view::npos) return;
    const std::string_view key = trim_view(statement.text().substr(0, pos));
    if (key == "STUB" || key == "HEADING") {
        std::string_view value = statement.text().substr(pos + 1);
        statement.keep(value, model);
        for (const std::string_view name : split_quoted_list_sv(value)) {
            model.dimensions.push_back(name);
        }
        return;
    }
    take_list_statement(statement, "VALUES(\"", model.dimension_values, model);
    take_list_statement(statement, "CODES(\"", model.dimension_codes, model);
}

std::string join(const std::vector<std::string_view>& pieces) {
    std::size_t size = 0;
    for (const std::string_view piece : pieces) size += piece.size();
    std::string joined;
    joined.reserve(size);  // exactly: a long list is held once, not in a doubled string
    for (const std::string_view piece : pieces) joined.append(piece);
    return joined;
}

// Reads statements up to the line that begins with "DATA=". Returns false when there is
// none. A statement ends with the line that holds a semicolon, wherever it stands.
bool parse_metadata(line_reader& lines, table_model& model) {
    std::vector<std::string_view> pending_lines;  // the unfinished statement
    std::string_view line;
    while (lines.next(line)) {
        if (line.substr(0, 5) == "DATA=") return true;  // an unfinished statement is dropped
        pending_lines.push_back(line);
        if (line.find(';') == std::string_view::npos) continue;
        if (pending_lines.size() == 1) {
            statement_text statement(line);
            process_statement(statement, model);
        } else {
            statement_text statement(join(pending_lines));
            process_statement(statement, model);
        }
        pending_lines.clear();
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Output

// Where the output buffer's full pieces go.
class chunk_sink {
public:
    // The first buffer to fill, of `bytes` bytes, which the sink owns.
    virtual char* first_buffer(std::size_t bytes) = 0;
    // Takes the `n` bytes at `full`, a buffer the sink gave out, and returns the buffer to
    // fill next: `full` itself once its bytes are written, or another one of the same size
    // while they are still being written.
    virtual char* take(char* full, std::size_t n) = 0;
    // Writes `n` bytes, after everything taken before them, before returning.
    virtual void write(const char* bytes, std::size_t n) = 0;

protected:
    chunk_sink() = default;
    chunk_sink(const chunk_sink&) = default;
    chunk_sink& operator=(const chunk_sink&) = default;
    ~chunk_sink() = default;
};

struct free_bytes {
    void operator()(char* p) const noexcept { std::free(p); }
};
using byte_block = std::unique_ptr<char, free_bytes>;

byte_block allocate_bytes(std::size_t n) {
    byte_block bytes(static_cast<char*>(std::malloc(n)));
    if (!bytes) throw std::bad_alloc();
    return bytes;
}

// Writes to a stream, which throws or not as its exception mask says.
class stream_sink final : public chunk_sink {
public:
    explicit stream_sink(std::ostream& out) noexcept : out_(out) {}
    char* first_buffer(std::size_t bytes) override {
        buffer_ = allocate_bytes(bytes);
        return buffer_.get();
    }
    char* take(char* full, std::size_t n) override {
        write(full, n);
        return full;
    }
    void write(const char* bytes, std::size_t n) override {
        if (n != 0) out_.write(bytes, static_cast<std::streamsize>(n));
    }

private:
    std::ostream& out_;
    byte_block buffer_;
};

// Gathers CSV lines and hands them to a sink in large pieces.
class output_buffer {
public:
    // Writable bytes beyond the capacity, so that short copies may move whole 16-byte blocks.
    static constexpr std::size_t overrun = 32;

    // Large tables get 1 MiB pieces; a small one gets a buffer in proportion to its size,
    // so converting thousands of small tables does not pay for a large buffer each time.
    output_buffer(chunk_sink& sink, std::size_t input_size)
        : sink_(sink),
          capacity_(std::clamp<std::size_t>(input_size * 8, std::size_t{64} << 10,
                                           std::size_t{1} << 20)),
          data_(sink.first_buffer(capacity_ + overrun)) {}

    void append(std::string_view bytes) {
        if (bytes.size() > capacity_ - used_) {
            hand_over();
            if (bytes.size() > capacity_) {
                sink_.write(bytes.data(), bytes.size());
                return;
            }
        }
        std::memcpy(data_ + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
    }

    // Room for `n` more bytes (and `overrun` more that may be scribbled on), or null when
    // `n` exceeds what the buffer can ever hold.
    char* reserve(std::size_t n) {
        if (n > capacity_ - used_) {
            hand_over();
            if (n > capacity_) return nullptr;
        }
        return data_ + used_;
    }
    void commit_until(const char* end) noexcept {
        used_ = static_cast<std::size_t>(end - data_);
    }

    // Writes out what is pending and returns once everything is written. The buffer
    // counts as empty before the write, so a sink that throws is never offered the same
    // bytes twice.
    void flush() {
        sink_.write(data_, std::exchange(used_, 0));
    }

private:
    // Passes the full buffer on; the sink may keep it while it writes and give back another.
    void hand_over() {
        const std::size_t pending = std::exchange(used_, 0);
        if (pending != 0) data_ = sink_.take(data_, pending);
    }

    chunk_sink& sink_;
    const std::size_t capacity_;
    char* data_;  // owned by the sink
    std::size_t used_ = 0;
};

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

// Byte classes of the data section.
enum : unsigned char { separator = 1, cut = 2, quote_trigger = 4 };

constexpr std::array<unsigned char, 256> data_byte_classes() {
    std::array<unsigned char, 256> classes{};
    for (const char c : {' ', '\t', '\v', '\f', '\n', '\r'}) {
        classes[static_cast<unsigned char>(c)] = separator;
    }
    classes[static_cast<unsigned char>(';')] = cut;
    classes[static_cast<unsigned char>(',')] = quote_trigger;
    classes[static_cast<unsigned char>('"')] = quote_trigger;
    return classes;
}

// Skips the bytes that can only continue a token (everything above the space but the
// quote, the comma and the semicolon), eight at a time. Returns the first other byte's
// place, which the caller classifies exactly. In each mask below a borrow can mark only
// bytes after a true match, so the lowest mark is always exact.
inline const char* skip_plain_bytes(const char* p, const char* end) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto zero_bytes = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    while (end - p >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        const std::uint64_t marks = ((v - ones * 0x21) & ~v & highs)  // below 0x21
                                    | zero_bytes(v ^ (ones * '"')) | zero_bytes(v ^ (ones * ',')) |
                                    zero_bytes(v ^ (ones * ';'));
        if (marks != 0) return p + (__builtin_ctzll(marks) >> 3);
        p += 8;
    }
#endif
    const auto plain = [](unsigned char c) { return c > ' ' && c != '"' && c != ',' && c != ';'; };
    while (p != end && plain(static_cast<unsigned char>(*p))) ++p;
    return p;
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
// cell has had its value or the text ends. A semicolon ends its line's values.
void write_data(std::string_view data, const std::vector<const dimension_fields*>& dims,
                bool has_fields, output_buffer& out) {
    static constexpr std::array<unsigned char, 256> classes = data_byte_classes();
    row_cursor cursor(dims, has_fields);
    const char* p = data.data();
    const char* const end = p + data.size();
    const auto class_of = [](char c) { return classes[static_cast<unsigned char>(c)]; };
    while (p != end) {
        const unsigned char k = class_of(*p);
        if (k & separator) {
            ++p;
        } else if (k & cut) {
            while (p != end && *p != '\n' && *p != '\r') ++p;
        } else {
            const char* const start = p;
            unsigned char seen = 0;
            for (;;) {
                p = skip_plain_bytes(p, end);
                if (p == end || (class_of(*p) & (separator | cut))) break;
                seen |= class_of(*p++);  // a comma, a quote or a control byte within the token
            }
            const std::string_view token(start, static_cast<std::size_t>(p - start));
            write_data_line(cursor, token, (seen & quote_trigger) != 0,
                            static_cast<std::size_t>(end - p) >= block, out);
            if (!cursor.advance()) return;
        }
    }
}

void convert_text_to(std::string_view px_text, output_buffer& out, bool include_codes,
                     bool include_labels) {
    line_reader lines(px_text);
    table_model model;
    if (!parse_metadata(lines, model)) {
        throw std::runtime_error("DATA= section not found in PX file");
    }
    write_header(model, include_codes, include_labels, out);
    const resolved_dimensions dims = resolve_dimensions(model, include_codes, include_labels);
    write_data(lines.rest(), dims.in_order, include_codes || include_labels, out);
}

// Converts into a sink and writes out everything before returning. Lines made before a
// failure still belong to the output, so they are written before the failure leaves.
void convert_into(std::string_view px_text, chunk_sink& sink, bool include_codes,
                  bool include_labels) {
    output_buffer buffer(sink, px_text.size());
    try {
        convert_text_to(px_text, buffer, include_codes, include_labels);
    } catch (...) {
        try {
            buffer.flush();
        } catch (...) {
        }
        throw;
    }
    buffer.flush();
}

// ---------------------------------------------------------------------------------------
// Output files

// Writes all `n` bytes. Returns 0, or the error number of the write that failed.
int write_all(int fd, const char* bytes, std::size_t n) noexcept {
    constexpr std::size_t most = std::size_t{1} << 30;  // what one call may safely be asked
    while (n != 0) {
        const ssize_t written = ::write(fd, bytes, std::min(n, most));
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno != 0 ? errno : EIO;
        if (written == 0) return EIO;  // a device that takes nothing would never take the rest
        bytes += written;
        n -= static_cast<std::size_t>(written);
    }
    return 0;
}

// An output file, opened as a file stream opens one for writing (created or truncated, with
// the permissions the umask leaves), and closed with its result checked.
class output_file {
public:
    explicit output_file(const std::string& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) {
        if (fd_ < 0) throw std::runtime_error("Failed to open output file");
    }
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    ~output_file() {
        if (fd_ >= 0) ::close(fd_);
    }

    int fd() const noexcept { return fd_; }

    // Closing is where a file system may report a write that failed late.
    void close() {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0 && errno != EINTR) throw cubeflat::write_error(errno);
    }

private:
    int fd_;
};

// Writes the pieces of one conversion to a file descriptor. From the second piece on, a thread of its
// own writes each piece while the next one is made: writing a large file costs about as
// much as making its lines, so the two overlap instead of adding up. A table that fits in
// one piece is written on the calling thread and starts no thread. A failed write ends the
// conversion at the next piece with "Failed to write output file"; nothing after it is
// written.
class file_sink final : public chunk_sink {
public:
    explicit file_sink(int fd) noexcept : fd_(fd) {}
    file_sink(const file_sink&) = delete;
    file_sink& operator=(const file_sink&) = delete;
    ~file_sink() { stop_writer(); }

    char* first_buffer(std::size_t bytes) override {
        buffer_bytes_ = bytes;
        buffers_[0] = allocate_bytes(bytes);
        return buffers_[0].get();
    }

    char* take(char* full, std::size_t n) override {
        if (!writer_.joinable() && !start_writer()) {
            write(full, n);  // no thread to be had: write here, as a stream would
            return full;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        wait_until_idle(lock);
        piece_ = full;
        piece_size_ = n;
        changed_.notify_all();
        // The writer is done with the other buffer: it wrote the piece before this one.
        return full == buffers_[0].get() ? buffers_[1].get() : buffers_[0].get();
    }

    void write(const char* bytes, std::size_t n) override {
        if (writer_.joinable()) {
            std::unique_lock<std::mutex> lock(mutex_);
            wait_until_idle(lock);
        }
        if (n == 0) return;
        const int error = write_all(fd_, bytes, n);
        if (error != 0) throw cubeflat::write_error(error);
    }

    // Returns once every piece is written and the thread has ended.
    void finish() {
        const int error = stop_writer();
        if (error != 0) throw cubeflat::write_error(error);
    }

private:
    bool start_writer() {
        buffers_[1] = allocate_bytes(buffer_bytes_);
        try {
            writer_ = std::thread([this] { write_pieces(); });
        } catch (const std::system_error&) {
            buffers_[1].reset();
            return false;
        }
        return true;
    }

    // Waits for the writer to finish its piece; throws if a write has failed.
    void wait_until_idle(std::unique_lock<std::mutex>& lock) {
        changed_.wait(lock, [this] { return piece_ == nullptr; });
        if (error_ != 0) throw cubeflat::write_error(error_);
    }

    void write_pieces() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return piece_ != nullptr || stopping_; });
            if (piece_ == nullptr) return;
            const char* const bytes = piece_;
            const std::size_t n = piece_size_;
            lock.unlock();
            const int error = write_all(fd_, bytes, n);
            lock.lock();
            error_ = error;
            piece_ = nullptr;
            changed_.notify_all();
        }
    }

    // Lets the writer finish its piece and end. Returns the error number of a write that
    // failed, or 0.
    int stop_writer() noexcept {
        if (!writer_.joinable()) return 0;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        writer_.join();
        return error_;
    }

    const int fd_;
    std::size_t buffer_bytes_ = 0;  // of each buffer
    std::array<byte_block, 2> buffers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    const char* piece_ = nullptr;  // what the writer has to write, null when it is idle
    std::size_t piece_size_ = 0;
    int error_ = 0;  // of the write that failed
    bool stopping_ = false;
    std::thread writer_;
};

// What the file system says of a path; all zero when it cannot tell.
struct stat status_of(const std::string& path) noexcept {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) info = {};
    return info;
}

bool same_regular_file(const struct stat& a, const struct stat& b) noexcept {
    return S_ISREG(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

cubeflat::write_error::write_error(int error_number)
    : std::runtime_error("Failed to write output file"), error_number_(error_number) {}

void cubeflat::convert_text_to_descriptor(std::string_view px_text, int fd, bool include_codes,
                                          bool include_labels) {
    file_sink sink(fd);
    convert_into(px_text, sink, include_codes, include_labels);
    sink.finish();
}

void cubeflat::convert_text(std::string_view px_text, std::ostream& out, bool include_codes,
                            bool include_labels) {
    stream_sink sink(out);
    convert_into(px_text, sink, include_codes, include_labels);
}

void cubeflat::convert_stream_binary(std::istream& in, std::ostream& out, bool include_codes,
                                     bool include_labels) {
    input_buffer text;
    if (std::streambuf* const source = in.rdbuf()) read_all(*source, text);
    convert_text(text.view(), out, include_codes, include_labels);
}

void cubeflat::convert(const std::string& input_path, const std::string& output_path,
                       bool include_codes, bool include_labels) {
    if (input_path.find('\0') != std::string::npos ||
        output_path.find('\0') != std::string::npos) {
        throw std::invalid_argument("Path contains a NUL byte");
    }
    std::ifstream in(input_path, std::ios_base::in | std::ios_base::binary);
    const struct stat input_status = status_of(input_path);
    // A directory opens like a file here but cannot be read as one.
    if (!in || S_ISDIR(input_status.st_mode)) throw std::runtime_error("Failed to open input file");
    // Opening the output truncates it, which would wipe out an input it is the same file as.
    if (same_regular_file(input_status, status_of(output_path))) {
        throw std::runtime_error("Input and output are the same file");
    }
    output_file out(output_path);
    input_buffer text;
    read_all(*in.rdbuf(), text);
    convert_text_to_descriptor(text.view(), out.fd(), include_codes, include_labels);
    out.close();
}
