// The Arrow column writer: a table's dimensions and cells as dictionary-encoded record
// batches behind the Arrow C stream interface, made as the consumer asks for them.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "arrow_abi.hpp"
#include "bytes.hpp"
#include "value_tokens.hpp"

namespace cubeflat_engine {

enum class dimension_place { stub, heading };

// One dimension as the writer takes it: its name, the statement that lists it, and the
// label and the code of each of its positions (two lists of the same length). The views
// need to stay valid only while the writer's table is made: it copies what it keeps.
struct dimension_text {
    std::string_view name;
    dimension_place place = dimension_place::stub;
    std::vector<std::string_view> labels;
    std::vector<std::string_view> codes;
    // When set, the dimension is one date32 column named after it, whatever the dimension
    // columns are, of `days` (one per position) since 1970-01-01.
    bool as_dates = false;
    std::vector<std::int32_t> days;
};

// Which text of each dimension becomes a column: the labels, the codes, or both (the code
// column first).
enum class dimension_columns { labels, codes, both };

// The names of the columns, in order: per dimension `name` (one kind) or `name_code` and
// `name_label` (both), then `value` and `symbol`. `value` and `symbol` always keep their
// names; a dimension column whose name is taken already (by `value`, `symbol` or an earlier
// column, ignoring the case of ASCII letters) gets the first free one of `_2`, `_3`, ...
// added to it. The names of the extra columns after `symbol` are kept as they are, like
// `value`'s.
std::vector<std::string> column_names(const std::vector<dimension_text>& dimensions,
                                      dimension_columns columns,
                                      const std::vector<std::string>& extra_names = {});

// Strings held once each, in the layout of an Arrow UTF-8 array: `data` holds them one
// after another and string i is data[offsets[i], offsets[i + 1]).
struct string_dictionary {
    std::vector<std::int32_t> offsets{0};
    std::string data;

    std::size_t size() const noexcept { return offsets.size() - 1; }
    // Appends `text` as the next string and returns its index. Throws std::length_error
    // when the strings would pass the 2 GiB that 32-bit offsets reach.
    std::int32_t append(std::string_view text);
};

// Copies `count` indices into a column of `width` bytes each (1, 2 or 4), which must hold
// them.
void narrow_indices(const std::int32_t* from, std::size_t count, void* to, std::size_t width);

// Indices of `width` bytes each, 1, 2 or 4 (int8, int16 or int32).
struct index_buffer {
    void* data = nullptr;
    std::size_t width = 4;
};

// Calls `use(indices)` with `out` seen as a pointer to its signed indices.
template <typename Use>
void with_indices(index_buffer out, Use&& use) {
    if (out.width == 4) {
        use(static_cast<std::int32_t*>(out.data));
    } else if (out.width == 2) {
        use(static_cast<std::int16_t*>(out.data));
    } else {
        use(static_cast<std::int8_t*>(out.data));
    }
}

// The narrowest of 1, 2 or 4 bytes that holds every index below `count`.
constexpr std::size_t index_width_for(std::size_t count) noexcept {
    return count <= 127 ? 1 : count <= 32767 ? 2 : 4;
}

// Storage for columns that every cell writes: unlike a plain vector's, its elements start
// out unset, since clearing a batch's columns first would cost a pass over them.
template <typename T>
struct unset_allocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = unset_allocator<U>;
    };
    unset_allocator() = default;
    template <typename U>
    unset_allocator(const unset_allocator<U>&) noexcept {}
    template <typename U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Arguments>
    void construct(U* place, Arguments&&... arguments) {
        ::new (static_cast<void*>(place)) U(std::forward<Arguments>(arguments)...);
    }
};

template <typename T>
using column_buffer = std::vector<T, unset_allocator<T>>;

// How one dimension column is filled: which position of a cell it reads and the
// dictionary index of every position of that dimension.
struct dimension_column_plan {
    std::size_t dimension = 0;
    std::vector<std::int32_t> index_of_position;
};

