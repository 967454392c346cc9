// The Arrow column writer: dictionaries and column names, record batches from a cell
// sink, and the C structures that hand them over, each with its own release callback.
#include "arrow_writer.hpp"

#include <sched.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <new>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "utils.hpp"
#include "work_threads.hpp"

namespace cubeflat_engine {

std::vector<std::string> column_names(const std::vector<dimension_text>& dimensions,
                                      dimension_columns columns,
                                      const std::vector<std::string>& extra_names) {
    std::vector<std::string> wanted;
    for (const dimension_text& dimension : dimensions) {
        const std::string name(dimension.name);
        if (columns == dimension_columns::both && !dimension.as_dates) {
            wanted.push_back(name + "_code");
            wanted.push_back(name + "_label");
        } else {
            wanted.push_back(name);
        }
    }
    // The extra columns keep their names, as `value` and `symbol` do.
    std::vector<std::string> names = cubeflat_utils::unique_column_names(wanted, extra_names);
    names.insert(names.end(), extra_names.begin(), extra_names.end());
    return names;
}

std::size_t default_thread_count() {
    if (const char* setting = std::getenv("CUBEFLAT_THREADS")) {
        const std::string_view text(setting);
        std::size_t count = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
        if (error == std::errc{} && end == text.data() + text.size() && count > 0) return count;
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

std::int32_t string_dictionary::append(std::string_view text) {
    constexpr std::size_t most = std::numeric_limits<std::int32_t>::max();
    if (text.size() > most - data.size() || size() >= most) {
        throw std::length_error("Strings of a column pass the 2 GiB of an Arrow string array");
    }
    data.append(text);
    offsets.push_back(static_cast<std::int32_t>(data.size()));
    return static_cast<std::int32_t>(size() - 1);
}

cell_sink::cell_sink(const std::vector<dimension_column_plan>& plans, std::size_t capacity,
                     cell_slots slots, null_slots nulls)
    : plans_(plans), capacity_(capacity), slots_(std::move(slots)), nulls_(nulls) {}

void cell_sink::refuse(const char* why) { throw std::out_of_range(why); }

bool cell_sink::add_other_value(std::string_view token, std::size_t row, double& number,
                                const char* readable_end) {
    // Symbols repeat, most often as the same bytes as the last one: those need no unquoting
    // and no attempt as a number.
    if (token != last_symbol_token_) {
        const std::string_view text = unquoted_value(token);
        if (parse_number(text, number)) return true;
        symbol_index(text);
        last_symbol_token_ = token;
        if (token.size() <= 8 && readable_end - token.data() >= 8) {
            const std::uint64_t bytes = first_bytes(token.data(), token.size());
            recent_symbols_[recent_slot(bytes, token.size())] = {bytes, token.size(), last_symbol_index_};
        }
    }
    write_symbol(last_symbol_index_, row);
    return false;
}

void cell_sink::set_value_bits(std::size_t from, std::size_t to, bool set) noexcept {
    std::uint8_t* const valid = slots_.value_valid;
    const auto change = [&](std::size_t byte, unsigned bits) {
        valid[byte] = static_cast<std::uint8_t>(set ? valid[byte] | bits : valid[byte] & ~bits);
    };
    // The bytes that hold part of the range, bit by bit; the whole ones at once.
    while (from < to && (from & 7) != 0) {
        change(from >> 3, 1u << (from & 7));
        ++from;
    }
    const std::size_t whole_to = from + (to - from) / 8 * 8;
    if (whole_to > from) std::memset(valid + (from >> 3), set ? 0xFF : 0, (whole_to - from) >> 3);
    for (from = whole_to; from < to; ++from) change(from >> 3, 1u << (from & 7));
}

namespace {

// Each C structure handed out owns one node through its private_data, and the node owns
// the structures of its children and dictionary. A consumer may move a child out (a bitwise
// copy, then the child's release set to null), so every child has a node of its own and the
// parent releases only the children still in place.
template <typename Node, typename Structure>
void release_node(Structure* structure) noexcept {
    const std::unique_ptr<Node> node(static_cast<Node*>(structure->private_data));
    for (Structure& child : node->children) {
        if (child.release != nullptr) child.release(&child);
    }
    if (node->dictionary.release != nullptr) node->dictionary.release(&node->dictionary);
    structure->release = nullptr;
}

struct schema_node {
    std::string name;
    std::vector<ArrowSchema> children;
    std::vector<ArrowSchema*> child_pointers;
    ArrowSchema dictionary{};
};

// Fills `out` with a schema of `children` children, all still empty, and returns its node,
// which `out` owns from here on.
schema_node& start_schema(ArrowSchema* out, const char* format, std::string_view name,
                          std::int64_t flags, std::size_t children) {
    auto node = std::make_unique<schema_node>();
    node->name.assign(name);
    node->children.resize(children);
    for (ArrowSchema& child : node->children) node->child_pointers.push_back(&child);
    *out = ArrowSchema{};
    out->format = format;
    out->name = node->name.c_str();
    out->flags = flags;
    out->n_children = static_cast<std::int64_t>(children);
    out->children = children == 0 ? nullptr : node->child_pointers.data();
    out->release = &release_node<schema_node, ArrowSchema>;
    out->private_data = node.get();
    return *node.release();
}

// A column of days since 1970-01-01.
void fill_date_field(ArrowSchema* out, std::string_view name) { start_schema(out, "tdD", name, 0, 0); }

// A dictionary-encoded string column: indices (int32 unless `format` says "c" for int8 or
// "s" for int16) into UTF-8 strings.
void fill_dictionary_field(ArrowSchema* out, std::string_view name, std::int64_t flags,
                           const char* format = "i") {
    schema_node& node = start_schema(out, format, name, flags, 0);
    start_schema(&node.dictionary, "u", "", 0, 0);
    out->dictionary = &node.dictionary;
}

struct array_node {
    std::shared_ptr<const void> owner;  // what the buffers point into
    std::array<const void*, 3> buffers{};
    std::vector<ArrowArray> children;
    std::vector<ArrowArray*> child_pointers;
    ArrowArray dictionary{};
};

struct array_shape {
    std::size_t length = 0;
    std::size_t null_count = 0;
    std::size_t buffer_count = 0;
    std::array<const void*, 3> buffers{};
    std::size_t children = 0;
};

array_node& start_array(ArrowArray* out, const array_shape& shape,
                        std::shared_ptr<const void> owner) {
    auto node = std::make_unique<array_node>();
    node->owner = std::move(owner);
    node->buffers = shape.buffers;
    node->children.resize(shape.children);
    for (ArrowArray& child : node->children) node->child_pointers.push_back(&child);
    *out = ArrowArray{};
    out->length = static_cast<std::int64_t>(shape.length);
    out->null_count = static_cast<std::int64_t>(shape.null_count);
    out->n_buffers = static_cast<std::int64_t>(shape.buffer_count);
    out->buffers = node->buffers.data();
    out->n_children = static_cast<std::int64_t>(shape.children);
    out->children = shape.children == 0 ? nullptr : node->child_pointers.data();
    out->release = &release_node<array_node, ArrowArray>;
    out->private_data = node.get();
    return *node.release();
}

void fill_string_array(ArrowArray* out, const string_dictionary& strings,
                       std::shared_ptr<const void> owner) {
    array_shape shape;
    shape.length = strings.size();
    shape.buffer_count = 3;
    shape.buffers = {nullptr, strings.offsets.data(), strings.data.data()};
    start_array(out, shape, std::move(owner));
}

// Releases a structure that was being filled when an exception left, so that nothing of
// it leaks and the caller's structure stays marked as released.
template <typename Structure>
struct release_unless_done {
    Structure* out;
    bool done = false;
    ~release_unless_done() {
        if (!done && out->release != nullptr) out->release(out);
    }
};

}  // namespace

namespace {

// Has the cursor hand `rows` cells to `sink`, whose first is cell `first` of `total`.
void take_cells(cell_cursor& cursor, cell_sink& sink, std::size_t rows, std::uint64_t first,
                std::uint64_t total) {
    const std::size_t handed = cursor.next_cells(sink, rows);
    if (handed != rows || sink.rows() != rows) {
        throw std::runtime_error("The table's cells ended after " +
                                 std::to_string(first + sink.rows()) + " of " +
                                 std::to_string(total));
    }
}

// One dictionary for cells written in parts, each part with a dictionary of its own, whose
// part p holds rows [first_row(p), first_row(p + 1)): the first part's dictionary, then each
// later part's symbols that it lacks, so that a symbol keeps the index it has where it first
// came; the slots of a part whose symbols moved are rewritten.
template <typename First_row>
string_dictionary merge_symbols(std::vector<string_dictionary>& parts, First_row first_row,
                                std::int32_t* indices, const std::uint8_t* valid) {
    string_dictionary merged = std::move(parts[0]);
    if (parts.size() == 1) return merged;
    std::unordered_map<std::string, std::int32_t> index_of;
    for (std::size_t i = 0; i < merged.size(); ++i) {
        index_of.emplace(merged.data.substr(static_cast<std::size_t>(merged.offsets[i]),
                                            static_cast<std::size_t>(merged.offsets[i + 1] -
                                                                     merged.offsets[i])),
                         static_cast<std::int32_t>(i));
    }
    for (std::size_t part = 1; part < parts.size(); ++part) {
        const string_dictionary& own = parts[part];
        std::vector<std::int32_t> index_in_merged;
        bool moved = false;
        for (std::size_t i = 0; i < own.size(); ++i) {
            std::string text = own.data.substr(
                static_cast<std::size_t>(own.offsets[i]),
                static_cast<std::size_t>(own.offsets[i + 1] - own.offsets[i]));
            auto found = index_of.find(text);
            if (found == index_of.end()) {
                const std::int32_t index = merged.append(text);
                found = index_of.emplace(std::move(text), index).first;
            }
            index_in_merged.push_back(found->second);
            moved = moved || found->second != static_cast<std::int32_t>(i);
        }
        if (!moved) continue;
        for (std::size_t row = first_row(part); row < first_row(part + 1); ++row) {
            if ((valid[row >> 3] >> (row & 7)) & 1) {
                indices[row] = index_in_merged[static_cast<std::size_t>(indices[row])];
            }
        }
    }
    return merged;
}

}  // namespace

// The columns of one batch: made by sinks over their slots, in pieces that may be made at
// once, each by a cursor of its own, then handed out.
class batch_builder {
public:
    struct columns {
        std::size_t rows = 0;
        std::size_t symbols = 0;
        // Per dimension column, what it hands out: a column of the batch's own, or a window
        // of a pattern that the table holds.
        std::vector<const std::int32_t*> dimension_data;
        std::vector<page_array<std::int32_t>> own_indices;
        page_array<double> values;
        std::vector<std::uint8_t> value_valid;
        page_array<std::int32_t> symbol_indices;
        std::vector<std::uint8_t> symbol_valid;
        string_dictionary symbol_dictionary;
        // Per extra column: indices (of the table's width for the column), validity, nulls,
        // and a dictionary of the batch's own.
        std::vector<column_buffer<std::uint8_t>> extra_indices;
        std::vector<std::vector<std::uint8_t>> extra_valid;
        std::vector<std::size_t> extra_nulls;
        std::vector<string_dictionary> extra_dictionaries;
    };

    // A batch of `rows` cells from cell `first`, being made: piece p holds its rows
    // [p x piece_rows, (p + 1) x piece_rows), which a multiple of 64 keeps from sharing a
    // bitmap byte with another piece.
    struct in_making {
        std::uint64_t first = 0;
        std::size_t rows = 0;
        std::size_t piece_rows = 1;
        std::shared_ptr<columns> batch;
        // The position of every dimension per cell, for the extra columns of cells with
        // positions.
        std::vector<page_array<std::int32_t>> positions;
        std::vector<string_dictionary> symbols;  // per piece
        std::vector<std::size_t> symbol_counts;  // per piece
        std::vector<std::exception_ptr> failures;  // per piece

        std::size_t pieces() const noexcept {
            return rows <= piece_rows ? 1 : (rows + piece_rows - 1) / piece_rows;
        }
        std::size_t piece_first(std::size_t piece) const noexcept {
            return std::min(rows, piece * piece_rows);
        }
    };

    // The columns of `rows` cells from cell `first`, not written yet, in pieces of
    // `piece_rows` (a multiple of 64, or at least `rows`).
    static std::unique_ptr<in_making> start(const arrow_table& table, std::uint64_t first,
                                            std::size_t rows, std::size_t piece_rows) {
        auto making = std::make_unique<in_making>();
        making->first = first;
        making->rows = rows;
        making->piece_rows = std::max<std::size_t>(piece_rows, 1);
        const std::size_t pieces = making->pieces();
        making->symbols.resize(pieces);
        making->symbol_counts.resize(pieces);
        making->failures.resize(pieces);
        auto batch = std::make_shared<columns>();
        const std::size_t dimension_columns = table.plans_.size();
        batch->values = page_array<double>(rows);
        batch->value_valid.resize((rows + 7) / 8);
        batch->symbol_indices = page_array<std::int32_t>(rows);
        batch->symbol_valid.resize((rows + 7) / 8);
        batch->own_indices.resize(dimension_columns);
        batch->dimension_data.resize(dimension_columns);
        if (table.odometer_.empty()) {
            for (page_array<std::int32_t>& column : batch->own_indices) column = page_array<std::int32_t>(rows);
            for (std::size_t k = dimension_columns; k < table.sink_plans_.size(); ++k) {
                making->positions.emplace_back(rows);
            }
        }
        making->batch = std::move(batch);
        return making;
    }

    // Writes piece `piece` of `making` by `cursor`, which stands at its first cell, or by a
    // cursor opened there when it is null. Pieces of one batch may be made at once.
    static void make_piece(const arrow_table& table, in_making& making, std::size_t piece,
                           cell_cursor* cursor) {
        columns& batch = *making.batch;
        const std::size_t from = making.piece_first(piece);
        const std::size_t rows = making.piece_first(piece + 1) - from;
        cell_slots slots;
        if (table.odometer_.empty()) {
            for (const page_array<std::int32_t>& column : batch.own_indices) {
                slots.dimension_indices.push_back(column.data() + from);
            }
            for (const page_array<std::int32_t>& column : making.positions) {
                slots.dimension_indices.push_back(column.data() + from);
            }
        }
        slots.values = batch.values.data() + from;
        slots.value_valid = batch.value_valid.data() + from / 8;
        slots.symbol_indices = batch.symbol_indices.data() + from;
        slots.symbol_valid = batch.symbol_valid.data() + from / 8;
        std::unique_ptr<cell_cursor> own;
        if (cursor == nullptr) {
            own = table.cells_->open_at(making.first + from);
            cursor = own.get();
        }
        cell_sink sink(table.sink_plans_, rows, std::move(slots));
        take_cells(*cursor, sink, rows, making.first + from, table.rows());
        making.symbol_counts[piece] = sink.symbols();
        making.symbols[piece] = sink.take_symbols();
    }

    // The batch, once every piece of it is made: its symbols in one dictionary, its
    // dimension and extra columns. Throws the failure of its first piece that failed.
    static std::shared_ptr<const columns> finish(const arrow_table& table, in_making& making) {
        for (const std::exception_ptr& failure : making.failures) {
            if (failure) std::rethrow_exception(failure);
        }
        columns& batch = *making.batch;
        const std::uint64_t first = making.first;
        const std::size_t rows = making.rows;
        batch.rows = rows;
        for (const std::size_t count : making.symbol_counts) batch.symbols += count;
        batch.symbol_dictionary = merge_symbols(
            making.symbols, [&making](std::size_t piece) { return making.piece_first(piece); },
            batch.symbol_indices.data(), batch.symbol_valid.data());
        const bool odometer = !table.odometer_.empty();
        for (std::size_t c = 0; c < batch.dimension_data.size(); ++c) {
            const std::int32_t* shared =
                odometer ? table.shared_odometer_column(c, first, rows) : nullptr;
            if (shared == nullptr && odometer) {
                batch.own_indices[c] = page_array<std::int32_t>(rows);
                table.fill_odometer_column(c, first, rows, batch.own_indices[c].data());
            }
            batch.dimension_data[c] = shared != nullptr ? shared : batch.own_indices[c].data();
        }
        if (!table.extras_.empty()) make_extras(table, first, rows, making.positions, batch);
        return making.batch;
    }

    // The next `rows` cells of the cursor, from cell `first` on, in one piece.
    static std::shared_ptr<const columns> make(const arrow_table& table, cell_cursor& cursor,
                                               std::uint64_t first, std::size_t rows) {
        const std::unique_ptr<in_making> making = start(table, first, rows, rows);
        make_piece(table, *making, 0, &cursor);
        return finish(table, *making);
    }

    // The extra columns of a batch, from the positions of its cells: given by the sink for
    // cells with positions, else made from the cells' numbers. Their indices are as narrow
    // as their texts allow, since writing them is most of their cost.
    static void make_extras(const arrow_table& table, std::uint64_t first, std::size_t rows,
                            std::vector<page_array<std::int32_t>>& positions, columns& batch) {
        // Whether or not any dimension column is made.
        const bool odometer = table.cells_->in_odometer_order();
        const std::size_t dimensions = table.dimension_positions_.size();
        const auto stride_of = [&](std::size_t d) {
            std::uint64_t stride = 1;
            for (std::size_t e = d + 1; e < dimensions; ++e) stride *= table.dimension_positions_[e];
            return stride;
        };
        const auto fill_runs = [&](std::size_t d, const std::vector<std::int32_t>& value_of,
                                   auto* out) {
            if (rows == 0) return;  // a dimension without positions has no cells
            using index = std::remove_pointer_t<decltype(out)>;
            const std::uint64_t stride = stride_of(d);
            const std::uint64_t count = table.dimension_positions_[d];
            std::uint64_t position = (first / stride) % count;
            std::uint64_t into_run = first % stride;
            std::size_t left = rows;
            while (left != 0) {
                const auto run = static_cast<std::size_t>(std::min<std::uint64_t>(stride - into_run, left));
                std::fill_n(out, run, static_cast<index>(value_of[static_cast<std::size_t>(position)]));
                out += run;
                left -= run;
                into_run = 0;
                if (++position == count) position = 0;
            }
        };
        const std::size_t extras = table.extras_.size();
        batch.extra_indices.resize(extras);
        batch.extra_valid.resize(extras);
        batch.extra_nulls.assign(extras, 0);
        batch.extra_dictionaries.resize(extras);
        const auto buffer_of = [&](std::size_t e) {
            return index_buffer{batch.extra_indices[e].data(), table.extra_widths_[e]};
        };
        std::vector<bool> made(extras, false);
        bool wants_positions = false;
        for (std::size_t e = 0; e < extras; ++e) {
            const extra_column& extra = table.extras_[e];
            batch.extra_indices[e].resize(rows * table.extra_widths_[e]);
            if (extra.by_cells == nullptr) continue;
            made[e] = odometer && extra.by_cells->label_odometer(first, rows, table.dimension_positions_,
                                                                 buffer_of(e), batch.extra_dictionaries[e]);
            wants_positions = wants_positions || !made[e];
        }
        std::vector<const std::int32_t*> at(dimensions, nullptr);
        if (wants_positions && odometer) {
            positions.clear();
            for (std::size_t d = 0; d < dimensions; ++d) {
                positions.emplace_back(rows);
                std::vector<std::int32_t> identity(table.dimension_positions_[d]);
                for (std::size_t p = 0; p < identity.size(); ++p) identity[p] = static_cast<std::int32_t>(p);
                fill_runs(d, identity, positions[d].data());
            }
        }
        for (std::size_t d = 0; d < dimensions && d < positions.size(); ++d) at[d] = positions[d].data();

        for (std::size_t e = 0; e < extras; ++e) {
            const extra_column& extra = table.extras_[e];
            if (made[e]) {
            } else if (extra.by_cells != nullptr) {
                extra.by_cells->label(at, rows, buffer_of(e), batch.extra_dictionaries[e]);
            } else if (odometer) {
                with_indices(buffer_of(e), [&](auto* out) { fill_runs(extra.dimension, extra.value_of_position, out); });
            } else {
                const std::int32_t* const position = at[extra.dimension];
                with_indices(buffer_of(e), [&](auto* out) {
                    using index = std::remove_pointer_t<decltype(out)>;
                    for (std::size_t row = 0; row < rows; ++row) {
                        out[row] = static_cast<index>(
                            extra.value_of_position[static_cast<std::size_t>(position[row])]);
                    }
                });
            }
            const bool may_be_null =
                extra.by_cells != nullptr ||
                std::any_of(extra.value_of_position.begin(), extra.value_of_position.end(),
                            [](std::int32_t v) { return v < 0; });
            if (!may_be_null) continue;
            // Eight cells a byte, without a branch: a negative index is a null, whose slot
            // becomes 0.
            std::vector<std::uint8_t>& valid = batch.extra_valid[e];
            valid.assign((rows + 7) / 8, 0);
            std::size_t present = 0;
            with_indices(buffer_of(e), [&](auto* out) {
                using index = std::remove_pointer_t<decltype(out)>;
                for (std::size_t row = 0; row < rows; row += 8) {
                    const std::size_t n = std::min<std::size_t>(8, rows - row);
                    unsigned bits = 0;
                    for (std::size_t k = 0; k < n; ++k) {
                        const index v = out[row + k];
                        bits |= static_cast<unsigned>(v >= 0) << k;
                        out[row + k] = static_cast<index>(v & ~(v >> (sizeof(index) * 8 - 1)));
                    }
                    valid[row >> 3] = static_cast<std::uint8_t>(bits);
                    present += static_cast<std::size_t>(__builtin_popcount(bits));
                }
            });
            batch.extra_nulls[e] = rows - present;
        }
    }

    static void export_batch(const std::shared_ptr<const arrow_table>& table,
                             const std::shared_ptr<const columns>& batch, ArrowArray* out) {
        release_unless_done<ArrowArray> guard{out};
        *out = ArrowArray{};
        const std::size_t dimension_columns = table->plans_.size();
        array_shape record;
        record.length = batch->rows;
        record.buffer_count = 1;
        record.children = table->names_.size();
        array_node& top = start_array(out, record, batch);

        for (std::size_t c = 0; c < dimension_columns; ++c) {
            array_shape shape;
            shape.length = batch->rows;
            shape.buffer_count = 2;
            shape.buffers = {nullptr, batch->dimension_data[c]};
            const bool in_table = batch->dimension_data[c] != batch->own_indices[c].data();
            array_node& column =
                in_table
                    ? start_array(&top.children[c], shape, std::shared_ptr<const void>(table))
                    : start_array(&top.children[c], shape, batch);
            if (table->dates_[c]) continue;
            const std::shared_ptr<const void> dictionary(table, &table->dictionaries_[c]);
            fill_string_array(&column.dictionary, table->dictionaries_[c], dictionary);
            top.children[c].dictionary = &column.dictionary;
        }

        std::size_t next = dimension_columns;
        const bool has_symbols = batch->symbols != 0;
        const bool has_numbers = batch->symbols != batch->rows;
        array_shape values;
        values.length = batch->rows;
        values.null_count = batch->symbols;
        values.buffer_count = 2;
        values.buffers = {has_symbols ? batch->value_valid.data() : nullptr, batch->values.data()};
        if (table->value_column_) start_array(&top.children[next++], values, batch);

        if (table->symbol_column_) {
            array_shape symbols;
            symbols.length = batch->rows;
            symbols.null_count = batch->rows - batch->symbols;
            symbols.buffer_count = 2;
            symbols.buffers = {has_numbers ? batch->symbol_valid.data() : nullptr,
                               batch->symbol_indices.data()};
            ArrowArray* const symbol_array = &top.children[next++];
            array_node& symbol_column = start_array(symbol_array, symbols, batch);
            const std::shared_ptr<const void> symbol_dictionary(batch, &batch->symbol_dictionary);
            fill_string_array(&symbol_column.dictionary, batch->symbol_dictionary,
                              symbol_dictionary);
            symbol_array->dictionary = &symbol_column.dictionary;
        }

        for (std::size_t e = 0; e < table->extras_.size(); ++e) {
            array_shape shape;
            shape.length = batch->rows;
            shape.null_count = batch->extra_nulls[e];
            shape.buffer_count = 2;
            shape.buffers = {shape.null_count != 0 ? batch->extra_valid[e].data() : nullptr,
                             batch->extra_indices[e].data()};
            ArrowArray* const array = &top.children[next++];
            array_node& column = start_array(array, shape, batch);
            const bool own = table->extras_[e].by_cells != nullptr;
            const string_dictionary& texts =
                own ? batch->extra_dictionaries[e] : table->extra_dictionaries_[e];
            const std::shared_ptr<const void> owner =
                own ? std::shared_ptr<const void>(batch, &texts) : std::shared_ptr<const void>(table, &texts);
            fill_string_array(&column.dictionary, texts, owner);
            array->dictionary = &column.dictionary;
        }
        guard.done = true;
    }
};

namespace {

std::vector<std::string> names_of(const std::vector<extra_column>& extras) {
    std::vector<std::string> names;
    for (const extra_column& extra : extras) names.push_back(extra.name);
    return names;
}

}  // namespace

arrow_table::arrow_table(const std::vector<dimension_text>& dimensions,
                         dimension_columns columns, std::shared_ptr<const cell_source> cells,
                         std::size_t batch_rows, const std::vector<bool>& wanted,
                         std::vector<extra_column> extras)
    : cells_(std::move(cells)), batch_rows_(std::max<std::size_t>(batch_rows, 1)) {
    const std::vector<std::string> all_names =
        cubeflat_engine::column_names(dimensions, columns, names_of(extras));
    if (!wanted.empty() && wanted.size() != all_names.size()) {
        throw std::invalid_argument("A choice of columns needs one flag per column");
    }
    const auto is_wanted = [&wanted](std::size_t column) {
        return wanted.empty() || wanted[column];
    };
    std::size_t column = 0;
    // The next of all_names, made when it is wanted: `fill(plan, dictionary)` gives the
    // index of each position of dimension `d` and the column's texts.
    const auto add_dimension_column = [&](std::size_t d, bool is_date, const auto& fill) {
        if (is_wanted(column)) {
            names_.push_back(all_names[column]);
            dimension_column_plan plan;
            plan.dimension = d;
            string_dictionary dictionary;
            fill(plan, dictionary);
            plans_.push_back(std::move(plan));
            dictionaries_.push_back(std::move(dictionary));
            dates_.push_back(is_date);
        }
        ++column;
    };
    constexpr std::size_t most_positions = std::numeric_limits<std::int32_t>::max();
    for (std::size_t d = 0; d < dimensions.size(); ++d) {
        const dimension_text& dimension = dimensions[d];
        if (dimension.labels.size() != dimension.codes.size() ||
            dimension.labels.size() > most_positions) {
            throw std::invalid_argument("Dimension \"" + std::string(dimension.name) +
                                        "\" needs as many codes as labels");
        }
        dimension_positions_.push_back(dimension.labels.size());
        if (dimension.as_dates) {
            if (dimension.days.size() != dimension.labels.size()) {
                throw std::invalid_argument("Dimension \"" + std::string(dimension.name) +
                                            "\" needs one day per position");
            }
            add_dimension_column(d, true, [&](dimension_column_plan& plan, string_dictionary&) {
                plan.index_of_position = dimension.days;
            });
            continue;
        }
        std::vector<const std::vector<std::string_view>*> kinds;
        if (columns != dimension_columns::labels) kinds.push_back(&dimension.codes);
        if (columns != dimension_columns::codes) kinds.push_back(&dimension.labels);
        for (const std::vector<std::string_view>* texts : kinds) {
            add_dimension_column(d, false, [&](dimension_column_plan& plan, string_dictionary& dictionary) {
                plan.index_of_position.reserve(texts->size());
                std::unordered_map<std::string_view, std::int32_t> index_of_text;
                for (const std::string_view text : *texts) {
                    auto found = index_of_text.find(text);
                    if (found == index_of_text.end()) {
                        found = index_of_text.emplace(text, dictionary.append(text)).first;
                    }
                    plan.index_of_position.push_back(found->second);
                }
            });
        }
    }
    const std::size_t value_at = column;
    value_column_ = is_wanted(column++);
    symbol_column_ = is_wanted(column++);
    if (value_column_) names_.push_back(all_names[value_at]);
    if (symbol_column_) names_.push_back(all_names[value_at + 1]);
    for (extra_column& extra : extras) {
        if (!is_wanted(column)) {
            ++column;
            continue;
        }
        names_.push_back(all_names[column++]);
        extras_.push_back(std::move(extra));
    }
    sink_plans_ = plans_;
    for (const extra_column& extra : extras_) {
        string_dictionary texts;
        if (extra.by_cells == nullptr) {
            if (extra.dimension >= dimensions.size() ||
                extra.value_of_position.size() != dimensions[extra.dimension].labels.size()) {
                throw std::invalid_argument("Column \"" + extra.name + "\" needs one value per position");
            }
            for (const std::string& text : extra.texts) texts.append(text);
            for (const std::int32_t v : extra.value_of_position) {
                if (v >= static_cast<std::int32_t>(texts.size())) {
                    throw std::invalid_argument("Column \"" + extra.name + "\" names a text it lacks");
                }
            }
        }
        extra_widths_.push_back(index_width_for(extra.by_cells != nullptr ? extra.by_cells->most_texts()
                                                                          : texts.size()));
        extra_dictionaries_.push_back(std::move(texts));
    }
    if (!extras_.empty() && !cells_->in_odometer_order()) {
        for (std::size_t d = 0; d < dimensions.size(); ++d) {
            dimension_column_plan plan;
            plan.dimension = d;
            for (std::size_t p = 0; p < dimensions[d].labels.size(); ++p) {
                plan.index_of_position.push_back(static_cast<std::int32_t>(p));
            }
            sink_plans_.push_back(std::move(plan));
        }
    }
    if (cells_->in_odometer_order()) {
        for (const dimension_column_plan& plan : plans_) {
            auto column = std::make_unique<odometer_column>();
            column->positions = dimensions[plan.dimension].labels.size();
            for (std::size_t d = plan.dimension + 1; d < dimensions.size(); ++d) {
                column->stride *= dimensions[d].labels.size();
            }
            column->period = column->stride * column->positions;
            odometer_.push_back(std::move(column));
        }
    }
}

template <typename Index>
void arrow_table::fill_odometer_column(std::size_t column, std::uint64_t first,
                                       std::size_t rows, Index* out) const {
    if (rows == 0) return;  // a dimension without positions has no cells to fill
    const odometer_column& layout = *odometer_[column];
    const std::vector<std::int32_t>& index_of_position = plans_[column].index_of_position;
    std::uint64_t position = (first / layout.stride) % layout.positions;
    std::uint64_t into_run = first % layout.stride;
    while (rows != 0) {
        const std::size_t run = static_cast<std::size_t>(
            std::min<std::uint64_t>(layout.stride - into_run, rows));
        std::fill_n(out, run, static_cast<Index>(index_of_position[position]));
        out += run;
        rows -= run;
        into_run = 0;
        if (++position == layout.positions) position = 0;
    }
}

const std::int32_t* arrow_table::shared_odometer_column(std::size_t column, std::uint64_t first,
                                                        std::size_t rows) const {
    odometer_column& layout = *odometer_[column];
    // Strides and periods stay within the cell count, which a model keeps below 2^64.
    if (layout.period > batch_rows_ || rows > batch_rows_) return nullptr;
    std::call_once(layout.built, [&] {
        const std::uint64_t length =
            std::min<std::uint64_t>(cells_->cell_count(), layout.period + batch_rows_ - 1);
        layout.pattern.resize(static_cast<std::size_t>(length));
        fill_odometer_column(column, 0, layout.pattern.size(), layout.pattern.data());
    });
    const std::uint64_t offset = first % layout.period;
    if (offset + rows > layout.pattern.size()) return nullptr;
    return layout.pattern.data() + offset;
}

namespace {

// Calls `use(indices)` with `data` seen as indices of `width` bytes: 1, 2 or 4.
template <typename Use>
void as_indices(void* data, std::size_t width, Use&& use) {
    if (width == 4) {
        use(static_cast<std::int32_t*>(data));
    } else if (width == 2) {
        use(static_cast<std::int16_t*>(data));
    } else {
        use(static_cast<std::int8_t*>(data));
    }
}

}  // namespace

void narrow_indices(const std::int32_t* from, std::size_t count, void* to, std::size_t width) {
    as_indices(to, width, [&](auto* indices) { std::copy_n(from, count, indices); });
}

string_dictionary arrow_table::fill(const std::vector<index_column>& dimensions,
                                    const cell_slots& slots, null_slots nulls,
                                    std::size_t threads) const {
    const std::uint64_t cells = rows();
    if (cells > std::numeric_limits<std::size_t>::max() / sizeof(double)) {
        throw std::length_error("The table holds more cells than memory does");
    }
    if (dimensions.size() != plans_.size()) {
        throw std::invalid_argument("One column per dimension column is needed");
    }
    for (std::size_t c = 0; c < plans_.size(); ++c) {
        const std::size_t width = dimensions[c].width;
        const std::size_t most = width == 1   ? 127
                                 : width == 2 ? 32767
                                 : width == 4 ? std::numeric_limits<std::size_t>::max()
                                              : 0;
        if (dictionaries_[c].size() > most) {
            throw std::invalid_argument("A column's width does not hold its indices");
        }
    }
    const auto count = static_cast<std::size_t>(cells);
    const bool odometer = !odometer_.empty();
    // Cells that open anywhere are filled in parts of 64 Ki to 256 Ki cells, about four per
    // thread, which the threads take in order as they are free, so that a thread slowed by
    // other work holds up no more than its part. Parts begin at multiples of 64 cells, so
    // that no two share a byte of a bitmap.
    std::size_t workers = 1;
    std::size_t parts = 1;
    std::size_t part_rows = count;
    if (cells_->opens_anywhere()) {
        const std::size_t cores = threads != 0 ? threads : default_thread_count();
        workers = std::min<std::size_t>({cores, 8, count / (std::size_t{1} << 18) + 1});
        if (workers > 1) {
            part_rows = std::clamp<std::size_t>(count / (workers * 4), std::size_t{1} << 16,
                                                std::size_t{1} << 18) & ~std::size_t{63};
            parts = (count + part_rows - 1) / part_rows;
        }
    }
    const auto bound = [&](std::size_t part) { return part >= parts ? count : part * part_rows; };
    std::vector<string_dictionary> symbols(parts);
    const auto fill_part = [&](std::size_t part) {
        const std::size_t first = bound(part);
        const std::size_t length = bound(part + 1) - first;
        const std::unique_ptr<cell_cursor> cursor =
            parts == 1 ? cells_->open() : cells_->open_at(first);
        cell_slots at;
        std::vector<column_buffer<std::int32_t>> positions(odometer ? 0 : plans_.size());
        for (column_buffer<std::int32_t>& column : positions) {
            column.resize(length);
            at.dimension_indices.push_back(column.data());
        }
        at.values = slots.values + first;
        at.value_valid = slots.value_valid + first / 8;
        at.symbol_indices = slots.symbol_indices + first;
        at.symbol_valid = slots.symbol_valid + first / 8;
        cell_sink sink(plans_, length, std::move(at), nulls);
        take_cells(*cursor, sink, length, first, cells);
        for (std::size_t c = 0; c < plans_.size(); ++c) {
            as_indices(dimensions[c].data, dimensions[c].width, [&](auto* indices) {
                if (odometer) {
                    fill_odometer_column(c, first, length, indices + first);
                } else {
                    std::copy_n(positions[c].data(), length, indices + first);
                }
            });
        }
        symbols[part] = sink.take_symbols();
    };
    run_parts(parts, workers, fill_part);

    // One dictionary for the whole table: the later parts' symbols take its indices.
    return merge_symbols(symbols, bound, slots.symbol_indices, slots.symbol_valid);
}

void arrow_table::export_schema(ArrowSchema* out) const {
    release_unless_done<ArrowSchema> guard{out};
    *out = ArrowSchema{};
    schema_node& record = start_schema(out, "+s", "", 0, names_.size());
    std::size_t c = 0;
    for (; c < plans_.size(); ++c) {
        if (dates_[c]) {
            fill_date_field(&record.children[c], names_[c]);
        } else {
            fill_dictionary_field(&record.children[c], names_[c], 0);
        }
    }
    if (value_column_) {
        start_schema(&record.children[c], "g", names_[c], ARROW_FLAG_NULLABLE, 0);
        ++c;
    }
    if (symbol_column_) {
        fill_dictionary_field(&record.children[c], names_[c], ARROW_FLAG_NULLABLE);
        ++c;
    }
    for (std::size_t e = 0; c < names_.size(); ++c, ++e) {
        const std::size_t width = extra_widths_[e];
        fill_dictionary_field(&record.children[c], names_[c], ARROW_FLAG_NULLABLE,
                              width == 1 ? "c" : width == 2 ? "s" : "i");
    }
    guard.done = true;
}

namespace {

// The error number that the stream interface asks for, with the message kept for
// get_last_error. Called inside a catch block.
int fail(int& error_number, std::string& last_error) noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        error_number = ENOMEM;
        last_error = "Out of memory";
    } catch (const std::exception& error) {
        error_number = EINVAL;
        try {
            last_error = error.what();
        } catch (...) {
            error_number = ENOMEM;
        }
    } catch (...) {
        error_number = EIO;
        last_error = "Unknown failure";
    }
    return error_number;
}

}  // namespace

// Makes a table's batches ahead of the consumer, in order, on a pool of threads that take
// pieces of them: a batch is made by as many threads as it has pieces, so the first one is
// ready in a fraction of a batch's time, and the last ones keep every thread busy. At most
// `threads` batches are in the making or made and waiting; the threads take the pieces of
// the earliest batch first. Destroying it waits for the pieces being made and frees every
// batch not handed out.
class batch_scheduler {
public:
    using batch = std::shared_ptr<const batch_builder::columns>;

