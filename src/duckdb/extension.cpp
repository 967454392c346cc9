// The DuckDB extension: read_px and px_metadata over the engine, through DuckDB's stable C
// extension API (v1.2.0), so that one build loads into every release from 1.2.0 on.
#include <duckdb_extension.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cubeflat.hpp"
#include "engine/arrow_writer.hpp"
#include "engine/code_pages.hpp"
#include "engine/input.hpp"
#include "engine/model_cells.hpp"
#include "engine/selection.hpp"
#include "engine/table_model.hpp"
#include "engine/work_threads.hpp"

// DuckDB hands its functions over as one table, which its entry point macro defines.
DUCKDB_EXTENSION_EXTERN

namespace {

using cubeflat_engine::dimension_column_plan;
using cubeflat_engine::dimension_columns;
using cubeflat_engine::dimension_text;
using cubeflat_engine::model_table;

// --- DuckDB handles held by RAII ----------------------------------------------------------

struct value_deleter {
    void operator()(duckdb_value value) const noexcept { duckdb_destroy_value(&value); }
};
using value_handle = std::unique_ptr<std::remove_pointer_t<duckdb_value>, value_deleter>;

struct type_deleter {
    void operator()(duckdb_logical_type type) const noexcept { duckdb_destroy_logical_type(&type); }
};
using type_handle = std::unique_ptr<std::remove_pointer_t<duckdb_logical_type>, type_deleter>;

struct text_deleter {
    void operator()(char* text) const noexcept { duckdb_free(text); }
};
using duckdb_text = std::unique_ptr<char, text_deleter>;

type_handle plain_type(duckdb_type id) { return type_handle(duckdb_create_logical_type(id)); }

type_handle list_of_text() {
    const type_handle text = plain_type(DUCKDB_TYPE_VARCHAR);
    return type_handle(duckdb_create_list_type(text.get()));
}

std::string text_of(duckdb_value value) {
    const duckdb_text text(duckdb_get_varchar(value));
    return text ? std::string(text.get()) : std::string();
}

// A named parameter's text; nothing when it is missing or NULL.
std::optional<std::string> named_text(duckdb_bind_info info, const char* name) {
    const value_handle value(duckdb_bind_get_named_parameter(info, name));
    if (!value || duckdb_is_null_value(value.get())) return std::nullopt;
    return text_of(value.get());
}

// The texts of one `where` entry: a list of them, or one text; a NULL selects nothing.
std::vector<std::string> texts_of(duckdb_value value) {
    std::vector<std::string> texts;
    if (duckdb_is_null_value(value)) return texts;
    if (duckdb_get_type_id(duckdb_get_value_type(value)) != DUCKDB_TYPE_LIST) {
        texts.push_back(text_of(value));
        return texts;
    }
    const idx_t count = duckdb_get_list_size(value);
    for (idx_t i = 0; i < count; ++i) {
        const value_handle item(duckdb_get_list_child(value, i));
        if (item && !duckdb_is_null_value(item.get())) texts.push_back(text_of(item.get()));
    }
    return texts;
}

// The selection that `where` asks for: a MAP(VARCHAR, VARCHAR[]) or a STRUCT of lists,
// each entry a dimension (by name or column name) and the labels or codes wanted.
cubeflat_engine::where_terms where_of(duckdb_value where) {
    cubeflat_engine::where_terms terms;
    const duckdb_logical_type type = duckdb_get_value_type(where);
    switch (duckdb_get_type_id(type)) {
        case DUCKDB_TYPE_MAP:
            for (idx_t i = 0, n = duckdb_get_map_size(where); i < n; ++i) {
                const value_handle key(duckdb_get_map_key(where, i));
                const value_handle texts(duckdb_get_map_value(where, i));
                terms.emplace_back(text_of(key.get()), texts_of(texts.get()));
            }
            return terms;
        case DUCKDB_TYPE_STRUCT:
            for (idx_t i = 0, n = duckdb_struct_type_child_count(type); i < n; ++i) {
                const duckdb_text name(duckdb_struct_type_child_name(type, i));
                const value_handle texts(duckdb_get_struct_child(where, i));
                terms.emplace_back(name ? name.get() : "", texts_of(texts.get()));
            }
            return terms;
        default:
            throw std::invalid_argument(
                "where must be a MAP(VARCHAR, VARCHAR[]) or a STRUCT of lists, such as "
                "{'region': ['North', 'South']}");
    }
}

// Which rows a C callback left behind: an exception must never cross into DuckDB.
template <typename Body, typename OnError>
void guarded(Body&& body, OnError&& on_error) noexcept {
    try {
        body();
    } catch (const std::exception& error) {
        on_error(error.what());
    } catch (...) {
        on_error("cubeflat: unexpected failure");
    }
}

// --- the table as bound -------------------------------------------------------------------

// The bytes of a table and, where they are decoded, their UTF-8 text, held for as long as
// the query's scans live.
struct table_text {
    cubeflat_engine::input_buffer raw;
    std::string decoded;
};

dimension_columns columns_of(std::string_view columns) {
    if (columns == "labels") return dimension_columns::labels;
    if (columns == "codes") return dimension_columns::codes;
    if (columns == "both") return dimension_columns::both;
    throw std::invalid_argument("columns must be \"labels\", \"codes\" or \"both\", not \"" +
                                std::string(columns) + "\"");
}

// Reads the table at `path` as cubeflat.read does (a large file mapped, not copied), decodes
// it (by `encoding`, an iconv code page, or else as model_table_of_bytes does: only what is
// read is checked, in the same pass as the count) and reads its model in `language`.
std::shared_ptr<const model_table> open_table(const std::string& path,
                                              const std::optional<std::string>& encoding,
                                              std::string_view language,
                                              const cubeflat_engine::where_terms& where = {},
                                              dimension_columns kinds = dimension_columns::labels) {
    auto text = std::make_shared<table_text>();
    try {
        const cubeflat_engine::input_file file(path);
        cubeflat_engine::read_or_map(file.fd(), text->raw);
    } catch (const cubeflat::file_error& error) {
        // As the command says it: the message, the path and what the system says.
        std::string message = std::string(error.what()) + " " + path;
        if (error.error_number() != 0) message += ": " + std::string(std::strerror(error.error_number()));
        throw std::runtime_error(message);
    }
    const std::string_view bytes = text->raw.view();
    if (!encoding) {
        std::string_view utf8;
        return cubeflat_engine::model_table_of_bytes(text, bytes, text->decoded, utf8, language, where, kinds);
    }
    const std::string_view utf8 = cubeflat_engine::text_in_code_page(bytes, *encoding, text->decoded);
    return std::make_shared<const model_table>(text, cubeflat_engine::without_byte_order_mark(utf8), language,
                                               where, kinds);
}

// One dimension column: which dimension it shows, its ENUM members (each text once, in the
// table's order) and the member of every position.
struct enum_column {
    dimension_column_plan plan;
    std::vector<std::string> members;
};

std::vector<enum_column> enum_columns(const std::vector<dimension_text>& dimensions,
                                      dimension_columns columns) {
    std::vector<enum_column> made;
    for (std::size_t d = 0; d < dimensions.size(); ++d) {
        const dimension_text& dimension = dimensions[d];
        std::vector<const std::vector<std::string_view>*> kinds;
        if (columns != dimension_columns::labels) kinds.push_back(&dimension.codes);
        if (columns != dimension_columns::codes) kinds.push_back(&dimension.labels);
        for (const std::vector<std::string_view>* texts : kinds) {
            enum_column& column = made.emplace_back();
            column.plan.dimension = d;
            std::unordered_map<std::string_view, std::int32_t> index_of_text;
            for (const std::string_view text : *texts) {
                auto found = index_of_text.find(text);
                if (found == index_of_text.end()) {
                    found = index_of_text.emplace(text, static_cast<std::int32_t>(column.members.size())).first;
                    column.members.emplace_back(text);
                }
                column.plan.index_of_position.push_back(found->second);
            }
        }
    }
    return made;
}

struct read_px_bind {
    std::shared_ptr<const model_table> table;
    std::vector<enum_column> dimension_columns;  // the first columns of the result
    std::vector<std::uint64_t> strides;          // cells per step of each dimension
    std::uint64_t cells = 0;
    bool dense = true;
    cubeflat_engine::dimension_columns kinds = cubeflat_engine::dimension_columns::labels;
};

constexpr std::uint64_t block_cells = model_table::mark_spacing;

type_handle enum_type(const std::vector<std::string>& members) {
    std::vector<const char*> names;
    names.reserve(members.size());
    for (const std::string& member : members) names.push_back(member.c_str());
    // An empty selection has no member: DuckDB wants a list even then.
    const char* none = "";
    type_handle type(duckdb_create_enum_type(names.empty() ? &none : names.data(), names.size()));
    if (!type) throw std::runtime_error("DuckDB refused the members of an ENUM column");
    return type;
}

void bind_read_px(duckdb_bind_info info) {
    guarded(
        [&] {
            const value_handle path_value(duckdb_bind_get_parameter(info, 0));
            if (!path_value || duckdb_is_null_value(path_value.get())) {
                throw std::invalid_argument("read_px needs the path of a PX table");
            }
            const std::string path = text_of(path_value.get());
            const dimension_columns kinds = columns_of(named_text(info, "columns").value_or("labels"));
            const std::optional<std::string> language = named_text(info, "language");
            const std::optional<std::string> encoding = named_text(info, "encoding");
            cubeflat_engine::where_terms where;
            const value_handle where_value(duckdb_bind_get_named_parameter(info, "where"));
            if (where_value && !duckdb_is_null_value(where_value.get())) where = where_of(where_value.get());

            auto bind = std::make_unique<read_px_bind>();
            bind->table = open_table(path, encoding, language ? std::string_view(*language) : std::string_view(),
                                     where, kinds);
            const model_table& table = *bind->table;
            bind->dense = !table.model().keyed;
            bind->kinds = kinds;
            if (!table.fills_its_cells()) {
                throw std::runtime_error("The table holds " + std::to_string(table.value_count()) +
                                         " values for " + std::to_string(table.model().cells()) + " cells");
            }
            bind->cells = table.cell_count();
            const std::vector<dimension_text>& dimensions = table.dimensions();
            bind->strides.assign(dimensions.size(), 1);
            for (std::size_t d = dimensions.size(); d-- > 1;) {
                bind->strides[d - 1] = bind->strides[d] * dimensions[d].labels.size();
            }
            bind->dimension_columns = enum_columns(dimensions, kinds);
            const std::vector<std::string> names = cubeflat_engine::column_names(dimensions, kinds);
            for (std::size_t c = 0; c < bind->dimension_columns.size(); ++c) {
                const type_handle type = enum_type(bind->dimension_columns[c].members);
                duckdb_bind_add_result_column(info, names[c].c_str(), type.get());
            }
            duckdb_bind_add_result_column(info, "value", plain_type(DUCKDB_TYPE_DOUBLE).get());
            duckdb_bind_add_result_column(info, "symbol", plain_type(DUCKDB_TYPE_VARCHAR).get());
            duckdb_bind_set_cardinality(info, bind->cells, true);
            duckdb_bind_set_bind_data(info, bind.release(), [](void* data) {
                delete static_cast<read_px_bind*>(data);
            });
        },
        [&](const char* message) { duckdb_bind_set_error(info, message); });
}

// --- scanning ------------------------------------------------------------------------------

// An Arrow structure that is released when it goes.
template <typename Structure>
struct arrow_handle {
    Structure held{};
    arrow_handle() = default;
    arrow_handle(const arrow_handle&) = delete;
    arrow_handle& operator=(const arrow_handle&) = delete;
    ~arrow_handle() { release(); }
    void release() noexcept {
        if (held.release != nullptr) held.release(&held);
    }
};

// Cells per batch of the engine's stream: small enough that the last batches keep every core
// busy, large enough that starting one costs nothing beside it.
constexpr std::size_t stream_batch_rows = std::size_t{1} << 17;

// The values of one block of a dense table's cells, made ahead by a helper thread.
struct made_block {
    cubeflat_engine::column_buffer<double> values;
    std::vector<std::uint8_t> value_valid;
    cubeflat_engine::column_buffer<std::int32_t> symbol_indices;
    std::vector<std::uint8_t> symbol_valid;
    cubeflat_engine::string_dictionary symbols;
    std::size_t symbol_count = 0;
    std::string error;  // why the block could not be made; empty when it was
};

// Has `cursor` hand `rows` cells to `sink`; a table whose cells end first is refused.
void take_cells(cubeflat_engine::cell_cursor& cursor, cubeflat_engine::cell_sink& sink, std::size_t rows) {
    if (cursor.next_cells(sink, rows) != rows || sink.rows() != rows) {
        throw std::runtime_error("The table's cells ended before the count of its values");
    }
}

// The blocks of a dense table's cells that a scan of values hands out, each taken whole by
// one DuckDB thread, in order: the thread reads a block that nobody has made straight into
// its output vectors, so that DuckDB threads on every core parse without a lock per chunk,
// without a copy and without engine threads beside them. While fewer DuckDB threads scan
// than there are cores (one alone, where DuckDB keeps the insertion order), helper threads
// make the next blocks ahead, on the cores left, into buffers that the scan copies from;
// a helper stops as soon as the scanning threads and the helpers pass the cores.
class value_blocks {
public:
    // `keep_symbols` false: no one reads the symbols' texts, so the blocks made ahead hold
    // none (their cells still told by the bits).
    value_blocks(std::shared_ptr<const model_table> table, std::uint64_t cells, std::size_t cores,
                 bool keep_symbols)
        : table_(std::move(table)),
          cells_(cells),
          keep_symbols_(keep_symbols),
          count_((cells + block_rows - 1) / block_rows),
          cores_(std::max<std::size_t>(cores, 1)),
          ahead_(2 * cores_),
          blocks_(count_) {}
    value_blocks(const value_blocks&) = delete;
    value_blocks& operator=(const value_blocks&) = delete;

