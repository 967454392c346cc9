// Public API of the engine that turns a PX (PC-Axis) table into a flat CSV table.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The conversion engine. It keeps no state: every call builds its table model from
// scratch and releases it before returning, so calls may run on several threads at once.
//
// Output: a header line, then one line per data value, each holding the code and/or
// label of the value's category in every dimension and the value last. With exactly one
// flag set the dimension columns carry that one kind of text; with neither, every line
// begins with a comma.
class cubeflat {
public:
    cubeflat() = delete;

    // What a conversion throws when the system refuses to open, read or write one of its
    // files: a std::runtime_error with a fixed message ("Failed to open input file",
    // "Failed to read input file", "Failed to open output file") that also keeps the error
    // number of the refusal, so that a caller can say why (0 when there is none to tell).
    class file_error : public std::runtime_error {
    public:
        file_error(const char* message, int error_number);
        int error_number() const noexcept { return error_number_; }

    private:
        int error_number_;
    };

    // What a conversion that writes its own output throws when a write (or the closing of
    // its file) fails: a file_error saying "Failed to write output file", whose error
    // number lets a caller tell a reader that went away (EPIPE) from a full disk.
    class write_error : public file_error {
    public:
        explicit write_error(int error_number);
    };

    // The metadata limit that the options give unless told otherwise: 256 MiB, several times
    // the largest published tables' metadata (a statement of two million labels is 37 MB).
    static constexpr std::uint64_t default_max_metadata = std::uint64_t{256} << 20;

    // What a conversion throws, before writing anything, for a text with no line that
    // begins with "DATA=" within the first options::max_metadata bytes (a device that never
    // ends, a file that is no table): a std::runtime_error saying "DATA= section not found
    // in the first 256 MiB (the metadata limit)". Throws only std::bad_alloc.
    class metadata_limit_error : public std::runtime_error {
    public:
        explicit metadata_limit_error(std::uint64_t limit);
        std::uint64_t limit() const noexcept { return limit_; }

    private:
        std::uint64_t limit_;
    };

    // What a conversion may be asked beyond the two flags. The defaults give the same bytes
    // as the four-argument calls.
    struct options {
        bool include_codes = false;
        bool include_labels = true;
        // A language that the table's LANGUAGES statement lists; empty: the table's default
        // language.
        std::string language;
        // When set, `value` holds only numbers (empty for a symbol) and a last column
        // `symbol` holds the symbol without its quotes.
        bool symbol_column = false;
        // When set, every column of the time dimension (the one TIMEVAL names, else the one
        // whose VARIABLE-TYPE is time) holds its period's first day as an ISO date
        // ("2021-01-01"); a table without one, or a period that does not read, fails
        // before any output (std::invalid_argument naming the text and the unit).
        bool time_dates = false;
        // With `symbol_column`: a last column `unit` holding each cell's unit (its content's
        // own UNITS, else the table's).
        bool unit_column = false;
        // The output format: CSV lines, or one JSON-stat 2.0 dataset.
        enum class format { csv, json_stat };
        format output_format = format::csv;
        // Empty: the bytes pass unchanged. "auto": the text is re-encoded to UTF-8 by the
        // table's own CODEPAGE or CHARSET statement (valid UTF-8 stays as it is). Anything
        // else names the code page to decode from.
        std::string code_page;
        // Only the cells of these positions: per dimension, named as in the chosen language
        // or as its header column (`name_code`, `name_label`), the labels or codes wanted (a
        // text is matched against the labels first, then the codes). Several entries for one
        // dimension add up; several dimensions combine. Empty: every cell. A dense table is
        // read no further than its last selected cell, and the cells between selected ones
        // are counted, not read. Throws std::invalid_argument before any output for a name
        // that is no dimension or a text that names no position.
        std::vector<std::pair<std::string, std::vector<std::string>>> where;
        // Called between pieces of output, at most about every 10 ms; whatever it throws
        // stops the conversion and leaves the call. Empty: never called.
        std::function<void()> check_interrupt;
        // The most bytes that may stand before the line that begins with DATA= (from the
        // first byte of the input, a byte-order mark included); beyond them the conversion
        // fails with metadata_limit_error, having read at most a piece more. However the
        // table comes in, the metadata then holds at most about twice this much memory.
        std::uint64_t max_metadata = default_max_metadata;
    };