    batch_scheduler(std::shared_ptr<const arrow_table> table, std::size_t threads)
        : table_(std::move(table)), cells_(table_->rows()), threads_(std::max<std::size_t>(threads, 1)),
          piece_rows_(piece_rows_for(table_->batch_rows_, cells_, threads_)) {
        // No more threads than pieces in the first `threads` batches.
        const std::uint64_t batch_rows = table_->batch_rows_;
        const std::uint64_t batches = (cells_ + batch_rows - 1) / batch_rows;
        const std::uint64_t pieces_per_batch = (batch_rows + piece_rows_ - 1) / piece_rows_;
        const std::uint64_t pieces =
            std::min<std::uint64_t>(batches, threads_) * pieces_per_batch;
        // Without a thread to spare, the consumer makes what the others do not.
        crew_.start(static_cast<std::size_t>(std::min<std::uint64_t>(threads_, pieces)),
                    [this](std::unique_lock<std::mutex>& hold) { work(hold); });
    }

    batch_scheduler(const batch_scheduler&) = delete;
    batch_scheduler& operator=(const batch_scheduler&) = delete;

    // The next batch in order, once it is made. Throws what making it threw.
    batch next() {
        std::unique_lock<std::mutex> hold(crew_.lock());
        fill_window();
        crew_.wake().notify_all();  // the first batches are started here
        if (crew_.size() == 0) {
            // Made here, a piece at a time.
            slot* taken = nullptr;
            std::size_t piece = 0;
            while (!window_.front()->finished && find_piece(taken, piece)) make(hold, *taken, piece);
        }
        batch_ready_.wait(hold, [this] { return window_.front()->finished; });
        const std::unique_ptr<slot> done = std::move(window_.front());
        window_.pop_front();
        fill_window();
        hold.unlock();
        crew_.wake().notify_all();
        if (done->failure) std::rethrow_exception(done->failure);
        return done->made;
    }

private:
    // A batch in the window, the lock guarding all but its columns.
    struct slot {
        std::unique_ptr<batch_builder::in_making> making;  // till its columns are whole
        std::size_t pieces = 1;
        std::size_t taken = 0;  // pieces taken by a thread
        std::size_t done = 0;   // pieces made
        bool finished = false;  // its columns whole, or its failure known
        batch made;
        std::exception_ptr failure;
    };

