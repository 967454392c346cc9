// Code pages: the UTF-8 check and the decoding of a table's text into UTF-8 through iconv.
#include "code_pages.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lines.hpp"
#include "utils.hpp"

namespace cubeflat_engine {


std::size_t valid_utf8_length(std::string_view text) noexcept {
    const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* p = begin;
    const auto broken = [&p, begin] { return static_cast<std::size_t>(p - begin); };
    const auto* const end = p + text.size();
    while (p < end) {
        // Tables are mostly ASCII: skip it eight bytes at a time, and straight to the first
        // byte above 0x7F of a word that holds one (labels with accents hold one every few
        // bytes, which would otherwise be stepped to one byte at a time).
        while (end - p >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, p, sizeof word);
            const std::uint64_t high = word & 0x8080808080808080ULL;
            if (high != 0) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
                p += __builtin_ctzll(high) / 8;
#endif
                break;
            }
            p += 8;
        }
        if (p == end) break;
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        // Bounds of the second byte exclude overlong forms, surrogates and code points
        // above U+10FFFF; the later bytes are plain continuation bytes.
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return broken();
        }
        if (static_cast<std::size_t>(end - p) < length || p[1] < low || p[1] > high) return broken();
        for (std::size_t k = 2; k < length; ++k) {
            if (p[k] < 0x80 || p[k] > 0xBF) return broken();
        }
        p += length;
    }
    return text.size();
}

// What each byte of a code page whose bytes all stand alone (windows-1252, iso-8859-x,
// cp437) reads as in UTF-8; a length of 0 marks a byte that the code page leaves undefined.
struct byte_table {
    std::array<std::array<char, 4>, 256> utf8{};
    std::array<unsigned char, 256> length{};
};

namespace {

// The values of the CODEPAGE and CHARSET statements before the DATA= line, trimmed as the
// engine trims statement keys and values; empty where the table has none.
struct declared_text {
    std::string_view code_page;
    std::string_view charset;
};

declared_text declared_statements(std::string_view px_text) noexcept {
    px_text = without_byte_order_mark(px_text);
    declared_text found;
    line_reader lines(px_text);
    std::string_view line;
    while (lines.next(line)) {
        if (is_data_line(line)) break;
        const std::size_t equals = cubeflat_utils::key_end(line);
        if (equals == std::string_view::npos) continue;
        const std::string_view key = cubeflat_utils::trim_view(line.substr(0, equals));
        std::string_view* const slot =
            key == "CODEPAGE" ? &found.code_page : key == "CHARSET" ? &found.charset : nullptr;
        if (slot == nullptr || !slot->empty()) continue;
        const std::string_view value = line.substr(equals + 1);
        *slot = cubeflat_utils::trim_view(value.substr(0, value.find(';')));
    }
    return found;
}

class iconv_handle {
public:
    iconv_handle(const char* to_code, const char* from_code) noexcept
        : handle_(::iconv_open(to_code, from_code)) {}
    iconv_handle(const iconv_handle&) = delete;
    iconv_handle& operator=(const iconv_handle&) = delete;
    ~iconv_handle() {
        if (valid()) ::iconv_close(handle_);
    }
    bool valid() const noexcept { return handle_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const noexcept { return handle_; }

private:
    iconv_t handle_;
};

std::string upper_case(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// The number of the line that holds the byte at `offset`: CR, LF and CRLF each end a line,
// as they do for the conversion.
std::size_t line_number_at(std::string_view text, std::size_t offset) noexcept {
    std::size_t line = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
            ++line;
        }
    }
    return line;
}

// What decides how a piece of a table is decoded: whether it is all ASCII, and the lines
// that end in it (LF, CR and CRLF each end one; the same as line_number_at(text,
// text.size()) - 1), found in one pass sixteen bytes at a time.
struct piece_facts {
    bool ascii = true;
    std::size_t line_ends = 0;
};

piece_facts facts_of(std::string_view text) noexcept {
    piece_facts facts;
    std::size_t at = 0;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    __m128i bytes_seen = _mm_setzero_si128();
    for (; at + 16 <= text.size(); at += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        bytes_seen = _mm_or_si128(bytes_seen, block);
        const auto lf_bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, lf)));
        const auto cr_bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, cr)));
        facts.line_ends += static_cast<std::size_t>(__builtin_popcount(lf_bits));
        if (cr_bits != 0) {
            // A CR that an LF follows leaves the line's end to the LF.
            unsigned lf_after = lf_bits >> 1;
            if (at + 16 < text.size() && text[at + 16] == '\n') lf_after |= 0x8000U;
            facts.line_ends += static_cast<std::size_t>(__builtin_popcount(cr_bits & ~lf_after));
        }
    }
    facts.ascii = _mm_movemask_epi8(bytes_seen) == 0;
