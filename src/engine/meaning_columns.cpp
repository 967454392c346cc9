// The columns of a table's meaning: dates, units and notes, each by the rule that
// table_meaning reads once for every writer.
#include "meaning_columns.hpp"

#include <memory>
#include <string>
#include <unordered_map>

namespace cubeflat_engine {

namespace {

// The notes of a batch's cells: the rules that hold at each, their texts joined once per
// set of rules met in the batch.
class note_labeler final : public cell_labeler {
public:
    note_labeler(const std::vector<cell_rule>& rules, const table_model& model)
        : matcher_(rules, model), dimensions_(model.dimensions.size()) {}

    void label(const std::vector<const std::int32_t*>& positions, std::size_t rows,
               std::int32_t* out, string_dictionary& texts) const override {
        if (matcher_.empty()) {
            std::fill_n(out, rows, -1);
            return;
        }
        const std::size_t words = matcher_.words();
        std::vector<std::int32_t> at(dimensions_);
        std::string mask(words * sizeof(std::uint64_t), '\0');
        auto* const bits = reinterpret_cast<std::uint64_t*>(mask.data());
        std::unordered_map<std::string, std::int32_t> index_of_mask;
        for (std::size_t row = 0; row < rows; ++row) {
            for (std::size_t d = 0; d < dimensions_; ++d) at[d] = positions[d][row];
            if (!matcher_.match(at.data(), bits)) {
                out[row] = -1;
                continue;
            }
            auto found = index_of_mask.find(mask);
            if (found == index_of_mask.end()) {
                found = index_of_mask.emplace(mask, texts.append(matcher_.text_of(bits))).first;
            }
            out[row] = found->second;
        }
    }

private:
    cell_rule_matcher matcher_;
    std::size_t dimensions_;
};

}  // namespace

void add_time_days(const table_meaning& meaning, std::vector<dimension_text>& dimensions) {
    if (!meaning.time_dimension) return;
    dimensions.at(*meaning.time_dimension).days = period_days(meaning);
}

extra_column unit_column(const table_model& model, const table_meaning& meaning) {
    extra_column column;
    column.name = "unit";
    column.dimension = meaning.contents_dimension.value_or(0);
    const std::size_t positions =
        model.dimensions.empty() ? 1 : model.dimensions[column.dimension].positions;
    std::unordered_map<std::string_view, std::int32_t> index_of;
    for (std::size_t p = 0; p < positions; ++p) {
        const std::optional<std::string_view> unit = meaning.unit_at(p);
        if (!unit) {
            column.value_of_position.push_back(-1);
            continue;
        }
        auto found = index_of.find(*unit);
        if (found == index_of.end()) {
            found = index_of.emplace(*unit, static_cast<std::int32_t>(column.texts.size())).first;
            column.texts.emplace_back(*unit);
        }
        column.value_of_position.push_back(found->second);
    }
    return column;
}

extra_column cell_note_column(const table_model& model, const table_meaning& meaning) {
    extra_column column;
    column.name = "cell_note";
    column.by_cells = std::make_shared<note_labeler>(meaning.cell_notes, model);
    return column;
}

extra_column data_note_column(const table_model& model, const table_meaning& meaning) {
    extra_column column;
    column.name = "data_note";
    column.by_cells = std::make_shared<note_labeler>(meaning.data_notes, model);
    return column;
}

}  // namespace cubeflat_engine
