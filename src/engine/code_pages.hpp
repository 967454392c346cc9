// Code pages: telling UTF-8 text from text in a table's own code page, and decoding it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace cubeflat_engine {

// `text` without the UTF-8 byte-order mark (EF BB BF) at its very start, if it has one: the
// mark says how the text is encoded and is no part of it.
constexpr std::string_view without_byte_order_mark(std::string_view text) noexcept {
    return text.substr(0, 3) == "\xEF\xBB\xBF" ? text.substr(3) : text;
}

// How many bytes from the start of `text` are well-formed UTF-8 (no overlong forms,
// surrogates or code points above U+10FFFF): where the first byte that breaks it stands, or
// the text's size. Never allocates.
std::size_t valid_utf8_length(std::string_view text) noexcept;

// True when `text` is well-formed UTF-8 throughout. Never allocates.
inline bool is_valid_utf8(std::string_view text) noexcept {
    return valid_utf8_length(text) == text.size();
}

// The code page of a text that begins with a UTF-16 byte-order mark, as Windows editors save
// "Unicode" text: "UTF-16LE" after FF FE, "UTF-16BE" after FE FF; empty for any other text.
constexpr std::string_view utf16_code_page(std::string_view text) noexcept {
    if (text.substr(0, 2) == "\xFF\xFE") return "UTF-16LE";
    if (text.substr(0, 2) == "\xFE\xFF") return "UTF-16BE";
    return {};
}

// What a conversion that takes the bytes as they are says of a UTF-16 table, whose bytes
// no CSV reader would take for text.
constexpr const char* utf16_message = "PX file is UTF-16; convert it with --utf8 or cubeflat.read";

// What a conversion says of the byte at `offset` in `text` that does not decode as
// `code_page`: "Byte 0x81 on line 3 does not decode as windows-1252", with lines counted as
// the conversion counts them (LF, CR and CRLF each end one).
std::string undecodable_byte_message(std::string_view text, std::size_t offset,
                                     std::string_view code_page, std::size_t first_line = 1);

// The code page that a table's metadata gives its text: the one its CODEPAGE statement
// names; else windows-1252 when its CHARSET statement says "ANSI" (Windows text), else
// cp437 (DOS text, what a table without CHARSET holds).
std::string declared_code_page(std::string_view text);

// The text of a table in UTF-8: decoded from UTF-16 after a UTF-16 byte-order mark (the
// mark dropped); `text` itself when it is valid UTF-8 throughout, whatever code page it
// declares (published tables that declare one and hold UTF-8 are common); otherwise its
// copy decoded from its declared code page (above). A copy is kept in `storage`. Never
// replaces or drops a byte: throws std::runtime_error for an unknown code page or a byte
// that does not decode, naming the byte and its line.
std::string_view as_utf8(std::string_view text, std::string& storage);

// The text of a table as a conversion's code-page option asks for it: unchanged for ""
// (std::runtime_error(utf16_message) for a UTF-16 table), as_utf8 for "auto", and otherwise
// decoded from the code page named, whatever the text holds (std::invalid_argument when
// iconv does not know that name; std::runtime_error for a byte that does not decode).
std::string_view text_in_code_page(std::string_view text, std::string_view code_page,
                                   std::string& storage);

// Text of a table in a message or on a terminal: as it stands when it is at most 200
// bytes of valid UTF-8 without control bytes (a title, a key, a label), otherwise with its
// bytes escaped and cut as cubeflat_utils::shown_text does, so that it can always be shown
// and decoded and never moves a terminal's cursor.
std::string shown_table_text(std::string_view text);

// For a table read in pieces, how its pieces are decoded, decided on its metadata by the
// rules of text_in_code_page. `code_page`: the code page every piece is decoded from, empty
// for the bytes as they are. `if_not_utf8`: for "auto" and metadata that is valid UTF-8,
// the code page the table declares, which decodes the pieces from the first one that is
// not UTF-8 on; empty otherwise. Throws as text_in_code_page does for a UTF-16 table read
// as it is, and std::runtime_error for a declared code page that iconv does not know.
struct piece_code_pages {
    std::string code_page;
    std::string if_not_utf8;
};
piece_code_pages code_pages_of_pieces(std::string_view code_page, std::string_view metadata);

// One piece of a table decoded from `code_page` (unchanged when it is empty), the decoded
// copy kept in `storage`. `line` is the number of the piece's first line; it moves on past
// the piece's lines, so that a byte that does not decode is named by its line in the whole
// table. Throws as text_in_code_page does.
std::string_view decode_piece(std::string_view text, std::string_view code_page,
                              std::size_t& line, std::string& storage);

struct byte_table;

// Decodes the pieces of one table from one code page as decode_piece does, and passes a
// piece of plain ASCII unchanged when the code page is one whose bytes stand alone and keep
// ASCII as it is (windows-1252, iso-8859-x, cp437): the data section of most tables. Such a
// code page is looked up once, not once a piece.
//
// With `if_not_utf8` (a table whose metadata is UTF-8, read by the "auto" rules), pieces
// pass as they are while they are UTF-8; a table that is not UTF-8 throughout is decoded
// whole from its declared code page, so the first piece that is not UTF-8 and every later
// one are decoded from `if_not_utf8`. That gives the whole table's decoding exactly when
// all text given out before was plain ASCII, which reads alike in both; otherwise the
// table mixes UTF-8 with other bytes and decode throws std::runtime_error naming the byte.
class piece_decoder {
public:
    explicit piece_decoder(std::string code_page, std::string if_not_utf8 = {});
    explicit piece_decoder(piece_code_pages code_pages)
        : piece_decoder(std::move(code_pages.code_page), std::move(code_pages.if_not_utf8)) {}
    piece_decoder(const piece_decoder&) = delete;
    piece_decoder& operator=(const piece_decoder&) = delete;
    ~piece_decoder();

    std::string_view decode(std::string_view text, std::size_t& line, std::string& storage);
    // The code page the pieces are decoded from now; empty while they pass as they are.
    const std::string& code_page() const noexcept { return code_page_; }

private:
    void take_code_page(std::string code_page);

    std::string code_page_;
    std::string if_not_utf8_;   // while not empty, pieces are UTF-8 so far
    bool ascii_so_far_ = true;  // every piece given out so far was plain ASCII
    // What each byte reads as, for a code page whose bytes stand alone; null for the others,
    // which go through iconv piece by piece.
    std::unique_ptr<const byte_table> bytes_;
};

}  // namespace cubeflat_engine