#endif
    for (; at < text.size(); ++at) {
        const char c = text[at];
        facts.ascii = facts.ascii && static_cast<unsigned char>(c) < 0x80;
        if (c == '\n' || (c == '\r' && (at + 1 == text.size() || text[at + 1] != '\n'))) {
            ++facts.line_ends;
        }
    }
    return facts;
}

// The CRs of `text` that no LF follows, which end lines of their own.
std::size_t lone_carriage_returns(std::string_view text) noexcept {
    const char* p = text.data();
    const char* const end = p + text.size();
    std::size_t lone = 0;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    while (end - p > 16) {
        __m128i lanes = _mm_setzero_si128();
        for (int round = 0; round < 255 && end - p > 16; ++round, p += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
            lanes = _mm_sub_epi8(lanes, _mm_andnot_si128(_mm_cmpeq_epi8(after, lf), _mm_cmpeq_epi8(v, cr)));
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        lone += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    }
#endif
    for (; p != end; ++p) lone += *p == '\r' && (p + 1 == end || p[1] != '\n') ? 1 : 0;
    return lone;
}

// The same facts for a piece that is mostly passed as it is (a UTF-8 table read by the
// "auto" rules), found at half the cost: sixty-four bytes at a time, line feeds counted in
// byte lanes, and the CRs that end lines of their own counted only where a CR stands.
piece_facts passing_facts_of(std::string_view text) noexcept {
#if defined(__SSE2__)
    const char* p = text.data();
    const char* const end = p + text.size();
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    __m128i bytes_seen = _mm_setzero_si128();
    __m128i crs_seen = _mm_setzero_si128();
    std::size_t line_feeds = 0;
    while (end - p >= 64) {
        // Each lane counts at most 4 a round: 63 rounds stay below 256.
        __m128i lanes = _mm_setzero_si128();
        for (int round = 0; round < 63 && end - p >= 64; ++round, p += 64) {
            for (int block = 0; block < 4; ++block) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * block));
                bytes_seen = _mm_or_si128(bytes_seen, v);
                crs_seen = _mm_or_si128(crs_seen, _mm_cmpeq_epi8(v, cr));
                lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, lf));
            }
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        line_feeds += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                      static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    }
    piece_facts facts;
    facts.ascii = _mm_movemask_epi8(bytes_seen) == 0;
    facts.line_ends = line_feeds;
    bool crs = _mm_movemask_epi8(crs_seen) != 0;
    for (; p != end; ++p) {
        crs = crs || *p == '\r';
        facts.ascii = facts.ascii && static_cast<unsigned char>(*p) < 0x80;
        facts.line_ends += *p == '\n' ? 1 : 0;
    }
    if (crs) facts.line_ends += lone_carriage_returns(text);
    return facts;
#else
    return facts_of(text);
#endif
}

// Builds the table byte by byte through iconv. False for a code page with sequences of
// several bytes or shift states, and for one that does not keep ASCII as it is, which then
// go through iconv whole.
bool single_byte_table(const iconv_handle& converter, byte_table& table) {
    for (int b = 0; b < 256; ++b) {
        ::iconv(converter.get(), nullptr, nullptr, nullptr, nullptr);  // the initial state
        char byte = static_cast<char>(b);
        char* in = &byte;
        std::size_t in_left = 1;
        std::array<char, 8> buffer{};
        char* out = buffer.data();
        std::size_t out_left = buffer.size();
        if (::iconv(converter.get(), &in, &in_left, &out, &out_left) == static_cast<std::size_t>(-1)) {
            if (errno != EILSEQ) return false;  // the first byte of a longer sequence
            continue;
        }
        const std::size_t length = buffer.size() - out_left;
        if (length == 0 || length > 4 || (b < 0x80 && (length != 1 || buffer[0] != byte))) {
            return false;
        }
        std::memcpy(table.utf8[static_cast<std::size_t>(b)].data(), buffer.data(), length);
        table.length[static_cast<std::size_t>(b)] = static_cast<unsigned char>(length);
    }
    return true;
}