    // Rows per piece: a multiple of 64 that cuts a batch evenly into pieces of 64 Ki to
    // 256 Ki cells, fewer for a small table, so that it makes about four pieces per thread.
    // A piece costs a cursor placed by the count's marks (a count of up to 64 Ki tokens
    // from the nearest), negligible beside its cells.
    static std::size_t piece_rows_for(std::size_t batch_rows, std::uint64_t cells, std::size_t threads) {
        const std::uint64_t aim = std::clamp<std::uint64_t>(cells / (threads * 4), std::uint64_t{1} << 16,
                                                            std::uint64_t{1} << 18);
        const std::uint64_t pieces = (batch_rows + aim - 1) / aim;
        if (pieces <= 1) return batch_rows;
        const std::uint64_t rows = ((batch_rows + pieces - 1) / pieces + 63) & ~std::uint64_t{63};
        return static_cast<std::size_t>(rows);
    }

    // Starts batches until `threads` are in the window or none are left to start.
    void fill_window() {
        while (window_.size() < threads_ && started_ < cells_) {
            const std::uint64_t left = cells_ - started_;
            const std::size_t rows = left < table_->batch_rows_ ? static_cast<std::size_t>(left) : table_->batch_rows_;
            auto added = std::make_unique<slot>();
            added->making = batch_builder::start(*table_, started_, rows, piece_rows_);
            added->pieces = added->making->pieces();
            window_.push_back(std::move(added));
            started_ += rows;
        }
    }