// Where a sink writes the cells it is given: one slot per cell in every column, and a bit
// per cell in each bitmap, which must start all zero. `dimension_indices` holds one column
// per plan, or none for the cells of a table in odometer order (see cell_source), whose
// dimension columns the caller fills from the cells' numbers.
struct cell_slots {
    std::vector<std::int32_t*> dimension_indices;
    double* values = nullptr;
    std::uint8_t* value_valid = nullptr;
    std::int32_t* symbol_indices = nullptr;
    std::uint8_t* symbol_valid = nullptr;
    // False when no one reads the symbols' texts (a query of the values alone): a symbol's
    // cell is then told by its bits and counted, its index slot holds the null slot, and no
    // dictionary is made.
    bool keep_symbols = true;
};

// What the slot of a null holds. Arrow reads nothing there (0 keeps every index valid for
// a reader that looks anyway); pandas reads NaN and the category code -1 as missing.
struct null_slots {
    double value = 0;
    std::int32_t symbol = 0;
};

// Takes the cells of one record batch (or of a whole table) into slots. A cell cursor hands
// it the cells, one `add` or `add_value` each.
class cell_sink {
public:
    cell_sink(const std::vector<dimension_column_plan>& plans, std::size_t capacity,
              cell_slots slots, null_slots nulls = {});

    // One cell: `positions` holds the position of every dimension, in the order of the
    // dimensions that the table was made from; `token` is the cell's value as it stands in
    // the data, quoted or not. The token's bytes need to stay valid until the cursor's
    // `next_cells` returns. Throws std::out_of_range for a position beyond its dimension, a
    // cell beyond the sink's capacity, or a sink without dimension columns.
    void add(const std::uint32_t* positions, std::string_view token) {
        if (rows_ == capacity_) refuse("More cells than the batch holds");
        if (slots_.dimension_indices.size() != plans_.size()) {
            refuse("A cell position for a table in odometer order");
        }
        for (std::size_t c = 0; c < plans_.size(); ++c) {
            const dimension_column_plan& plan = plans_[c];
            const std::uint32_t position = positions[plan.dimension];
            if (position >= plan.index_of_position.size()) {
                refuse("A cell position beyond its dimension");
            }
            slots_.dimension_indices[c][rows_] = plan.index_of_position[position];
        }
        add_value_slot(unquoted_value(token), rows_);
        ++rows_;
    }

    // The next cell of a table in odometer order: only its value, since its number says
    // where it is. The bytes from the token up to `readable_end` may be read, when it is
    // given: a short number is then read in one go. Throws std::out_of_range for a cell
    // beyond the sink's capacity.
    void add_value(std::string_view token, const char* readable_end = nullptr) {
        if (rows_ == capacity_) refuse("More cells than the batch holds");
        double number = 0;
        if (readable_end != nullptr && readable_end - token.data() >= 8 &&
            parse_plain_number(token.data(), token.size(), number)) {
            add_number(number, rows_);
        } else {
            add_value_slot(unquoted_value(token), rows_);
        }
        ++rows_;
    }

    // The next cells of a table in odometer order, as add_value takes them (the bytes up to
    // `readable_end` readable), from the tokens that `read_tokens(most, on_token)` hands to
    // `on_token(std::string_view)` or `on_token(std::string_view, token_shape)`, the shape
    // as token_windows finds it; it returns how many it handed, at most `most`, and so does
    // this. Throws std::out_of_range when `most` cells pass the sink's capacity. The row
    // and the columns stay in registers from cell to cell (every write through a byte
    // would make the sink's members read anew), and the value bitmap is set for all `most`
    // cells at once, each symbol clearing its bit, so that a number writes no bit at all.
    template <typename ReadTokens>
    std::size_t add_values(std::size_t most, const char* readable_end, ReadTokens&& read_tokens) {
        if (most > capacity_ - rows_) refuse("More cells than the batch holds");
        double* const values = slots_.values;
        std::int32_t* const symbols = slots_.symbol_indices;
        const std::int32_t null_symbol = nulls_.symbol;
        set_value_bits(rows_, rows_ + most, true);
        std::size_t row = rows_;
        const std::size_t given = read_tokens(most, [&](std::string_view token, token_shape shape = {})
                                                        __attribute__((always_inline)) {
            double number = 0;
            if (shape.plain) {
                number = plain_token_value(token.data(), token.size(), shape.point);
            } else if (readable_end - token.data() >= 8 && known_symbol(token, row)) {
                ++row;
                return;
            } else if (!(readable_end - token.data() >= 8 &&
                         parse_plain_number(token.data(), token.size(), number)) &&
                       !add_other_value(token, row, number, readable_end)) {
                ++row;  // a symbol, written with its bit cleared
                return;
            }
            values[row] = number;
            symbols[row] = null_symbol;
            ++row;
        });
        set_value_bits(row, rows_ + most, false);  // the cells that the tokens did not reach
        rows_ = row;
        return given;
    }