// The same decoding as iconv's, a table lookup per byte and ASCII eight bytes at a time:
// iconv costs more per byte than the whole conversion does.
void decode_with_table(std::string_view text, const byte_table& table, std::string_view code_page,
                       std::size_t first_line, std::string& utf8) {
    utf8.resize(text.size() + text.size() / 2 + 16);
    std::size_t produced = 0;
    const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* p = begin;
    const auto* const end = p + text.size();
    while (p != end) {
        // A run of ASCII, found eight bytes at a time, is copied in one go.
        const auto* run = p;
        for (std::uint64_t word = 0; end - run >= 8; run += 8) {
            std::memcpy(&word, run, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) break;
        }
        const auto ascii = static_cast<std::size_t>(run - p);
        if (utf8.size() - produced < ascii + 16) {
            utf8.resize(std::max(2 * utf8.size(), produced + ascii + 16));
        }
        if (ascii != 0) {
            std::memcpy(utf8.data() + produced, p, ascii);
            produced += ascii;
            p = run;
            continue;
        }
        const std::size_t length = table.length[*p];
        if (length == 0) {
            throw std::runtime_error(undecodable_byte_message(
                text, static_cast<std::size_t>(p - begin), code_page, first_line));
        }
        std::memcpy(utf8.data() + produced, table.utf8[*p].data(), length);
        produced += length;
        ++p;
    }
    utf8.resize(produced);
}

// Decodes `text` from `code_page` into `utf8`, whose room is used again. Never replaces or
// drops a byte: an unknown code page or a byte that does not decode is an error.
void recode_to_utf8(std::string_view text, std::string_view code_page, bool declared,
                    std::size_t first_line, std::string& utf8) {
    const iconv_handle converter("UTF-8", upper_case(code_page).c_str());
    if (!converter.valid()) {
        const std::string message = "Unknown code page \"" + cubeflat_utils::shown_text(code_page) + "\"";
        if (declared) throw std::runtime_error(message + " in the CODEPAGE statement");
        throw std::invalid_argument(message);
    }
    if (byte_table table; single_byte_table(converter, table)) {
        decode_with_table(text, table, code_page, first_line, utf8);
        return;
    }
    ::iconv(converter.get(), nullptr, nullptr, nullptr, nullptr);
    utf8.assign(text.size() + text.size() / 4 + 64, '\0');
    // iconv's interface takes a non-const input pointer but does not write through it.
    char* in = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    std::size_t produced = 0;
    for (;;) {
        char* out = utf8.data() + produced;
        std::size_t out_left = utf8.size() - produced;
        // A null input asks a stateful code page to write its closing shift sequence.
        const std::size_t result = in_left > 0
                                       ? ::iconv(converter.get(), &in, &in_left, &out, &out_left)
                                       : ::iconv(converter.get(), nullptr, nullptr, &out, &out_left);
        const int error_code = errno;
        produced = static_cast<std::size_t>(out - utf8.data());
        if (result != static_cast<std::size_t>(-1)) {
            if (in_left == 0) break;
            continue;
        }
        if (error_code == E2BIG) {
            utf8.resize(utf8.size() + std::max<std::size_t>(2 * in_left, 64));
            continue;
        }
        throw std::runtime_error(
            undecodable_byte_message(text, text.size() - in_left, code_page, first_line));
    }
    utf8.resize(produced);
}

}  // namespace

namespace {

// "Byte 0x81 on line 3": the byte at `offset` and its line in the whole table.
std::string byte_on_line(std::string_view text, std::size_t offset, std::size_t first_line) {
    std::array<char, 8> hex{};
    std::snprintf(hex.data(), hex.size(), "0x%02X", static_cast<unsigned char>(text[offset]));
    return "Byte " + std::string(hex.data()) + " on line " +
           std::to_string(first_line - 1 + line_number_at(text, offset));
}

// Whether `code_page` reads every ASCII byte as itself, so that ASCII text given out before
// reads alike in it.
bool keeps_ascii(const std::string& code_page) {
    std::string ascii(127, '\0');
    for (std::size_t b = 0; b < ascii.size(); ++b) ascii[b] = static_cast<char>(b + 1);
    std::string decoded;
    try {
        recode_to_utf8(ascii, code_page, true, 1, decoded);
    } catch (const std::runtime_error&) {
        return false;
    }
    return decoded == ascii;
}

}  // namespace

std::string undecodable_byte_message(std::string_view text, std::size_t offset,
                                     std::string_view code_page, std::size_t first_line) {
    return byte_on_line(text, offset, first_line) + " does not decode as " +
           cubeflat_utils::shown_text(code_page);
}

std::string declared_code_page(std::string_view text) {
    const declared_text declared = declared_statements(text);
    if (!declared.code_page.empty()) return std::string(declared.code_page);
    return upper_case(declared.charset) == "ANSI" ? "windows-1252" : "cp437";
}

