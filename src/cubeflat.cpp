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

#include "engine/csv_writer.hpp"
#include "engine/input.hpp"
#include "engine/output_buffer.hpp"
#include "engine/sinks.hpp"

namespace {

using namespace cubeflat_engine;

// Converts into a sink and writes out everything before returning. Lines made before a
// failure still belong to the output, so they are written before the failure leaves.
void convert_into(std::string_view px_text, chunk_sink& sink, bool include_codes,
                  bool include_labels) {
    output_buffer buffer(sink, px_text.size());
    try {
        write_csv(px_text, buffer, include_codes, include_labels);
    } catch (...) {
        try {
            buffer.flush();
        } catch (...) {
        }
        throw;
    }
    buffer.flush();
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

void cubeflat::convert_text_to_descriptor(std::string_view px_text, int fd, bool include_codes,
                                          bool include_labels) {
    file_sink sink(fd);
    convert_into(px_text, sink, include_codes, include_labels);
    sink.finish();
}

void cubeflat::convert_text(std::string_view px_text, std::ostream& out, bool include_codes,
                            bool include_labels) {
    stream_sink sink(out);
    convert_into(px_text, sink, include_codes, include_labels);
}

void cubeflat::convert_stream_binary(std::istream& in, std::ostream& out, bool include_codes,
                                     bool include_labels) {
    input_buffer text;
    if (std::streambuf* const source = in.rdbuf()) read_all(*source, text);
    convert_text(text.view(), out, include_codes, include_labels);
}

void cubeflat::convert(const std::string& input_path, const std::string& output_path,
                       bool include_codes, bool include_labels) {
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
    output_file out(output_path);
    input_buffer text;
    read_all(*in.rdbuf(), text);
    convert_text_to_descriptor(text.view(), out.fd(), include_codes, include_labels);
    out.close();
}