    // The earliest piece that no thread has taken.
    bool find_piece(slot*& found, std::size_t& piece) const noexcept {
        for (const std::unique_ptr<slot>& in : window_) {
            if (in->taken < in->pieces) {
                found = in.get();
                piece = in->taken;
                return true;
            }
        }
        return false;
    }

    // Makes `piece` of `in` with the lock let go meanwhile, and the batch's columns whole
    // after its last piece.
    void make(std::unique_lock<std::mutex>& hold, slot& in, std::size_t piece) {
        ++in.taken;
        hold.unlock();
        try {
            batch_builder::make_piece(*table_, *in.making, piece, nullptr);
        } catch (...) {
            in.making->failures[piece] = std::current_exception();
        }
        hold.lock();
        if (++in.done != in.pieces) return;
        hold.unlock();
        batch made;
        std::exception_ptr failure;
        try {
            made = batch_builder::finish(*table_, *in.making);
        } catch (...) {
            failure = std::current_exception();
        }
        in.making.reset();  // what the pieces kept besides the batch
        hold.lock();
        in.made = std::move(made);
        in.failure = failure;
        in.finished = true;
        batch_ready_.notify_all();
    }

    // A thread of the crew, with the lock held.
    void work(std::unique_lock<std::mutex>& hold) {
        for (;;) {
            slot* in = nullptr;
            std::size_t piece = 0;
            if (!crew_.wait(hold, [&] { return find_piece(in, piece); })) return;
            make(hold, *in, piece);
        }
    }

