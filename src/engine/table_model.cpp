// Statements and the table model: STUB, HEADING, VALUES and CODES read from the metadata.
#include "table_model.hpp"

#include <utility>

#include "utils.hpp"

namespace cubeflat_engine {

namespace {

using cubeflat_utils::split_quoted_list_sv;
using cubeflat_utils::trim_view;

// The two groups of a list statement: KEYWORD("name")=list; with nothing around it.
struct list_statement {
    std::string_view name;
    std::string_view list;
};

// Matches the whole statement against KEYWORD("name")=list; where name is one or more
// bytes other than a double quote and the statement's last byte is the semicolon. Linear
// in the statement's length, whatever it holds.
bool match_list_statement(std::string_view statement, std::string_view opening,
                          list_statement& groups) noexcept {
    if (statement.substr(0, opening.size()) != opening) return false;
    const std::size_t close_quote = statement.find('"', opening.size());
    if (close_quote == std::string_view::npos || close_quote == opening.size()) return false;
    const std::size_t list_begin = close_quote + 3;
    if (statement.substr(close_quote, 3) != "\")=") return false;
    if (statement.size() < list_begin + 1 || statement.back() != ';') return false;
    groups.name = statement.substr(opening.size(), close_quote - opening.size());
    groups.list = statement.substr(list_begin, statement.size() - 1 - list_begin);
    return true;
}

// One complete statement: a view into the input when it stood on one line, or the lines
// joined into a string of their own, which is kept only when something points into it.
class statement_text {
public:
    explicit statement_text(std::string_view line) noexcept : text_(line) {}
    explicit statement_text(std::string joined) noexcept
        : joined_(std::move(joined)), text_(joined_), is_joined_(true) {}
    statement_text(const statement_text&) = delete;
    statement_text& operator=(const statement_text&) = delete;

    std::string_view text() const noexcept { return text_; }

    // Moves a joined statement into storage that lives as long as the model, so views taken
    // from it may be kept, and shifts `inner`, a view into the statement, along with it.
    void keep(std::string_view& inner, table_model& model) {
        if (!is_joined_) return;
        const std::size_t offset = static_cast<std::size_t>(inner.data() - text_.data());
        text_ = model.joined_statements.emplace_back(std::move(joined_));
        is_joined_ = false;
        inner = text_.substr(offset, inner.size());
    }

private:
    std::string joined_;
    std::string_view text_;
    bool is_joined_ = false;
};

void take_list_statement(statement_text& statement, std::string_view opening,
                         std::unordered_map<std::string_view, value_list>& lists,
                         table_model& model) {
    list_statement groups;
    if (!match_list_statement(statement.text(), opening, groups)) return;
    if (lists.count(trim_view(groups.name)) != 0) return;  // the first statement wins
    std::string_view whole = statement.text();
    statement.keep(whole, model);
    match_list_statement(whole, opening, groups);
    lists.emplace(trim_view(groups.name), split_quoted_list_sv(groups.list));
}

void process_statement(statement_text& statement, table_model& model) {
    const std::size_t pos = statement.text().find('=');
    if (pos == std::string_view::npos) return;
    const std::string_view key = trim_view(statement.text().substr(0, pos));
    if (key == "STUB" || key == "HEADING") {
        std::string_view value = statement.text().substr(pos + 1);
        statement.keep(value, model);
        for (const std::string_view name : split_quoted_list_sv(value)) {
            model.dimensions.push_back(name);
        }
        return;
    }
    take_list_statement(statement, "VALUES(\"", model.dimension_values, model);
    take_list_statement(statement, "CODES(\"", model.dimension_codes, model);
}

std::string join(const std::vector<std::string_view>& pieces) {
    std::size_t size = 0;
    for (const std::string_view piece : pieces) size += piece.size();
    std::string joined;
    joined.reserve(size);  // exactly: a long list is held once, not in a doubled string
    for (const std::string_view piece : pieces) joined.append(piece);
    return joined;
}

}  // namespace

// A statement ends with the line that holds a semicolon, wherever it stands.
bool parse_metadata(line_reader& lines, table_model& model) {
    std::vector<std::string_view> pending_lines;  // the unfinished statement
    std::string_view line;
    while (lines.next(line)) {
        if (line.substr(0, 5) == "DATA=") return true;  // an unfinished statement is dropped
        pending_lines.push_back(line);
        if (line.find(';') == std::string_view::npos) continue;
        if (pending_lines.size() == 1) {
            statement_text statement(line);
            process_statement(statement, model);
        } else {
            statement_text statement(join(pending_lines));
            process_statement(statement, model);
        }
        pending_lines.clear();
    }
    return false;
}

}  // namespace cubeflat_engine
