// Statements and the table model: statements gathered from lines, then the dimensions of
// the chosen language resolved from them.
#include "table_model.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lines.hpp"
#include "utils.hpp"

namespace cubeflat_engine {

namespace {

using cubeflat_utils::split_quoted_list_sv;
using cubeflat_utils::trim_view;

// What one line says about the statement it belongs to. Quotes are counted from the start
// of the line: in the format every line's strings are complete, so a stray quote in one
// line cannot swallow the statements after it.
struct line_facts {
    bool ends_statement = false;  // holds a semicolon outside double quotes
    bool ends_in_string = false;  // its last byte is a quote that closes a string
};

// Long lists make long lines, so the bytes are looked at sixteen at a time: in a block
// without a semicolon only the number of quotes matters, and in one with semicolons a
// prefix xor over the quotes tells which bytes stand inside quotes.
line_facts facts_of(std::string_view line) noexcept {
    line_facts facts;
    bool in_quotes = false;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i semicolon = _mm_set1_epi8(';');
    for (; i + 16 <= line.size(); i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + i));
        const unsigned quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, quote)));
        const unsigned semicolons =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, semicolon)));
        if (semicolons == 0) {
            in_quotes ^= __builtin_parity(quotes) != 0;
            continue;
        }
        unsigned inside = quotes;  // bit k: an odd number of quotes up to byte k
        inside ^= inside << 1;
        inside ^= inside << 2;
        inside ^= inside << 4;
        inside ^= inside << 8;
        if (in_quotes) inside = ~inside;
        if ((semicolons & ~inside & 0xFFFFu) != 0) {
            facts.ends_statement = true;
            return facts;
        }
        in_quotes = (inside & 0x8000u) != 0;
    }
#endif
    for (; i < line.size(); ++i) {
        if (line[i] == '"') {
            in_quotes = !in_quotes;
        } else if (line[i] == ';' && !in_quotes) {
            facts.ends_statement = true;
            return facts;
        }
    }
    facts.ends_in_string = !line.empty() && line.back() == '"' && !in_quotes;
    return facts;
}

// The list of a VALUES or CODES statement written KEYWORD[tag]("name")=list; and nothing
// else: the name is one or more bytes other than a double quote, the tag (when present)
// one or more bytes other than "]", and the statement's last byte is the semicolon. Linear
// in the statement's length, whatever it holds.
struct list_form {
    std::string_view name;
    std::string_view list;
};

bool match_list_form(std::string_view text, std::string_view keyword, list_form& groups) noexcept {
    if (text.substr(0, keyword.size()) != keyword) return false;
    std::size_t at = keyword.size();
    if (at < text.size() && text[at] == '[') {
        const std::size_t close = text.find(']', at + 1);
        if (close == std::string_view::npos || close == at + 1) return false;
        at = close + 1;
    }
    if (text.substr(at, 2) != "(\"") return false;
    const std::size_t name_begin = at + 2;
    const std::size_t close_quote = text.find('"', name_begin);
    if (close_quote == std::string_view::npos || close_quote == name_begin) return false;
    const std::size_t list_begin = close_quote + 3;
    if (text.substr(close_quote, 3) != "\")=") return false;
    if (text.size() < list_begin + 1 || text.back() != ';') return false;
    groups.name = text.substr(name_begin, close_quote - name_begin);
    groups.list = text.substr(list_begin, text.size() - 1 - list_begin);
    return true;
}

// Splits a key such as VALUES[sv]("region") into keyword, tag and sub-keys.
void split_key(std::string_view key, statement& s) {
    s.key = key;
    const std::size_t mark = key.find_first_of("[(");
    s.keyword = key.substr(0, mark);
    if (mark == std::string_view::npos) return;
    std::string_view rest = key.substr(mark);
    if (rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            s.keyword = key;
            return;
        }
        s.language = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
    }
    if (!rest.empty() && rest[0] == '(') {
        const std::size_t close = rest.rfind(')');
        const std::size_t end = close == std::string_view::npos ? rest.size() : close;
        s.sub_keys = split_quoted_list_sv(rest.substr(1, end - 1));
    }
}