    std::size_t rows() const noexcept { return rows_; }
    // How many of the cells hold a symbol rather than a number.
    std::size_t symbols() const noexcept { return symbols_; }
    // The symbols, each once, in the order they first came; symbol slots index into them.
    string_dictionary take_symbols() noexcept { return std::move(symbol_dictionary_); }

private:
    // Out of line, so that `add` stays small enough to be inlined into a cursor's loop.
    [[noreturn]] static void refuse(const char* why);

    // A value that is not a plain number, at `row`, for add_values: out of line, so that
    // its loop keeps its registers. True for a number, given in `number` for the caller to
    // write; a symbol it writes itself, clearing the row's value bit, and notes it among the
    // recent symbols when the 8 bytes from its start are before `readable_end`.
    bool add_other_value(std::string_view token, std::size_t row, double& number, const char* readable_end);

    // The place in recent_symbols_ of a token of up to 8 bytes, whose first `length` bytes
    // (the rest zero) are `bytes`.
    static std::size_t recent_slot(std::uint64_t bytes, std::size_t length) noexcept {
        return static_cast<std::size_t>(((bytes ^ length) * 0x9E3779B97F4A7C15ULL) >> 61);
    }
    static std::uint64_t first_bytes(const char* at, std::size_t length) noexcept {
        std::uint64_t bytes;
        std::memcpy(&bytes, at, sizeof bytes);
        return length >= 8 ? bytes : bytes & ((std::uint64_t{1} << (8 * length)) - 1);
    }

    // Writes the symbol at `row` when `token` (of which 8 bytes can be read) has the bytes of
    // a symbol written before: true then, and false for any other token.
    bool known_symbol(std::string_view token, std::size_t row) noexcept {
        if (token.size() > 8) return false;
        const std::uint64_t bytes = first_bytes(token.data(), token.size());
        const recent_symbol& recent = recent_symbols_[recent_slot(bytes, token.size())];
        if (recent.bytes != bytes || recent.length != token.size()) return false;
        write_symbol(recent.index, row);
        return true;
    }

    // The symbol of index `index` at `row`, its value null.
    void write_symbol(std::int32_t index, std::size_t row) noexcept {
        slots_.values[row] = nulls_.value;
        slots_.symbol_indices[row] = index;
        slots_.symbol_valid[row >> 3] |= static_cast<std::uint8_t>(1u << (row & 7));
        ++symbols_;
        slots_.value_valid[row >> 3] &= static_cast<std::uint8_t>(~(1u << (row & 7)));
    }

    // Sets (or clears) the value bits of rows [from, to).
    void set_value_bits(std::size_t from, std::size_t to, bool set) noexcept;

    // Both columns get a slot for every cell; the one that is null holds its null slot.
    void add_value_slot(std::string_view text, std::size_t row) {
        double number = 0;
        if (parse_number(text, number)) {
            add_number(number, row);
        } else {
            add_symbol(text, row);
        }
    }

    // The value slot null, the symbol's index and bit set.
    void add_symbol(std::string_view text, std::size_t row) {
        last_symbol_token_ = {};
        slots_.values[row] = nulls_.value;
        slots_.symbol_indices[row] = symbol_index(text);
        slots_.symbol_valid[row >> 3] |= static_cast<std::uint8_t>(1u << (row & 7));
        ++symbols_;
    }

    void add_number(double number, std::size_t row) noexcept {
        slots_.values[row] = number;
        slots_.symbol_indices[row] = nulls_.symbol;
        slots_.value_valid[row >> 3] |= static_cast<std::uint8_t>(1u << (row & 7));
    }

    // Symbols repeat: most cells of a run hold the same one as the cell before.
    std::int32_t symbol_index(std::string_view text) {
        if (last_symbol_index_ >= 0 && text == last_symbol_) return last_symbol_index_;
        if (!slots_.keep_symbols) {
            last_symbol_ = text;
            last_symbol_index_ = nulls_.symbol;
            return last_symbol_index_;
        }
        auto found = symbol_indices_by_text_.find(text);
        if (found == symbol_indices_by_text_.end()) {
            found = symbol_indices_by_text_.emplace(text, symbol_dictionary_.append(text)).first;
        }
        last_symbol_ = text;
        last_symbol_index_ = found->second;
        return last_symbol_index_;
    }

