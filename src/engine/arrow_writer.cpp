// The Arrow column writer: dictionaries and column names, record batches from a cell
// sink, and the C structures that hand them over, each with its own release callback.
#include "arrow_writer.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <new>
#include <unordered_set>
#include <utility>

namespace cubeflat_engine {

std::vector<std::string> column_names(const std::vector<dimension_text>& dimensions,
                                      dimension_columns columns) {
    std::vector<std::string> wanted;
    for (const dimension_text& dimension : dimensions) {
        const std::string name(dimension.name);
        if (columns == dimension_columns::both) {
            wanted.push_back(name + "_code");
            wanted.push_back(name + "_label");
        } else {
            wanted.push_back(name);
        }
    }
    // Names are compared without the case of ASCII letters, since SQL engines such as
    // DuckDB take `Value` and `value` for one column.
    const auto folded = [](std::string name) {
        for (char& c : name) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return name;
    };
    std::unordered_set<std::string> taken{"value", "symbol"};
    std::vector<std::string> names;
    names.reserve(wanted.size() + 2);
    for (const std::string& base : wanted) {
        std::string name = base;
        for (std::size_t suffix = 2; taken.count(folded(name)) != 0; ++suffix) {
            name = base + "_" + std::to_string(suffix);
        }
        taken.insert(folded(name));
        names.push_back(std::move(name));
    }
    names.emplace_back("value");
    names.emplace_back("symbol");
    return names;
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

cell_sink::cell_sink(const std::vector<dimension_column_plan>& plans, std::size_t capacity)
    : plans_(plans), capacity_(capacity), dimension_indices_(plans.size()),
      values_(capacity), value_valid_((capacity + 7) / 8), symbol_indices_(capacity),
      symbol_valid_((capacity + 7) / 8) {
    for (column_buffer<std::int32_t>& indices : dimension_indices_) indices.resize(capacity);
}

void cell_sink::refuse(const char* why) { throw std::out_of_range(why); }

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

// A dictionary-encoded string column: int32 indices into UTF-8 strings.
void fill_dictionary_field(ArrowSchema* out, std::string_view name, std::int64_t flags) {
    schema_node& node = start_schema(out, "i", name, flags, 0);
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

// The columns of one finished batch, moved out of the sink that made them.
class batch_builder {
public:
    struct columns {
        std::size_t rows = 0;
        std::size_t symbols = 0;
        std::vector<column_buffer<std::int32_t>> dimension_indices;
        column_buffer<double> values;
        std::vector<std::uint8_t> value_valid;
        column_buffer<std::int32_t> symbol_indices;
        std::vector<std::uint8_t> symbol_valid;
        string_dictionary symbol_dictionary;
    };

    static std::shared_ptr<const columns> take(cell_sink& sink) {
        auto batch = std::make_shared<columns>();
        batch->rows = sink.rows_;
        batch->symbols = sink.symbols_;
        batch->dimension_indices = std::move(sink.dimension_indices_);
        batch->values = std::move(sink.values_);
        batch->value_valid = std::move(sink.value_valid_);
        batch->symbol_indices = std::move(sink.symbol_indices_);
        batch->symbol_valid = std::move(sink.symbol_valid_);
        batch->symbol_dictionary = std::move(sink.symbol_dictionary_);
        return batch;
    }

    static void export_batch(const std::shared_ptr<const arrow_table>& table,
                             const std::shared_ptr<const columns>& batch, ArrowArray* out) {
        release_unless_done<ArrowArray> guard{out};
        *out = ArrowArray{};
        const std::size_t dimension_columns = table->plans_.size();
        array_shape record;
        record.length = batch->rows;
        record.buffer_count = 1;
        record.children = dimension_columns + 2;
        array_node& top = start_array(out, record, batch);

        for (std::size_t c = 0; c < dimension_columns; ++c) {
            array_shape shape;
            shape.length = batch->rows;
            shape.buffer_count = 2;
            shape.buffers = {nullptr, batch->dimension_indices[c].data()};
            array_node& column = start_array(&top.children[c], shape, batch);
            const std::shared_ptr<const void> dictionary(table, &table->dictionaries_[c]);
            fill_string_array(&column.dictionary, table->dictionaries_[c], dictionary);
            top.children[c].dictionary = &column.dictionary;
        }

        const bool has_symbols = batch->symbols != 0;
        const bool has_numbers = batch->symbols != batch->rows;
        array_shape values;
        values.length = batch->rows;
        values.null_count = batch->symbols;
        values.buffer_count = 2;
        values.buffers = {has_symbols ? batch->value_valid.data() : nullptr, batch->values.data()};
        start_array(&top.children[dimension_columns], values, batch);

        array_shape symbols;
        symbols.length = batch->rows;
        symbols.null_count = batch->rows - batch->symbols;
        symbols.buffer_count = 2;
        symbols.buffers = {has_numbers ? batch->symbol_valid.data() : nullptr,
                           batch->symbol_indices.data()};
        ArrowArray* const symbol_array = &top.children[dimension_columns + 1];
        array_node& symbol_column = start_array(symbol_array, symbols, batch);
        const std::shared_ptr<const void> symbol_dictionary(batch, &batch->symbol_dictionary);
        fill_string_array(&symbol_column.dictionary, batch->symbol_dictionary, symbol_dictionary);
        symbol_array->dictionary = &symbol_column.dictionary;
        guard.done = true;
    }
};

arrow_table::arrow_table(const std::vector<dimension_text>& dimensions,
                         dimension_columns columns, std::shared_ptr<const cell_source> cells,
                         std::size_t batch_rows)
    : names_(cubeflat_engine::column_names(dimensions, columns)), cells_(std::move(cells)),
      batch_rows_(std::max<std::size_t>(batch_rows, 1)) {
    constexpr std::size_t most_positions = std::numeric_limits<std::int32_t>::max();
    for (std::size_t d = 0; d < dimensions.size(); ++d) {
        const dimension_text& dimension = dimensions[d];
        if (dimension.labels.empty() || dimension.labels.size() != dimension.codes.size() ||
            dimension.labels.size() > most_positions) {
            throw std::invalid_argument("Dimension \"" + std::string(dimension.name) +
                                        "\" needs as many codes as labels, at least one");
        }
        std::vector<const std::vector<std::string_view>*> kinds;
        if (columns != dimension_columns::labels) kinds.push_back(&dimension.codes);
        if (columns != dimension_columns::codes) kinds.push_back(&dimension.labels);
        for (const std::vector<std::string_view>* texts : kinds) {
            dimension_column_plan plan;
            plan.dimension = d;
            plan.index_of_position.reserve(texts->size());
            string_dictionary dictionary;
            std::unordered_map<std::string_view, std::int32_t> index_of_text;
            for (const std::string_view text : *texts) {
                auto found = index_of_text.find(text);
                if (found == index_of_text.end()) {
                    found = index_of_text.emplace(text, dictionary.append(text)).first;
                }
                plan.index_of_position.push_back(found->second);
            }
            plans_.push_back(std::move(plan));
            dictionaries_.push_back(std::move(dictionary));
        }
    }
}

void arrow_table::export_schema(ArrowSchema* out) const {
    release_unless_done<ArrowSchema> guard{out};
    *out = ArrowSchema{};
    schema_node& record = start_schema(out, "+s", "", 0, names_.size());
    const std::size_t dimension_columns = plans_.size();
    for (std::size_t c = 0; c < dimension_columns; ++c) {
        fill_dictionary_field(&record.children[c], names_[c], 0);
    }
    start_schema(&record.children[dimension_columns], "g", names_[dimension_columns],
                 ARROW_FLAG_NULLABLE, 0);
    fill_dictionary_field(&record.children[dimension_columns + 1], names_[dimension_columns + 1],
                          ARROW_FLAG_NULLABLE);
    guard.done = true;
}

namespace {

// The private data of one stream: where it stands in the table's cells.
struct stream_state {
    std::shared_ptr<const arrow_table> table;
    std::unique_ptr<cell_cursor> cursor;
    std::uint64_t cells = 0;
    std::uint64_t handed = 0;
    int error = 0;
    std::string last_error;
};

stream_state& state_of(ArrowArrayStream* stream) noexcept {
    return *static_cast<stream_state*>(stream->private_data);
}

// The error number that the stream interface asks for, with the message kept for
// get_last_error. Called inside a catch block.
int fail(stream_state& state) noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        state.error = ENOMEM;
        state.last_error = "Out of memory";
    } catch (const std::exception& error) {
        state.error = EINVAL;
        try {
            state.last_error = error.what();
        } catch (...) {
            state.error = ENOMEM;
        }
    } catch (...) {
        state.error = EIO;
        state.last_error = "Unknown failure";
    }
    return state.error;
}

}  // namespace

// The stream's callbacks reach the table's privates through this class.
class stream_callbacks {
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
            const std::uint64_t left = state.cells - state.handed;
            const std::size_t wanted =
                left < state.table->batch_rows_ ? static_cast<std::size_t>(left)
                                                : state.table->batch_rows_;
            cell_sink sink(state.table->plans_, wanted);
            const std::size_t handed = state.cursor->next_cells(sink, wanted);
            if (handed != wanted || sink.rows() != wanted) {
                throw std::runtime_error("The table's cells ended after " +
                                         std::to_string(state.handed + sink.rows()) + " of " +
                                         std::to_string(state.cells));
            }
            state.handed += handed;
            batch_builder::export_batch(state.table, batch_builder::take(sink), out);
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
                                ArrowArrayStream* out) {
    auto state = std::make_unique<stream_state>();
    state->table = table;
    state->cells = table->cells_->cell_count();
    state->cursor = table->cells_->open();
    *out = ArrowArrayStream{};
    out->get_schema = &stream_callbacks::get_schema;
    out->get_next = &stream_callbacks::get_next;
    out->get_last_error = &stream_callbacks::get_last_error;
    out->release = &stream_callbacks::release;
    out->private_data = state.release();
}

}  // namespace cubeflat_engine