// True when the key is the keyword with at most a tag: STUB("x") names no dimensions.
bool is_plain_key(const statement& s) noexcept {
    return s.key.size() == s.keyword.size() + (s.language.empty() ? 0 : s.language.size() + 2);
}

// The key is what stands before the first "=" outside double quotes, trimmed (a sub-key
// such as ("a=b") keeps its "="); a statement without such an "=" says nothing and is
// dropped.
void add_statement(std::string_view text, std::size_t line, table_model& model) {
    const std::size_t equals = cubeflat_utils::key_end(text);
    if (equals == std::string_view::npos) return;
    statement s;
    s.text = text;
    s.line = line;
    split_key(trim_view(text.substr(0, equals)), s);
    s.value = text.substr(equals + 1);
    list_form groups;
    if ((s.keyword == "VALUES" || s.keyword == "CODES") && match_list_form(text, s.keyword, groups)) {
        s.is_list_form = true;
        s.sub_keys.assign(1, trim_view(groups.name));
        s.value = groups.list;
    }
    // A quoted empty label or code is a position: dropping it would shift every later one.
    const bool positions = s.keyword == "VALUES" || s.keyword == "CODES";
    s.items = split_quoted_list_sv(s.value, positions ? cubeflat_utils::empty_strings::kept
                                                      : cubeflat_utils::empty_strings::dropped);
    model.statements.push_back(std::move(s));
}

std::string join(const std::vector<std::string_view>& pieces) {
    std::size_t size = 0;
    for (const std::string_view piece : pieces) size += piece.size();
    std::string joined;
    joined.reserve(size);  // exactly: a long list is held once, not in a doubled string
    for (const std::string_view piece : pieces) joined.append(piece);
    return joined;
}

// The statements of one language tag ("" for the untagged ones) that shape the table: the
// first VALUES, CODES and KEYS statement of each name, and the STUB and HEADING statements.
struct tagged_statements {
    std::unordered_map<std::string_view, const statement*> values;
    std::unordered_map<std::string_view, const statement*> codes;
    std::unordered_map<std::string_view, const statement*> keys;
    std::vector<const statement*> stub;
    std::vector<const statement*> heading;
};

tagged_statements statements_tagged(const table_model& model, std::string_view tag) {
    tagged_statements found;
    for (const statement& s : model.statements) {
        if (s.language != tag) continue;
        if (s.keyword == "STUB" && is_plain_key(s)) {
            found.stub.push_back(&s);
        } else if (s.keyword == "HEADING" && is_plain_key(s)) {
            found.heading.push_back(&s);
        } else if (s.is_list_form) {
            (s.keyword == "VALUES" ? found.values : found.codes).emplace(s.sub_keys[0], &s);
        } else if (s.keyword == "KEYS" && !s.sub_keys.empty()) {
            found.keys.emplace(s.sub_keys[0], &s);  // the first statement of a name wins
        }
    }
    return found;
}

const statement* first_named(const std::unordered_map<std::string_view, const statement*>& named,
                             std::string_view name) {
    const auto found = named.find(name);
    return found == named.end() ? nullptr : found->second;
}

const value_list* items_of(const statement* s) { return s == nullptr ? nullptr : &s->items; }

const statement* first_untagged(const table_model& model, std::string_view keyword) {
    for (const statement& s : model.statements) {
        if (s.keyword == keyword && s.language.empty() && is_plain_key(s)) return &s;
    }
    return nullptr;
}

std::string unknown_language_message(std::string_view wanted, const table_model& model) {
    value_list known;
    if (!model.default_language.empty()) known.push_back(model.default_language);
    for (const std::string_view l : model.languages) {
        if (std::find(known.begin(), known.end(), l) == known.end()) known.push_back(l);
    }
    std::string message = "Unknown language \"" + std::string(wanted) + "\": ";
    if (known.empty()) return message + "the table names no languages";
    message += "the table's languages are ";
    for (std::size_t i = 0; i < known.size(); ++i) {
        message += (i == 0 ? "\"" : ", \"") + std::string(known[i]) + "\"";
    }
    return message;
}

