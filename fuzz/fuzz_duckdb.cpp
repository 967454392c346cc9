// libFuzzer target over the DuckDB extension's bind and scan: the extension's own callbacks,
// registered through a stand-in for DuckDB's C API table, read arbitrary PX text with
// arbitrary options and projections, on two interleaved thread states.
#include <duckdb_extension.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Declares the global function table `duckdb_ext_api` without defining it. The `duckdb_...` names
// used below are macros for fields of that one table, so what `fill_api` assigns is what calls
// through those names reach.
DUCKDB_EXTENSION_EXTERN
extern "C" bool cubeflat_init_c_api(duckdb_extension_info info, struct duckdb_extension_access* access);

namespace {

// Ends the process with `abort`, which libFuzzer reports as a crash and keeps the input for. It is
// meant for broken rules of the API or of the harness. A table or option the extension refuses
// goes through the `error` strings instead and ends the run quietly.
[[noreturn]] void broken(const char* why) {
    std::fprintf(stderr, "fuzz_duckdb: %s\n", why);
    std::abort();
}

// What a `duckdb_logical_type` handle points to. `members` is filled for an ENUM and `child` for a
// LIST. Copies share `child` through the `shared_ptr`, which holds up because no code here changes
// a child type once it is built.
struct mock_type {
    duckdb_type id = DUCKDB_TYPE_INVALID;
    std::vector<std::string> members;
    std::shared_ptr<mock_type> child;
};

// What a `duckdb_value` handle points to. In a MAP, `keys[i]` belongs to `children[i]`, so both
// vectors must grow together. A LIST uses `children` alone and a VARCHAR uses `text`.
struct mock_value {
    mock_type type;
    bool null = false;
    std::string text;
    std::vector<mock_value> keys;      // of a MAP
    std::vector<mock_value> children;  // of a LIST, or a MAP's values
};

// The callbacks of one table function, gathered by the setters before registration. `local_init`
// may stay null, and `bind_and_scan` then passes no local state and ends the scan differently.
struct mock_function {
    std::string name;
    duckdb_table_function_bind_t bind = nullptr;
    duckdb_table_function_init_t init = nullptr;
    duckdb_table_function_init_t local_init = nullptr;
    duckdb_table_function_t scan = nullptr;
};

// Holds a pointer that the extension handed over together with its delete callback, and calls that
// callback on destruction. Copying is deleted because two owners would destroy the same data
// twice.
struct owned_data {
    void* data = nullptr;
    duckdb_delete_callback_t destroy = nullptr;
    owned_data() = default;
    owned_data(const owned_data&) = delete;
    owned_data& operator=(const owned_data&) = delete;
    ~owned_data() {
        if (data != nullptr && destroy != nullptr) destroy(data);
    }
};

// State behind a `duckdb_bind_info`. The position of an entry in `columns` is the column index
// that the projection in `mock_init::columns` refers to.
struct mock_bind {
    std::vector<mock_value> parameters;
    std::map<std::string, mock_value> named;
    std::vector<mock_type> columns;
    owned_data data;
    std::string error;
};

// State behind a `duckdb_init_info`, used for the global state and for each thread's local state.
// `columns` holds table column indexes in output order: with {0, 2}, vector 1 of a chunk is table
// column 2. `bind` is borrowed and must outlive this object.
struct mock_init {
    mock_bind* bind = nullptr;
    std::vector<idx_t> columns;
    owned_data data;
    std::string error;
};

// One output column of a chunk. Fixed-width elements and list entries go into `storage`, while
// text is kept per row in `strings`. An empty `validity` means that no mask was asked for, so
// every row counts as valid.
struct mock_vector {
    mock_type type;
    std::vector<std::uint64_t> storage;  // words, for the alignment of any element
    std::vector<std::uint64_t> validity;
    std::vector<std::string> strings;
    std::unique_ptr<mock_vector> child;
    idx_t list_size = 0;
};

struct mock_chunk {
    std::vector<std::unique_ptr<mock_vector>> vectors;
    idx_t size = 0;
};

// State behind a `duckdb_function_info`, made anew for each scan call. Its pointers are borrowed,
// so the extension's data lives on in the bind and init objects between calls while `error` starts
// empty each time.
struct mock_call {
    mock_bind* bind = nullptr;
    mock_init* global = nullptr;
    mock_init* local = nullptr;
    std::string error;
};

constexpr idx_t rows_per_chunk = 2048;

// Bytes per ENUM index for a given number of members: 255 gives 1, 256 gives 2, 65535 still gives
// 2 and 65536 gives 4. The type reported to the extension and the check after a scan both use
// this, so writer and reader agree on the stride.
std::size_t enum_width(std::size_t members) { return members <= 255 ? 1 : members <= 65535 ? 2 : 4; }

// Builds a zeroed vector for `rows_per_chunk` rows, recursing into the child of a LIST, whose type
// must therefore have `child` set. The storage takes 2048 * 2 words of 8 bytes, 32 KiB, whatever
// the element type.
std::unique_ptr<mock_vector> vector_of(const mock_type& type) {
    auto vector = std::make_unique<mock_vector>();
    vector->type = type;
    vector->storage.assign(rows_per_chunk * 2, 0);  // 16 bytes a row: a list entry
    vector->strings.resize(rows_per_chunk);
    if (type.id == DUCKDB_TYPE_LIST) vector->child = vector_of(*type.child);
    return vector;
}

// Table functions by name, filled while the extension loads and read on every fuzz input. The
// function-local static is built on first use, so no initialization order between files matters.
std::map<std::string, mock_function>& registry() {
    static std::map<std::string, mock_function> functions;  // the fuzzer's one process
    return functions;
}

// Fills the API table with lambdas that capture nothing, since only those convert to plain C
// function pointers. Each handle is a `reinterpret_cast` of a pointer to one of the structs above,
// so a lambda must cast back to exactly the type that the handle was made from. `load_extension`
// calls this before the extension's entry point runs.
void fill_api() {
    // The header's macros name the fields of duckdb_ext_api, which these assignments fill.
    duckdb_connect = [](duckdb_database, duckdb_connection* out) {
        *out = reinterpret_cast<duckdb_connection>(&registry());
        // The address of the registry serves only as a handle that is not null. Registration
        // ignores the connection, and disconnecting just clears the caller's pointer.
        return DuckDBSuccess;
    };
    duckdb_disconnect = [](duckdb_connection* connection) { *connection = nullptr; };
    duckdb_free = [](void* p) { std::free(p); };
    duckdb_vector_size = []() { return rows_per_chunk; };
    duckdb_create_logical_type = [](duckdb_type id) {
        auto* type = new mock_type();
        type->id = id;
        return reinterpret_cast<duckdb_logical_type>(type);
    };
    duckdb_create_list_type = [](duckdb_logical_type child) {
        auto* type = new mock_type();
        type->id = DUCKDB_TYPE_LIST;
        // Copies the child type, so the caller can destroy its own handle right after this call.
        type->child = std::make_shared<mock_type>(*reinterpret_cast<mock_type*>(child));
        return reinterpret_cast<duckdb_logical_type>(type);
    };
    duckdb_create_enum_type = [](const char** names, idx_t count) {
        auto* type = new mock_type();
        type->id = DUCKDB_TYPE_ENUM;
        // Copies each name into a string, so the caller's array need not outlive the call.
        for (idx_t i = 0; i < count; ++i) type->members.emplace_back(names[i]);
        return reinterpret_cast<duckdb_logical_type>(type);
    };
    duckdb_destroy_logical_type = [](duckdb_logical_type* type) {
        delete reinterpret_cast<mock_type*>(*type);
        *type = nullptr;
    };
    duckdb_get_type_id = [](duckdb_logical_type type) { return reinterpret_cast<mock_type*>(type)->id; };
    duckdb_enum_internal_type = [](duckdb_logical_type type) {
        switch (enum_width(reinterpret_cast<mock_type*>(type)->members.size())) {
            case 1: return DUCKDB_TYPE_UTINYINT;
            case 2: return DUCKDB_TYPE_USMALLINT;
            default: return DUCKDB_TYPE_UINTEGER;
        }
    };
    duckdb_struct_type_child_count = [](duckdb_logical_type) -> idx_t { return 0; };
    duckdb_struct_type_child_name = [](duckdb_logical_type, idx_t) -> char* { return nullptr; };
    duckdb_destroy_value = [](duckdb_value* value) {
        delete reinterpret_cast<mock_value*>(*value);
        *value = nullptr;
    };
    duckdb_is_null_value = [](duckdb_value value) { return reinterpret_cast<mock_value*>(value)->null; };
    duckdb_get_varchar = [](duckdb_value value) {
        const std::string& text = reinterpret_cast<mock_value*>(value)->text;
        // The copy comes from `malloc` because the caller releases it with `duckdb_free`, which
        // calls `free` here. The extra byte carries the terminating zero.
        char* copy = static_cast<char*>(std::malloc(text.size() + 1));
        std::memcpy(copy, text.c_str(), text.size() + 1);
        return copy;
    };
    duckdb_get_value_type = [](duckdb_value value) {
        // Returns a pointer into the value itself, not a new object. As in DuckDB, the caller must
        // not destroy this type, and it is valid only as long as the value is.
        return reinterpret_cast<duckdb_logical_type>(&reinterpret_cast<mock_value*>(value)->type);
    };
    duckdb_get_list_size = [](duckdb_value value) -> idx_t {
        return reinterpret_cast<mock_value*>(value)->children.size();
    };
    duckdb_get_list_child = [](duckdb_value value, idx_t i) {
        // Each call makes a fresh copy that the caller must release with `duckdb_destroy_value`,
        // even while the parent value still lives. An index out of range throws from `at` rather
        // than reading past the vector. The map getters work the same way.
        return reinterpret_cast<duckdb_value>(new mock_value(reinterpret_cast<mock_value*>(value)->children.at(i)));
    };
    duckdb_get_map_size = [](duckdb_value value) -> idx_t { return reinterpret_cast<mock_value*>(value)->keys.size(); };
    duckdb_get_map_key = [](duckdb_value value, idx_t i) {
        return reinterpret_cast<duckdb_value>(new mock_value(reinterpret_cast<mock_value*>(value)->keys.at(i)));
    };
    duckdb_get_map_value = [](duckdb_value value, idx_t i) {
        return reinterpret_cast<duckdb_value>(new mock_value(reinterpret_cast<mock_value*>(value)->children.at(i)));
    };
    duckdb_get_struct_child = [](duckdb_value, idx_t) -> duckdb_value { return nullptr; };

    duckdb_create_table_function = []() { return reinterpret_cast<duckdb_table_function>(new mock_function()); };
    duckdb_destroy_table_function = [](duckdb_table_function* function) {
        delete reinterpret_cast<mock_function*>(*function);
        *function = nullptr;
    };
    duckdb_table_function_set_name = [](duckdb_table_function f, const char* name) {
        reinterpret_cast<mock_function*>(f)->name = name;
    };
    duckdb_table_function_add_parameter = [](duckdb_table_function, duckdb_logical_type) {};
    duckdb_table_function_add_named_parameter = [](duckdb_table_function, const char*, duckdb_logical_type) {};
    duckdb_table_function_set_bind = [](duckdb_table_function f, duckdb_table_function_bind_t bind) {
        reinterpret_cast<mock_function*>(f)->bind = bind;
    };
    duckdb_table_function_set_init = [](duckdb_table_function f, duckdb_table_function_init_t init) {
        reinterpret_cast<mock_function*>(f)->init = init;
    };
    duckdb_table_function_set_local_init = [](duckdb_table_function f, duckdb_table_function_init_t init) {
        reinterpret_cast<mock_function*>(f)->local_init = init;
    };
    duckdb_table_function_set_function = [](duckdb_table_function f, duckdb_table_function_t scan) {
        reinterpret_cast<mock_function*>(f)->scan = scan;
    };
    duckdb_table_function_supports_projection_pushdown = [](duckdb_table_function, bool) {};
    duckdb_register_table_function = [](duckdb_connection, duckdb_table_function f) {
        const mock_function& function = *reinterpret_cast<mock_function*>(f);
        // Stores a copy under the function's name, so destroying the handle afterwards leaves the
        // entry intact. Registering the same name again replaces the entry.
        registry()[function.name] = function;
        return DuckDBSuccess;
    };

    duckdb_bind_get_parameter = [](duckdb_bind_info info, idx_t index) -> duckdb_value {
        const mock_bind& bind = *reinterpret_cast<mock_bind*>(info);
        // A null result stands for an absent parameter, here and in the named lookup below, which
        // is different from a value whose `null` flag is set.
        if (index >= bind.parameters.size()) return nullptr;
        return reinterpret_cast<duckdb_value>(new mock_value(bind.parameters[index]));
    };
    duckdb_bind_get_named_parameter = [](duckdb_bind_info info, const char* name) -> duckdb_value {
        const mock_bind& bind = *reinterpret_cast<mock_bind*>(info);
        const auto found = bind.named.find(name);
        if (found == bind.named.end()) return nullptr;
        return reinterpret_cast<duckdb_value>(new mock_value(found->second));
    };
    duckdb_bind_add_result_column = [](duckdb_bind_info info, const char*, duckdb_logical_type type) {
        reinterpret_cast<mock_bind*>(info)->columns.push_back(*reinterpret_cast<mock_type*>(type));
    };
    duckdb_bind_set_cardinality = [](duckdb_bind_info, idx_t, bool) {};
    duckdb_bind_set_bind_data = [](duckdb_bind_info info, void* data, duckdb_delete_callback_t destroy) {
        auto& bind = *reinterpret_cast<mock_bind*>(info);
        // Ownership passes to the bind state: the callback runs when `mock_bind` goes out of scope
        // at the end of `bind_and_scan`, after early returns too.
        bind.data.data = data;
        bind.data.destroy = destroy;
    };
    duckdb_bind_set_error = [](duckdb_bind_info info, const char* error) {
        reinterpret_cast<mock_bind*>(info)->error = error;
    };

    duckdb_init_get_bind_data = [](duckdb_init_info info) { return reinterpret_cast<mock_init*>(info)->bind->data.data; };
    duckdb_init_get_column_count = [](duckdb_init_info info) -> idx_t {
        return reinterpret_cast<mock_init*>(info)->columns.size();
    };
    duckdb_init_get_column_index = [](duckdb_init_info info, idx_t i) {
        // Turns a position in the projection into a table column index. The vectors of a chunk
        // follow the same positions.
        return reinterpret_cast<mock_init*>(info)->columns.at(i);
    };
    duckdb_init_set_max_threads = [](duckdb_init_info, idx_t) {};
    duckdb_init_set_init_data = [](duckdb_init_info info, void* data, duckdb_delete_callback_t destroy) {
        auto& init = *reinterpret_cast<mock_init*>(info);
        init.data.data = data;
        init.data.destroy = destroy;
    };
    duckdb_init_set_error = [](duckdb_init_info info, const char* error) {
        reinterpret_cast<mock_init*>(info)->error = error;
    };

    duckdb_function_get_bind_data = [](duckdb_function_info info) {
        return reinterpret_cast<mock_call*>(info)->bind->data.data;
    };
    duckdb_function_get_init_data = [](duckdb_function_info info) {
        return reinterpret_cast<mock_call*>(info)->global->data.data;
    };
    duckdb_function_get_local_init_data = [](duckdb_function_info info) {
        mock_init* const local = reinterpret_cast<mock_call*>(info)->local;
        // Null tells the extension that this scan has no state per thread.
        return local != nullptr ? local->data.data : nullptr;
    };
    duckdb_function_set_error = [](duckdb_function_info info, const char* error) {
        reinterpret_cast<mock_call*>(info)->error = error;
    };

    duckdb_data_chunk_get_vector = [](duckdb_data_chunk chunk, idx_t i) {
        return reinterpret_cast<duckdb_vector>(reinterpret_cast<mock_chunk*>(chunk)->vectors.at(i).get());
    };
    duckdb_data_chunk_set_size = [](duckdb_data_chunk chunk, idx_t size) {
        // DuckDB's chunks hold at most one vector size of rows, so a larger count is a broken rule
        // of the API and not a property of the input.
        if (size > rows_per_chunk) broken("a chunk larger than the vector size");
        reinterpret_cast<mock_chunk*>(chunk)->size = size;
    };
    duckdb_vector_get_column_type = [](duckdb_vector vector) {
        // Unlike the type of a value, this one is a new object that the caller must destroy.
        return reinterpret_cast<duckdb_logical_type>(new mock_type(reinterpret_cast<mock_vector*>(vector)->type));
    };
    duckdb_vector_get_data = [](duckdb_vector vector) -> void* {
        return reinterpret_cast<mock_vector*>(vector)->storage.data();
    };
    duckdb_vector_ensure_validity_writable = [](duckdb_vector vector) {
        auto& v = *reinterpret_cast<mock_vector*>(vector);
        // Creates the mask on first request only, with every bit set, so that all rows start valid
        // and a second request keeps the rows already marked. One bit per row makes 2048 / 64 = 32
        // words.
        if (v.validity.empty()) v.validity.assign(rows_per_chunk / 64, ~std::uint64_t{0});
    };
    duckdb_vector_get_validity = [](duckdb_vector vector) -> uint64_t* {
        auto& v = *reinterpret_cast<mock_vector*>(vector);
        return v.validity.empty() ? nullptr : v.validity.data();
    };
    duckdb_validity_set_row_invalid = [](uint64_t* validity, idx_t row) {
        if (row >= rows_per_chunk) broken("a row beyond the chunk");
        // Row 70 is bit 6 of word 1, and clearing it makes the row NULL. The mask must exist
        // first, so `duckdb_vector_ensure_validity_writable` has to come before this.
        validity[row / 64] &= ~(std::uint64_t{1} << (row % 64));
    };
    duckdb_validity_set_row_valid = [](uint64_t* validity, idx_t row) {
        if (row >= rows_per_chunk) broken("a row beyond the chunk");
        validity[row / 64] |= std::uint64_t{1} << (row % 64);
    };
    duckdb_vector_assign_string_element_len = [](duckdb_vector vector, idx_t row, const char* text, idx_t length) {
        auto& v = *reinterpret_cast<mock_vector*>(vector);
        if (row >= v.strings.size()) broken("a string beyond the vector");
        // Copies `length` bytes, so the text may hold zero bytes and need not be terminated.
        // Overwriting a row replaces its earlier text.
        v.strings[row].assign(text, length);
    };
    duckdb_list_vector_get_child = [](duckdb_vector vector) {
        return reinterpret_cast<duckdb_vector>(reinterpret_cast<mock_vector*>(vector)->child.get());
    };
    duckdb_list_vector_get_size = [](duckdb_vector vector) { return reinterpret_cast<mock_vector*>(vector)->list_size; };
    duckdb_list_vector_set_size = [](duckdb_vector vector, idx_t size) {
        reinterpret_cast<mock_vector*>(vector)->list_size = size;
        return DuckDBSuccess;
    };
    duckdb_list_vector_reserve = [](duckdb_vector vector, idx_t capacity) {
        auto& child = *reinterpret_cast<mock_vector*>(vector)->child;
        // Only ever grows, so a smaller capacity keeps the strings already written.
        if (child.strings.size() < capacity) child.strings.resize(capacity);
        return DuckDBSuccess;
    };
}

// Fills the API table, then runs the extension's entry point, which registers its functions in
// `registry()`. Returns what the entry point returns, and an error it reports through `set_error`
// aborts the process.
bool load_extension() {
    fill_api();
    // The copy must come after `fill_api`, or it would hold none of the functions. `api` and
    // `database` are static so that the lambdas below can use them without a capture and their
    // addresses stay valid after this call.
    static duckdb_ext_api_v1 api = duckdb_ext_api;
    static duckdb_database database = nullptr;
    duckdb_extension_access access{};
    access.set_error = [](duckdb_extension_info, const char* error) { broken(error); };
    access.get_database = [](duckdb_extension_info) { return &database; };
    access.get_api = [](duckdb_extension_info, const char*) -> const void* { return &api; };
    return cubeflat_init_c_api(nullptr, &access);
}

mock_value text_value(std::string text) {
    mock_value value;
    value.type.id = DUCKDB_TYPE_VARCHAR;
    value.text = std::move(text);
    return value;
}

// Binds `function` over the file at `path`, then scans it with the columns that `mask`
// picks, on two thread states taking turns; checks that every ENUM index is a member.
void bind_and_scan(const mock_function& function, const std::string& path, std::uint8_t options,
                   std::uint8_t mask) {
    // Declared first so that it is destroyed last: the local and global states point to it, and
    // their delete callbacks run before the bind data goes away.
    mock_bind bind;
    bind.parameters.push_back(text_value(path));
    // Two bits choose the entry, so "labels" fills the fourth place to keep the value 3 inside the
    // array. With `options` 0x2A, bits 1, 3 and 5 are set: the columns are "both", the language is
    // "en" and `where` names a single text.
    static const char* const kinds[] = {"labels", "codes", "both", "labels"};
    if (function.name == "read_px") {
        bind.named.emplace("columns", text_value(kinds[options & 3]));
        if ((options & 4) != 0) bind.named.emplace("encoding", text_value("CP1252"));
    }
    if ((options & 8) != 0) bind.named.emplace("language", text_value((options & 16) != 0 ? "sv" : "en"));
    if (function.name == "read_px" && (options & 32) != 0) {
        // MAP {name: [text, text]} of names and texts that the seeds' tables have
        static const char* const names[] = {"a", "b", "region", "sex"};
        static const char* const texts[] = {"x", "y", "men", "1"};
        mock_value where;
        where.type.id = DUCKDB_TYPE_MAP;
        where.keys.push_back(text_value(names[mask & 3]));
        mock_value wanted;
        wanted.type.id = DUCKDB_TYPE_LIST;
        if ((options & 64) != 0) wanted.children.push_back(text_value(texts[(mask >> 2) & 3]));
        wanted.children.push_back(text_value(texts[(mask >> 4) & 3]));
        where.children.push_back(std::move(wanted));
        bind.named.emplace("where", std::move(where));
    }
    function.bind(reinterpret_cast<duckdb_bind_info>(&bind));
    // A refused table or option is a normal outcome for arbitrary input, so the run just stops.
    // The bind data, if any was set, is still released by `owned_data`.
    if (!bind.error.empty()) return;

    mock_init global;
    global.bind = &bind;
    for (idx_t c = 0; c < bind.columns.size(); ++c) {
        // Columns eight apart share a bit: a mask of 5 over ten columns picks 0, 2 and 8.
        // Functions other than `read_px` get every column.
        if (function.name != "read_px" || (mask >> (c % 8) & 1) != 0) global.columns.push_back(c);
    }
    // A mask that picks nothing falls back to the first column, so the scan is never asked for an
    // empty projection.
    if (global.columns.empty()) global.columns.push_back(0);
    function.init(reinterpret_cast<duckdb_init_info>(&global));
    if (!global.error.empty()) return;
    mock_init locals[2];
    for (mock_init& local : locals) {
        local.bind = &bind;
        // Both thread states must see the same projection as the global state, because the chunks
        // below are built from `global.columns` alone.
        local.columns = global.columns;
        if (function.local_init != nullptr) function.local_init(reinterpret_cast<duckdb_init_info>(&local));
    }
    bool ended[2] = {false, false};
    // The turns alternate on one thread, which keeps a failing input reproducible while the two
    // states still draw on the same global data in turn. A state that has ended is skipped until
    // the other ends too.
    for (std::size_t turn = 0; !(ended[0] && ended[1]); ++turn) {
        const std::size_t who = turn % 2;
        if (ended[who]) continue;
        mock_chunk chunk;
        // Every call gets new zeroed vectors, so nothing left from an earlier chunk can hide a row
        // the scan failed to write.
        for (const idx_t c : global.columns) chunk.vectors.push_back(vector_of(bind.columns[c]));
        mock_call call{&bind, &global, function.local_init != nullptr ? &locals[who] : nullptr, {}};
        function.scan(reinterpret_cast<duckdb_function_info>(&call), reinterpret_cast<duckdb_data_chunk>(&chunk));
        if (!call.error.empty()) return;
        if (chunk.size == 0) {
            ended[who] = true;
            // An empty chunk ends one state. Without local states both turns use the same global
            // state, so the first empty chunk ends the whole scan.
            if (function.local_init == nullptr) return;
            continue;
        }
        for (const auto& vector : chunk.vectors) {
            if (vector->type.id != DUCKDB_TYPE_ENUM) continue;
            const std::size_t members = vector->type.members.size();
            const auto* bytes = reinterpret_cast<const unsigned char*>(vector->storage.data());
            // NULL rows are checked as well. A slot the scan left untouched reads as index 0,
            // which passes as long as the ENUM has a member.
            for (idx_t r = 0; r < chunk.size; ++r) {
                std::uint32_t index = 0;
                // Copies only the bytes of one index. `index` is zeroed for each row, so bytes
                // that are not copied stay 0 and cannot carry over from the row before.
                std::memcpy(&index, bytes + r * enum_width(members), enum_width(members));
                if (enum_width(members) == 1) index &= 0xFF;
                if (enum_width(members) == 2) index &= 0xFFFF;
                if (index >= members) broken("an ENUM index beyond its members");
            }
        }
    }
}

}  // namespace

// Byte 0 holds the options, byte 1 the mask, and the rest is the PX text, which may be empty. The
// text goes to a file because the functions take a path, and then each registered function is
// bound and scanned over it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Loading happens once per process, on the first input, and later inputs reuse the registered
    // functions.
    static const bool loaded = load_extension();
    if (!loaded || size < 2) return 0;
    static const std::string path = [] {
        // `mkstemp` overwrites the X characters with a unique suffix, so the name has to be a
        // writable array. Each process gets its own file, which keeps parallel fuzzing jobs from
        // overwriting each other's text.
        char name[] = "/tmp/cubeflat-fuzz-duckdb-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) broken("no temporary file");
        close(fd);
        return std::string(name);
    }();
    // Opening with "wb" empties the file, so no tail of a longer earlier input remains.
    std::FILE* const out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) broken("cannot write the temporary file");
    std::fwrite(data + 2, 1, size - 2, out);
    // Closing writes out the buffered bytes, so this must come before any function opens the path.
    std::fclose(out);
    for (const auto& [name, function] : registry()) bind_and_scan(function, path, data[0], data[1]);
    return 0;
}
