// The Python face of typed tables: cubeflat.read() and cubeflat.Table, whose columns leave
// through the Arrow PyCapsule interface.
#include "pytable.hpp"

#include <pybind11/stl.h>

#include <cerrno>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cubeflat.hpp"
#include "engine/arrow_writer.hpp"
#include "engine/code_pages.hpp"
#include "engine/input.hpp"
#include "engine/jsonstat_writer.hpp"
#include "engine/meaning_columns.hpp"
#include "engine/output_files.hpp"
#include "engine/model_cells.hpp"
#include "engine/output_files.hpp"
#include "engine/selection.hpp"
#include "engine/table_meaning.hpp"
#include "python_interrupts.hpp"
#include "utils.hpp"

namespace py = pybind11;
using cubeflat_engine::arrow_table;
using cubeflat_engine::dimension_columns;
using cubeflat_engine::dimension_place;
using cubeflat_engine::dimension_text;
using cubeflat_engine::model_table;

namespace {

constexpr const char* read_doc = R"(Read a PX (PC-Axis) table into typed columns.

Args:
    source: a path (str or os.PathLike), an fsspec URL (a str such as
        "s3://bucket/table.px", read through fsspec), the PX content itself (bytes,
        bytearray, memoryview), or an object whose read() returns bytes.
    columns: "labels" (default), "codes" or "both": the text of each dimension that
        becomes a column, named `name`, or `name_code` and `name_label`.
    language: a language that the table's LANGUAGES statement lists; None for the
        table's default language.
    encoding: a Python codec name to decode the table with; None decodes by the table's
        own code page (valid UTF-8 stays as it is).
    max_metadata: the most bytes that may stand before the table's DATA= line (256 MiB
        unless told): an input without one is read no further than that.
    where: only the cells of these positions: a dict from a dimension's name (in the
        chosen language, or its column name) to the labels or codes wanted (a str alone is
        a list of one; a text is matched against the labels first, then the codes;
        cubeflat.NOT_TOTAL is every position but the total that ELIMINATION names). An
        empty list selects no rows. The cells outside are skipped, never parsed.
    select: the names of the columns to make (kept in the table's column order); None
        makes all of them. select=["value"] parses only the numbers.
    time: "text" (default): the time dimension's columns as `columns` says; "date": the
        time dimension (the one TIMEVAL names, else the one whose VARIABLE-TYPE is time)
        is one date32 column named after it, holding each period's first day (ISO weeks
        begin on the Monday).
    units: adds a dictionary column `unit`, each cell's unit: its content's own UNITS,
        else the table's UNITS; null where there is none.
    notes: adds dictionary columns `cell_note` (the cell's CELLNOTE and CELLNOTEX texts)
        and `data_note` (its DATANOTECELL marks); several for one cell are joined in the
        order of the file, each once, by a line feed; null where none applies.

Returns a Table: one dictionary-encoded column per dimension (and kind), then `value`
(float64, null where the cell holds a symbol) and `symbol` (the symbol without its
quotes, null where the cell holds a number). A column name that is taken already
(ignoring the case of ASCII letters) gets the first free suffix of _2, _3, ...; `value`
and `symbol` keep theirs.

The extra columns follow `symbol`: `unit`, then `cell_note` and `data_note`; `select` may
name them.

With `where`, the table holds the selected cells in the table's order, exactly the whole
table's rows filtered; `dimensions` and each dimension column's categories hold only the
selected positions; `metadata` is the file's.

Raises ValueError for a table without a DATA= line (within max_metadata bytes), one whose values do not fill its
cells, an unknown language, a byte that the code page cannot decode, a name in `where`
that is no dimension, a text that names no position of its dimension, a name in
`select` that is no column (each naming it and a few of what the table has), and, with
time="date", a table without a time dimension or a period that does not read (naming
the text and its unit).)";

constexpr const char* table_doc = R"(A PX table read by cubeflat.read(), with its columns in the Arrow form.

Every data library that takes Arrow data reads it without a copy: pyarrow.table(t),
polars.DataFrame(t), duckdb.sql("select * from t"), pandas.DataFrame.from_arrow(t).
Each __arrow_c_stream__() call gives a fresh stream whose record batches of about a
million rows are made as they are asked for.)";

// Text of a table held for as long as any stream or batch over it lives.
struct table_text {
    std::unique_ptr<cubeflat_engine::input_buffer> raw =
        std::make_unique<cubeflat_engine::input_buffer>();
    std::string decoded;
    std::string_view utf8;
};

// One metadata statement, KEYWORD[language]("sub-key", ...)=items;, copied out of the
// table model for the metadata dict.
struct statement {
    std::string keyword;
    std::string language;               // the tag in brackets; empty when untagged
    std::vector<std::string> sub_keys;  // the names in parentheses, without their quotes
    std::vector<std::string> items;     // the value's items, without their quotes
};

// The lists whose items are the table's own names, labels and codes (and languages): the
// metadata gives them as the table reads them, trimmed by the one rule.
bool names_the_table(std::string_view keyword) {
    for (const std::string_view list : {"STUB", "HEADING", "VALUES", "CODES", "LANGUAGES"}) {
        if (keyword == list) return true;
    }
    return false;
}

std::vector<statement> statements_of(const cubeflat_engine::table_model& model) {
    std::vector<statement> statements;
    statements.reserve(model.statements.size());
    for (const cubeflat_engine::statement& s : model.statements) {
        if (s.keyword.empty()) continue;
        statement& copy = statements.emplace_back();
        copy.keyword = s.keyword;
        copy.language = s.language;
        copy.sub_keys.assign(s.sub_keys.begin(), s.sub_keys.end());
        if (names_the_table(s.keyword)) {
            copy.items.assign(s.items.begin(), s.items.end());
            continue;
        }
        copy.items = cubeflat_engine::value_items(s.value);
        // The items of any other list are trimmed alike; one string (a title, a note) is
        // given as the table writes it.
        if (copy.items.size() > 1) {
            for (std::string& item : copy.items) item = cubeflat_utils::normalize(item);
        }
    }
    return statements;
}

// Everything a Table holds. Made once by read() and never changed.
struct table_state {
    std::shared_ptr<const model_table> model;
    std::string language;  // empty: the default language
    std::vector<dimension_text> dimensions;
    std::shared_ptr<const cubeflat_engine::table_meaning> meaning;
    std::shared_ptr<const arrow_table> arrow;
    std::string_view text;    // the table's UTF-8 text, which `model` keeps alive
    std::shared_ptr<const table_text> bytes;  // what holds it: a mapped file's pages are let go
    bool time_dates = false;  // read with time="date"
    // What read() selected, and the columns by whose names `where` may name a dimension.
    cubeflat_engine::where_terms where;
    dimension_columns kinds = dimension_columns::labels;
};