void set_key(dimension& dim, const statement* keys, const value_list* labels,
             const value_list* codes) {
    if (keys == nullptr) return;
    dim.key_word = trim_view(keys->value);
    if (dim.key_word == "VALUES") {
        dim.key = key_kind::values;
        dim.key_items = labels;
    } else if (dim.key_word == "CODES") {
        dim.key = key_kind::codes;
        dim.key_items = codes != nullptr ? codes : labels;
    } else {
        dim.key = key_kind::other;
    }
}

// The items of every statement in `found`, else of every one in `fallback`: a tagged form
// counts only where the file has no untagged one.
value_list names_of(const std::vector<const statement*>& found,
                    const std::vector<const statement*>& fallback) {
    value_list names;
    for (const statement* s : found.empty() ? fallback : found) {
        names.insert(names.end(), s->items.begin(), s->items.end());
    }
    return names;
}

}  // namespace

std::uint64_t table_model::cells(std::size_t first_dimension) const noexcept {
    std::uint64_t product = 1;
    for (std::size_t d = first_dimension; d < dimensions.size(); ++d) {
        const std::uint64_t n = dimensions[d].positions;
        if (product > std::numeric_limits<std::uint64_t>::max() / n) {
            return std::numeric_limits<std::uint64_t>::max();
        }
        product *= n;
    }
    return product;
}

// A statement ends with the line that holds a semicolon outside quotes; a line that ends
// in a closed string, followed by a line that begins with a quote, continues that string.
bool read_statements(std::string_view px_text, table_model& model) {
    line_reader lines(px_text);
    std::vector<std::string_view> pieces;  // the unfinished statement
    std::size_t first_line = 0;
    bool previous_ends_in_string = false;
    std::string_view line;
    while (lines.next(line)) {
        if (is_data_line(line)) {  // an unfinished statement is dropped
            model.data_line = lines.line_number();
            model.data = px_text.substr(static_cast<std::size_t>(line.data() - px_text.data()) +
                                        data_keyword.size());
            return true;
        }
        const line_facts facts = facts_of(line);
        std::string_view piece = line;
        if (pieces.empty()) {
            first_line = lines.line_number();
        } else if (previous_ends_in_string) {
            const std::size_t start = line.find_first_not_of(" \t");
            if (start != std::string_view::npos && line[start] == '"') {
                pieces.back().remove_suffix(1);
                piece.remove_prefix(start + 1);
            }
        }
        pieces.push_back(piece);
        previous_ends_in_string = facts.ends_in_string;
        if (!facts.ends_statement) continue;
        if (pieces.size() == 1) {
            add_statement(piece, first_line, model);
        } else {
            add_statement(model.joined_statements.emplace_back(join(pieces)), first_line, model);
        }
        pieces.clear();
    }
    return false;
}