    static constexpr std::uint64_t block_rows = std::uint64_t{1} << 17;

    std::uint64_t count() const noexcept { return count_; }
    std::uint64_t first_cell(std::uint64_t block) const noexcept { return block * block_rows; }
    std::uint64_t rows_of(std::uint64_t block) const noexcept {
        return std::min(cells_, first_cell(block) + block_rows) - first_cell(block);
    }

    // A DuckDB thread that scans: counted once, so that helpers leave it its core.
    void join_scan() {
        const std::lock_guard<std::mutex> hold(helpers_.lock());
        ++scanning_;
    }

    // The next block in order for a scanning thread, into `block` (false when every block
    // has been taken) and, when a helper made it, its values into `made`; otherwise the
    // thread reads it itself. Starts the helpers at the first call.
    bool take(std::uint64_t& block, std::unique_ptr<made_block>& made) {
        made.reset();
        std::unique_lock<std::mutex> hold(helpers_.lock());
        if (next_taken_ >= count_) return false;
        block = next_taken_++;
        if (!helpers_started_) start_helpers();
        slot& s = blocks_[block];
        if (s.state == slot_state::free) {
            s.state = slot_state::taken;
        } else {
            helpers_.wake().wait(hold, [&] { return s.state == slot_state::made; });
            made = std::move(s.made);
            s.state = slot_state::taken;
        }
        hold.unlock();
        helpers_.wake().notify_all();  // the window of blocks made ahead moved
        if (made && !made->error.empty()) throw std::runtime_error(made->error);
        return true;
    }