    // What a conversion found: how many data values the table holds and how many cells its
    // dimensions give. A dense table that fills its cells has values == cells; a KEYS
    // table holds `rows` rows of values (the rows it leaves out hold zeros).
    struct result {
        std::uint64_t values = 0;
        std::uint64_t cells = 0;  // the largest value when the product does not fit
        bool keyed = false;
        std::uint64_t rows = 0;

        // False for a dense table whose values ran out before its last cell (a file cut
        // short) or went on past it; its CSV then holds one line per cell that had a value.
        bool fills_its_cells() const noexcept { return keyed || values == cells; }
        // "table holds N values for M cells". Throws only std::bad_alloc.
        std::string fill_message() const;
    };

    // Reads `in` from its current position to its end and writes the CSV text to `out`.
    // The bytes are taken as they are (no decoding); CR, LF and CRLF all end a line.
    // Throws std::runtime_error("DATA= section not found in PX file") before writing
    // anything when no line begins with "DATA="; an exception raised by `in`'s buffer
    // propagates unchanged, as does one raised by `out` when its exception mask asks for
    // it. Does not flush `out`; every line made before a failure has been handed to it.
    // Allocates the whole input once, plus the escaped labels and codes and a reusable
    // line buffer.
    static void convert_stream_binary(std::istream& in, std::ostream& out, bool include_codes,
                                      bool include_labels);

    // The same conversion over PX text that is already in memory; `px_text` is only read,
    // never copied, and must stay valid for the call.
    static void convert_text(std::string_view px_text, std::ostream& out, bool include_codes,
                             bool include_labels);

    // The same conversion, written with plain write calls to `fd`, an open descriptor (a
    // file, a pipe, a terminal) that is left open. Throws what convert_text throws, having
    // written every line made before the failure, and write_error when a write fails;
    // nothing after a failed write is written.
    static void convert_text_to_descriptor(std::string_view px_text, int fd, bool include_codes,
                                           bool include_labels);

    // Converts the file at `input_path` into a CSV file at `output_path`. When the output
    // path names a regular file, or nothing yet, the CSV is written to a new file beside
    // it (unnamed where the file system allows it, else ".NAME.cubeflat-XXXXXX"), which
    // replaces the output path only once every byte is written; until then, and after any
    // failure, the output path is as it was, and the new file is gone on failure. A regular
    // file written in place (in a folder that takes no new file) is emptied only just
    // before the first bytes of the CSV. The new file
    // keeps the permission bits of the file it replaces (else those the umask leaves); a
    // symbolic link at the output path is replaced, not followed, unless it leads to
    // something other than a regular file. Any other output (a FIFO, a device, a terminal,
    // /dev/stdout) is written in place.
    //
    // Throws std::invalid_argument("Path contains a NUL byte") before opening anything;
    // file_error("Failed to open input file") or ("Failed to read input file");
    // std::runtime_error("Input and output are the same file"); file_error("Failed to open
    // output file") for an output that cannot be written; whatever the conversion or
    // `options::check_interrupt` throws; and write_error ("Failed to write output file")
    // when any write, the final close or the replacing of the output failed.
    static void convert(const std::string& input_path, const std::string& output_path,
                        bool include_codes, bool include_labels);

    // The same four ways in, with every choice of `options`; each returns what the
    // conversion found. Beyond what the four-argument calls throw: std::invalid_argument
    // before any output for a language that the table does not list or a code page that
    // iconv does not know; std::runtime_error before any output for text that does not
    // decode ("Byte 0x81 on line 3 does not decode as windows-1252"; with a code page,
    // `convert` makes no output file then); and std::runtime_error("line N: ...") for a
    // KEYS row that cannot be read, after the lines made before it.
    static result convert_stream_binary(std::istream& in, std::ostream& out, const options& how);
    static result convert_text(std::string_view px_text, std::ostream& out, const options& how);
    static result convert_text_to_descriptor(std::string_view px_text, int fd,
                                             const options& how);
    // Converts the table read from `input_fd` into CSV written to `output_fd` (a file, a
    // pipe, a terminal; both are left open). The input is read in pieces: memory holds the
    // metadata, the escaped labels and codes and a few buffers, however large the data
    // section is; a read error part way through ("Failed to read input file") leaves the
    // lines made before it written. With a code page, "auto" decides on the metadata. Throws
    // what convert_text_to_descriptor throws, and std::runtime_error("Input and output are
    // the same file") before any output when `output_fd`, open for writing, is the regular
    // file that `input_fd` reads.
    static result convert_descriptor(int input_fd, int output_fd, const options& how);
    static result convert(const std::string& input_path, const std::string& output_path,
                          const options& how);
};