struct py_table {
    std::shared_ptr<const table_state> state;
};

// What read() raises for metadata beyond its limit.
[[noreturn]] void raise_metadata_limit(const cubeflat::metadata_limit_error& error) {
    throw py::value_error(std::string(error.what()) + "; max_metadata= raises it");
}

// Reads the whole file at `path` as the engine reads its input files; returns 0, the error
// number of the failure, for an OSError, or -1 for metadata beyond `max_metadata`. Needs no
// interpreter, but `check` takes it while a FIFO's writer keeps the read waiting, and
// whatever it throws passes on.
int read_file(const std::string& path, cubeflat_engine::input_buffer& into,
              const std::function<void()>& check, std::uint64_t max_metadata) {
    try {
        const cubeflat_engine::input_file file(path, check);
        cubeflat_engine::read_or_map(file.fd(), into, check, max_metadata);
    } catch (const cubeflat::file_error& error) {
        return error.error_number() != 0 ? error.error_number() : EIO;
    } catch (const cubeflat::metadata_limit_error&) {
        return -1;
    }
    return 0;
}

// Copies the bytes of an object with the buffer protocol, which must lie in one piece (a
// memoryview with gaps raises BufferError).
void copy_bytes(const py::handle& bytes_like, cubeflat_engine::input_buffer& into) {
    Py_buffer view;
    if (PyObject_GetBuffer(bytes_like.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    struct releaser {
        Py_buffer& view;
        ~releaser() { PyBuffer_Release(&view); }
    } const release_on_exit{view};
    const auto size = static_cast<std::size_t>(view.len);
    into.reserve(size + 1);
    if (size != 0) std::memcpy(into.data(), view.buf, size);
    into.grow_size(size);
}

py::module_ import_for(const char* module, const char* method, const char* extra);

// Whether `source` is a str that starts with a scheme and "://" (s3://, https://,
// memory://...): a file that fsspec opens. Any other str is a local path.
bool names_a_url(const py::handle& source) {
    if (!py::isinstance<py::str>(source)) return false;
    Py_ssize_t size = 0;
    const char* const utf8 = PyUnicode_AsUTF8AndSize(source.ptr(), &size);
    if (utf8 == nullptr) {  // a name os.fsdecode gave, with lone surrogates: a local path
        PyErr_Clear();
        return false;
    }
    const std::string_view path(utf8, static_cast<std::size_t>(size));
    const std::size_t end = path.find("://");
    const auto scheme_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
    };
    return end != std::string_view::npos && end > 0 &&
           std::isalpha(static_cast<unsigned char>(path[0])) != 0 &&
           std::all_of(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(end), scheme_char);
}

// The bytes of `source`: a path, an fsspec URL, the content itself, or an object with read().
void take_source(const py::handle& source, table_text& text, std::uint64_t max_metadata) {
    if (names_a_url(source)) {
        const py::tuple fs_and_path =
            import_for("fsspec", "reading a URL", "fsspec").attr("core").attr("url_to_fs")(source);
        copy_bytes(fs_and_path[0].attr("cat_file")(fs_and_path[1]), *text.raw);
        return;
    }
    const py::module_ os = py::module_::import("os");
    if (py::isinstance<py::str>(source) || py::hasattr(source, "__fspath__")) {
        const py::object path = os.attr("fsencode")(source);
        std::string bytes_path = path.cast<std::string>();
        if (bytes_path.find('\0') != std::string::npos) {
            throw py::value_error("Path contains a NUL byte");
        }
        int error = 0;
        const std::function<void()> check = interrupt_check_of_this_thread();
        {
            const py::gil_scoped_release unlocked;
            error = read_file(bytes_path, *text.raw, check, max_metadata);
        }
        if (error == -1) raise_metadata_limit(cubeflat::metadata_limit_error(max_metadata));
        if (error != 0) {
            errno = error;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, source.ptr());
            throw py::error_already_set();
        }
        return;
    }
    if (PyObject_CheckBuffer(source.ptr()) != 0) {
        copy_bytes(source, *text.raw);
        return;
    }
    if (py::hasattr(source, "read")) {
        const py::object content = source.attr("read")();
        if (PyObject_CheckBuffer(content.ptr()) == 0) {
            throw py::type_error("read() returned " +
                                 std::string(py::str(py::type::of(content).attr("__name__"))) +
                                 ", not bytes");
        }
        copy_bytes(content, *text.raw);
        return;
    }
    throw py::type_error("source must be a path, bytes or an object with read(), not " +
                         std::string(py::str(py::type::of(source).attr("__name__"))));
}

// `raw` decoded with a Python codec; a byte it refuses raises ValueError naming its line,
// as the engine's own code pages do.
std::string decoded_with(const std::string& encoding, std::string_view raw) {
    PyObject* const decoded = PyUnicode_Decode(raw.data(), static_cast<Py_ssize_t>(raw.size()),
                                               encoding.c_str(), "strict");
    if (decoded == nullptr) {
        py::error_already_set error;
        if (!error.matches(PyExc_UnicodeDecodeError)) throw error;
        Py_ssize_t start = 0;
        PyUnicodeDecodeError_GetStart(error.value().ptr(), &start);
        const std::string message = cubeflat_engine::undecodable_byte_message(
            raw, static_cast<std::size_t>(start), encoding);
        py::raise_from(error, PyExc_ValueError, message.c_str());
        throw py::error_already_set();
    }
    const py::object owner = py::reinterpret_steal<py::object>(decoded);
    Py_ssize_t size = 0;
    const char* const utf8 = PyUnicode_AsUTF8AndSize(decoded, &size);
    if (utf8 == nullptr) throw py::error_already_set();
    return std::string(utf8, static_cast<std::size_t>(size));
}

// Decodes the raw bytes with a Python codec.
void decode_with(const std::string& encoding, table_text& text) {
    text.decoded = decoded_with(encoding, text.raw->view());
    text.utf8 = text.decoded;
    text.raw.reset();
}

dimension_columns columns_of(const std::string& columns) {
    if (columns == "labels") return dimension_columns::labels;
    if (columns == "codes") return dimension_columns::codes;
    if (columns == "both") return dimension_columns::both;
    throw py::value_error("columns must be \"labels\", \"codes\" or \"both\", not \"" + columns +
                          "\"");
}