    std::unique_ptr<cubeflat_engine::cell_cursor> open(std::uint64_t block) const {
        return table_->open_at(first_cell(block));
    }

private:
    enum class slot_state { free, making, made, taken };
    struct slot {
        slot_state state = slot_state::free;
        std::unique_ptr<made_block> made;
    };

    // Called with the lock held. Without a thread to spare, the scanning threads read every
    // block themselves.
    void start_helpers() {
        helpers_started_ = true;
        if (scanning_ < cores_) {
            helping_ += helpers_.start(cores_ - scanning_,
                                       [this](std::unique_lock<std::mutex>& hold) { help(hold); });
        }
    }

    // A helper thread, with the lock held.
    void help(std::unique_lock<std::mutex>& hold) {
        while (!helpers_.stopping() && scanning_ + helping_ <= cores_) {
            const std::uint64_t block = std::max(next_made_, next_taken_);
            if (block >= count_) break;
            if (block >= next_taken_ + ahead_) {
                helpers_.wake().wait(hold);
                continue;
            }
            next_made_ = block + 1;
            if (blocks_[block].state != slot_state::free) continue;
            blocks_[block].state = slot_state::making;
            hold.unlock();
            std::unique_ptr<made_block> made = make(block);
            hold.lock();
            blocks_[block].made = std::move(made);
            blocks_[block].state = slot_state::made;
            helpers_.wake().notify_all();
        }
        --helping_;
    }

