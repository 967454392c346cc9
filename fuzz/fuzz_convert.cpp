// libFuzzer target: PX text of any shape through convert_stream_binary, with failing streams.
//
// Input layout: the first byte chooses how the conversion runs, the rest is the PX text.
//   bit 0      include_codes
//   bit 1      include_labels
//   bits 2-3   0: the text in an istringstream
//              1: the text through a stream buffer that cannot seek and hands out 4 KiB
//                 at a time, as a pipe does
//              2: as 0, but the output refuses every byte after a limit
//              3: as 1, but reading throws after a limit
//   bits 4-7   the limit of modes 2 and 3, in steps of 613 bytes
//   bit 6      also: the run with the symbol column asks for the language "sv"
//   bit 7      also: the run with the symbol column decodes the text ("auto" code page)
// The ASCII digits 0-3 are thus the four flag combinations on a plain string stream, which
// keeps the seed files readable; "s" is both flags and the language "sv".
//
// Every run is checked against convert_text over the same bytes: the stream path may only
// add the reading, never change a byte of the output, the outcome or the counts. A table
// that converts within the output budget is also written through convert_text_to_descriptor
// into an in-memory file, read back and compared. A third run adds the symbol column (and
// the choices of bits 6 and 7); in the table's own language and bytes it must give as many
// lines and the same counts. The heap a conversion
// holds at its peak is checked against the input's size, so that memory growing faster than
// the input is a finding even where it stays below the fuzzer's RSS limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ios>
#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include <sanitizer/allocator_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include "cubeflat.hpp"
#include "engine/cell_scanner.hpp"
#include "engine/code_pages.hpp"
#include "engine/csv_writer.hpp"
#include "engine/input.hpp"
#include "engine/output_buffer.hpp"
#include "engine/sinks.hpp"