    const std::vector<dimension_column_plan>& plans_;
    const std::size_t capacity_;
    const cell_slots slots_;
    const null_slots nulls_;
    std::size_t rows_ = 0;
    std::size_t symbols_ = 0;
    string_dictionary symbol_dictionary_;
    std::unordered_map<std::string_view, std::int32_t> symbol_indices_by_text_;
    std::string_view last_symbol_;
    std::int32_t last_symbol_index_ = -1;
    // The token of the last symbol that add_other_value wrote, quotes included, while it is
    // the last symbol written; empty otherwise.
    std::string_view last_symbol_token_;
    // Symbols of up to 8 bytes that add_values has written, by their bytes, quotes included:
    // a table mixes a few such symbols (".." and "-", quoted or not), and a token with the
    // bytes of one is that symbol again, without unquoting or an attempt as a number. One
    // place per token, chosen by its bytes; a length of 0 marks a free place.
    struct recent_symbol {
        std::uint64_t bytes = 0;
        std::size_t length = 0;
        std::int32_t index = 0;
    };
    std::array<recent_symbol, 8> recent_symbols_{};
};

// Walks the cells of a table in order, handing them to a sink a batch at a time.
class cell_cursor {
public:
    virtual ~cell_cursor() = default;
    // Hands the next cells to `sink`, at most `most` of them, and returns how many it
    // handed: fewer than `most` only once every cell has been handed, and 0 from then on.
    // Throws std::runtime_error when the table turns out to be bad; its message reaches the
    // consumer of the stream.
    virtual std::size_t next_cells(cell_sink& sink, std::size_t most) = 0;
};

// The cells of a table, which can be walked from the start as often as asked.
class cell_source {
public:
    virtual ~cell_source() = default;
    // How many cells a cursor hands out in all: the rows of the table.
    virtual std::uint64_t cell_count() const = 0;
    // True when cell i stands at the i-th position of the odometer over the dimensions,
    // the last one moving fastest, as in a table that holds every cell. Its cursors then
    // hand each cell by `add_value`, and the dimension columns follow from the cells'
    // numbers; otherwise they hand each cell with its positions, by `add`.
    virtual bool in_odometer_order() const { return false; }
    // A cursor at the first cell. Called once per stream, maybe on several threads at once.
    virtual std::unique_ptr<cell_cursor> open() const = 0;
    // True when a cursor can start at any cell, so that batches are made at once on
    // several threads, each by a cursor of its own.
    virtual bool opens_anywhere() const { return false; }
    // A cursor at cell `first` (one that hands nothing when the cells end before it), for
    // a source that opens anywhere; may be called on several threads at once.
    virtual std::unique_ptr<cell_cursor> open_at(std::uint64_t first) const {
        (void)first;
        throw std::logic_error("These cells are read from the first");
    }
};

// Gives the cells of a batch their text in a column made from several dimensions: each
// cell's index into `texts` (which it appends to, a dictionary per batch), or -1 for null,
// written at the width of `out`, which most_texts() decides.
class cell_labeler {
public:
    virtual ~cell_labeler() = default;
    // The most texts that one batch's dictionary may need.
    virtual std::size_t most_texts() const { return std::size_t{1} << 31; }
    // `positions[d][row]` is the position of dimension d of cell `row`, for `rows` cells.
    virtual void label(const std::vector<const std::int32_t*>& positions, std::size_t rows,
                       index_buffer out, string_dictionary& texts) const = 0;
    // The same for cells [first, first + rows) of a table in odometer order over
    // dimensions of `counts` positions; returns false when it needs the positions instead.
    virtual bool label_odometer(std::uint64_t first, std::size_t rows,
                                const std::vector<std::size_t>& counts, index_buffer out,
                                string_dictionary& texts) const {
        (void)first, (void)rows, (void)counts, (void)out, (void)texts;
        return false;
    }
};