    std::unique_ptr<made_block> make(std::uint64_t block) const noexcept {
        std::unique_ptr<made_block> made;
        try {
            made = std::make_unique<made_block>();
            const auto rows = static_cast<std::size_t>(rows_of(block));
            made->values.resize(rows);
            made->value_valid.assign((rows + 7) / 8, 0);
            made->symbol_indices.resize(rows);
            made->symbol_valid.assign((rows + 7) / 8, 0);
            cubeflat_engine::cell_slots slots;
            slots.values = made->values.data();
            slots.value_valid = made->value_valid.data();
            slots.symbol_indices = made->symbol_indices.data();
            slots.symbol_valid = made->symbol_valid.data();
            slots.keep_symbols = keep_symbols_;
            cubeflat_engine::cell_sink sink(no_plans_, rows, slots);
            const std::unique_ptr<cubeflat_engine::cell_cursor> cursor = open(block);
            take_cells(*cursor, sink, rows);
            made->symbol_count = sink.symbols();
            made->symbols = sink.take_symbols();
        } catch (const std::exception& error) {
            if (!made) return made;  // out of memory: the scanning thread tries it itself
            made->error = error.what();
        }
        return made;
    }

    const std::shared_ptr<const model_table> table_;
    const std::uint64_t cells_;
    const bool keep_symbols_;
    const std::uint64_t count_;
    const std::size_t cores_;
    const std::uint64_t ahead_;  // the most blocks made past the last one taken
    const std::vector<cubeflat_engine::dimension_column_plan> no_plans_;

    // Guarded by the helpers' lock.
    std::vector<slot> blocks_;
    std::uint64_t next_taken_ = 0;
    std::uint64_t next_made_ = 0;
    std::size_t scanning_ = 0;
    std::size_t helping_ = 0;
    bool helpers_started_ = false;
    // Last: the helpers stop, woken, before the rest goes.
    cubeflat_engine::work_threads helpers_;
};

// What one scan makes: for each output vector, which column of the result it is. A dense
// table's dimension columns follow from the cells' numbers, without reading the data; its
// values come in blocks (value_blocks). A KEYS table's scan takes the engine's Arrow stream
// over the asked columns, whose batches are made ahead on every core and handed out in the
// table's order, each to the DuckDB thread that asks next: one DuckDB thread alone, as
// DuckDB gives a query that keeps the order (SELECT *, CREATE TABLE AS, COPY TO), gets the
// cells in order, made on every core. The batches' dictionaries hold the texts in the order
// of the ENUMs' members, so their indices are written straight into DuckDB's vectors. With
// CUBEFLAT_DUCKDB_SCAN_REPORT naming a file, the scan adds a line to it when it ends: the
// rows it handed out, the values it read and the dimension columns it filled, so that a
// test sees what projection and selection spared.
struct read_px_global {
    std::vector<std::size_t> columns;  // in the order of the output chunk
    std::vector<std::size_t> arrow_children;  // per output column: its child in the batches
    bool streams = false;
    std::shared_ptr<const cubeflat_engine::arrow_table> arrow;
    std::mutex stream_lock;
    arrow_handle<ArrowArrayStream> stream;  // guarded by stream_lock
    std::atomic<std::uint64_t> next_block{0};
    std::unique_ptr<value_blocks> blocks;  // of a dense table's scan of values
    std::atomic<std::uint64_t> rows{0};
    std::atomic<std::uint64_t> values_read{0};
    std::size_t dimension_columns = 0;
    std::string report;

    read_px_global() = default;
    read_px_global(const read_px_global&) = delete;
    read_px_global& operator=(const read_px_global&) = delete;
    ~read_px_global() {
        stream.release();  // waits for the batches still being made
        blocks.reset();    // and for the blocks
        if (report.empty()) return;
        std::FILE* const out = std::fopen(report.c_str(), "a");
        if (out == nullptr) return;
        std::fprintf(out, "{\"rows\": %llu, \"values_read\": %llu, \"dimension_columns\": %zu}\n",
                     static_cast<unsigned long long>(rows.load()),
                     static_cast<unsigned long long>(values_read.load()), dimension_columns);
        std::fclose(out);
    }