const statement* first_untagged(const std::vector<statement>& statements,
                                std::string_view keyword) {
    for (const statement& s : statements) {
        if (s.keyword == keyword && s.language.empty() && s.sub_keys.empty()) return &s;
    }
    return nullptr;
}

// The dimensions and texts of `where`: a str maps to a list of one.
cubeflat_engine::where_terms where_of(const py::object& where) {
    cubeflat_engine::where_terms terms;
    if (where.is_none()) return terms;
    if (!py::isinstance<py::dict>(where)) {
        throw py::type_error("where must be a dict of dimension names to values, not " +
                             std::string(py::str(py::type::of(where).attr("__name__"))));
    }
    for (const auto item : where.cast<py::dict>()) {
        if (!py::isinstance<py::str>(item.first)) throw py::type_error("where's keys must be str");
        std::vector<std::string> texts;
        if (py::isinstance<py::str>(item.second)) {
            texts.push_back(item.second.cast<std::string>());
        } else {
            for (const auto text : py::iter(item.second)) {
                if (!py::isinstance<py::str>(text)) {
                    throw py::type_error("where's values must be str or lists of str");
                }
                texts.push_back(text.cast<std::string>());
            }
        }
        terms.emplace_back(item.first.cast<std::string>(), std::move(texts));
    }
    return terms;
}

std::string a_few_of(const std::vector<std::string>& names) {
    std::string shown;
    for (std::size_t i = 0; i < names.size() && i < 8; ++i) {
        shown += (i == 0 ? "\"" : ", \"") + names[i] + "\"";
    }
    return names.size() > 8 ? shown + ", ..." : shown;
}

// One flag per column of the whole table: whether `select` names it.
std::vector<bool> wanted_columns(const std::optional<std::vector<std::string>>& select,
                                 const std::vector<std::string>& names) {
    if (!select) return {};
    std::vector<bool> wanted(names.size(), false);
    for (const std::string& name : *select) {
        const auto found = std::find(names.begin(), names.end(), name);
        if (found == names.end()) {
            throw py::value_error("No column \"" + name + "\" in the table; it has " +
                                  a_few_of(names));
        }
        wanted[static_cast<std::size_t>(found - names.begin())] = true;
    }
    return wanted;
}

std::uint64_t metadata_limit_of(const py::int_& max_metadata_bytes) {
    const std::uint64_t max_metadata = PyLong_AsUnsignedLongLong(max_metadata_bytes.ptr());
    if (PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        throw py::value_error("max_metadata must be a number of bytes from 0 to 2**64 - 1");
    }
    return max_metadata;
}

py_table read_table(const py::object& source, const std::string& columns,
              const std::optional<std::string>& language,
              const std::optional<std::string>& encoding, const py::int_& max_metadata_bytes,
              const py::object& where, const std::optional<std::vector<std::string>>& select,
              const std::string& time, bool units, bool notes) {
    const dimension_columns kinds = columns_of(columns);
    const std::uint64_t max_metadata = metadata_limit_of(max_metadata_bytes);
    const cubeflat_engine::where_terms terms = where_of(where);
    if (time != "text" && time != "date") {
        throw py::value_error("time must be \"text\" or \"date\", not \"" + time + "\"");
    }
    auto text = std::make_shared<table_text>();
    take_source(source, *text, max_metadata);
    try {
        cubeflat_engine::check_metadata_limit(text->raw->view(), max_metadata);
    } catch (const cubeflat::metadata_limit_error& error) {
        raise_metadata_limit(error);
    }
    if (encoding) decode_with(*encoding, *text);

    auto state = std::make_shared<table_state>();
    std::string failure;
    {
        const py::gil_scoped_release unlocked;
        try {
            const std::string_view chosen = language ? std::string_view(*language) : std::string_view();
            if (!encoding) {
                state->model = cubeflat_engine::model_table_of_bytes(
                    text, text->raw->view(), text->decoded, text->utf8, chosen, terms, kinds);
                if (text->utf8.data() != text->raw->data()) text->raw.reset();  // held once
            } else {
                state->model = std::make_shared<const model_table>(
                    text, cubeflat_engine::without_byte_order_mark(text->utf8), chosen, terms, kinds);
            }
            state->text = cubeflat_engine::without_byte_order_mark(text->utf8);
            state->bytes = text;
            state->language = std::string(state->model->model().language);
        } catch (const std::exception& error) {
            failure = error.what();
        }
    }
    if (!failure.empty()) throw py::value_error(failure);

    const model_table& model = *state->model;
    if (!model.fills_its_cells()) {
        throw py::value_error("The table holds " + std::to_string(model.value_count()) +
                              " values for " + std::to_string(model.model().cells()) + " cells");
    }
    state->dimensions = model.dimensions();
    std::vector<dimension_text> columns_of_dimensions = state->dimensions;
    std::vector<cubeflat_engine::extra_column> extras;
    {
        const py::gil_scoped_release unlocked;
        try {
            auto meaning = std::make_shared<const cubeflat_engine::table_meaning>(
                cubeflat_engine::read_table_meaning(model.model()));
            if (time == "date") {
                if (!meaning->time_dimension) {
                    throw std::invalid_argument("time=\"date\": the table has no time dimension "
                                                "(no TIMEVAL, no VARIABLE-TYPE time)");
                }
                cubeflat_engine::add_time_days(*meaning, model.selection(), columns_of_dimensions);
            }
            if (units) extras.push_back(cubeflat_engine::unit_column(model.model(), model.selection(), *meaning));
            if (notes) {
                extras.push_back(cubeflat_engine::cell_note_column(model.model(), model.selection(), *meaning));
                extras.push_back(cubeflat_engine::data_note_column(model.model(), model.selection(), *meaning));
            }
            state->meaning = std::move(meaning);
            state->time_dates = time == "date";
            state->where = terms;
            state->kinds = kinds;
        } catch (const std::exception& error) {
            failure = error.what();
        }
    }
    if (!failure.empty()) throw py::value_error(failure);
    std::vector<std::string> extra_names;
    for (const cubeflat_engine::extra_column& extra : extras) extra_names.push_back(extra.name);
    const std::vector<bool> wanted = wanted_columns(
        select, cubeflat_engine::column_names(columns_of_dimensions, kinds, extra_names));
    {
        const py::gil_scoped_release unlocked;
        state->arrow = std::make_shared<const arrow_table>(columns_of_dimensions, kinds,
                                                           state->model,
                                                           state->model->batch_rows(arrow_table::default_batch_rows),
                                                           wanted, std::move(extras));
    }
    return py_table{std::move(state)};
}

