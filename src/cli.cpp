// The cubeflat command: converts PX tables into CSV from the shell, one table or a whole folder.
#include "cubeflat.hpp"
#include "engine/input.hpp"
#include "engine/output_files.hpp"
#include "engine/sinks.hpp"
#include "engine/table_info.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef CUBEFLAT_VERSION
#define CUBEFLAT_VERSION "unknown"
#endif

namespace {

namespace fs = std::filesystem;
using cubeflat_engine::input_file;
using cubeflat_engine::output_file;

constexpr char usage_text[] =
    "Usage: cubeflat [OPTIONS] INPUT [OUTPUT]\n"
    "       cubeflat [OPTIONS] -d DIR INPUT...\n";

constexpr char help_text[] =
    "Convert PX (PC-Axis) tables into flat CSV tables.\n"
    "\n"
    "With one INPUT, writes its CSV to OUTPUT, or to standard output when OUTPUT is\n"
    "omitted or \"-\"; INPUT \"-\" reads standard input. With -d, writes each INPUT to\n"
    "DIR/<its file name with the extension replaced by .csv> (.json with\n"
    "--format json-stat).\n"
    "\n"
    "Options:\n"
    "  -c, --codes            add the code columns (beside the labels, unless -L)\n"
    "  -L, --no-labels        leave out the label columns\n"
    "  -s, --symbol-column    numbers only in the value column (empty for a symbol such\n"
    "                         as \"..\"), and a last column symbol holding the symbol\n"
    "                         without its quotes\n"
    "      --lang LANG        labels and names in LANG, one of the languages that the\n"
    "                         table's LANGUAGES statement lists (default: the table's\n"
    "                         own language)\n"
    "      --where NAME=VALUE only the cells where dimension NAME (its name, or its\n"
    "                         column's name in the header) is at VALUE, a label or\n"
    "                         else a code; repeat it for several values of one\n"
    "                         dimension or for several dimensions. The cells outside\n"
    "                         are skipped unread, and a table is read no further than\n"
    "                         its last selected cell. A NAME or VALUE that a table\n"
    "                         does not have fails that table\n"
    "      --units            with -s: a last column unit holding each cell's unit\n"
    "                         (its content's own UNITS, else the table's UNITS)\n"
    "      --time MODE        \"text\" (default), or \"date\": every column of the time\n"
    "                         dimension (TIMEVAL's, else VARIABLE-TYPE time) holds its\n"
    "                         period's first day as an ISO date (2021-01-01; weeks\n"
    "                         are ISO weeks from their Monday); a period that does\n"
    "                         not read fails the table before any output\n"
    "      --format FORMAT    \"csv\" (default), or \"json-stat\": one JSON-stat 2.0\n"
    "                         dataset per table (values, status for symbols, units\n"
    "                         and decimals per content, notes; cell notes under\n"
    "                         extension)\n"
    "  -d, --output-dir DIR   one CSV file per INPUT in DIR (created when missing)\n"
    "  -j, --jobs N           with -d: tables converted at once (default: the number\n"
    "                         of processors)\n"
    "      --utf8             re-encode each table to UTF-8 before converting: text that\n"
    "                         is valid UTF-8 stays as it is, other text is decoded from\n"
    "                         the code page its CODEPAGE statement names; without one,\n"
    "                         from windows-1252 when CHARSET=\"ANSI\", else from cp437\n"
    "      --max-metadata SIZE\n"
    "                         fail a table whose metadata (what stands before its\n"
    "                         DATA= line) is longer than SIZE bytes; K, M or G after\n"
    "                         the number counts KiB, MiB or GiB (default: 256M)\n"
    "      --info             describe each INPUT instead of converting it: title,\n"
    "                         contents, units, source, last update, code page,\n"
    "                         languages, each dimension's size and first labels, and\n"
    "                         the cells (a dense table is read no further than its\n"
    "                         metadata; a KEYS table's rows are counted)\n"
    "  -q, --quiet            no progress line\n"
    "  -h, --help             show this help and exit\n"
    "  -V, --version          show the version and exit\n"
    "\n"
    "Exit status: 0 when every table converted; 1 when any failed, each failure being\n"
    "one line \"cubeflat: INPUT: MESSAGE\" on standard error; 2 for a usage error.\n"
    "A table whose values do not fill its cells (cut short, or values past its last\n"
    "cell) is converted and then fails with \"table holds N values for M cells\".\n"
    "When the reader of standard output goes away early (as with \"| head\"), the\n"
    "command stops without a message and exits with status 1.\n"
    "\n"
    "A CSV file is written as a new file beside it (unnamed where the file system\n"
    "allows it, else .NAME.cubeflat-XXXXXX) and takes its own name only once it is\n"
    "complete: a table that fails, or a run that a signal stops, leaves an earlier\n"
    "file of that name as it was, and no hidden file behind.\n"
    "\n"
    "Examples:\n"
    "  cubeflat -c population.px population.csv\n"
    "  cubeflat --utf8 -j 4 -d csv tables/*.px\n"
    "  cubeflat --where Region=Stockholm --where Year=2023 population.px stockholm.csv\n"
    "  cubeflat -s --units --time date prices.px prices.csv\n"
    "  cubeflat --format json-stat population.px population.json\n";

// ---------------------------------------------------------------------------------------
// Command line

struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct options {
    cubeflat::options conversion;  // what the engine is asked for each table
    bool quiet = false;
    bool show_help = false;
    bool show_version = false;
    bool show_info = false;
    std::optional<std::string> output_dir;
    unsigned jobs = 0;  // 0: one per processor
    std::vector<std::string> operands;
};

unsigned parse_jobs(std::string_view text) {
    constexpr unsigned most_jobs = 4096;
    unsigned jobs = 0;
    const bool digits_only = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    if (digits_only && text.size() <= 4) {
        for (const char c : text) jobs = jobs * 10 + static_cast<unsigned>(c - '0');
    }
    if (jobs == 0 || jobs > most_jobs) {
        throw usage_error("-j/--jobs needs a whole number from 1 to " + std::to_string(most_jobs) +
                          ", not '" + std::string(text) + "'");
    }
    return jobs;
}

// A size in bytes: digits, then K, M or G (either case) for KiB, MiB or GiB.
std::uint64_t parse_size(std::string_view text) {
    std::string_view digits = text;
    unsigned shift = 0;
    if (!digits.empty()) {
        const char last = digits.back();
        for (const auto& [suffix, bits] : {std::pair{'k', 10u}, {'m', 20u}, {'g', 30u}}) {
            if (last == suffix || last == suffix - 'a' + 'A') {
                shift = bits;
                digits.remove_suffix(1);
            }
        }
    }
    std::uint64_t size = 0;
    bool valid = !digits.empty() && digits.size() <= 19;
    for (const char c : digits) {
        valid = valid && c >= '0' && c <= '9';
        if (valid) size = size * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!valid || size > (~std::uint64_t{0} >> shift)) {
        throw usage_error("--max-metadata needs a size in bytes, with K, M or G after it for "
                          "KiB, MiB or GiB (such as 512M), not '" + std::string(text) + "'");
    }
    return size << shift;
}

// One --where NAME=VALUE: the value goes beside the others of its dimension.
void add_where(std::vector<std::pair<std::string, std::vector<std::string>>>& where,
               std::string_view term) {
    const std::size_t equals = term.find('=');
    if (equals == std::string_view::npos || equals == 0) {
        throw usage_error("--where needs NAME=VALUE, not '" + std::string(term) + "'");
    }
    const std::string name(term.substr(0, equals));
    const std::string value(term.substr(equals + 1));
    for (auto& [named, values] : where) {
        if (named == name) {
            values.push_back(value);
            return;
        }
    }
    where.push_back({name, {value}});
}

// Values of the options that have no short name.
enum : int { utf8_option = 256, lang_option, info_option, max_metadata_option, where_option,
             units_option, time_option, format_option };

constexpr char short_options[] = ":cLsd:j:qhV";
constexpr std::array<struct option, 17> long_options{{
    {"codes", no_argument, nullptr, 'c'},
    {"no-labels", no_argument, nullptr, 'L'},
    {"symbol-column", no_argument, nullptr, 's'},
    {"lang", required_argument, nullptr, lang_option},
    {"output-dir", required_argument, nullptr, 'd'},
    {"jobs", required_argument, nullptr, 'j'},
    {"utf8", no_argument, nullptr, utf8_option},
    {"info", no_argument, nullptr, info_option},
    {"max-metadata", required_argument, nullptr, max_metadata_option},
    {"where", required_argument, nullptr, where_option},
    {"units", no_argument, nullptr, units_option},
    {"time", required_argument, nullptr, time_option},
    {"format", required_argument, nullptr, format_option},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
}};

// True for the value that getopt_long returns for one of our options.
bool is_known_option(int id) {
    return std::any_of(long_options.begin(), long_options.end(),
                       [id](const struct option& o) { return o.name != nullptr && o.val == id; });
}

// How the user spelled a long option that getopt_long refused: "--name" without any
// value after "=".
std::string long_option_name(std::string_view arg) {
    return std::string(arg.substr(0, arg.find('=')));
}

// GNU-style arguments, as getopt_long reads them: options may follow operands, short
// options may be bundled (-cL) and take their value attached (-j4) or as the next
// argument, long options take theirs after "=" or as the next argument, and "--" ends the
// options.
options parse_arguments(int argc, char** argv) {
    options opts;
    opterr = 0;  // the messages below replace getopt's own
    optind = 0;  // a fresh scan (GNU: also re-reads the option string)
    for (;;) {
        const int id = ::getopt_long(argc, argv, short_options, long_options.data(), nullptr);
        if (id == -1) break;
        const std::string_view arg = optind > 0 ? argv[optind - 1] : "";
        switch (id) {
            case 'c': opts.conversion.include_codes = true; break;
            case 'L': opts.conversion.include_labels = false; break;
            case 's': opts.conversion.symbol_column = true; break;
            case lang_option:
                if (*optarg == '\0') throw usage_error("--lang needs a language code");
                opts.conversion.language = optarg;
                break;
            case 'd':
                if (*optarg == '\0') throw usage_error("--output-dir needs a folder name");
                opts.output_dir = std::string(optarg);
                break;
            case 'j': opts.jobs = parse_jobs(optarg); break;
            case utf8_option: opts.conversion.code_page = "auto"; break;
            case where_option: add_where(opts.conversion.where, optarg); break;
            case info_option: opts.show_info = true; break;
            case max_metadata_option: opts.conversion.max_metadata = parse_size(optarg); break;
            case units_option: opts.conversion.unit_column = true; break;
            case time_option:
                if (std::string_view(optarg) != "text" && std::string_view(optarg) != "date") {
                    throw usage_error("--time needs \"text\" or \"date\", not '" + std::string(optarg) + "'");
                }
                opts.conversion.time_dates = std::string_view(optarg) == "date";
                break;
            case format_option:
                if (std::string_view(optarg) != "csv" && std::string_view(optarg) != "json-stat") {
                    throw usage_error("--format needs \"csv\" or \"json-stat\", not '" + std::string(optarg) + "'");
                }
                opts.conversion.output_format = std::string_view(optarg) == "json-stat"
                                                    ? cubeflat::options::format::json_stat
                                                    : cubeflat::options::format::csv;
                break;
            case 'q': opts.quiet = true; break;
            case 'h': opts.show_help = true; break;
            case 'V': opts.show_version = true; break;
            case ':': {  // a missing value: the option was the last argument
                const std::string name = arg.substr(0, 2) == "--"
                                             ? long_option_name(arg)
                                             : std::string("-") + static_cast<char>(optopt);
                throw usage_error("option " + name + " needs a value");
            }
            default:  // '?'
                // Within a bundle (-xc) getopt has not moved past the argument yet, so
                // only the option character tells which one it refused.
                if (optopt == 0) throw usage_error("unknown option " + long_option_name(arg));
                if (is_known_option(optopt)) {  // a long option given a value
                    throw usage_error("option " + long_option_name(arg) + " takes no value");
                }
                throw usage_error("unknown option -" + std::string(1, static_cast<char>(optopt)));
        }
    }
    for (int i = optind; i < argc; ++i) opts.operands.emplace_back(argv[i]);
    if (opts.conversion.unit_column && !opts.conversion.symbol_column &&
        opts.conversion.output_format == cubeflat::options::format::csv) {
        throw usage_error("--units needs -s (--symbol-column)");
    }
    return opts;
}

void check_operands(const options& opts) {
    if (opts.output_dir) {
        if (opts.operands.empty()) throw usage_error("no input table given");
        if (std::find(opts.operands.begin(), opts.operands.end(), "-") != opts.operands.end()) {
            throw usage_error("standard input (\"-\") cannot be converted into a folder");
        }
        return;
    }
    if (opts.operands.empty()) throw usage_error("no input table given");
    if (opts.operands.size() > 2) {
        throw usage_error("too many arguments (use -d DIR to convert several tables)");
    }
}

// ---------------------------------------------------------------------------------------
// Converting one table

constexpr std::string_view standard_stream = "-";

struct table_job {
    std::string input;   // "-": standard input
    std::string output;  // "-": standard output
};

std::string shown_input_name(const std::string& input) {
    return input == standard_stream ? "standard input" : input;
}

// A table whose values do not fill its cells is converted all the same, then fails.
void check_filled(const cubeflat::result& found) {
    if (!found.fills_its_cells()) throw std::runtime_error(found.fill_message());
}

// Converts one table; throws with the message to show for it. A file is written as a new
// file that takes its own name only once it is whole, so a table that fails (or a run that
// is stopped) leaves an earlier CSV as it was.
void convert_table(const table_job& job, const cubeflat::options& how) {
    std::optional<input_file> in;
    if (job.input != standard_stream) in.emplace(job.input);
    const int input_fd = in ? in->fd() : STDIN_FILENO;
    // Read in pieces: memory stays the same however large the table is.
    if (job.output == standard_stream) {
        check_filled(cubeflat::convert_descriptor(input_fd, STDOUT_FILENO, how));
        return;
    }
    struct stat input {};
    if (::fstat(input_fd, &input) == 0 && cubeflat_engine::is_same_file(input, job.output)) {
        throw std::runtime_error("Input and output are the same file");
    }
    output_file out(job.output);
    check_filled(cubeflat_engine::convert_into(input_fd, out, how));
    out.commit();
}

// The system's text for an error number, in the process's locale (the command sets none,
// so it is the C locale's English).
std::string reason_of(int error_number) {
    std::array<char, 256> buffer{};
    return ::strerror_r(error_number, buffer.data(), buffer.size());
}

std::string failure_message(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        return "Out of memory";
    } catch (const cubeflat::file_error& e) {
        if (e.error_number() == 0) return e.what();
        return std::string(e.what()) + ": " + reason_of(e.error_number());
    } catch (const cubeflat::metadata_limit_error& e) {
        return std::string(e.what()) + "; --max-metadata raises it";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

void write_stderr(std::string_view text) noexcept {
    std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string failure_line(const std::string& input, const std::string& message) {
    return "cubeflat: " + shown_input_name(input) + ": " + message + "\n";
}

int run_single(const options& opts) {
    const table_job job{opts.operands[0],
                        opts.operands.size() > 1 ? opts.operands[1] : std::string(standard_stream)};
    try {
        convert_table(job, opts.conversion);
        return 0;
    } catch (const cubeflat::write_error& e) {
        // The reader of our output has gone (| head): nobody wants the rest, nor a message.
        if (e.error_number() == EPIPE && job.output == standard_stream) return 1;
        write_stderr(failure_line(job.input, failure_message(std::current_exception())));
    } catch (...) {
        write_stderr(failure_line(job.input, failure_message(std::current_exception())));
    }
    return 1;
}

// ---------------------------------------------------------------------------------------
// Converting a folder of tables

std::vector<table_job> plan_folder(const std::vector<std::string>& inputs,
                                   const std::string& output_dir, std::string_view extension) {
    std::vector<table_job> jobs;
    jobs.reserve(inputs.size());
    std::map<std::string, const std::string*> input_of_output;
    for (const std::string& input : inputs) {
        fs::path name = fs::path(input).filename();
        if (name.empty() || name == "." || name == "..") {
            throw usage_error("'" + input + "' does not name a file");
        }
        name.replace_extension(std::string(extension));
        std::string output = (fs::path(output_dir) / name).string();
        const auto [it, fresh] = input_of_output.emplace(output, &input);
        if (!fresh) {
            throw usage_error("'" + *it->second + "' and '" + input + "' would both be written to '" +
                              output + "'");
        }
        jobs.push_back({input, std::move(output)});
    }
    return jobs;
}

unsigned processor_count() noexcept {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return static_cast<unsigned>(count);
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

// Counts the tables of a folder run, prints each failure as it happens and, on a
// terminal, keeps one progress line up to date below them. Shared by the workers.
class run_report {
public:
    run_report(std::size_t total, bool show_progress) : total_(total), show_progress_(show_progress) {
        const std::lock_guard<std::mutex> lock(mutex_);
        draw_progress();
    }

    void converted() {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++finished_;
        maybe_draw_progress();
    }

    void failed(const std::string& line) {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++finished_;
        ++failures_;
        clear_progress();
        write_stderr(line);
        draw_progress();
    }

    // Leaves the final counts on the terminal.
    void finish() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!show_progress_) return;
        draw_progress();
        write_stderr("\n");
    }

    std::size_t failures() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return failures_;
    }

private:
    using clock = std::chrono::steady_clock;

    // A terminal redrawn for every one of thousands of small tables would slow the run.
    void maybe_draw_progress() {
        if (show_progress_ && clock::now() - last_draw_ >= std::chrono::milliseconds(100)) {
            draw_progress();
        }
    }

    void draw_progress() {
        if (!show_progress_) return;
        const std::string line = "\rconverted " + std::to_string(finished_) + "/" +
                                 std::to_string(total_) + " tables, " +
                                 std::to_string(failures_) + " failed";
        write_stderr(line);
        drawn_width_ = line.size() - 1;
        last_draw_ = clock::now();
    }

    void clear_progress() {
        if (!show_progress_ || drawn_width_ == 0) return;
        write_stderr("\r" + std::string(drawn_width_, ' ') + "\r");
        drawn_width_ = 0;
    }

    std::mutex mutex_;
    const std::size_t total_;
    const bool show_progress_;
    std::size_t finished_ = 0;
    std::size_t failures_ = 0;
    std::size_t drawn_width_ = 0;
    clock::time_point last_draw_{};
};

// Joins its threads however the scope is left, since a joinable thread must not be destroyed.
class thread_group {
public:
    thread_group() = default;
    thread_group(const thread_group&) = delete;
    thread_group& operator=(const thread_group&) = delete;
    ~thread_group() {
        for (std::thread& t : threads_) t.join();
    }
    template <typename Work>
    void start(Work&& work) {
        threads_.emplace_back(std::forward<Work>(work));
    }

private:
    std::vector<std::thread> threads_;
};

void convert_jobs(const std::vector<table_job>& jobs, const cubeflat::options& how,
                  unsigned thread_count, run_report& report) {
    std::atomic<std::size_t> next{0};
    const auto work = [&]() noexcept {
        for (std::size_t i = next++; i < jobs.size(); i = next++) {
            try {
                convert_table(jobs[i], how);
                report.converted();
            } catch (...) {
                try {
                    report.failed(failure_line(jobs[i].input,
                                               failure_message(std::current_exception())));
                } catch (...) {
                    // Without memory for the message the table still counts as failed.
                    report.failed("cubeflat: out of memory\n");
                }
            }
        }
    };
    thread_group workers;
    for (unsigned t = 1; t < thread_count; ++t) {
        try {
            workers.start(work);
        } catch (const std::system_error&) {
            break;  // fewer threads than asked for still get through every table
        }
    }
    work();
}

int run_folder(const options& opts) {
    const std::vector<table_job> jobs = plan_folder(
        opts.operands, *opts.output_dir,
        opts.conversion.output_format == cubeflat::options::format::json_stat ? ".json" : ".csv");
    std::error_code error;
    fs::create_directories(*opts.output_dir, error);
    if (error || !fs::is_directory(*opts.output_dir)) {
        write_stderr("cubeflat: " + *opts.output_dir + ": Failed to create output folder" +
                     (error ? " (" + error.message() + ")" : std::string()) + "\n");
        return 1;
    }
    const unsigned wanted = opts.jobs != 0 ? opts.jobs : processor_count();
    const auto thread_count =
        static_cast<unsigned>(std::min<std::size_t>(wanted, jobs.size()));
    run_report report(jobs.size(), !opts.quiet && ::isatty(STDERR_FILENO) == 1);
    convert_jobs(jobs, opts.conversion, thread_count, report);
    report.finish();
    return report.failures() == 0 ? 0 : 1;
}

// Describes each input on standard output, a blank line between two tables. A failed write
// ends the run as it ends a conversion: quietly when the reader has gone, else saying why.
int run_info(const options& opts) {
    if (opts.operands.empty()) throw usage_error("no input table given");
    if (opts.output_dir) throw usage_error("--info writes no files: leave out -d");
    cubeflat_engine::file_sink out(STDOUT_FILENO);
    int status = 0;
    for (std::size_t i = 0; i < opts.operands.size(); ++i) {
        const std::string& input = opts.operands[i];
        try {
            std::optional<input_file> in;
            if (input != standard_stream) in.emplace(input);
            struct stat read_status {};
            if (::fstat(in ? in->fd() : STDIN_FILENO, &read_status) == 0 &&
                cubeflat_engine::is_same_file(read_status, STDOUT_FILENO)) {
                throw std::runtime_error("Input and output are the same file");
            }
            std::string info = cubeflat_engine::table_info(in ? in->fd() : STDIN_FILENO,
                                                          opts.conversion.language,
                                                          opts.conversion.max_metadata);
            if (opts.operands.size() > 1) info.insert(0, "table: " + input + "\n");
            if (i + 1 < opts.operands.size()) info.push_back('\n');
            out.write(info.data(), info.size());
        } catch (const cubeflat::write_error& e) {
            if (e.error_number() != EPIPE) {
                write_stderr(failure_line(input, failure_message(std::current_exception())));
            }
            return 1;
        } catch (...) {
            write_stderr(failure_line(input, failure_message(std::current_exception())));
            status = 1;
        }
    }
    return status;
}

int run(int argc, char** argv) {
    try {
        const options opts = parse_arguments(argc, argv);
        if (opts.show_help) {
            std::fputs((std::string(usage_text) + help_text).c_str(), stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (opts.show_version) {
            std::fputs("cubeflat " CUBEFLAT_VERSION "\n", stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (opts.show_info) return run_info(opts);
        check_operands(opts);
        return opts.output_dir ? run_folder(opts) : run_single(opts);
    } catch (const usage_error& e) {
        write_stderr("cubeflat: " + std::string(e.what()) + "\n" + std::string(usage_text) +
                     "Try 'cubeflat --help' for more information.\n");
        return 2;
    }
}

// Removes the hidden files of the conversions under way, then ends the process by the
// signal itself, so that its parent sees the usual status. Only async-signal-safe calls. A
// fault that the kernel reports (a crash) leaves the files alone: the records that name
// them may be what went wrong.
void end_by_signal(int signal_number, siginfo_t* info, void*) {
    if (info == nullptr || info->si_code <= 0) cubeflat_engine::remove_temporary_files();
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal_number, &default_action, nullptr);
    // Blocked until the handler returns, then delivered with its default action.
    ::raise(signal_number);
}

// Every signal whose default action ends the process, but SIGPIPE and SIGXFSZ, which the
// command ignores, and SIGKILL, which nothing can catch.
std::vector<int> stopping_signals() {
    std::vector<int> signals{SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS,
                             SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2,   SIGALRM, SIGTERM, SIGXCPU,
                             SIGVTALRM, SIGPROF, SIGIO, SIGSYS};
#ifdef SIGSTKFLT
    signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGPWR
    signals.push_back(SIGPWR);
#endif
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) signals.push_back(s);
    return signals;
}

// A signal that the command was started with ignored (nohup, a background job of a
// script) stays ignored, and one that already has a handler (a sanitizer's) keeps it.
void end_cleanly_on_signals() {
    struct sigaction action {};
    action.sa_sigaction = end_by_signal;
    action.sa_flags = SA_SIGINFO;
    sigfillset(&action.sa_mask);
    for (const int s : stopping_signals()) {
        struct sigaction current {};
        if (::sigaction(s, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
            current.sa_handler != SIG_DFL) {
            continue;
        }
        ::sigaction(s, &action, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A closed pipe must come back from write() as EPIPE, to end the run quietly, rather
    // than kill the process; a file-size limit (ulimit -f) as EFBIG, to fail one table.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    end_cleanly_on_signals();
    try {
        return run(argc, argv);
    } catch (...) {
        write_stderr("cubeflat: " + failure_message(std::current_exception()) + "\n");
        return 1;
    }
}
