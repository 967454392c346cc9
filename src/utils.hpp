// Text utilities shared by the engine: the one trimming rule, quoted-list splitting, column
// names, CSV escaping.
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace cubeflat_utils {

// True for the bytes that PX text puts around names, labels and values:
// space, double quote and semicolon. Nothing else counts, not even a tab.
constexpr bool is_trim_byte(char c) noexcept { return c == ' ' || c == '"' || c == ';'; }

// Returns the sub-range of `s` without leading and trailing spaces, double quotes and
// semicolons (an empty view at its end when nothing else is left). Points into `s`; never
// allocates.
constexpr std::string_view trim_view(std::string_view s) noexcept {
    std::size_t start = 0;
    while (start < s.size() && is_trim_byte(s[start])) ++start;
    if (start == s.size()) return s.substr(start);  // empty, but still pointing into `s`
    std::size_t end = s.size() - 1;
    while (is_trim_byte(s[end])) --end;  // stops at `start` at the latest
    return s.substr(start, end - start + 1);
}

// Returns an owned copy of `trim_view(s)`. Allocates once; throws only std::bad_alloc.
inline std::string normalize(std::string_view s) { return std::string(trim_view(s)); }

// Whether a piece of a list is one quoted string (`""`, `" "`, `"a"`), spaces and
// semicolons around it aside: such a piece is an item even when trimming leaves nothing.
constexpr bool is_one_quoted_string(std::string_view piece) noexcept {
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == ';')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == ';')) piece.remove_suffix(1);
    return piece.size() >= 2 && piece.front() == '"' && piece.back() == '"' &&
           piece.substr(1, piece.size() - 2).find('"') == std::string_view::npos;
}

// What a list does with a piece that is one quoted string which trimming leaves empty:
// a label or code list keeps it as an item (a position), a list of names drops it.
enum class empty_strings { dropped, kept };

// Splits comma-separated PX list text into its items. A comma between double quotes
// belongs to the item (every double quote flips the quoting state, there is no escape);
// each item is trimmed by `trim_view` and dropped when nothing is left, unless it is one
// quoted string and `quoted_empty` keeps those: pieces without quotes (a trailing comma,
// `,,`) are always dropped. The views point into `input`. Allocates only the result list.
inline std::vector<std::string_view> split_quoted_list_sv(
    std::string_view input, empty_strings quoted_empty = empty_strings::dropped) {
    std::vector<std::string_view> result;
    // Room for items of 16 bytes on average (a quoted label and its comma), so that a long
    // list of labels is not copied over and over as it grows; a list of shorter items
    // still grows as it needs.
    result.reserve(input.size() / 16 + 1);
    std::size_t start = 0;
    bool in_quotes = false;
    const auto take = [&](std::size_t end) {
        const std::string_view piece = input.substr(start, end - start);
        const std::string_view item = trim_view(piece);
        if (!item.empty() || (quoted_empty == empty_strings::kept && is_one_quoted_string(piece))) {
            result.push_back(item);
        }
    };
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (in_quotes) {  // only the closing quote matters here: jump to it
            i = input.find('"', i);
            if (i == std::string_view::npos) break;
            in_quotes = false;
        } else if (input[i] == '"') {
            in_quotes = true;
        } else if (input[i] == ',') {
            take(i);
            start = i + 1;
        }
    }
    take(input.size());
    return result;
}

// The same as `split_quoted_list_sv`, with every item copied into its own string.
inline std::vector<std::string> split_quoted_list(std::string_view input,
                                                  empty_strings quoted_empty = empty_strings::dropped) {
    std::vector<std::string> out;
    for (const std::string_view item : split_quoted_list_sv(input, quoted_empty)) out.emplace_back(item);
    return out;
}

// Where the key of a statement ends: its first "=" outside double quotes (a sub-key such
// as ("a=b") may hold one), counted from the statement's start; npos when there is none.
constexpr std::size_t key_end(std::string_view statement) noexcept {
    bool in_quotes = false;
    for (std::size_t i = 0; i < statement.size(); ++i) {
        if (statement[i] == '"') {
            in_quotes = !in_quotes;
        } else if (statement[i] == '=' && !in_quotes) {
            return i;
        }
    }
    return std::string_view::npos;
}