// What a query over the table needs before it reads a cell: the dimensions of the whole
// table (name, labels, codes), the names of its columns as read() makes them with `columns`,
// and whether it is a KEYS table; from the metadata alone, so no value is counted. Takes what
// read() takes; a file object is read.
py::dict read_layout(const py::object& source, const std::string& columns,
                     const std::optional<std::string>& language,
                     const std::optional<std::string>& encoding, const py::int_& max_metadata_bytes) {
    const dimension_columns kinds = columns_of(columns);
    const std::uint64_t max_metadata = metadata_limit_of(max_metadata_bytes);
    table_text text;
    take_source(source, text, max_metadata);
    const std::string_view raw = text.raw->view();
    try {
        cubeflat_engine::check_metadata_limit(raw, max_metadata);
    } catch (const cubeflat::metadata_limit_error& error) {
        raise_metadata_limit(error);
    }
    // A Python codec decodes the metadata only; it is UTF-8 then.
    const std::string named = encoding ? decoded_with(*encoding, cubeflat_engine::metadata_part(raw))
                                       : std::string();
    std::string decoded;
    std::unique_ptr<const cubeflat_engine::table_layout> layout;
    try {
        layout = cubeflat_engine::read_table_layout(encoding ? std::string_view(named) : raw, decoded,
                                                    language ? std::string_view(*language)
                                                             : std::string_view());
    } catch (const std::exception& error) {
        throw py::value_error(error.what());
    }
    const auto str = [](std::string_view text) { return py::str(text.data(), text.size()); };
    py::list dimensions;
    for (const dimension_text& dimension : layout->dimensions) {
        py::list labels;
        py::list codes;
        for (const std::string_view label : dimension.labels) labels.append(str(label));
        for (const std::string_view code : dimension.codes) codes.append(str(code));
        py::dict entry;
        entry["name"] = str(dimension.name);
        entry["labels"] = labels;
        entry["codes"] = codes;
        dimensions.append(entry);
    }
    py::dict result;
    result["dimensions"] = dimensions;
    result["columns"] = py::cast(cubeflat_engine::column_names(layout->dimensions, kinds));
    result["keyed"] = layout->model.keyed;
    return result;
}

// --- metadata ----------------------------------------------------------------------------

bool holds_a_list(std::string_view keyword) {
    for (const std::string_view list : {"STUB", "HEADING", "VALUES", "CODES", "LANGUAGES", "TIMEVAL"}) {
        if (keyword == list) return true;
    }
    return false;
}

py::object value_of(const statement& s) {
    if (holds_a_list(s.keyword) || s.items.size() > 1) {
        py::list items;
        for (const std::string& item : s.items) items.append(py::str(item));
        return std::move(items);
    }
    return py::str(s.items.empty() ? std::string() : s.items.front());
}

// The dict under `key`, made when missing; a plain value already there moves under "".
py::dict child_dict(py::dict& parent, const std::string& key) {
    const py::str name(key);
    if (parent.contains(name)) {
        const py::object existing = parent[name];
        if (py::isinstance<py::dict>(existing)) return existing.cast<py::dict>();
        py::dict moved;
        moved[py::str("")] = existing;
        parent[name] = moved;
        return moved;
    }
    py::dict fresh;
    parent[name] = fresh;
    return fresh;
}

// The first statement for a place wins; a plain value beside sub-keys goes under "".
void put_value(py::dict& parent, const std::string& key, py::object value) {
    const py::str name(key);
    if (!parent.contains(name)) {
        parent[name] = std::move(value);
        return;
    }
    const py::object existing = parent[name];
    if (py::isinstance<py::dict>(existing)) {
        py::dict inner = existing.cast<py::dict>();
        if (!inner.contains(py::str(""))) inner[py::str("")] = std::move(value);
    }
}

// Untagged statements stand for the default language, and a statement tagged with the
// default language stands in where the untagged one is missing. Another language's tagged
// statements replace, keyword by keyword, the untagged ones.
std::vector<const statement*> statements_in(const std::vector<statement>& statements,
                                            const std::string& language) {
    std::vector<const statement*> chosen;
    if (language.empty()) {
        const statement* const declared = first_untagged(statements, "LANGUAGE");
        const std::string default_name =
            declared != nullptr && !declared->items.empty() ? declared->items.front() : "";
        const auto untagged_exists = [&statements](const statement& tagged) {
            for (const statement& s : statements) {
                if (s.language.empty() && s.keyword == tagged.keyword &&
                    s.sub_keys == tagged.sub_keys) {
                    return true;
                }
            }
            return false;
        };
        for (const statement& s : statements) {
            if (s.language.empty() ||
                (!default_name.empty() && s.language == default_name && !untagged_exists(s))) {
                chosen.push_back(&s);
            }
        }
        return chosen;
    }
    const auto translated = [&statements, &language](const std::string& keyword) {
        for (const statement& s : statements) {
            if (s.language == language && s.keyword == keyword) return true;
        }
        return false;
    };
    for (const statement& s : statements) {
        if (s.language == language || (s.language.empty() && !translated(s.keyword))) {
            chosen.push_back(&s);
        }
    }
    return chosen;
}

// Copied from the model when asked for, not when the table is read: a read that never asks
// pays nothing for a metadata of thousands of statements.
py::dict metadata_of(const table_state& state) {
    py::dict metadata;
    const std::vector<statement> statements = statements_of(state.model->model());
    for (const statement* s : statements_in(statements, state.language)) {
        if (s->sub_keys.empty()) {
            put_value(metadata, s->keyword, value_of(*s));
            continue;
        }
        py::dict node = child_dict(metadata, s->keyword);
        for (std::size_t k = 0; k + 1 < s->sub_keys.size(); ++k) {
            node = child_dict(node, s->sub_keys[k]);
        }
        put_value(node, s->sub_keys.back(), value_of(*s));
    }
    return metadata;
}

// --- the Arrow PyCapsule interface -------------------------------------------------------

constexpr char stream_capsule_name[] = "arrow_array_stream";
constexpr char schema_capsule_name[] = "arrow_schema";
constexpr char array_capsule_name[] = "arrow_array";

// A capsule's structure is released here unless a consumer has moved it out, which leaves
// its release callback null.
template <typename Structure, const char* name>
void release_capsule(PyObject* capsule) {
    auto* const structure = static_cast<Structure*>(PyCapsule_GetPointer(capsule, name));
    if (structure == nullptr) {
        PyErr_WriteUnraisable(capsule);
        return;
    }
    const std::unique_ptr<Structure> owned(structure);
    if (structure->release != nullptr) structure->release(structure);
}

