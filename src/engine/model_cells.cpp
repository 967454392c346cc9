// The cells of a table over the engine's model: the dimensions as the CSV writer resolves
// them, the value count, and a cursor that resumes the token scan where a batch ended.
#include "model_cells.hpp"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "cell_scanner.hpp"
#include "lines.hpp"
#include "utils.hpp"

namespace cubeflat_engine {

namespace {

using cubeflat_utils::split_quoted_list_sv;
using cubeflat_utils::trim_view;

std::string_view item_or_empty(const value_list& list, std::size_t index) noexcept {
    return index < list.size() ? list[index] : std::string_view();
}

// The label and code of every position, by the rules that the CSV writer follows.
dimension_text resolve_dimension(const table_model& model, std::string_view name,
                                 dimension_place place) {
    dimension_text dimension;
    dimension.name = name;
    dimension.place = place;
    const auto labels_found = model.dimension_values.find(name);
    const auto codes_found = model.dimension_codes.find(name);
    if (labels_found == model.dimension_values.end()) {
        dimension.labels.push_back(name);
    } else {
        const value_list& labels = labels_found->second;
        for (std::size_t p = 0; p < std::max<std::size_t>(labels.size(), 1); ++p) {
            dimension.labels.push_back(item_or_empty(labels, p));
        }
    }
    if (codes_found == model.dimension_codes.end()) {
        dimension.codes = dimension.labels;
    } else {
        for (std::size_t p = 0; p < dimension.labels.size(); ++p) {
            dimension.codes.push_back(item_or_empty(codes_found->second, p));
        }
    }
    return dimension;
}

// The dense odometer over the token scan. Between two calls it keeps the positions of the
// next cell and the text that follows the last token handed out.
class dense_cursor final : public cell_cursor {
public:
    dense_cursor(const std::vector<dimension_text>& dimensions, std::string_view data)
        : rest_(data), positions_(dimensions.size(), 0) {
        sizes_.reserve(dimensions.size());
        for (const dimension_text& dimension : dimensions) {
            sizes_.push_back(static_cast<std::uint32_t>(dimension.labels.size()));
        }
    }

    std::size_t next_cells(cell_sink& sink, std::size_t most) override {
        if (done_ || most == 0) return 0;
        std::size_t handed = 0;
        std::size_t bytes_after = 0;
        scan_tokens(rest_, [&](std::string_view token, bool, std::size_t after) {
            sink.add(positions_.data(), token);
            ++handed;
            bytes_after = after;
            if (!advance()) {
                done_ = true;
                return false;
            }
            return handed < most;
        });
        if (handed < most) done_ = true;  // the text ended first
        rest_ = rest_.substr(rest_.size() - bytes_after);
        return handed;
    }

private:
    // Moves to the next cell, last dimension fastest; false once every dimension has
    // wrapped around.
    bool advance() noexcept {
        for (std::size_t d = positions_.size(); d-- > 0;) {
            if (++positions_[d] < sizes_[d]) return true;
            positions_[d] = 0;
        }
        return false;
    }