namespace {

// Output of a table is a label per value, so a short input can ask for far more output
// than is worth producing; past this the sink fails like a full disk, which bounds the time
// of one run without hiding a hang in the engine.
constexpr std::size_t output_budget = std::size_t{4} << 20;

// Every list item costs a view, an index and its escaped fields however short it is, so a
// list of two-byte items legitimately takes some tens of bytes per input byte; growth
// beyond this bound means the engine holds something per pair of items, not per item. The
// bound holds for output lines far longer than the input too (a long label under a
// dimension named many times): the engine never needs a whole line in memory.
constexpr std::size_t heap_per_input_byte = 128;
constexpr std::size_t heap_allowance = std::size_t{8} << 20;  // buffers of fixed size

// Bytes allocated while a conversion runs, and their peak. The allocator's hooks are plain
// functions, so the meter they update cannot live in a call.
struct heap_meter {
    bool on = false;
    std::size_t live = 0;
    std::size_t peak = 0;
};
heap_meter meter;

void count_malloc(const volatile void*, std::size_t size) {
    if (!meter.on) return;
    meter.live += size;
    if (meter.live > meter.peak) meter.peak = meter.live;
}

void count_free(const volatile void* p) {
    if (!meter.on || p == nullptr) return;
    // Memory from before the conversion may be freed during it; the count never goes below 0.
    meter.live -= std::min(meter.live, __sanitizer_get_allocated_size(p));
}

[[noreturn]] void fault(const char* what) {
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// Discards what it receives but keeps what is needed to compare two runs: the count, a
// hash and the last byte. The hash is taken over fixed blocks, so it does not depend on how
// the engine cut its writes. Refuses everything past `limit` bytes.
class sink_buf final : public std::streambuf {
public:
    explicit sink_buf(std::size_t limit) : limit_(limit) {}

    std::size_t size() const noexcept { return size_; }
    std::size_t lines() const noexcept { return lines_; }
    int last() const noexcept { return last_; }
    std::size_t hash() const noexcept {
        return combine(hash_, hash_of(std::string_view(block_, used_)));
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (n < 0) fault("negative write size");
        std::size_t taken = static_cast<std::size_t>(n);
        if (taken > limit_ - size_) taken = limit_ - size_;
        if (taken != 0) last_ = static_cast<unsigned char>(s[taken - 1]);
        size_ += taken;
        lines_ += static_cast<std::size_t>(std::count(s, s + taken, '\n'));
        for (std::size_t left = taken; left != 0;) {
            const std::size_t part = std::min(left, sizeof(block_) - used_);
            std::memcpy(block_ + used_, s, part);
            used_ += part;
            s += part;
            left -= part;
            if (used_ == sizeof(block_)) {
                hash_ = combine(hash_, hash_of(std::string_view(block_, used_)));
                used_ = 0;
            }
        }
        return static_cast<std::streamsize>(taken);
    }

    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
    }

private:
    static std::size_t hash_of(std::string_view bytes) noexcept {
        return std::hash<std::string_view>{}(bytes);
    }
    static std::size_t combine(std::size_t seed, std::size_t h) noexcept {
        return (seed ^ h) * 1099511628211ULL;
    }

    const std::size_t limit_;
    std::size_t size_ = 0;
    std::size_t lines_ = 0;
    int last_ = -1;
    std::size_t hash_ = 14695981039346656037ULL;
    std::size_t used_ = 0;
    char block_[64 * 1024];
};

struct read_failure : std::runtime_error {
    read_failure() : std::runtime_error("read failure") {}
};

// Hands out the text a chunk at a time without any way to seek, and throws once
// `fail_after` bytes have been handed out.
class pipe_buf final : public std::streambuf {
public:
    pipe_buf(std::string_view text, std::size_t fail_after)
        : text_(text), fail_after_(fail_after) {}

protected:
    int_type underflow() override {
        if (gptr() != egptr()) return traits_type::to_int_type(*gptr());
        if (pos_ >= fail_after_) throw read_failure();
        if (pos_ >= text_.size()) return traits_type::eof();
        std::size_t n = text_.size() - pos_;
        if (n > sizeof(chunk_)) n = sizeof(chunk_);
        if (n > fail_after_ - pos_) n = fail_after_ - pos_;
        std::memcpy(chunk_, text_.data() + pos_, n);
        pos_ += n;
        setg(chunk_, chunk_, chunk_ + n);
        return traits_type::to_int_type(*gptr());
    }

private:
    std::string_view text_;
    const std::size_t fail_after_;
    std::size_t pos_ = 0;
    char chunk_[4096];
};

enum class ending { converted, no_data, refused_before, refused_row, output_failed, read_failed };

struct outcome {
    ending how;
    std::size_t size;
    std::size_t hash;
    std::size_t lines;
    cubeflat::result found;
};

bool starts_with(std::string_view text, std::string_view start) {
    return text.substr(0, start.size()) == start;
}

// The failures that a conversion documents for what a table holds: a KEYS row that cannot
// be read ("line N: ..."), and text that does not decode.
bool is_row_failure(std::string_view message) {
    if (!starts_with(message, "line ")) return false;
    const std::size_t colon = message.find(": ");
    if (colon == std::string_view::npos || colon == 5) return false;
    const std::string_view what = message.substr(colon + 2);
    return starts_with(what, "the key \"") || starts_with(what, "the row") ||
           starts_with(what, "the stub variable \"") || starts_with(what, "KEYS(\"");
}

bool is_decoding_failure(std::string_view message) {
    return starts_with(message, "Unknown code page \"") ||
           message == cubeflat_engine::utf16_message ||
           (starts_with(message, "Byte 0x") && message.find(" does not decode as ") != std::string_view::npos);
}

// Runs one conversion and classifies how it ended; anything but the documented failures
// escapes and is reported by libFuzzer as a crash.
template <typename Run>
outcome run_conversion(Run&& run, std::size_t input_size, std::size_t output_limit) {
    sink_buf sink(output_limit);
    std::ostream out(&sink);
    out.exceptions(std::ios_base::badbit);
    ending how = ending::converted;
    cubeflat::result found;
    meter = heap_meter{true, 0, 0};
    try {
        found = run(out);
    } catch (const read_failure&) {
        how = ending::read_failed;
    } catch (const std::ios_base::failure&) {
        if (sink.size() != output_limit) fault("output failure before the output limit");
        how = ending::output_failed;
    } catch (const std::invalid_argument& error) {
        if (!starts_with(error.what(), "Unknown language \"")) throw;
        if (sink.size() != 0) fault("output written before the language was refused");
        how = ending::refused_before;
    } catch (const std::runtime_error& error) {
        const std::string_view message = error.what();
        if (message == "DATA= section not found in PX file") {
            if (sink.size() != 0) fault("output written before the missing DATA= was noticed");
            how = ending::no_data;
        } else if (is_decoding_failure(message)) {
            if (sink.size() != 0) fault("output written before the text was decoded");
            how = ending::refused_before;
        } else if (is_row_failure(message)) {
            how = ending::refused_row;
        } else {
            throw;
        }
    }
    meter.on = false;
    if (meter.peak > heap_allowance + heap_per_input_byte * input_size) {
        std::fprintf(stderr, "heap peak %zu bytes for %zu bytes of input\n", meter.peak,
                     input_size);
        fault("heap grows faster than the input");
    }
    if (how == ending::converted && sink.last() != '\n') {
        fault("output does not end in a line feed");
    }
    return {how, sink.size(), sink.hash(), sink.lines(), found};
}

bool same_counts(const cubeflat::result& a, const cubeflat::result& b) {
    return a.values == b.values && a.cells == b.cells && a.keyed == b.keyed && a.rows == b.rows;
}

// An in-memory file, so that what is written to a descriptor can be read back.
class memory_file {
public:
    memory_file() : fd_(::memfd_create("cubeflat-fuzz", MFD_CLOEXEC)) {
        if (fd_ < 0) fault("memfd_create failed");
    }
    memory_file(const memory_file&) = delete;
    memory_file& operator=(const memory_file&) = delete;
    ~memory_file() { ::close(fd_); }
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

// The descriptor path may only change where the bytes go.
void check_descriptor_path(std::string_view text, bool include_codes, bool include_labels,
                           const outcome& expected) {
    const memory_file file;
    cubeflat::convert_text_to_descriptor(text, file.fd(), include_codes, include_labels);
    sink_buf written(static_cast<std::size_t>(-1));
    char block[64 * 1024];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(file.fd(), block, sizeof block, at);
        if (got < 0) fault("the descriptor's output cannot be read back");
        if (got == 0) break;
        written.sputn(block, got);
        at += got;
    }
    if (written.size() != expected.size || written.hash() != expected.hash) {
        fault("convert_text_to_descriptor and convert_text disagree");
    }
}

// Read in pieces of `window_bytes`, the table must give the bytes and counts of the whole
// text.
void check_pieces_path(std::string_view text, const cubeflat::options& how,
                       std::size_t window_bytes, const outcome& expected) {
    const memory_file file;
    if (::pwrite(file.fd(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        fault("the input cannot be written to an in-memory file");
    }
    const outcome in_pieces = run_conversion(
        [&](std::ostream& out) {
            cubeflat_engine::piece_reader input(file.fd(), window_bytes);
            cubeflat_engine::stream_sink sink(out);
            cubeflat_engine::output_buffer buffer(sink, text.size());
            const cubeflat::result found = cubeflat_engine::write_csv_in_pieces(input, buffer, how);
            buffer.flush();
            return found;
        },
        text.size(), output_budget);
    if (in_pieces.how != expected.how || in_pieces.size != expected.size ||
        in_pieces.hash != expected.hash || !same_counts(in_pieces.found, expected.found)) {
        fault("the table read in pieces and convert_text disagree");
    }
}

// The three readers of value tokens give the same tokens of any text: the plain one, the
// one that reads sixty-four bytes at a time, and the counter, whose marks start a plain
// reader at the token they name.
void check_token_readers(std::string_view text, std::uint64_t every) {
    std::vector<std::string_view> plain;
    {
        cubeflat_engine::token_reader reader(text);
        std::string_view token;
        bool needs_quotes = false;
        while (reader.next(token, needs_quotes)) plain.push_back(token);
    }
    std::vector<std::string_view> windows;
    cubeflat_engine::token_windows(text, false).read(
        ~std::uint64_t{0}, [&](std::string_view token) { windows.push_back(token); });
    if (windows != plain) fault("the token windows and the token reader disagree");
    std::vector<cubeflat_engine::token_mark> marks;
    if (cubeflat_engine::count_value_tokens(text, every, &marks) != plain.size()) {
        fault("the token count and the token reader disagree");
    }
    for (std::size_t m = 0; m < marks.size(); ++m) {
        cubeflat_engine::token_reader from_mark(text.substr(marks[m].offset), marks[m].in_quotes);
        std::string_view token;
        bool needs_quotes = false;
        if (!from_mark.next(token, needs_quotes) || token.data() != plain[m * every].data() ||
            token.size() != plain[m * every].size()) {
            fault("a token mark does not start at its token");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_install_malloc_and_free_hooks(count_malloc, count_free);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return 0;
    const unsigned mode = bytes[0];
    const bool include_codes = (mode & 1) != 0;
    const bool include_labels = (mode & 2) != 0;
    const unsigned input_kind = (mode >> 2) & 3;
    const std::size_t limit = std::size_t{(mode >> 4) & 15} * 613;
    const std::string_view text(reinterpret_cast<const char*>(bytes) + 1, size - 1);
    check_token_readers(text, 1 + size % 7);
    cubeflat::options plain;
    plain.include_codes = include_codes;
    plain.include_labels = include_labels;

    const std::size_t output_limit = input_kind == 2 ? limit : output_budget;
    const outcome through_stream = run_conversion(
        [&](std::ostream& out) {
            if (input_kind == 1 || input_kind == 3) {
                pipe_buf source(text, input_kind == 3 ? limit : static_cast<std::size_t>(-1));
                std::istream in(&source);
                return cubeflat::convert_stream_binary(in, out, plain);
            }
            std::istringstream in{std::string(text)};
            return cubeflat::convert_stream_binary(in, out, plain);
        },
        text.size(), output_limit);
    if (through_stream.how == ending::read_failed) {
        if (input_kind != 3 || text.size() < limit) {
            fault("read failure that the input never raised");
        }
        if (through_stream.size != 0) fault("output written before the input was read in full");
        return 0;
    }

    const outcome in_memory = run_conversion(
        [&](std::ostream& out) { return cubeflat::convert_text(text, out, plain); },
        text.size(), output_limit);
    if (through_stream.how != in_memory.how || through_stream.size != in_memory.size ||
        through_stream.hash != in_memory.hash ||
        !same_counts(through_stream.found, in_memory.found)) {
        fault("convert_stream_binary and convert_text disagree");
    }
    if (in_memory.how == ending::converted) {
        check_descriptor_path(text, include_codes, include_labels, in_memory);
        check_pieces_path(text, plain, 1 + size % 61, in_memory);
    }

    cubeflat::options choices = plain;
    choices.symbol_column = true;
    if ((mode & 64) != 0) choices.language = "sv";
    if ((mode & 128) != 0) choices.code_page = "auto";
    const outcome with_symbols = run_conversion(
        [&](std::ostream& out) { return cubeflat::convert_text(text, out, choices); },
        text.size(), output_budget);
    const bool same_table = choices.language.empty() && choices.code_page.empty();
    if (same_table && in_memory.how == ending::converted && with_symbols.how == ending::converted &&
        (with_symbols.lines != in_memory.lines ||
         !same_counts(with_symbols.found, in_memory.found))) {
        fault("the symbol column changes the lines or the counts");
    }
    return 0;
}
