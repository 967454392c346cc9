// The engine's entry points: where the text comes from and where its CSV goes. The stages
// of a conversion live in engine/.
#include "cubeflat.hpp"

#include <sys/stat.h>

#include <fstream>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/code_pages.hpp"
#include "engine/csv_writer.hpp"
#include "engine/input.hpp"
#include "engine/output_buffer.hpp"
#include "engine/sinks.hpp"

namespace {

using namespace cubeflat_engine;

// Converts into a sink and writes out everything before returning. Lines made before a
// failure still belong to the output, so they are written before the failure leaves.
cubeflat::result convert_into(std::string_view px_text, chunk_sink& sink,
                              const cubeflat::options& how) {
    output_buffer buffer(sink, px_text.size());
    cubeflat::result found;
    try {
        found = write_csv(px_text, buffer, how);
    } catch (...) {
        try {
            buffer.flush();
        } catch (...) {
        }
        throw;
    }
    buffer.flush();
    return found;
}

cubeflat::options flags_only(bool include_codes, bool include_labels) {
    cubeflat::options how;
    how.include_codes = include_codes;
    how.include_labels = include_labels;
    return how;
}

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
    file_sink sink(fd);
    const result found = convert_into(px_text, sink, how);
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
    if (std::streambuf* const source = in.rdbuf()) read_all(*source, text);
    return convert_text(text.view(), out, how);
}

cubeflat::result cubeflat::convert(const std::string& input_path, const std::string& output_path,
                                   const options& how) {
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
    if (how.code_page.empty()) {
        output_file out(output_path);
        input_buffer text;
        read_all(*in.rdbuf(), text);
        const result found = convert_text_to_descriptor(text.view(), out.fd(), how);
        out.close();
        return found;
    }
    // Text that does not decode fails before the output exists.
    input_buffer text;
    read_all(*in.rdbuf(), text);
    std::string decoded;
    const std::string_view utf8 =
        text_in_code_page(without_byte_order_mark(text.view()), how.code_page, decoded);
    options as_decoded = how;
    as_decoded.code_page.clear();
    output_file out(output_path);
    const result found = convert_text_to_descriptor(utf8, out.fd(), as_decoded);
    out.close();
    return found;
}
