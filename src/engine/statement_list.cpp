// The metadata statements of a table as a list: a line pass up to DATA= and a parser of
// statement heads and value items.
#include "statement_list.hpp"

#include <cstddef>
#include <utility>

#include "lines.hpp"

namespace cubeflat_engine {

namespace {

// The line pass gathers lines until one closes a statement, the head parser splits that text into
// keyword, language and sub-keys, and the item parser cuts up the value after the equals sign.
// Quote state is tracked afresh in each scan, so a separator between double quotes is text in all
// of them. The results are copied into strings of their own and do not point into the input.
constexpr bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_blanks(std::string_view text) noexcept {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string_view without_quotes(std::string_view text) noexcept {
    text = trim_blanks(text);
    // The size test keeps a lone quote character from counting as both ends of a pair. Blanks
    // inside the quotes stay.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, text.size() - 2);
    }
    return text;
}

// Where the first semicolon outside double quotes stands, or npos.
std::size_t semicolon_outside_quotes(std::string_view text) noexcept {
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') {
            quoted = !quoted;
        } else if (text[i] == ';' && !quoted) {
            return i;
        }
    }
    return std::string_view::npos;
}

// The comma-separated names inside the parentheses of a statement's head.
std::vector<std::string> sub_keys_of(std::string_view inside) {
    std::vector<std::string> keys;
    bool quoted = false;
    std::size_t start = 0;
    // The loop runs one step past the last character so that the end closes the last name as a
    // comma would; empty parentheses therefore give one empty name.
    for (std::size_t i = 0; i <= inside.size(); ++i) {
        if (i < inside.size() && inside[i] == '"') quoted = !quoted;
        if (i == inside.size() || (inside[i] == ',' && !quoted)) {
            keys.emplace_back(without_quotes(inside.substr(start, i - start)));
            start = i + 1;
        }
    }
    return keys;
}

// Parses one complete statement; false when its head is not a statement's.
bool parse_statement(std::string_view text, statement& into) {
    // For VALUES[en]("sex")="a","b"; the head ends at the bracket, giving keyword VALUES, language
    // en, sub-key sex and the items a and b.
    const std::size_t head_end = text.find_first_of("[(=");
    if (head_end == std::string_view::npos) return false;
    into.keyword.assign(trim_blanks(text.substr(0, head_end)));
    if (into.keyword.empty()) return false;
    std::size_t at = head_end;
    if (text[at] == '[') {
        const std::size_t close = text.find(']', at);
        if (close == std::string_view::npos) return false;
        into.language.assign(without_quotes(text.substr(at + 1, close - at - 1)));
        at = close + 1;
    }
    while (at < text.size() && is_blank(text[at])) ++at;
    if (at < text.size() && text[at] == '(') {
        // Quotes are tracked so that a parenthesis within a name, as in ("Size (m2)"), does not
        // close the list early.
        bool quoted = false;
        std::size_t close = at + 1;
        for (; close < text.size(); ++close) {
            if (text[close] == '"') quoted = !quoted;
            if (text[close] == ')' && !quoted) break;
        }
        if (close == text.size()) return false;
        into.sub_keys = sub_keys_of(text.substr(at + 1, close - at - 1));
        at = close + 1;
    }
    while (at < text.size() && is_blank(text[at])) ++at;
    if (at == text.size() || text[at] != '=') return false;
    std::string_view value = text.substr(at + 1);
    // When no semicolon is found, npos makes substr keep the whole value.
    value = value.substr(0, semicolon_outside_quotes(value));
    into.items = value_items(value);
    return true;
}

}  // namespace

std::vector<std::string> value_items(std::string_view value) {
    std::vector<std::string> items;
    std::string item;
    bool has_item = false;
    std::size_t i = 0;
    while (i < value.size()) {
        const char c = value[i];
        if (is_blank(c)) {
            ++i;
        } else if (c == ',') {
            // has_item, not the length of the item, decides: "" yields an empty item, while two
            // commas in a row yield nothing between them.
            if (has_item) items.push_back(std::move(item));
            item.clear();
            has_item = false;
            ++i;
        } else if (c == '"') {
            const std::size_t close = value.find('"', i + 1);
            // A quoted string that is never closed takes the rest of the value.
            const std::size_t end = close == std::string_view::npos ? value.size() : close;
            // Appending joins continued pieces: "ab" "cd" becomes abcd, because only a comma ends
            // an item.
            item.append(value.substr(i + 1, end - i - 1));
            has_item = true;
            i = end == value.size() ? end : end + 1;
        } else {
            // A word runs to the next comma outside quotes and parentheses.
            const std::size_t start = i;
            bool quoted = false;
            // In TLIST(A1, "1994"-"1996") the comma is met at depth 1 and stays in the word; a
            // stray closing parenthesis takes the depth below zero, where commas still split.
            int depth = 0;
            for (; i < value.size(); ++i) {
                const char w = value[i];
                if (w == '"') {
                    quoted = !quoted;
                } else if (!quoted && w == '(') {
                    ++depth;
                } else if (!quoted && w == ')') {
                    --depth;
                } else if (!quoted && depth <= 0 && w == ',') {
                    break;
                }
            }
            item.append(trim_blanks(value.substr(start, i - start)));
            has_item = true;
        }
    }
    if (has_item) items.push_back(std::move(item));
    return items;
}

std::vector<statement> read_statements(std::string_view text) {
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    // Left in place, the mark would become part of the first keyword, since it is not a blank.
    if (text.substr(0, byte_order_mark.size()) == byte_order_mark) {
        text.remove_prefix(byte_order_mark.size());
    }
    std::vector<statement> statements;
    line_reader lines(text);
    std::string pending;
    std::string_view line;
    while (lines.next(line)) {
        if (line.substr(0, 5) == "DATA=") break;
        // The newline counts as a blank between quoted pieces, so they still join, but it is kept
        // inside a string that spans lines.
        if (!pending.empty()) pending.push_back('\n');
        pending.append(line);
        if (semicolon_outside_quotes(line) == std::string_view::npos) continue;
        // A fresh statement each time matters: parse_statement leaves language and sub_keys
        // untouched when the head has none.
        statement parsed;
        if (parse_statement(pending, parsed)) statements.push_back(std::move(parsed));
        // Cleared even when parsing failed, so a rejected statement cannot spill into the next
        // one. Text still pending when the loop ends is dropped.
        pending.clear();
    }
    return statements;
}

}  // namespace cubeflat_engine