    // The next batch of the stream into `batch`; false at its end.
    bool next_batch(arrow_handle<ArrowArray>& batch) {
        batch.release();
        const std::lock_guard<std::mutex> hold(stream_lock);
        ArrowArrayStream& s = stream.held;
        if (s.get_next(&s, &batch.held) != 0) {
            const char* const why = s.get_last_error(&s);
            throw std::runtime_error(why != nullptr ? why : "cubeflat: a batch failed");
        }
        return batch.held.release != nullptr;
    }
};

// One thread's place: the batch it hands out and the row it stands at, or the block of
// cells of a scan without values.
struct read_px_local {
    arrow_handle<ArrowArray> batch;
    std::size_t batch_row = 0;
    std::uint64_t next = 0;  // the next cell to hand out
    std::uint64_t end = 0;   // the end of this thread's block
    // Of a scan of value blocks: the block's values when a helper made them, else the
    // cursor that reads them, and room for the columns that the query does not ask for.
    bool scanning = false;
    std::unique_ptr<made_block> made;
    std::unique_ptr<cubeflat_engine::cell_cursor> cursor;
    std::vector<double> values;
    std::vector<std::uint8_t> value_valid;
    std::vector<std::int32_t> symbol_indices;
    std::vector<std::uint8_t> symbol_valid;
};

void init_read_px(duckdb_init_info info) {
    guarded(
        [&] {
            const auto& bind = *static_cast<const read_px_bind*>(duckdb_init_get_bind_data(info));
            auto global = std::make_unique<read_px_global>();
            const std::size_t dimension_count = bind.dimension_columns.size();
            std::vector<bool> wanted(dimension_count + 2, false);
            const idx_t count = duckdb_init_get_column_count(info);
            for (idx_t i = 0; i < count; ++i) {
                const std::size_t column = duckdb_init_get_column_index(info, i);
                global->columns.push_back(column);
                if (column < dimension_count) ++global->dimension_columns;
                if (column < wanted.size()) wanted[column] = true;
                if (column >= dimension_count && column < wanted.size()) global->streams = true;
            }
            if (const char* const report = std::getenv("CUBEFLAT_DUCKDB_SCAN_REPORT")) global->report = report;
            std::uint64_t blocks = (bind.cells + block_cells - 1) / block_cells;
            global->streams = global->streams || !bind.dense;
            if (global->streams) {
                // The batches number the asked columns in the table's order.
                for (const std::size_t column : global->columns) {
                    global->arrow_children.push_back(
                        column < wanted.size()
                            ? static_cast<std::size_t>(std::count(wanted.begin(), wanted.begin() +
                                                                      static_cast<std::ptrdiff_t>(column), true))
                            : ~std::size_t{0});
                }
            }
            if (global->streams && bind.dense) {
                global->streams = false;
                global->blocks = std::make_unique<value_blocks>(
                    bind.table, bind.cells, cubeflat_engine::default_thread_count(), wanted[dimension_count + 1]);
                blocks = global->blocks->count();
            } else if (global->streams) {
                global->arrow = std::make_shared<const cubeflat_engine::arrow_table>(
                    bind.table->dimensions(), bind.kinds, bind.table, stream_batch_rows, wanted);
                cubeflat_engine::arrow_table::export_stream(global->arrow, &global->stream.held);
                blocks = 1;
            }
            duckdb_init_set_max_threads(info, std::max<std::uint64_t>(blocks, 1));
            duckdb_init_set_init_data(info, global.release(), [](void* data) {
                delete static_cast<read_px_global*>(data);
            });
        },
        [&](const char* message) { duckdb_init_set_error(info, message); });
}

void init_read_px_local(duckdb_init_info info) {
    guarded(
        [&] {
            duckdb_init_set_init_data(info, new read_px_local(), [](void* data) {
                delete static_cast<read_px_local*>(data);
            });
        },
        [&](const char* message) { duckdb_init_set_error(info, message); });
}

// Writes the ENUM members of cells [first, first + rows) of a dense table's column.
template <typename Index>
void fill_dense_column(const enum_column& column, std::uint64_t stride, std::size_t positions,
                       std::uint64_t first, std::size_t rows, Index* out) {
    std::size_t position = static_cast<std::size_t>((first / stride) % positions);
    std::uint64_t left_in_run = stride - first % stride;
    std::size_t row = 0;
    while (row < rows) {
        const std::size_t run = static_cast<std::size_t>(std::min<std::uint64_t>(left_in_run, rows - row));
        std::fill_n(out + row, run, static_cast<Index>(column.plan.index_of_position[position]));
        row += run;
        left_in_run = stride;
        if (++position == positions) position = 0;
    }
}

// Calls `fill` with the vector's data as the unsigned integer type of its ENUM.
template <typename Fill>
void with_enum_data(duckdb_vector vector, Fill&& fill) {
    const type_handle type(duckdb_vector_get_column_type(vector));
    void* const data = duckdb_vector_get_data(vector);
    switch (duckdb_enum_internal_type(type.get())) {
        case DUCKDB_TYPE_UTINYINT: fill(static_cast<std::uint8_t*>(data)); break;
        case DUCKDB_TYPE_USMALLINT: fill(static_cast<std::uint16_t*>(data)); break;
        default: fill(static_cast<std::uint32_t*>(data)); break;
    }
}

// Hands out the next cells of a dense table's dimension columns, from the cells' numbers
// alone: blocks are taken in order by whichever thread asks, so one thread alone hands the
// cells out in the table's order.
std::size_t scan_positions(const read_px_bind& bind, read_px_global& global, read_px_local& local,
                           duckdb_data_chunk output) {
    if (local.next == local.end) {
        const std::uint64_t block = global.next_block.fetch_add(1);
        if (block >= (bind.cells + block_cells - 1) / block_cells) return 0;
        local.next = block * block_cells;
        local.end = std::min(bind.cells, local.next + block_cells);
    }
    const auto rows = static_cast<std::size_t>(std::min<std::uint64_t>(duckdb_vector_size(), local.end - local.next));
    for (std::size_t i = 0; i < global.columns.size(); ++i) {
        const std::size_t column = global.columns[i];
        if (column >= bind.dimension_columns.size()) continue;
        const enum_column& dimension = bind.dimension_columns[column];
        const std::size_t d = dimension.plan.dimension;
        with_enum_data(duckdb_data_chunk_get_vector(output, i), [&](auto* out) {
            fill_dense_column(dimension, bind.strides[d], dimension.plan.index_of_position.size(), local.next,
                              rows, out);
        });
    }
    local.next += rows;
    return rows;
}

// Copies `rows` validity bits of an Arrow bitmap from bit `from` (a multiple of 8) into the
// vector's; a missing bitmap has every row valid, as the vector's starts out.
void copy_validity(duckdb_vector vector, const void* bitmap, std::size_t from, std::size_t rows) {
    if (bitmap == nullptr) {
        if (uint64_t* const valid = duckdb_vector_get_validity(vector)) {
            std::memset(valid, 0xFF, (rows + 63) / 64 * sizeof(uint64_t));
        }
        return;
    }
    duckdb_vector_ensure_validity_writable(vector);
    std::memcpy(duckdb_vector_get_validity(vector), static_cast<const std::uint8_t*>(bitmap) + from / 8,
                (rows + 7) / 8);
}

// Writes the symbols of `rows` rows from row `from` into the vector: row r's is text
// indices[r] of the dictionary (offsets, texts) where the bitmap has its bit (every row
// without a bitmap), and NULL elsewhere; `none` says that no row holds one. A bitmap from a
// byte boundary is the vector's validity as it is (both set bit r of byte r / 8 for row r):
// it is copied whole, and only the rows that hold a symbol are visited.
void copy_symbols(const std::uint8_t* bitmap, const std::int32_t* indices, const std::int32_t* offsets,
                  const char* texts, bool none, std::size_t from, std::size_t rows, duckdb_vector vector) {
    duckdb_vector_ensure_validity_writable(vector);
    uint64_t* const valid = duckdb_vector_get_validity(vector);
    if (none) {
        std::memset(valid, 0, (rows + 63) / 64 * sizeof(uint64_t));
        return;
    }
    const auto assign = [&](std::size_t r) {
        const auto s = static_cast<std::size_t>(indices[from + r]);
        duckdb_vector_assign_string_element_len(vector, r, texts + offsets[s],
                                                static_cast<idx_t>(offsets[s + 1] - offsets[s]));
    };
    if (bitmap != nullptr && from % 8 == 0) {
        const std::uint8_t* const bytes = bitmap + from / 8;
        std::memcpy(valid, bytes, (rows + 7) / 8);
        for (std::size_t b = 0; b < (rows + 7) / 8; ++b) {
            for (unsigned bits = bytes[b]; bits != 0; bits &= bits - 1) {
                const std::size_t r = b * 8 + static_cast<std::size_t>(__builtin_ctz(bits));
                if (r < rows) assign(r);
            }
        }
        return;
    }
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t row = from + r;
        if (bitmap != nullptr && (bitmap[row >> 3] >> (row & 7) & 1) == 0) {
            duckdb_validity_set_row_invalid(valid, r);
            continue;
        }
        assign(r);
        duckdb_validity_set_row_valid(valid, r);
    }
}

