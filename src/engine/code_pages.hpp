// Code pages: telling UTF-8 text from text in a table's own code page, and decoding it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace cubeflat_engine {

// `text` without the UTF-8 byte-order mark (EF BB BF) at its very start, if it has one: the
// mark says how the text is encoded and is no part of it.
constexpr std::string_view without_byte_order_mark(std::string_view text) noexcept {
    return text.substr(0, 3) == "\xEF\xBB\xBF" ? text.substr(3) : text;
}

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF). Never allocates.
bool is_valid_utf8(std::string_view text) noexcept;

// What a conversion says of the byte at `offset` in `text` that does not decode as
// `code_page`: "Byte 0x81 on line 3 does not decode as windows-1252", with lines counted as
// the conversion counts them (LF, CR and CRLF each end one).
std::string undecodable_byte_message(std::string_view text, std::size_t offset,
                                     std::string_view code_page, std::size_t first_line = 1);

// The code page that a table's metadata gives its text: the one its CODEPAGE statement
// names; else windows-1252 when its CHARSET statement says "ANSI" (Windows text), else
// cp437 (DOS text, what a table without CHARSET holds).
std::string declared_code_page(std::string_view text);

// The text of a table in UTF-8: `text` itself when it is valid UTF-8, otherwise its copy
// decoded from its declared code page (above), kept in `storage`. Never replaces or drops
// a byte: throws std::runtime_error for an unknown code page or a byte that does not
// decode, naming the byte and its line.
std::string_view as_utf8(std::string_view text, std::string& storage);

// The text of a table as a conversion's code-page option asks for it: unchanged for "",
// as_utf8 for "auto", and otherwise decoded from the code page named, whatever the text
// holds (std::invalid_argument when iconv does not know that name; std::runtime_error for
// a byte that does not decode).
std::string_view text_in_code_page(std::string_view text, std::string_view code_page,
                                   std::string& storage);

// Text of a table in a message or on a terminal: as it stands when it is at most 200
// bytes of valid UTF-8 without control bytes (a title, a key, a label), otherwise with its
// bytes escaped and cut as cubeflat_utils::shown_text does, so that it can always be shown
// and decoded and never moves a terminal's cursor.
std::string shown_table_text(std::string_view text);

// For a table read in pieces, the code page to decode every piece from, decided once on
// its metadata by the rules of text_in_code_page: empty when the text is taken as it is
// ("" asked, or "auto" and metadata that is valid UTF-8), else the code page's name.
std::string code_page_of_pieces(std::string_view code_page, std::string_view metadata);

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
class piece_decoder {
public:
    explicit piece_decoder(std::string code_page);
    piece_decoder(const piece_decoder&) = delete;
    piece_decoder& operator=(const piece_decoder&) = delete;
    ~piece_decoder();

    std::string_view decode(std::string_view text, std::size_t& line, std::string& storage);

private:
    std::string code_page_;
    // What each byte reads as, for a code page whose bytes stand alone; null for the others,
    // which go through iconv piece by piece.
    std::unique_ptr<const byte_table> bytes_;
};

}  // namespace cubeflat_engine