void resolve_dimensions(table_model& model, std::string_view language) {
    if (const statement* s = first_untagged(model, "LANGUAGE")) {
        if (!s->items.empty()) model.default_language = s->items.front();
    }
    if (const statement* s = first_untagged(model, "LANGUAGES")) model.languages = s->items;
    model.language = {};
    if (!language.empty() && language != model.default_language) {
        const auto listed = std::find(model.languages.begin(), model.languages.end(), language);
        if (listed == model.languages.end()) {
            throw std::invalid_argument(unknown_language_message(language, model));
        }
        model.language = *listed;
    }

    const tagged_statements untagged = statements_tagged(model, {});
    const tagged_statements tagged_default = model.default_language.empty()
                                                 ? tagged_statements{}
                                                 : statements_tagged(model, model.default_language);
    const value_list stub = names_of(untagged.stub, tagged_default.stub);
    const value_list heading = names_of(untagged.heading, tagged_default.heading);
    model.keyed = !untagged.keys.empty() || !tagged_default.keys.empty();

    // The default language first: it gives the structure and what KEYS rows are matched to.
    model.dimensions.clear();
    model.dimensions.reserve(stub.size() + heading.size());
    model.stub_count = stub.size();
    for (std::size_t i = 0; i < stub.size() + heading.size(); ++i) {
        dimension dim;
        dim.in_heading = i >= stub.size();
        dim.name = dim.in_heading ? heading[i - stub.size()] : stub[i];
        dim.default_name = dim.name;
        const auto pick = [&](auto member) {
            const statement* s = first_named(untagged.*member, dim.name);
            return s != nullptr ? s : first_named(tagged_default.*member, dim.name);
        };
        dim.labels = items_of(pick(&tagged_statements::values));
        dim.codes = items_of(pick(&tagged_statements::codes));
        set_key(dim, pick(&tagged_statements::keys), dim.labels, dim.codes);
        model.dimensions.push_back(dim);
    }

    // Another language replaces names, labels and codes where it has them, variable by
    // variable in order.
    if (!model.language.empty()) {
        const tagged_statements chosen = statements_tagged(model, model.language);
        model.keyed = model.keyed || !chosen.keys.empty();
        const value_list chosen_stub = names_of(chosen.stub, {});
        const value_list chosen_heading = names_of(chosen.heading, {});
        for (std::size_t i = 0; i < model.dimensions.size(); ++i) {
            dimension& dim = model.dimensions[i];
            const value_list& names = dim.in_heading ? chosen_heading : chosen_stub;
            const std::size_t index = dim.in_heading ? i - stub.size() : i;
            const value_list* const default_labels = dim.labels;
            const value_list* const default_codes = dim.codes;
            if (index < names.size()) dim.name = names[index];
            // The cells are the same in every language, so a translated list that has another
            // number of items than the default one cannot name them and is not used.
            const std::size_t positions =
                std::max<std::size_t>(default_labels == nullptr ? 0 : default_labels->size(), 1);
            const auto same_length = [positions](const statement* s) {
                return s != nullptr && std::max<std::size_t>(s->items.size(), 1) == positions;
            };
            if (const statement* s = first_named(chosen.values, dim.name); same_length(s)) {
                dim.labels = &s->items;
            }
            if (const statement* s = first_named(chosen.codes, dim.name); same_length(s)) {
                dim.codes = &s->items;
            }
            if (dim.key == key_kind::none) {
                // Keys name the default language's texts: the data rows are the same in
                // every language.
                set_key(dim, first_named(chosen.keys, dim.name), default_labels, default_codes);
            }
        }
    }
    for (dimension& dim : model.dimensions) {
        dim.positions = std::max<std::size_t>(dim.labels == nullptr ? 0 : dim.labels->size(), 1);
    }
}

table_model read_table_model(std::string_view px_text, std::string_view language) {
    table_model model;
    if (!read_statements(px_text, model)) {
        throw std::runtime_error("DATA= section not found in PX file");
    }
    resolve_dimensions(model, language);
    return model;
}

namespace {

constexpr bool is_value_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_blanks(std::string_view text) noexcept {
    while (!text.empty() && is_value_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_value_blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

std::vector<std::string> value_items(std::string_view value) {
    value = trim_blanks(value);
    if (!value.empty() && value.back() == ';') value.remove_suffix(1);
    std::vector<std::string> items;
    std::string item;
    bool has_item = false;
    std::size_t i = 0;
    while (i < value.size()) {
        const char c = value[i];
        if (is_value_blank(c)) {
            ++i;
        } else if (c == ',') {
            if (has_item) items.push_back(std::move(item));
            item.clear();
            has_item = false;
            ++i;
        } else if (c == '"') {
            const std::size_t close = value.find('"', i + 1);
            const std::size_t end = close == std::string_view::npos ? value.size() : close;
            item.append(value.substr(i + 1, end - i - 1));
            has_item = true;
            i = end == value.size() ? end : end + 1;
        } else {
            // A word runs to the next comma outside quotes and parentheses.
            const std::size_t start = i;
            bool quoted = false;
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

}  // namespace cubeflat_engine