void copy_symbols(const ArrowArray& symbols, std::size_t from, std::size_t rows, duckdb_vector vector) {
    const bool none = symbols.null_count == symbols.length;
    copy_symbols(static_cast<const std::uint8_t*>(symbols.buffers[0]),
                 static_cast<const std::int32_t*>(symbols.buffers[1]),
                 none ? nullptr : static_cast<const std::int32_t*>(symbols.dictionary->buffers[1]),
                 none ? nullptr : static_cast<const char*>(symbols.dictionary->buffers[2]), none, from, rows, vector);
}

// Hands out the next rows of this thread's batch of the engine's stream, taking the next
// batch when it has ended.
std::size_t scan_stream(const read_px_bind& bind, read_px_global& global, read_px_local& local,
                        duckdb_data_chunk output) {
    if (local.batch.held.release == nullptr ||
        local.batch_row == static_cast<std::size_t>(local.batch.held.length)) {
        if (!global.next_batch(local.batch)) return 0;
        local.batch_row = 0;
    }
    const ArrowArray& batch = local.batch.held;
    const std::size_t from = local.batch_row;
    const std::size_t rows =
        std::min<std::size_t>(duckdb_vector_size(), static_cast<std::size_t>(batch.length) - from);
    const std::size_t dimension_count = bind.dimension_columns.size();
    for (std::size_t i = 0; i < global.columns.size(); ++i) {
        const std::size_t column = global.columns[i];
        const std::size_t child = global.arrow_children[i];
        if (child == ~std::size_t{0}) continue;
        const ArrowArray& array = *batch.children[child];
        const duckdb_vector vector = duckdb_data_chunk_get_vector(output, i);
        if (column < dimension_count) {
            const std::int32_t* const indices = static_cast<const std::int32_t*>(array.buffers[1]) + from;
            with_enum_data(vector, [&](auto* out) { std::copy_n(indices, rows, out); });
        } else if (column == dimension_count) {
            std::memcpy(duckdb_vector_get_data(vector), static_cast<const double*>(array.buffers[1]) + from,
                        rows * sizeof(double));
            copy_validity(vector, array.buffers[0], from, rows);
        } else {
            copy_symbols(array, from, rows, vector);
        }
    }
    local.batch_row = from + rows;
    global.values_read += rows;
    return rows;
}