// Once a table's cells have all been made into columns, the pages of its mapped file are
// let go: the columns hold their cells in memory of their own, and a consumer that keeps
// them (polars keeps every batch of a stream for as long as its frame lives) would keep the
// whole text resident besides. Reading the table again brings the pages back from the page
// cache. A selection keeps them: letting go of a mapping costs about as much as a selected
// read of a few milliseconds itself, for the part of the file that it read.
void let_go_of_text(const table_state& state) noexcept {
    if (!state.where.empty()) return;
    if (state.bytes && state.bytes->raw) state.bytes->raw->let_go_of_file_pages();
}

// The table's stream, which lets go of the text's pages when it hands out its end.
class text_releasing_stream {
public:
    // Fills `out` with a fresh stream over the table's batches.
    static void export_stream(const std::shared_ptr<const table_state>& state, ArrowArrayStream* out) {
        auto wrapped = std::make_unique<text_releasing_stream>();
        wrapped->state_ = state;
        arrow_table::export_stream(state->arrow, &wrapped->inner_);
        *out = ArrowArrayStream{};
        out->get_schema = &get_schema;
        out->get_next = &get_next;
        out->get_last_error = &get_last_error;
        out->release = &release;
        out->private_data = wrapped.release();
    }

    text_releasing_stream() = default;
    text_releasing_stream(const text_releasing_stream&) = delete;
    text_releasing_stream& operator=(const text_releasing_stream&) = delete;
    ~text_releasing_stream() {
        if (inner_.release != nullptr) inner_.release(&inner_);
    }

private:
    static text_releasing_stream& of(ArrowArrayStream* stream) noexcept {
        return *static_cast<text_releasing_stream*>(stream->private_data);
    }
    static int get_schema(ArrowArrayStream* stream, ArrowSchema* out) noexcept {
        ArrowArrayStream& inner = of(stream).inner_;
        return inner.get_schema(&inner, out);
    }
    static int get_next(ArrowArrayStream* stream, ArrowArray* out) noexcept {
        text_releasing_stream& self = of(stream);
        const int failure = self.inner_.get_next(&self.inner_, out);
        if (failure == 0 && out->release == nullptr && !self.ended_) {
            self.ended_ = true;
            let_go_of_text(*self.state_);
        }
        return failure;
    }
    static const char* get_last_error(ArrowArrayStream* stream) noexcept {
        ArrowArrayStream& inner = of(stream).inner_;
        return inner.get_last_error(&inner);
    }
    static void release(ArrowArrayStream* stream) noexcept {
        const std::unique_ptr<text_releasing_stream> self(&of(stream));
        stream->release = nullptr;
    }

    std::shared_ptr<const table_state> state_;
    ArrowArrayStream inner_{};
    bool ended_ = false;
};

py::capsule stream_capsule(const py_table& table, const py::object& /*requested_schema*/) {
    auto stream = std::make_unique<ArrowArrayStream>();
    text_releasing_stream::export_stream(table.state, stream.get());
    py::capsule capsule(stream.get(), stream_capsule_name,
                        &release_capsule<ArrowArrayStream, stream_capsule_name>);
    stream.release();  // the capsule owns it now
    return capsule;
}

py::capsule schema_capsule(const py_table& table) {
    auto schema = std::make_unique<ArrowSchema>();
    table.state->arrow->export_schema(schema.get());
    py::capsule capsule(schema.get(), schema_capsule_name,
                        &release_capsule<ArrowSchema, schema_capsule_name>);
    schema.release();
    return capsule;
}

// --- conveniences over other libraries, imported when first asked for -------------------

py::module_ import_for(const char* module, const char* method, const char* extra) {
    try {
        return py::module_::import(module);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ImportError)) throw;
        // cubeflat is installed from its checkout, so its extra is named from there too.
        const std::string message = std::string(method) + " needs " + module + ": pip install " +
                                    module + ", or cubeflat with the extra: pip install '.[" +
                                    extra + "]' in its checkout";
        py::raise_from(error, PyExc_ImportError, message.c_str());
        throw py::error_already_set();
    }
}

py::object to_arrow(const py::object& self) {
    const py::module_ pyarrow = import_for("pyarrow", "to_arrow()", "arrow");
    return pyarrow.attr("table")(self);
}

// A writable buffer in one piece of a Python object (a NumPy array), held while it lives.
class writable_buffer {
public:
    explicit writable_buffer(const py::handle& owner) {
        if (PyObject_GetBuffer(owner.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
            throw py::error_already_set();
        }
    }
    writable_buffer(const writable_buffer&) = delete;
    writable_buffer& operator=(const writable_buffer&) = delete;
    ~writable_buffer() { PyBuffer_Release(&view_); }

    template <typename T>
    T* as() const noexcept {
        return static_cast<T*>(view_.buf);
    }

private:
    Py_buffer view_{};
};

py::list strings_of(const cubeflat_engine::string_dictionary& strings) {
    py::list texts;
    for (std::size_t i = 0; i < strings.size(); ++i) {
        const auto start = static_cast<std::size_t>(strings.offsets[i]);
        const auto length = static_cast<std::size_t>(strings.offsets[i + 1]) - start;
        texts.append(py::str(strings.data.data() + start, length));
    }
    return texts;
}

// A pandas.Categorical over codes that are known to be in range.
py::object categorical(const py::module_& pandas, const py::object& codes, const py::list& categories) {
    const py::object dtype = pandas.attr("CategoricalDtype")(categories);
    const py::object from_codes = pandas.attr("Categorical").attr("from_codes");
    try {
        return from_codes(codes, py::arg("dtype") = dtype, py::arg("validate") = false);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_TypeError)) throw;  // a pandas before 2.1 checks them itself
        return from_codes(codes, py::arg("dtype") = dtype);
    }
}

// The width of the category codes that pandas keeps for `categories` categories: the
// narrowest of int8, int16 and int32 that it picks, so that it takes them as they are.
std::size_t code_width(std::size_t categories) noexcept {
    return categories < 127 ? 1 : categories < 32767 ? 2 : 4;
}

const char* code_type(std::size_t width) noexcept {
    return width == 1 ? "int8" : width == 2 ? "int16" : "int32";
}

