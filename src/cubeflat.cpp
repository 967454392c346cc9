// The engine's entry points: where the text comes from and where its CSV goes. The stages
// of a conversion live in engine/.
#include "cubeflat.hpp"

#include <sys/stat.h>
#include <unistd.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "engine/arrow_writer.hpp"
#include "engine/code_pages.hpp"
#include "engine/csv_writer.hpp"
#include "engine/jsonstat_writer.hpp"
#include "engine/input.hpp"
#include "engine/output_buffer.hpp"
#include "engine/output_files.hpp"
#include "engine/sinks.hpp"
#include "engine/waits.hpp"

namespace {

using namespace cubeflat_engine;

// Runs a conversion into `buffer` and writes out everything before returning. Lines made
// before a failure still belong to the output, so they are written before the failure
// leaves.
template <typename Conversion>
cubeflat::result convert_and_flush(output_buffer& buffer, Conversion&& conversion) {
    cubeflat::result found;
    try {
        found = conversion();
#if defined(__GLIBCXX__)
    } catch (const abi::__forced_unwind&) {
        throw;  // the thread is being ended: nothing more may run on it
#endif
    } catch (...) {
        try {
            buffer.flush();
#if defined(__GLIBCXX__)
        } catch (const abi::__forced_unwind&) {
            throw;
#endif
        } catch (...) {
        }
        throw;
    }
    buffer.flush();
    return found;
}

cubeflat::result convert_into(std::string_view px_text, chunk_sink& sink,
                              const cubeflat::options& how) {
    output_buffer buffer(sink, px_text.size(), how.check_interrupt);
    return convert_and_flush(buffer, [&] {
        return how.output_format == cubeflat::options::format::json_stat
                   ? write_jsonstat(px_text, buffer, how)
                   : write_csv(px_text, buffer, how);
    });
}

// The size of what `fd` reads when it is a regular file, else a size that gives large
// pieces: only the output buffer's size depends on it.
std::size_t input_size_hint(int fd) noexcept {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) return static_cast<std::size_t>(info.st_size);
    return std::size_t{1} << 20;
}

// A number of bytes as a reader would write it: "256 MiB", "64 KiB", "1000 bytes".
std::string shown_size(std::uint64_t bytes) {
    for (const auto& [shift, unit] : {std::pair{30, " GiB"}, {20, " MiB"}, {10, " KiB"}}) {
        const std::uint64_t one = std::uint64_t{1} << shift;
        if (bytes >= one && bytes % one == 0) return std::to_string(bytes >> shift) + unit;
    }
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// Empties an output file written in place just before the first bytes of the CSV reach it,
// so that a table that fails before its data leaves the file as it was.
class first_bytes_sink final : public chunk_sink {
public:
    first_bytes_sink(chunk_sink& sink, output_file& out) noexcept : sink_(sink), out_(out) {}
    char* first_buffer(std::size_t bytes) override { return sink_.first_buffer(bytes); }
    char* take(char* full, std::size_t n) override {
        begin(n);
        return sink_.take(full, n);
    }
    void write(const char* bytes, std::size_t n) override {
        begin(n);
        sink_.write(bytes, n);
    }

private:
    void begin(std::size_t n) {
        if (n != 0) out_.begin_data();
    }
    chunk_sink& sink_;
    output_file& out_;
};

// Reading and writing one regular file at once would write into the table being read.
void check_distinct(int input_fd, int output_fd) {
    struct stat input {};
    if (::fstat(input_fd, &input) == 0 && is_same_file(input, output_fd)) {
        throw std::runtime_error("Input and output are the same file");
    }
}

// Whether the CSV of a selection is made from the whole input mapped at once: a regular
// file read from its start, its bytes passed as they are, so that the cells before and
// between the selected ones are counted on every core rather than a piece at a time.
bool maps_selected_input(int input_fd, const cubeflat::options& how) noexcept {
    if (how.where.empty() || how.output_format != cubeflat::options::format::csv ||
        !how.code_page.empty()) {
        return false;
    }
    struct stat info {};
    return ::fstat(input_fd, &info) == 0 && S_ISREG(info.st_mode) && ::lseek(input_fd, 0, SEEK_CUR) == 0;
}

// Converts in pieces from one descriptor into another. `out`, when given, is the output file
// that `output_fd` writes: one written in place is emptied only as the first bytes come.
cubeflat::result convert_pieces(int input_fd, int output_fd, const cubeflat::options& how,
                                output_file* out) {
    const interruption stops(how.check_interrupt);
    file_sink sink(output_fd, &stops);
    std::optional<first_bytes_sink> cutting;
    if (out != nullptr) cutting.emplace(sink, *out);
    chunk_sink& target = cutting ? static_cast<chunk_sink&>(*cutting) : sink;
    cubeflat::result found;
    if (maps_selected_input(input_fd, how)) {
        input_buffer text;
        read_or_map(input_fd, text, stops.checker(), how.max_metadata);
        output_buffer buffer(target, text.size(), stops.checker());
        found = convert_and_flush(
            buffer, [&] { return write_csv(text.view(), buffer, how, default_thread_count()); });
    } else {
        piece_reader input(input_fd, piece_reader::default_window, stops.checker(), how.max_metadata);
        output_buffer buffer(target, input_size_hint(input_fd), stops.checker());
        found = convert_and_flush(buffer, [&] {
            return how.output_format == cubeflat::options::format::json_stat
                       ? write_jsonstat_in_pieces(input, buffer, how)
                       : write_csv_in_pieces(input, buffer, how);
        });
    }
    sink.finish();
    return found;
}

cubeflat::options flags_only(bool include_codes, bool include_labels) {
    cubeflat::options how;
    how.include_codes = include_codes;
    how.include_labels = include_labels;
    return how;
}

}  // namespace