// Hands out the next rows of this thread's block of a dense table's values, taking the next
// block when it has ended: from the buffers of a helper that made it, or read straight into
// the output vectors (the values and their validity; the symbols through room of its own).
std::size_t scan_blocks(const read_px_bind& bind, read_px_global& global, read_px_local& local,
                        duckdb_data_chunk output) {
    value_blocks& blocks = *global.blocks;
    if (!local.scanning) {
        blocks.join_scan();
        local.scanning = true;
    }
    if (local.next == local.end) {
        std::uint64_t block = 0;
        if (!blocks.take(block, local.made)) return 0;
        local.next = blocks.first_cell(block);
        local.end = local.next + blocks.rows_of(block);
        local.cursor = local.made ? nullptr : blocks.open(block);
    }
    const auto rows = static_cast<std::size_t>(std::min<std::uint64_t>(duckdb_vector_size(), local.end - local.next));
    const std::size_t dimension_count = bind.dimension_columns.size();
    duckdb_vector value_vector = nullptr;
    duckdb_vector symbol_vector = nullptr;
    for (std::size_t i = 0; i < global.columns.size(); ++i) {
        const std::size_t column = global.columns[i];
        const duckdb_vector vector = duckdb_data_chunk_get_vector(output, i);
        if (column < dimension_count) {
            const enum_column& dimension = bind.dimension_columns[column];
            const std::size_t d = dimension.plan.dimension;
            with_enum_data(vector, [&](auto* out) {
                fill_dense_column(dimension, bind.strides[d], dimension.plan.index_of_position.size(), local.next,
                                  rows, out);
            });
        } else if (column == dimension_count) {
            value_vector = vector;
        } else if (column == dimension_count + 1) {
            symbol_vector = vector;
        }
    }
    if (local.made) {
        const made_block& made = *local.made;
        const std::size_t from = static_cast<std::size_t>(local.next % value_blocks::block_rows);
        if (value_vector != nullptr) {
            std::memcpy(duckdb_vector_get_data(value_vector), made.values.data() + from, rows * sizeof(double));
            copy_validity(value_vector, made.value_valid.data(), from, rows);
        }
        if (symbol_vector != nullptr) {
            copy_symbols(made.symbol_valid.data(), made.symbol_indices.data(), made.symbols.offsets.data(),
                         made.symbols.data.data(), made.symbol_count == 0, from, rows, symbol_vector);
        }
    } else {
        const std::size_t most = duckdb_vector_size();
        local.values.resize(most);
        local.value_valid.resize((most + 63) / 64 * 8);
        local.symbol_indices.resize(most);
        local.symbol_valid.resize((most + 63) / 64 * 8);
        cubeflat_engine::cell_slots slots;
        slots.values = local.values.data();
        slots.value_valid = local.value_valid.data();
        if (value_vector != nullptr) {
            slots.values = static_cast<double*>(duckdb_vector_get_data(value_vector));
            duckdb_vector_ensure_validity_writable(value_vector);
            slots.value_valid = reinterpret_cast<std::uint8_t*>(duckdb_vector_get_validity(value_vector));
        }
        std::memset(slots.value_valid, 0, (rows + 63) / 64 * sizeof(uint64_t));
        std::memset(local.symbol_valid.data(), 0, local.symbol_valid.size());
        slots.symbol_indices = local.symbol_indices.data();
        slots.symbol_valid = local.symbol_valid.data();
        slots.keep_symbols = symbol_vector != nullptr;
        const std::vector<dimension_column_plan> no_plans;
        cubeflat_engine::cell_sink sink(no_plans, rows, slots);
        take_cells(*local.cursor, sink, rows);
        if (symbol_vector != nullptr) {
            const std::size_t symbols = sink.symbols();
            const cubeflat_engine::string_dictionary texts = sink.take_symbols();
            copy_symbols(local.symbol_valid.data(), local.symbol_indices.data(), texts.offsets.data(),
                         texts.data.data(), symbols == 0, 0, rows, symbol_vector);
        }
    }
    local.next += rows;
    global.values_read += rows;
    return rows;
}

void scan_read_px(duckdb_function_info info, duckdb_data_chunk output) {
    guarded(
        [&] {
            const auto& bind = *static_cast<const read_px_bind*>(duckdb_function_get_bind_data(info));
            auto& global = *static_cast<read_px_global*>(duckdb_function_get_init_data(info));
            auto& local = *static_cast<read_px_local*>(duckdb_function_get_local_init_data(info));
            const std::size_t rows = global.blocks    ? scan_blocks(bind, global, local, output)
                                     : global.streams ? scan_stream(bind, global, local, output)
                                                      : scan_positions(bind, global, local, output);
            global.rows += rows;
            duckdb_data_chunk_set_size(output, rows);
        },
        [&](const char* message) { duckdb_function_set_error(info, message); });
}

// --- px_metadata ---------------------------------------------------------------------------

struct px_metadata_bind {
    struct row {
        std::string keyword;
        std::string language;
        std::vector<std::string> sub_keys;
        std::vector<std::string> items;
    };
    std::vector<row> rows;
};

struct px_metadata_scan {
    std::size_t next = 0;
};

// The statements that stand for `language`, as cubeflat.read's metadata takes them: with
// none asked, every statement in file order. For the default language, the untagged ones
// and those tagged with it where no untagged one has the same keyword and sub-keys; for
// another, those tagged with it and the untagged ones of every keyword it does not
// translate.
std::vector<const cubeflat_engine::statement*> statements_in(const cubeflat_engine::table_model& model,
                                                             const std::optional<std::string>& language) {
    std::vector<const cubeflat_engine::statement*> chosen;
    const auto has = [&model](auto&& matches) {
        return std::any_of(model.statements.begin(), model.statements.end(), matches);
    };
    const bool is_default = language && (language->empty() || *language == model.default_language);
    for (const cubeflat_engine::statement& s : model.statements) {
        if (s.keyword.empty()) continue;
        bool kept = !language;
        if (language && is_default) {
            kept = s.language.empty() ||
                   (!model.default_language.empty() && s.language == model.default_language &&
                    !has([&s](const cubeflat_engine::statement& u) {
                        return u.language.empty() && u.keyword == s.keyword && u.sub_keys == s.sub_keys;
                    }));
        } else if (language) {
            kept = s.language == *language ||
                   (s.language.empty() && !has([&](const cubeflat_engine::statement& t) {
                        return t.language == *language && t.keyword == s.keyword;
                    }));
        }
        if (kept) chosen.push_back(&s);
    }
    return chosen;
}

void bind_px_metadata(duckdb_bind_info info) {
    guarded(
        [&] {
            const value_handle path_value(duckdb_bind_get_parameter(info, 0));
            if (!path_value || duckdb_is_null_value(path_value.get())) {
                throw std::invalid_argument("px_metadata needs the path of a PX table");
            }
            const std::optional<std::string> language = named_text(info, "language");
            const std::shared_ptr<const model_table> table = open_table(
                text_of(path_value.get()), std::nullopt, language ? std::string_view(*language) : std::string_view());
            auto bind = std::make_unique<px_metadata_bind>();
            for (const cubeflat_engine::statement* s : statements_in(table->model(), language)) {
                px_metadata_bind::row& row = bind->rows.emplace_back();
                row.keyword = s->keyword;
                row.language = s->language;
                row.sub_keys.assign(s->sub_keys.begin(), s->sub_keys.end());
                row.items = cubeflat_engine::value_items(s->value);
            }
            duckdb_bind_add_result_column(info, "keyword", plain_type(DUCKDB_TYPE_VARCHAR).get());
            duckdb_bind_add_result_column(info, "language", plain_type(DUCKDB_TYPE_VARCHAR).get());
            duckdb_bind_add_result_column(info, "sub_keys", list_of_text().get());
            duckdb_bind_add_result_column(info, "value", list_of_text().get());
            duckdb_bind_set_cardinality(info, bind->rows.size(), true);
            duckdb_bind_set_bind_data(info, bind.release(), [](void* data) {
                delete static_cast<px_metadata_bind*>(data);
            });
        },
        [&](const char* message) { duckdb_bind_set_error(info, message); });
}

