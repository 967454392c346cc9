// A table described for a reader, from its metadata (and, for a KEYS table, its rows).
#include "table_info.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "cell_scanner.hpp"
#include "code_pages.hpp"
#include "input.hpp"
#include "streamed_table.hpp"
#include "table_model.hpp"

namespace cubeflat_engine {

namespace {

// The first statement of `keyword` in the table's language without sub-keys, else the
// first with sub-keys; null when there is none. Untagged statements are the default
// language's, and a statement tagged with the chosen language stands in for them.
const statement* statement_of(const table_model& model, std::string_view keyword) {
    const statement* found = nullptr;
    for (const bool without_sub_keys : {true, false}) {
        for (const statement& s : model.statements) {
            if (s.keyword != keyword || (without_sub_keys && !s.sub_keys.empty())) continue;
            const bool in_language = model.language.empty()
                                         ? s.language.empty() || s.language == model.default_language
                                         : s.language == model.language;
            if (in_language) return &s;
            if (found == nullptr && s.language.empty()) found = &s;
        }
    }
    return found;
}

std::string joined(const std::vector<std::string>& items, std::string_view between) {
    std::string text;
    for (const std::string& item : items) {
        if (!text.empty()) text.append(between);
        text.append(item);
    }
    return text;
}

void add_line(std::string& info, std::string_view name, const std::string& value) {
    info.append(name).append(": ").append(shown_table_text(value)).push_back('\n');
}

// The product of the sizes in decimal, exact however large: a table of 2^64 cells or more
// has a count that no machine word holds. Digits are kept nine to a word, lowest first.
std::string exact_product(const std::vector<std::size_t>& factors) {
    constexpr std::uint32_t base = 1000000000;
    std::vector<std::uint32_t> words{1};
    for (const std::size_t factor : factors) {
        unsigned __int128 carry = 0;
        for (std::uint32_t& word : words) {
            const unsigned __int128 step = static_cast<unsigned __int128>(word) * factor + carry;
            word = static_cast<std::uint32_t>(step % base);
            carry = step / base;
        }
        for (; carry != 0; carry /= base) words.push_back(static_cast<std::uint32_t>(carry % base));
        if (factor == 0) words.assign(1, 0);
    }
    std::string digits = std::to_string(words.back());
    for (std::size_t i = words.size() - 1; i-- > 0;) {
        const std::string word = std::to_string(words[i]);
        digits.append(9 - word.size(), '0').append(word);
    }
    return digits;
}

}  // namespace

std::string table_info(int input_fd, std::string_view language, std::uint64_t max_metadata) {
    piece_reader input(input_fd, piece_reader::default_window, {}, max_metadata);
    streamed_table table(input, "auto", language);
    const table_model& model = table.model();

    std::string info;
    for (const auto& [keyword, name] :
         {std::pair{"TITLE", "title"}, {"CONTENTS", "contents"}, {"UNITS", "units"},
          {"SOURCE", "source"}, {"LAST-UPDATED", "last updated"}}) {
        if (const statement* s = statement_of(model, keyword)) {
            add_line(info, name, joined(value_items(s->value), " "));
        }
    }
    const std::string& code_page = table.code_page();
    add_line(info, "code page", code_page.empty() ? "UTF-8 (as the file holds it)" : code_page);
    std::vector<std::string> languages(model.languages.begin(), model.languages.end());
    if (languages.empty() && !model.default_language.empty()) {
        languages.emplace_back(model.default_language);
    }
    if (!languages.empty()) add_line(info, "languages", joined(languages, ", "));
    constexpr std::size_t labels_shown = 5;
    for (const dimension& dim : model.dimensions) {
        std::vector<std::string> first_labels;
        for (std::size_t p = 0; p < dim.positions && p < labels_shown; ++p) {
            first_labels.emplace_back(label_at(dim, p));
        }
        std::string value = std::to_string(dim.positions) + (dim.positions == 1 ? " value: " : " values: ") +
                            joined(first_labels, ", ") + (dim.positions > labels_shown ? ", ..." : "");
        // Names may hold control bytes as labels may: both are shown escaped.
        add_line(info, std::string(dim.in_heading ? "heading " : "stub ") + shown_table_text(dim.name),
                 value);
    }
    std::vector<std::size_t> sizes;
    for (const dimension& dim : model.dimensions) sizes.push_back(dim.positions);
    add_line(info, "cells", exact_product(sizes));
    if (model.keyed) {
        // Only the rows tell how much of a KEYS table the file holds.
        cell_scanner cells(model);
        table.read_data(cells, [&cells](std::string_view) {
            cells.scan(~std::uint64_t{0}, [](const data_cell&) {});
        });
        add_line(info, "rows", std::to_string(cells.rows()) + " (a KEYS table: " +
                                   std::to_string(cells.values()) + " values)");
    }
    return info;
}

}  // namespace cubeflat_engine