// The names of the columns that `wanted` asks for, in order, followed by the value and
// symbol columns: `value` and `symbol` keep their names, and a wanted name that is taken
// already (by `value`, `symbol` or an earlier column, ignoring the case of ASCII letters,
// since SQL engines such as DuckDB take `Value` and `value` for one column) gets the first
// free suffix of `_2`, `_3`, ... The one naming rule of the CSV header and the typed
// columns. Throws only std::bad_alloc.
// Names in `also_taken` are kept free like `value` and `symbol` (not added to the result).
inline std::vector<std::string> unique_column_names(const std::vector<std::string>& wanted,
                                                    const std::vector<std::string>& also_taken = {}) {
    const auto folded = [](std::string name) {
        for (char& c : name) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return name;
    };
    std::unordered_set<std::string> taken{"value", "symbol"};
    for (const std::string& name : also_taken) taken.insert(folded(name));
    // The next suffix to try for each name: a name given n times costs n tries, not n^2.
    std::unordered_map<std::string, std::size_t> next_suffix;
    std::vector<std::string> names;
    names.reserve(wanted.size() + 2);
    for (const std::string& base : wanted) {
        std::string name = base;
        std::string key = folded(base);
        if (taken.count(key) != 0) {
            std::size_t& suffix = next_suffix.try_emplace(key, 2).first->second;
            do {
                name = base + "_" + std::to_string(suffix++);
            } while (taken.count(folded(name)) != 0);
            key = folded(name);
        }
        taken.insert(std::move(key));
        names.push_back(std::move(name));
    }
    names.emplace_back("value");
    names.emplace_back("symbol");
    return names;
}

// True when `field` holds a byte that forces CSV quoting: comma, line feed or double quote.
inline bool needs_csv_quotes(std::string_view field) noexcept {
    for (const char c : field) {
        if (c == ',' || c == '\n' || c == '"') return true;
    }
    return false;
}

// Appends the CSV text of `field` to `out`: unchanged, or enclosed in double quotes with
// each inner double quote doubled when the field holds a comma, line feed or double quote.
inline void append_csv_escaped(std::string& out, std::string_view field) {
    if (!needs_csv_quotes(field)) {
        out.append(field);
        return;
    }
    out.push_back('"');
    for (;;) {  // each run up to and including a double quote, then the quote once more
        const std::size_t quote = field.find('"');
        if (quote == std::string_view::npos) break;
        out.append(field.substr(0, quote + 1)).push_back('"');
        field.remove_prefix(quote + 1);
    }
    out.append(field).push_back('"');
}

// Returns the CSV text of one field (see `append_csv_escaped`). Throws only std::bad_alloc.
inline std::string csv_escape(std::string_view field) {
    std::string quoted;
    append_csv_escaped(quoted, field);
    return quoted;
}

// Text taken from a table, made safe to show in a message on a terminal: printable ASCII
// stays as it is, a backslash is doubled, and every other byte (control bytes, escape
// sequences, bytes above 0x7E) is written as \xHH. Cut, with "..." at its end, to at most
// `most` bytes; `most` must be at least 3.
inline std::string shown_text(std::string_view text, std::size_t most = 200) {
    const auto append_shown = [](std::string& out, unsigned char byte) {
        constexpr char hex_digits[] = "0123456789ABCDEF";
        if (byte == '\\') {
            out.append("\\\\");
        } else if (byte < 0x20 || byte > 0x7E) {
            out.append("\\x").push_back(hex_digits[byte >> 4]);
            out.push_back(hex_digits[byte & 0x0F]);
        } else {
            out.push_back(static_cast<char>(byte));
        }
    };
    std::string shown;
    std::size_t whole_pieces_end = 0;  // where the pieces that leave room for "..." end
    for (const char c : text) {
        append_shown(shown, static_cast<unsigned char>(c));
        if (shown.size() <= most - 3) whole_pieces_end = shown.size();
        if (shown.size() > most) break;  // cut anyway: the rest need not be looked at
    }
    if (shown.size() <= most) return shown;
    shown.resize(whole_pieces_end);
    return shown.append("...");
}

}  // namespace cubeflat_utils