// A dictionary column after `symbol` whose text follows from where a cell stands: per
// position of one dimension (`texts[value_of_position[p]]`, null for -1), or per cell by
// a labeler over every dimension's position.
struct extra_column {
    std::string name;
    std::size_t dimension = 0;
    std::vector<std::int32_t> value_of_position;
    std::vector<std::string> texts;
    std::shared_ptr<const cell_labeler> by_cells;
};

// How many threads the engine makes a table's columns on: CUBEFLAT_THREADS when it holds a
// positive number, otherwise the CPUs that the process may run on (its affinity mask, so
// that `taskset -c 0,1` gives 2). The Arrow stream and `arrow_table::fill` both ask it.
std::size_t default_thread_count();

// The Arrow side of one table: its schema, the dictionaries of its dimension columns and
// its cells, made once and shared, unchanged, by every stream over it.
class arrow_table {
public:
    static constexpr std::size_t default_batch_rows = std::size_t{1} << 20;

    // Copies the names, labels and codes of `dimensions`; `cells` must give positions in
    // the order of `dimensions`. A dimension may have no position (a selection of none of
    // them): the table then has no rows. Throws std::invalid_argument when a dimension's two
    // lists differ in length, std::length_error when a dimension's
    // texts pass 2 GiB. `extras` follow `symbol`, in order. `wanted` says which of the
    // columns that column_names gives (with the extras' names) are made, one flag each
    // (empty: all of them); the others are left out of the schema and the batches, and the
    // columns made keep their names and order. An extra column reads the position of every
    // dimension, whether that dimension's columns are made or not.
    arrow_table(const std::vector<dimension_text>& dimensions, dimension_columns columns,
                std::shared_ptr<const cell_source> cells,
                std::size_t batch_rows = default_batch_rows,
                const std::vector<bool>& wanted = {}, std::vector<extra_column> extras = {});

    // The columns made: the dimension columns, then `value`, `symbol` and the extra columns
    // where they are made.
    const std::vector<std::string>& column_names() const noexcept { return names_; }
    bool has_value_column() const noexcept { return value_column_; }
    bool has_symbol_column() const noexcept { return symbol_column_; }
    // How many rows the table has: its cells.
    std::uint64_t rows() const { return cells_->cell_count(); }
    // The dimension columns, and the texts of each, every one once: its categories.
    std::size_t dimension_column_count() const noexcept { return plans_.size(); }
    const string_dictionary& dictionary(std::size_t column) const { return dictionaries_.at(column); }
    // True for a dimension column of dates (int32 days, no dictionary).
    bool is_date(std::size_t column) const { return dates_.at(column); }
    // The columns after `symbol`; `fill` does not write them.
    std::size_t extra_column_count() const noexcept { return extras_.size(); }

    // Fills `out` with the schema of the record batches: a struct of the columns.
    void export_schema(ArrowSchema* out) const;

    // Fills `out` with a fresh stream over the table's cells from the first. The stream,
    // and every batch it hands out, keeps `table` alive for as long as it needs it. Over
    // cells that open anywhere, the batches are made ahead of the consumer on `threads`
    // threads (0: default_thread_count()), started at the first batch asked for, in
    // pieces that each start a cursor at their own first cell, and handed out in order,
    // each as soon as it is made: at most `threads` batches are in the making or made and
    // waiting besides the ones handed out. Releasing the stream waits for the pieces
    // still being made and frees the batches not handed out, so no thread outlives it.
    static void export_stream(const std::shared_ptr<const arrow_table>& table,
                              ArrowArrayStream* out, std::size_t threads = 0);

    // One dimension column of a whole table: `width` bytes per index, 1, 2 or 4, enough
    // for every index of its dictionary.
    struct index_column {
        void* data = nullptr;
        std::size_t width = 4;
    };

    // Writes every cell of the table: its dimension columns into `dimensions` (one per
    // dimension column) and its values and symbols into `slots` (whose dimension_indices
    // are not used), each with room for rows() cells (the bitmaps all zero), the nulls as
    // `nulls` says; returns the symbols that the symbol slots index into. Throws
    // std::invalid_argument for a width that does not hold the indices,
    // std::runtime_error when the cells end before rows(), and what the cursor throws.
    // Over cells that open anywhere the cells are written in parts at once, on up to
    // `threads` threads (0: default_thread_count()).
    string_dictionary fill(const std::vector<index_column>& dimensions, const cell_slots& slots,
                           null_slots nulls, std::size_t threads = 0) const;

private:
    friend class batch_builder;
    friend class stream_callbacks;
    friend class batch_scheduler;