void init_px_metadata(duckdb_init_info info) {
    guarded(
        [&] {
            duckdb_init_set_init_data(info, new px_metadata_scan(), [](void* data) {
                delete static_cast<px_metadata_scan*>(data);
            });
        },
        [&](const char* message) { duckdb_init_set_error(info, message); });
}

void write_list(duckdb_vector vector, std::size_t row, const std::vector<std::string>& items) {
    const idx_t offset = duckdb_list_vector_get_size(vector);
    if (duckdb_list_vector_reserve(vector, offset + items.size()) != DuckDBSuccess) {
        throw std::runtime_error("DuckDB could not make room for a list");
    }
    const duckdb_vector child = duckdb_list_vector_get_child(vector);
    for (std::size_t i = 0; i < items.size(); ++i) {
        duckdb_vector_assign_string_element_len(child, offset + i, items[i].data(), items[i].size());
    }
    auto* const entries = static_cast<duckdb_list_entry*>(duckdb_vector_get_data(vector));
    entries[row] = duckdb_list_entry{offset, items.size()};
    duckdb_list_vector_set_size(vector, offset + items.size());
}

void scan_px_metadata(duckdb_function_info info, duckdb_data_chunk output) {
    guarded(
        [&] {
            const auto& bind = *static_cast<const px_metadata_bind*>(duckdb_function_get_bind_data(info));
            auto& scan = *static_cast<px_metadata_scan*>(duckdb_function_get_init_data(info));
            const std::size_t rows = std::min<std::size_t>(duckdb_vector_size(), bind.rows.size() - scan.next);
            const duckdb_vector keyword = duckdb_data_chunk_get_vector(output, 0);
            const duckdb_vector language = duckdb_data_chunk_get_vector(output, 1);
            duckdb_vector_ensure_validity_writable(language);
            uint64_t* const language_valid = duckdb_vector_get_validity(language);
            for (std::size_t r = 0; r < rows; ++r) {
                const px_metadata_bind::row& row = bind.rows[scan.next + r];
                duckdb_vector_assign_string_element_len(keyword, r, row.keyword.data(), row.keyword.size());
                if (row.language.empty()) {
                    duckdb_validity_set_row_invalid(language_valid, r);
                } else {
                    duckdb_vector_assign_string_element_len(language, r, row.language.data(), row.language.size());
                    duckdb_validity_set_row_valid(language_valid, r);
                }
                write_list(duckdb_data_chunk_get_vector(output, 2), r, row.sub_keys);
                write_list(duckdb_data_chunk_get_vector(output, 3), r, row.items);
            }
            scan.next += rows;
            duckdb_data_chunk_set_size(output, rows);
        },
        [&](const char* message) { duckdb_function_set_error(info, message); });
}

// --- registration --------------------------------------------------------------------------

struct table_function_deleter {
    void operator()(duckdb_table_function function) const noexcept { duckdb_destroy_table_function(&function); }
};
using table_function_handle = std::unique_ptr<std::remove_pointer_t<duckdb_table_function>, table_function_deleter>;

bool register_read_px(duckdb_connection connection) {
    const table_function_handle function(duckdb_create_table_function());
    duckdb_table_function_set_name(function.get(), "read_px");
    duckdb_table_function_add_parameter(function.get(), plain_type(DUCKDB_TYPE_VARCHAR).get());
    for (const char* name : {"columns", "language", "encoding"}) {
        duckdb_table_function_add_named_parameter(function.get(), name, plain_type(DUCKDB_TYPE_VARCHAR).get());
    }
    // A MAP or a STRUCT, told apart at bind time.
    duckdb_table_function_add_named_parameter(function.get(), "where", plain_type(DUCKDB_TYPE_ANY).get());
    duckdb_table_function_set_bind(function.get(), bind_read_px);
    duckdb_table_function_set_init(function.get(), init_read_px);
    duckdb_table_function_set_local_init(function.get(), init_read_px_local);
    duckdb_table_function_set_function(function.get(), scan_read_px);
    duckdb_table_function_supports_projection_pushdown(function.get(), true);
    return duckdb_register_table_function(connection, function.get()) == DuckDBSuccess;
}

bool register_px_metadata(duckdb_connection connection) {
    const table_function_handle function(duckdb_create_table_function());
    duckdb_table_function_set_name(function.get(), "px_metadata");
    duckdb_table_function_add_parameter(function.get(), plain_type(DUCKDB_TYPE_VARCHAR).get());
    duckdb_table_function_add_named_parameter(function.get(), "language", plain_type(DUCKDB_TYPE_VARCHAR).get());
    duckdb_table_function_set_bind(function.get(), bind_px_metadata);
    duckdb_table_function_set_init(function.get(), init_px_metadata);
    duckdb_table_function_set_function(function.get(), scan_px_metadata);
    return duckdb_register_table_function(connection, function.get()) == DuckDBSuccess;
}

}  // namespace

DUCKDB_EXTENSION_ENTRYPOINT(duckdb_connection connection, duckdb_extension_info info,
                            struct duckdb_extension_access* access) {
    if (!register_read_px(connection) || !register_px_metadata(connection)) {
        access->set_error(info, "cubeflat: DuckDB refused to register read_px or px_metadata");
        return false;
    }
    return true;
}