// The frame is made from NumPy columns that the engine fills in place, on every core: no
// Arrow table stands between, and nothing is copied after.
py::object to_pandas(const py::object& self) {
    const py::module_ pandas = import_for("pandas", "to_pandas()", "pandas");
    const py::module_ numpy = import_for("numpy", "to_pandas()", "pandas");
    const arrow_table& table = *self.cast<const py_table&>().state->arrow;
    if (table.extra_column_count() != 0) {
        // Columns made from several dimensions come through the Arrow stream.
        const py::module_ pyarrow = import_for("pyarrow", "to_pandas() with units or notes", "arrow");
        return pyarrow.attr("table")(self).attr("to_pandas")(py::arg("date_as_object") = false);
    }
    const auto rows = static_cast<std::size_t>(table.rows());
    const std::size_t dimension_columns = table.dimension_column_count();
    const py::object empty = numpy.attr("empty");
    std::vector<py::object> codes;
    std::vector<std::unique_ptr<writable_buffer>> buffers;
    std::vector<arrow_table::index_column> indices;
    for (std::size_t c = 0; c < dimension_columns; ++c) {
        const std::size_t width = table.is_date(c) ? 4 : code_width(table.dictionary(c).size());
        codes.push_back(empty(rows, code_type(width)));
        buffers.push_back(std::make_unique<writable_buffer>(codes.back()));
        indices.push_back({buffers.back()->as<void>(), width});
    }
    const py::object values = empty(rows, "float64");
    const writable_buffer value_buffer(values);
    cubeflat_engine::column_buffer<std::int32_t> symbol_indices(rows);
    std::vector<std::uint8_t> value_valid((rows + 7) / 8);
    std::vector<std::uint8_t> symbol_valid(value_valid.size());
    cubeflat_engine::cell_slots slots;
    slots.values = value_buffer.as<double>();
    slots.value_valid = value_valid.data();
    slots.symbol_indices = symbol_indices.data();
    slots.symbol_valid = symbol_valid.data();
    cubeflat_engine::string_dictionary symbols;
    std::exception_ptr failure;
    {
        const py::gil_scoped_release unlocked;
        try {
            symbols = table.fill(indices, slots, {std::numeric_limits<double>::quiet_NaN(), -1});
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    buffers.clear();

    const std::size_t symbol_width = code_width(symbols.size());
    const py::object symbol_codes = empty(rows, code_type(symbol_width));
    {
        const writable_buffer symbol_buffer(symbol_codes);
        const py::gil_scoped_release unlocked;
        cubeflat_engine::narrow_indices(symbol_indices.data(), rows, symbol_buffer.as<void>(),
                                        symbol_width);
    }

    py::dict columns;
    const std::vector<std::string>& names = table.column_names();
    for (std::size_t c = 0; c < dimension_columns; ++c) {
        columns[py::str(names[c])] =
            table.is_date(c) ? codes[c].attr("astype")("datetime64[D]")
                             : categorical(pandas, codes[c], strings_of(table.dictionary(c)));
    }
    std::size_t next = dimension_columns;
    if (table.has_value_column()) columns[py::str(names[next++])] = values;
    if (table.has_symbol_column()) {
        columns[py::str(names[next])] = categorical(pandas, symbol_codes, strings_of(symbols));
    }
    return pandas.attr("DataFrame")(columns, py::arg("copy") = false);
}

// One column of a table filled whole, for a consumer that takes an Arrow array. It holds
// only its own column, so that the column is freed once the consumer is done with it.
struct whole_column {
    std::shared_ptr<const arrow_table> table;
    std::size_t rows = 0;
    std::size_t column = 0;
    std::shared_ptr<const cubeflat_engine::whole_columns::column> data;
};

py::tuple whole_column_capsules(const whole_column& column, const py::object& /*requested_schema*/) {
    auto schema = std::make_unique<ArrowSchema>();
    auto array = std::make_unique<ArrowArray>();
    cubeflat_engine::export_whole_column(column.table, column.rows, column.column, column.data,
                                         schema.get(), array.get());
    py::capsule schema_owner(schema.get(), schema_capsule_name,
                             &release_capsule<ArrowSchema, schema_capsule_name>);
    schema.release();
    py::capsule array_owner(array.get(), array_capsule_name,
                            &release_capsule<ArrowArray, array_capsule_name>);
    array.release();
    return py::make_tuple(schema_owner, array_owner);
}

// The columns are filled whole on every core, each dictionary column in one piece with its
// dictionary once, and polars converts them on two threads (it lets the GIL go meanwhile):
// over the stream it would convert every batch's dictionaries, one batch after another.
py::object to_polars(const py::object& self) {
    const py::module_ polars = import_for("polars", "to_polars()", "polars");
    const std::shared_ptr<const arrow_table>& table = self.cast<const py_table&>().state->arrow;
    const std::vector<std::string>& names = table->column_names();
    // Columns made from several dimensions come through the stream.
    if (names.empty() || table->extra_column_count() != 0) return polars.attr("DataFrame")(self);
    std::shared_ptr<const cubeflat_engine::whole_columns> whole;
    std::exception_ptr failure;
    {
        const py::gil_scoped_release unlocked;
        try {
            whole = cubeflat_engine::fill_whole_columns(table);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
    let_go_of_text(*self.cast<const py_table&>().state);
    py::list column_names;
    py::list columns;
    for (std::size_t c = 0; c < names.size(); ++c) {
        column_names.append(py::str(names[c]));
        columns.append(py::cast(whole_column{table, whole->rows, c, whole->columns.at(c)}));
    }
    // From here each column is held by its own object alone, which the executor lets go
    // once polars has made its series of it: the narrow columns are freed one by one while
    // the others are converted, instead of all at the end.
    whole.reset();
    // Two columns at a time, one on fewer than four cores: each conversion holds a column of
    // polars' own besides the one it makes, so more at once raise the peak by about a column
    // each; more than two gained little in time where measured, and on two cores the
    // second raised the peak by 20 to 80 MiB for a fifth of the time.
    const std::size_t workers = std::min<std::size_t>(
        names.size(), cubeflat_engine::default_thread_count() >= 4 ? 2 : 1);
    const py::object executor = py::module_::import("concurrent.futures")
                                    .attr("ThreadPoolExecutor")(py::arg("max_workers") = workers);
    py::object series;
    try {
        // map hands every column to the executor before it returns.
        const py::object made = executor.attr("map")(polars.attr("Series"), column_names, columns);
        columns.attr("clear")();
        series = py::module_::import("builtins").attr("list")(made);
    } catch (py::error_already_set&) {
        executor.attr("shutdown")();
        throw;
    }
    executor.attr("shutdown")();
    return polars.attr("DataFrame")(series);
}

// Writes the table's batches with pyarrow's ParquetWriter into `where` (a path or a file).
void write_parquet(const py::object& self, const py::module_& pyarrow, const py::module_& parquet,
                   const py::object& where) {
    const py::module_ json = py::module_::import("json");
    py::dict key_values;
    for (const auto item : self.attr("metadata").cast<py::dict>()) {
        key_values[item.first] =
            py::isinstance<py::str>(item.second)
                ? py::reinterpret_borrow<py::object>(item.second)
                : json.attr("dumps")(item.second, py::arg("ensure_ascii") = false);
    }
    // Batch by batch: the table is never held whole.
    const py::object reader = pyarrow.attr("RecordBatchReader").attr("from_stream")(self);
    const py::object schema = reader.attr("schema").attr("with_metadata")(key_values);
    const py::object writer = parquet.attr("ParquetWriter")(where, schema);
    try {
        for (const auto batch : reader) writer.attr("write_batch")(batch);
    } catch (py::error_already_set&) {
        writer.attr("close")();
        throw;
    }
    writer.attr("close")();
}

// An OSError for a failed open or write of the file at `path`.
[[noreturn]] void raise_file_error(const cubeflat::file_error& error, const py::handle& path) {
    errno = error.error_number() != 0 ? error.error_number() : EIO;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

// A path gets the rule of the CSV outputs: pyarrow writes a new file (unnamed where the file
// system allows it), which takes the path's name only once it is whole, so a failed write
// leaves an earlier file as it was. Anything else (a file object) goes to pyarrow as it is.
void to_parquet(const py::object& self, const py::object& path) {
    const py::module_ pyarrow = import_for("pyarrow", "to_parquet()", "arrow");
    const py::module_ parquet = import_for("pyarrow.parquet", "to_parquet()", "arrow");
    if (!py::isinstance<py::str>(path) && !py::hasattr(path, "__fspath__")) {
        write_parquet(self, pyarrow, parquet, path);
        return;
    }
    const std::string bytes_path = py::module_::import("os").attr("fsencode")(path).cast<std::string>();
    if (bytes_path.find('\0') != std::string::npos) throw py::value_error("Path contains a NUL byte");
    std::optional<cubeflat_engine::output_file> out;
    const std::function<void()> check = interrupt_check_of_this_thread();  // a FIFO's opening
    try {
        out.emplace(bytes_path, check);
        out->begin_data();
    } catch (const cubeflat::file_error& error) {
        raise_file_error(error, path);
    }
    const std::string reopened = out->reopen_path();
    const py::object where = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(
        reopened.data(), static_cast<Py_ssize_t>(reopened.size())));
    if (!where) throw py::error_already_set();
    write_parquet(self, pyarrow, parquet, where);
    try {
        out->commit();
    } catch (const cubeflat::file_error& error) {
        raise_file_error(error, path);
    }
}

py::object text_or_none(const std::optional<std::string_view>& text) {
    if (!text) return py::none();
    return py::str(text->data(), text->size());
}

py::object texts_or_none(const std::vector<std::optional<std::string_view>>& texts, bool given) {
    if (!given) return py::none();
    py::list list;
    for (const auto& text : texts) list.append(text_or_none(text));
    return std::move(list);
}

// The dataset in JSON-stat 2.0, by the engine's writer: a dict, or written to `path`.
py::object to_jsonstat(const py_table& table, const py::object& path) {
    const table_state& state = *table.state;
    cubeflat::options how;
    how.output_format = cubeflat::options::format::json_stat;
    how.language = state.language;
    how.time_dates = state.time_dates;
    how.where = state.where;
    how.include_codes = state.kinds != dimension_columns::labels;
    how.include_labels = state.kinds != dimension_columns::codes;
    std::string failure;
    if (path.is_none()) {
        std::ostringstream json;
        {
            const py::gil_scoped_release unlocked;
            try {
                cubeflat::convert_text(state.text, json, how);
            } catch (const std::exception& error) {
                failure = error.what();
            }
        }
        if (!failure.empty()) throw py::value_error(failure);
        return py::module_::import("json").attr("loads")(py::str(json.str()));
    }
    const std::string file = py::module_::import("os").attr("fsdecode")(path).cast<std::string>();
    int error_number = 0;
    {
        const py::gil_scoped_release unlocked;
        try {
            cubeflat_engine::output_file out(file);
            out.begin_data();
            cubeflat::convert_text_to_descriptor(state.text, out.fd(), how);
            out.commit();
        } catch (const cubeflat::file_error& error) {
            failure = error.what();
            error_number = error.error_number();
        } catch (const std::exception& error) {
            failure = error.what();
        }
    }
    if (error_number != 0) {
        errno = error_number;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
    if (!failure.empty()) throw py::value_error(failure);
    return py::none();
}

// The items of a list by position at the selected positions; a list the table does not
// give stays empty.
template <typename T>
std::vector<T> at_positions(const std::vector<T>& all, const std::vector<std::size_t>& positions) {
    if (all.empty()) return all;
    std::vector<T> kept;
    kept.reserve(positions.size());
    for (const std::size_t p : positions) kept.push_back(all.at(p));
    return kept;
}

py::list dimensions_of(const table_state& state) {
    py::list dimensions;
    const cubeflat_engine::cell_selection& selection = state.model->selection();
    for (std::size_t d = 0; d < state.dimensions.size(); ++d) {
        const dimension_text& dimension = state.dimensions[d];
        py::list labels;
        py::list codes;
        for (const std::string_view label : dimension.labels) labels.append(py::str(label.data(), label.size()));
        for (const std::string_view code : dimension.codes) codes.append(py::str(code.data(), code.size()));
        py::dict entry;
        entry["name"] = py::str(dimension.name.data(), dimension.name.size());
        entry["place"] = dimension.place == dimension_place::stub ? "stub" : "heading";
        entry["labels"] = labels;
        entry["codes"] = codes;
        const cubeflat_engine::dimension_meaning& m = state.meaning->dimensions[d];
        entry["time_unit"] = m.is_time && m.unit ? py::object(py::str(std::string(cubeflat_engine::unit_name(*m.unit))))
                                                 : py::object(py::none());
        const bool contents = m.is_contents;
        const std::vector<std::size_t>& kept = selection.positions(d);
        entry["units"] = texts_or_none(at_positions(m.units, kept), contents);
        entry["refperiod"] = texts_or_none(at_positions(m.refperiod, kept), contents);
        entry["baseperiod"] = texts_or_none(at_positions(m.baseperiod, kept), contents);
        entry["last_updated"] = texts_or_none(at_positions(m.last_updated, kept), contents);
        entry["contact"] = texts_or_none(at_positions(m.contact, kept), contents);
        py::list precision;
        for (const std::optional<int>& n : at_positions(m.precision, kept)) {
            precision.append(n ? py::object(py::int_(*n)) : py::object(py::none()));
        }
        entry["precision"] = precision;
        entry["valuenotes"] = texts_or_none(at_positions(m.valuenotes, kept), true);
        entry["valuenotesx"] = texts_or_none(at_positions(m.valuenotesx, kept), true);
        using cubeflat_engine::elimination_kind;
        entry["elimination"] = m.elimination == elimination_kind::yes ? py::object(py::bool_(true))
                               : m.elimination == elimination_kind::total
                                   ? py::object(py::str(m.elimination_text.data(), m.elimination_text.size()))
                                   : py::object(py::none());
        dimensions.append(entry);
    }
    return dimensions;
}

}  // namespace

void define_table(py::module_& m) {
    // A text of `where` that the engine's selection reads as every position but the total.
    m.attr("NOT_TOTAL") = py::str(cubeflat_engine::not_total_text.data(),
                                  cubeflat_engine::not_total_text.size());
    py::class_<whole_column>(m, "_WholeColumn",
                             "One column of a table filled whole, given by __arrow_c_array__.")
        .def("__arrow_c_array__", &whole_column_capsules, py::arg("requested_schema") = py::none());
    py::class_<py_table>(m, "Table", table_doc)
        .def("__arrow_c_stream__", &stream_capsule, py::arg("requested_schema") = py::none(),
             "A fresh Arrow C stream (a PyCapsule named \"arrow_array_stream\") over the "
             "table's record batches. requested_schema is accepted and not used: the table "
             "always gives its own schema.")
        .def("__arrow_c_schema__", &schema_capsule,
             "The schema of the record batches (a PyCapsule named \"arrow_schema\").")
        .def_property_readonly(
            "num_rows", [](const py_table& t) { return t.state->model->cell_count(); },
            "The number of rows: one per cell of the table.")
        .def_property_readonly(
            "column_names",
            [](const py_table& t) { return t.state->arrow->column_names(); },
            "The names of the columns, in order.")
        .def_property_readonly(
            "dimensions", [](const py_table& t) { return dimensions_of(*t.state); },
            "Per dimension, in the table's order, a dict: name, place (\"stub\" or "
            "\"heading\"), labels and codes (one per position); time_unit (\"A1\", \"H1\", "
            "\"Q1\", \"M1\", \"W1\", \"D1\" for the time dimension, else None); for the "
            "contents variable units, refperiod, baseperiod, last_updated and contact (lists "
            "per position, None where a position has none; None for other dimensions); "
            "precision (per position, None where none); valuenotes and valuenotesx (per "
            "position); elimination (the label of the total, True for YES, or None).")
        .def_property_readonly(
            "symbols",
            [](const py_table& t) {
                py::dict symbols;
                for (std::size_t i = 0; i < cubeflat_engine::px_symbols.size(); ++i) {
                    const std::string_view symbol = cubeflat_engine::px_symbols[i];
                    symbols[py::str(symbol.data(), symbol.size())] = text_or_none(t.state->meaning->symbols[i]);
                }
                return symbols;
            },
            "Each PX symbol (\".\" to \"......\", \"-\") to the table's own text for it "
            "(DATASYMBOL1 to DATASYMBOL6, DATASYMBOLNIL), None where the table gives none.")
        .def_property_readonly(
            "metadata", [](const py_table& t) { return metadata_of(*t.state); },
            "The statements of the table's language: keyword to str (one string or word), "
            "list[str] (a list; STUB, HEADING, VALUES, CODES, LANGUAGES and TIMEVAL always), "
            "or a dict by sub-key for statements with sub-keys (nested for several sub-keys; "
            "a value without sub-keys beside them sits under \"\"). The first statement for "
            "a place wins.")
        .def("to_jsonstat", &to_jsonstat, py::arg("path") = py::none(),
             "The table as a JSON-stat 2.0 dataset: a dict, or, given a path, written there "
             "as a file (in place once whole). Values in the table's order (null for a "
             "symbol; a KEYS table's as an object of the cells it holds), status for the "
             "symbols, per-content unit and decimals, value and table notes, and under "
             "extension.cubeflat the symbols' texts and the cell and data notes.")
        .def("to_arrow", &to_arrow, "The table as a pyarrow.Table (needs cubeflat[arrow]).")
        .def("to_pandas", &to_pandas,
             "The table as a pandas.DataFrame: categorical dimension and symbol columns, "
             "float64 value, NaN where the cell holds a symbol (needs cubeflat[pandas]).")
        .def("to_polars", &to_polars,
             "The table as a polars.DataFrame: categorical dimension and symbol columns "
             "(needs cubeflat[polars]).")
        .def("to_parquet", &to_parquet, py::arg("path"),
             "Writes the table to a Parquet file, dictionary columns kept, the metadata as the "
             "file's key-value metadata: a str as it is, a list or dict as its JSON text "
             "(needs cubeflat[arrow]). A path gets a new file that replaces it only once "
             "whole: a failed write leaves an earlier file as it was.")
        .def("__repr__", [](const py_table& t) {
            return "<cubeflat.Table: " + std::to_string(t.state->model->cell_count()) +
                   " rows, " + std::to_string(t.state->dimensions.size()) + " dimensions>";
        })
        // The package gives Table under its own name; signatures say cubeflat.Table too.
        .attr("__module__") = "cubeflat";

    m.def("read", &read_table, py::arg("source"), py::kw_only(), py::arg("columns") = "labels",
          py::arg("language") = py::none(), py::arg("encoding") = py::none(),
          py::arg("max_metadata") = py::int_(cubeflat::default_max_metadata),
          py::arg("where") = py::none(), py::arg("select") = py::none(),
          py::arg("time") = "text", py::arg("units") = false, py::arg("notes") = false, read_doc);
    m.def("_read_layout", &read_layout, py::arg("source"), py::kw_only(),
          py::arg("columns") = "labels", py::arg("language") = py::none(),
          py::arg("encoding") = py::none(),
          py::arg("max_metadata") = py::int_(cubeflat::default_max_metadata),
          "The dimensions, column names and KEYS flag of a table, from its metadata alone "
          "(for scan_polars).");
}
