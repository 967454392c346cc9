// Code pages: telling UTF-8 text from text in a table's own code page, and decoding it.
#pragma once

#include <string>
#include <string_view>

namespace cubeflat_engine {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF). Never allocates.
bool is_valid_utf8(std::string_view text) noexcept;

// The text of a table in UTF-8: `text` itself when it is valid UTF-8, otherwise its copy
// decoded from the code page that the table's CODEPAGE statement names (iso-8859-1 when it
// names none), kept in `storage`. Never replaces or drops a byte: throws
// std::runtime_error for an unknown code page or a byte that does not decode, naming the
// byte and its line.
std::string_view as_utf8(std::string_view text, std::string& storage);

}  // namespace cubeflat_engine