std::string_view as_utf8(std::string_view text, std::string& storage) {
    if (const std::string_view utf16 = utf16_code_page(text); !utf16.empty()) {
        recode_to_utf8(text.substr(2), utf16, false, 1, storage);
        return storage;
    }
    if (is_valid_utf8(text)) return text;
    recode_to_utf8(text, declared_code_page(text), true, 1, storage);
    return storage;
}

std::string_view text_in_code_page(std::string_view text, std::string_view code_page,
                                   std::string& storage) {
    if (code_page.empty()) {
        if (!utf16_code_page(text).empty()) throw std::runtime_error(utf16_message);
        return text;
    }
    if (code_page == "auto") return as_utf8(text, storage);
    recode_to_utf8(text, code_page, false, 1, storage);
    return storage;
}

std::string shown_table_text(std::string_view text) {
    const bool plain = text.size() <= 200 && is_valid_utf8(text) &&
                       std::none_of(text.begin(), text.end(), [](char c) {
                           return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
                       });
    return plain ? std::string(text) : cubeflat_utils::shown_text(text);
}

namespace {

// The code page that a table's own statements name, which iconv must know: said here,
// where the name is known to come from the table.
std::string known(std::string declared) {
    if (!iconv_handle("UTF-8", upper_case(declared).c_str()).valid()) {
        throw std::runtime_error("Unknown code page \"" + cubeflat_utils::shown_text(declared) +
                                 "\" in the CODEPAGE statement");
    }
    return declared;
}

}  // namespace

piece_code_pages code_pages_of_pieces(std::string_view code_page, std::string_view metadata) {
    const std::string_view utf16 = utf16_code_page(metadata);
    if (code_page.empty() && !utf16.empty()) throw std::runtime_error(utf16_message);
    if (code_page != "auto") return {std::string(code_page), {}};
    // A UTF-16 table holds no "DATA=" in bytes of one each: all of it is the metadata.
    if (!utf16.empty()) return {std::string(utf16), {}};
    if (!is_valid_utf8(metadata)) return {known(declared_code_page(metadata)), {}};
    return {{}, declared_code_page(metadata)};  // looked at only if a piece is not UTF-8
}

piece_decoder::piece_decoder(std::string code_page, std::string if_not_utf8)
    : if_not_utf8_(std::move(if_not_utf8)) {
    take_code_page(std::move(code_page));
}

void piece_decoder::take_code_page(std::string code_page) {
    code_page_ = std::move(code_page);
    bytes_.reset();
    if (code_page_.empty()) return;
    // An unknown code page leaves the table out: decode_piece then says so on the first piece.
    const iconv_handle converter("UTF-8", upper_case(code_page_).c_str());
    if (auto table = std::make_unique<byte_table>(); converter.valid() && single_byte_table(converter, *table)) {
        bytes_ = std::move(table);
    }
}

piece_decoder::~piece_decoder() = default;

std::string_view piece_decoder::decode(std::string_view text, std::size_t& line,
                                       std::string& storage) {
    if (!if_not_utf8_.empty()) {
        const piece_facts facts = passing_facts_of(text);
        const std::size_t valid = facts.ascii ? text.size() : valid_utf8_length(text);
        if (valid == text.size()) {
            ascii_so_far_ = ascii_so_far_ && facts.ascii;
            line += facts.line_ends;
            return text;
        }
        // Not UTF-8 after all: the table's own code page decodes it from here on.
        std::string declared = known(std::move(if_not_utf8_));
        if_not_utf8_.clear();
        const bool reads_alike = ascii_so_far_ && keeps_ascii(declared);
        if (!reads_alike) {
            throw std::runtime_error(byte_on_line(text, valid, line) +
                                     " is not UTF-8, but text before it was taken as UTF-8; "
                                     "read the table with cubeflat.read, or name its code page");
        }
        take_code_page(std::move(declared));
    }
    if (code_page_.empty()) return text;
    if (bytes_ == nullptr) return decode_piece(text, code_page_, line, storage);
    const piece_facts facts = facts_of(text);
    std::string_view decoded = text;
    if (!facts.ascii) {
        decode_with_table(text, *bytes_, code_page_, line, storage);
        decoded = storage;
    }
    line += facts.line_ends;
    return decoded;
}

std::string_view decode_piece(std::string_view text, std::string_view code_page,
                              std::size_t& line, std::string& storage) {
    if (code_page.empty()) return text;
    recode_to_utf8(text, code_page, false, line, storage);
    line += facts_of(text).line_ends;
    return storage;
}

}  // namespace cubeflat_engine