    const std::shared_ptr<const arrow_table> table_;
    const std::uint64_t cells_;
    const std::size_t threads_;
    const std::size_t piece_rows_;
    // Guarded by the crew's lock.
    std::condition_variable batch_ready_;
    std::deque<std::unique_ptr<slot>> window_;  // in order, the first after those handed out
    std::uint64_t started_ = 0;                 // the first cell after the window
    work_threads crew_;  // last: its threads stop before the rest goes
};

namespace {

// The private data of one stream: where it stands in the table's cells. Over cells that
// open anywhere, a scheduler makes the batches after the one handed out meanwhile.
struct stream_state {
    std::shared_ptr<const arrow_table> table;
    std::unique_ptr<cell_cursor> cursor;  // for cells read from the first
    bool opens_anywhere = false;
    std::size_t threads = 1;
    std::uint64_t cells = 0;
    std::uint64_t handed = 0;
    // Started at the first batch asked for; declared after `table`, so that its threads stop
    // before the stream lets the table go.
    std::unique_ptr<batch_scheduler> ahead;
    int error = 0;
    std::string last_error;
};

stream_state& state_of(ArrowArrayStream* stream) noexcept {
    return *static_cast<stream_state*>(stream->private_data);
}

int fail(stream_state& state) noexcept { return fail(state.error, state.last_error); }

}  // namespace

// The stream's callbacks reach the table's privates through this class.
class stream_callbacks {
    static std::size_t batch_length(const stream_state& state, std::uint64_t first) noexcept {
        const std::uint64_t left = state.cells - first;
        return left < state.table->batch_rows_ ? static_cast<std::size_t>(left)
                                               : state.table->batch_rows_;
    }

public:
    static int get_schema(ArrowArrayStream* stream, ArrowSchema* out) noexcept {
        stream_state& state = state_of(stream);
        try {
            state.table->export_schema(out);
            return 0;
        } catch (...) {
            return fail(state);
        }
    }