    // A dimension column of a table in odometer order: runs of `stride` cells share a
    // position, and the column repeats itself every `period` cells.
    struct odometer_column {
        std::uint64_t stride = 1;
        std::uint64_t positions = 1;
        std::uint64_t period = 1;
        // Built at the first batch that asks, when the column repeats within about a batch:
        // the column from cell 0, long enough that every batch is a window of it.
        std::once_flag built;
        column_buffer<std::int32_t> pattern;
    };

    // Writes dimension column `column` of cells [first, first + rows) into `out`.
    template <typename Index>
    void fill_odometer_column(std::size_t column, std::uint64_t first, std::size_t rows,
                              Index* out) const;
    // The same cells as a window of a pattern that every batch shares, or null when the
    // column does not repeat within a batch.
    const std::int32_t* shared_odometer_column(std::size_t column, std::uint64_t first,
                                               std::size_t rows) const;

    std::vector<std::string> names_;
    std::vector<dimension_column_plan> plans_;
    std::vector<string_dictionary> dictionaries_;  // one per dimension column
    std::vector<bool> dates_;                      // per dimension column
    std::vector<extra_column> extras_;
    std::vector<string_dictionary> extra_dictionaries_;  // of the columns by position
    std::vector<std::size_t> extra_widths_;  // the bytes of each extra column's indices
    // What a sink fills: the dimension columns' plans, then, for cells with positions and
    // extra columns, one plan per dimension that gives the position itself.
    std::vector<dimension_column_plan> sink_plans_;
    std::vector<std::size_t> dimension_positions_;  // each dimension's count of positions
    std::shared_ptr<const cell_source> cells_;
    std::size_t batch_rows_;
    bool value_column_ = true;
    bool symbol_column_ = true;
    // One per dimension column when the cells are in odometer order; empty otherwise.
    std::vector<std::unique_ptr<odometer_column>> odometer_;
};

// Every column of a table filled whole, each in one piece with its dictionary given once,
// for consumers that convert a column at a time (polars turns each dictionary column into
// its categorical type in one pass instead of one per batch).
struct whole_columns {
    // One column: `rows` dictionary indices of `width` bytes (1, 2 or 4, the narrowest that
    // holds its dictionary), int32 days or float64 values. Each column
    // is owned apart, so that a consumer that keeps one (polars keeps the values as they
    // are) keeps nothing of the others.
    struct column {
        page_block data;
        std::size_t width = 4;
        std::vector<std::uint8_t> valid;  // a bit per row, set where it is not null
        std::size_t null_count = 0;
        string_dictionary symbols;  // the symbol column's dictionary
    };

    std::shared_ptr<const arrow_table> table;  // the dimension columns' dictionaries
    std::size_t rows = 0;
    std::vector<std::shared_ptr<column>> columns;  // one per name of table->column_names()
};

// Fills every column of `table` by arrow_table::fill, on up to `threads` threads (0:
// default_thread_count()); a column of dates holds its int32 days. Throws what fill
// throws, and std::invalid_argument for a table with extra columns, which fill leaves out.
std::shared_ptr<const whole_columns> fill_whole_columns(const std::shared_ptr<const arrow_table>& table,
                                                        std::size_t threads = 0);

// Fills `schema` and `array` with column `column` (of the table's column_names) of `whole`:
// a dimension or symbol column as dictionary indices of its width into its UTF-8
// dictionary, a column of dates as date32, `value` as float64, nulls marked in a validity bitmap where there are any.
// The array keeps its own column and the table's dictionaries alive until released, nothing
// else of `whole`. Throws std::out_of_range for a column beyond them.
void export_whole_column(const std::shared_ptr<const whole_columns>& whole, std::size_t column,
                         ArrowSchema* schema, ArrowArray* array);

// The same for `data`, column `column` of `table`, of `rows` rows, taken out of its
// whole_columns: a consumer that holds the columns apart frees each once it lets it go.
void export_whole_column(const std::shared_ptr<const arrow_table>& table, std::size_t rows,
                         std::size_t column, const std::shared_ptr<const whole_columns::column>& data,
                         ArrowSchema* schema, ArrowArray* array);

}  // namespace cubeflat_engine