    std::string_view rest_;
    std::vector<std::uint32_t> positions_;
    std::vector<std::uint32_t> sizes_;
    bool done_ = false;
};

std::string join(const std::vector<std::string_view>& pieces) {
    std::string joined;
    for (const std::string_view piece : pieces) joined.append(piece);
    return joined;
}

}  // namespace

std::vector<dimension_place> model_dimension_places(std::string_view text) {
    std::vector<dimension_place> places;
    line_reader lines(text);
    std::vector<std::string_view> pending;
    std::string_view line;
    while (lines.next(line)) {
        if (line.substr(0, 5) == "DATA=") break;
        pending.push_back(line);
        if (line.find(';') == std::string_view::npos) continue;
        const std::string statement = join(pending);
        pending.clear();
        const std::size_t equals = statement.find('=');
        if (equals == std::string::npos) continue;
        const std::string_view key = trim_view(std::string_view(statement).substr(0, equals));
        if (key != "STUB" && key != "HEADING") continue;
        const std::size_t items =
            split_quoted_list_sv(std::string_view(statement).substr(equals + 1)).size();
        places.insert(places.end(), items,
                      key == "STUB" ? dimension_place::stub : dimension_place::heading);
    }
    return places;
}

model_table::model_table(std::shared_ptr<const void> owner, std::string_view text)
    : owner_(std::move(owner)) {
    line_reader lines(text);
    if (!parse_metadata(lines, model_)) {
        throw std::runtime_error("DATA= section not found in PX file");
    }
    data_ = lines.rest();
    const std::vector<dimension_place> places = model_dimension_places(text);
    dimensions_.reserve(model_.dimensions.size());
    for (std::size_t d = 0; d < model_.dimensions.size(); ++d) {
        const dimension_place place = d < places.size() ? places[d] : dimension_place::stub;
        dimensions_.push_back(resolve_dimension(model_, trim_view(model_.dimensions[d]), place));
    }
    for (const dimension_text& dimension : dimensions_) {
        const std::uint64_t size = dimension.labels.size();
        if (size > std::numeric_limits<std::uint32_t>::max() ||
            cells_ > std::numeric_limits<std::uint64_t>::max() / size) {
            throw std::runtime_error("The table's dimensions give more cells than can be counted");
        }
        cells_ *= size;
    }
    scan_tokens(data_, [this](std::string_view, bool, std::size_t) {
        ++values_;
        return true;
    });
}

std::vector<dimension_text> dimensions_in_language(const std::vector<dimension_text>& dimensions,
                                                   const std::vector<statement>& statements,
                                                   std::string_view language) {
    std::vector<std::string_view> stub_names;
    std::vector<std::string_view> heading_names;
    for (const statement& s : statements) {
        if (s.language != language || !s.sub_keys.empty()) continue;
        std::vector<std::string_view>* const names =
            s.keyword == "STUB" ? &stub_names : s.keyword == "HEADING" ? &heading_names : nullptr;
        if (names != nullptr) names->insert(names->end(), s.items.begin(), s.items.end());
    }
    const auto list_of = [&statements](std::string_view keyword, std::string_view tag,
                                       std::string_view name) -> const std::vector<std::string>* {
        for (const statement& s : statements) {
            if (s.keyword == keyword && s.language == tag && s.sub_keys.size() == 1 &&
                s.sub_keys[0] == name) {
                return &s.items;
            }
        }
        return nullptr;
    };
    std::vector<dimension_text> translated;
    std::size_t stubs_seen = 0;
    std::size_t headings_seen = 0;
    for (const dimension_text& dimension : dimensions) {
        dimension_text in_language = dimension;
        const bool in_stub = dimension.place == dimension_place::stub;
        const std::vector<std::string_view>& names = in_stub ? stub_names : heading_names;
        const std::size_t at = in_stub ? stubs_seen++ : headings_seen++;
        if (at < names.size()) in_language.name = names[at];
        const std::size_t positions = dimension.labels.size();
        const std::vector<std::string>* labels = list_of("VALUES", language, in_language.name);
        if (labels != nullptr && labels->size() == positions) {
            in_language.labels.assign(labels->begin(), labels->end());
        } else if (list_of("VALUES", "", dimension.name) == nullptr && positions == 1) {
            in_language.labels = {in_language.name};
        }
        const std::vector<std::string>* codes = list_of("CODES", language, in_language.name);
        if (codes != nullptr && codes->size() == positions) {
            in_language.codes.assign(codes->begin(), codes->end());
        } else if (list_of("CODES", "", dimension.name) == nullptr) {
            in_language.codes = in_language.labels;
        }
        translated.push_back(std::move(in_language));
    }
    return translated;
}

std::unique_ptr<cell_cursor> model_table::open() const {
    return std::make_unique<dense_cursor>(dimensions_, data_);
}

}  // namespace cubeflat_engine