cubeflat::file_error::file_error(const char* message, int error_number)
    : std::runtime_error(message), error_number_(error_number) {}

cubeflat::write_error::write_error(int error_number)
    : file_error("Failed to write output file", error_number) {}

cubeflat::metadata_limit_error::metadata_limit_error(std::uint64_t limit)
    : std::runtime_error("DATA= section not found in the first " + shown_size(limit) +
                         " (the metadata limit)"),
      limit_(limit) {}

std::string cubeflat::result::fill_message() const {
    return "table holds " + std::to_string(values) + " values for " + std::to_string(cells) +
           " cells";
}

void cubeflat::convert_text_to_descriptor(std::string_view px_text, int fd, bool include_codes,
                                          bool include_labels) {
    convert_text_to_descriptor(px_text, fd, flags_only(include_codes, include_labels));
}

void cubeflat::convert_text(std::string_view px_text, std::ostream& out, bool include_codes,
                            bool include_labels) {
    convert_text(px_text, out, flags_only(include_codes, include_labels));
}

void cubeflat::convert_stream_binary(std::istream& in, std::ostream& out, bool include_codes,
                                     bool include_labels) {
    convert_stream_binary(in, out, flags_only(include_codes, include_labels));
}

void cubeflat::convert(const std::string& input_path, const std::string& output_path,
                       bool include_codes, bool include_labels) {
    convert(input_path, output_path, flags_only(include_codes, include_labels));
}

cubeflat::result cubeflat::convert_text_to_descriptor(std::string_view px_text, int fd,
                                                      const options& how) {
    const interruption stops(how.check_interrupt);
    file_sink sink(fd, &stops);
    output_buffer buffer(sink, px_text.size(), stops.checker());
    const result found = convert_and_flush(buffer, [&] {
        return how.output_format == options::format::json_stat ? write_jsonstat(px_text, buffer, how)
                                                               : write_csv(px_text, buffer, how);
    });
    sink.finish();
    return found;
}

cubeflat::result cubeflat::convert_text(std::string_view px_text, std::ostream& out,
                                        const options& how) {
    stream_sink sink(out);
    return convert_into(px_text, sink, how);
}

cubeflat::result cubeflat::convert_stream_binary(std::istream& in, std::ostream& out,
                                                 const options& how) {
    input_buffer text;
    if (std::streambuf* const source = in.rdbuf()) read_all(*source, text, how.max_metadata);
    return convert_text(text.view(), out, how);
}

cubeflat::result cubeflat::convert_descriptor(int input_fd, int output_fd, const options& how) {
    check_distinct(input_fd, output_fd);
    return convert_pieces(input_fd, output_fd, how, nullptr);
}

cubeflat::result cubeflat_engine::convert_into(int input_fd, output_file& out,
                                               const cubeflat::options& how) {
    check_distinct(input_fd, out.fd());
    return convert_pieces(input_fd, out.fd(), how, &out);
}

cubeflat::result cubeflat::convert(const std::string& input_path, const std::string& output_path,
                                   const options& how) {
    return convert_file(input_path, output_path, how, {});
}

cubeflat::result cubeflat_engine::convert_file(
    const std::string& input_path, const std::string& output_path, const cubeflat::options& how,
    const std::function<void(const cubeflat::result&)>& before_commit) {
    if (input_path.find('\0') != std::string::npos ||
        output_path.find('\0') != std::string::npos) {
        throw std::invalid_argument("Path contains a NUL byte");
    }
    const input_file in(input_path, how.check_interrupt);
    // The new file would take the place of the table it was made from.
    if (is_same_file(in.status(), output_path)) {
        throw std::runtime_error("Input and output are the same file");
    }
    output_file out(output_path, how.check_interrupt);
    const cubeflat::result found = convert_into(in.fd(), out, how);
    if (before_commit) before_commit(found);
    out.commit();
    return found;
}