    static int get_next(ArrowArrayStream* stream, ArrowArray* out) noexcept {
        stream_state& state = state_of(stream);
        if (state.error != 0) return state.error;
        try {
            *out = ArrowArray{};  // released: the end of the stream, unless a batch follows
            if (state.handed == state.cells) return 0;
            const std::uint64_t first = state.handed;
            const std::size_t rows = batch_length(state, first);
            batch_scheduler::batch batch;
            if (state.opens_anywhere) {
                if (!state.ahead) state.ahead = std::make_unique<batch_scheduler>(state.table, state.threads);
                batch = state.ahead->next();
            } else {
                batch = batch_builder::make(*state.table, *state.cursor, first, rows);
            }
            state.handed = first + rows;
            batch_builder::export_batch(state.table, batch, out);
            return 0;
        } catch (...) {
            return fail(state);
        }
    }

    static const char* get_last_error(ArrowArrayStream* stream) noexcept {
        const stream_state& state = state_of(stream);
        return state.error == 0 ? nullptr : state.last_error.c_str();
    }

    static void release(ArrowArrayStream* stream) noexcept {
        const std::unique_ptr<stream_state> state(static_cast<stream_state*>(stream->private_data));
        stream->release = nullptr;
    }
};

void arrow_table::export_stream(const std::shared_ptr<const arrow_table>& table,
                                ArrowArrayStream* out, std::size_t threads) {
    auto state = std::make_unique<stream_state>();
    state->table = table;
    state->threads = threads != 0 ? threads : default_thread_count();
    state->cells = table->cells_->cell_count();
    state->opens_anywhere = table->cells_->opens_anywhere();
    if (!state->opens_anywhere) state->cursor = table->cells_->open();
    *out = ArrowArrayStream{};
    out->get_schema = &stream_callbacks::get_schema;
    out->get_next = &stream_callbacks::get_next;
    out->get_last_error = &stream_callbacks::get_last_error;
    out->release = &stream_callbacks::release;
    out->private_data = state.release();
}

namespace {

// The narrowest of 1, 2 and 4 bytes that holds every index of `strings` strings.
std::size_t index_width(std::size_t strings) noexcept {
    return strings <= 127 ? 1 : strings <= 32767 ? 2 : 4;
}

}  // namespace

std::shared_ptr<const whole_columns> fill_whole_columns(const std::shared_ptr<const arrow_table>& table,
                                                        std::size_t threads) {
    if (table->extra_column_count() != 0) {
        throw std::invalid_argument("The extra columns of a table are made by its stream only");
    }
    auto whole = std::make_shared<whole_columns>();
    whole->table = table;
    const std::uint64_t rows = table->rows();
    if (rows > std::numeric_limits<std::size_t>::max() / sizeof(double)) {
        throw std::length_error("The table holds more cells than memory does");
    }
    whole->rows = static_cast<std::size_t>(rows);
    const auto add_column = [&](std::size_t width) {
        auto column = std::make_shared<whole_columns::column>();
        column->width = width;
        column->data = page_block(whole->rows * width);
        whole->columns.push_back(column);
        return column;
    };
    std::vector<arrow_table::index_column> indices;
    for (std::size_t c = 0; c < table->dimension_column_count(); ++c) {
        const std::size_t width = table->is_date(c) ? 4 : index_width(table->dictionary(c).size());
        indices.push_back({add_column(width)->data.data(), width});
    }
    // fill writes both value columns; the ones the table leaves out are dropped after.
    const std::shared_ptr<whole_columns::column> values = add_column(sizeof(double));
    const std::shared_ptr<whole_columns::column> symbols = add_column(sizeof(std::int32_t));
    values->valid.resize((whole->rows + 7) / 8);
    symbols->valid.resize(values->valid.size());
    cell_slots slots;
    slots.values = reinterpret_cast<double*>(values->data.data());
    slots.value_valid = values->valid.data();
    slots.symbol_indices = reinterpret_cast<std::int32_t*>(symbols->data.data());
    slots.symbol_valid = symbols->valid.data();
    symbols->symbols = table->fill(indices, slots, {}, threads);
    std::size_t symbol_count = 0;
    for (const std::uint8_t bits : symbols->valid) {
        symbol_count += static_cast<std::size_t>(__builtin_popcount(bits));
    }
    values->null_count = symbol_count;
    symbols->null_count = whole->rows - symbol_count;
    // A table holds few symbols: their indices take the narrowest width too, a quarter of
    // the memory or less while the consumer converts the columns.
    const std::size_t symbol_width = index_width(symbols->symbols.size());
    if (table->has_symbol_column() && symbol_width != symbols->width) {
        page_block narrow(whole->rows * symbol_width);
        narrow_indices(slots.symbol_indices, whole->rows, narrow.data(), symbol_width);
        symbols->data = std::move(narrow);
        symbols->width = symbol_width;
    }
    if (!table->has_symbol_column()) whole->columns.pop_back();
    if (!table->has_value_column()) whole->columns.erase(whole->columns.end() - (table->has_symbol_column() ? 2 : 1));
    return whole;
}

void export_whole_column(const std::shared_ptr<const whole_columns>& whole, std::size_t column,
                         ArrowSchema* schema, ArrowArray* array) {
    export_whole_column(whole->table, whole->rows, column, whole->columns.at(column), schema, array);
}

void export_whole_column(const std::shared_ptr<const arrow_table>& table_owner, std::size_t rows,
                         std::size_t column, const std::shared_ptr<const whole_columns::column>& data,
                         ArrowSchema* schema, ArrowArray* array) {
    const arrow_table& table = *table_owner;
    release_unless_done<ArrowSchema> schema_guard{schema};
    release_unless_done<ArrowArray> array_guard{array};
    *schema = ArrowSchema{};
    *array = ArrowArray{};
    const std::string& name = table.column_names().at(column);
    const std::size_t dimension_columns = table.dimension_column_count();
    array_shape shape;
    shape.length = rows;
    shape.null_count = data->null_count;
    shape.buffer_count = 2;
    shape.buffers = {data->null_count != 0 ? data->valid.data() : nullptr, data->data.data()};
    const bool is_value = column == dimension_columns && table.has_value_column();
    if (is_value) {
        start_schema(schema, "g", name, ARROW_FLAG_NULLABLE, 0);
        start_array(array, shape, data);
    } else if (column < dimension_columns && table.is_date(column)) {
        fill_date_field(schema, name);
        start_array(array, shape, data);
    } else {
        const bool is_symbol = column >= dimension_columns;
        fill_dictionary_field(schema, name, is_symbol ? ARROW_FLAG_NULLABLE : 0,
                              data->width == 1 ? "c" : data->width == 2 ? "s" : "i");
        array_node& node = start_array(array, shape, data);
        if (is_symbol) {
            fill_string_array(&node.dictionary, data->symbols, data);
        } else {
            fill_string_array(&node.dictionary, table.dictionary(column),
                              std::shared_ptr<const void>(table_owner, &table.dictionary(column)));
        }
        array->dictionary = &node.dictionary;
    }
    schema_guard.done = true;
    array_guard.done = true;
}

}  // namespace cubeflat_engine
