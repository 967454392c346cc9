// What a table says beyond its labels and numbers: its time dimension, each content's
// units and decimals, notes on positions and cells, totals and the texts of its symbols,
// read once from the statements for every writer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include "table_model.hpp"
#include "time_periods.hpp"

namespace cubeflat_engine {

// How a dimension may be left out: ELIMINATION names its total, or says YES (summed away).
enum class elimination_kind { none, total, yes };

struct dimension_meaning {
    // Per position; empty where the table says nothing of it.
    using texts = std::vector<std::optional<std::string_view>>;

    bool is_time = false;
    // Of a time dimension: the unit its TLIST names, else the one its first period says.
    std::optional<time_unit> unit;
    // Of a time dimension: per position the text its period is read from (the TIMEVAL
    // item at its place, else its code, else its label).
    std::vector<std::string_view> period_texts;
    std::vector<std::string_view> label_texts;  // the labels, tried where a text does not read
    // TLIST(unit, "first"-"last"): the periods from the first on.
    std::optional<std::pair<std::string_view, std::string_view>> range;
    bool unit_from_tlist = false;  // the TLIST names the unit, which then binds every period

    bool is_contents = false;  // the one CONTVARIABLE names
    texts units, refperiod, baseperiod, last_updated, contact;
    std::vector<std::optional<int>> precision;  // PRECISION of the position

    // VALUENOTE and VALUENOTEX texts per position, several joined (see join_notes).
    texts valuenotes, valuenotesx;
    std::vector<std::string_view> notes;  // NOTE and NOTEX of the variable

    elimination_kind elimination = elimination_kind::none;
    std::string_view elimination_text;     // the label ELIMINATION names
    std::optional<std::size_t> total;      // the position it names, when one matches
};

// One CELLNOTE, CELLNOTEX or DATANOTECELL statement: a position per dimension, or none for
// "*" (every position), and its text.
struct cell_rule {
    std::vector<std::optional<std::uint32_t>> positions;
    std::string_view text;
};

struct table_meaning {
    std::vector<dimension_meaning> dimensions;  // in the model's order
    std::optional<std::size_t> time_dimension;
    std::optional<std::size_t> contents_dimension;

    std::optional<std::string_view> title, contents, source, units, last_updated, contact;
    std::optional<int> decimals, showdecimals;
    std::vector<std::string_view> notes;  // the table's NOTE and NOTEX texts, in file order
    std::vector<cell_rule> cell_notes;    // CELLNOTE and CELLNOTEX, in file order
    std::vector<cell_rule> data_notes;    // DATANOTECELL, in file order
    // The texts of ".", "..", ..., "......", then "-" (DATASYMBOL1..6, DATASYMBOLNIL).
    std::array<std::optional<std::string_view>, 7> symbols;

    // A cell's unit: its content's own UNITS, else the table's UNITS; empty where neither
    // is given. `content` is the position of the contents dimension (ignored without one).
    std::optional<std::string_view> unit_at(std::size_t content) const noexcept;
    // The decimals of a content: its PRECISION, else SHOWDECIMALS, else DECIMALS.
    std::optional<int> decimals_at(std::size_t content) const noexcept;

    // Texts joined from several statements, which the views above may point into.
    std::deque<std::string> joined_notes;
};

// The symbols in the order of table_meaning::symbols.
constexpr std::array<std::string_view, 7> px_symbols{".", "..", "...", "....", ".....", "......", "-"};

// Several note texts for one place are joined in the order of the file, each once, by a
// line feed.
constexpr std::string_view note_separator = "\n";
std::string join_notes(const std::vector<std::string_view>& texts);

// Reads the meaning of `model` (resolved in its chosen language) from its statements.
// Statements are taken in the chosen language by the rule of the table's metadata (another
// language's tagged statements replace the untagged ones keyword by keyword); their
// sub-keys name variables by name and positions by label, else by code, in the language
// of the statement. Never throws for what a table says: a statement that names no
// variable or position of the table is left out.
table_meaning read_table_meaning(const table_model& model);

// The first day of every position of the time dimension, by its unit (read from each
// text when the TLIST names none the format lists). Throws std::invalid_argument naming
// the text and the unit for a period that does not read, and for a table without a time
// dimension.
std::vector<std::int32_t> period_days(const table_meaning& meaning);

// "CCYYMMDD hh:mm" as ISO 8601 ("2021-03-04T09:30:00"); other text unchanged.
std::string iso_timestamp(std::string_view last_updated);

// Finds which notes apply to a cell: per dimension and position, one bit per rule.
class cell_rule_matcher {
public:
    // `kept` gives, per dimension, the model positions that the matcher's positions 0, 1,
    // ... stand for (a selection's, ascending); empty: every position, each itself.
    cell_rule_matcher(const std::vector<cell_rule>& rules, const table_model& model,
                      const std::vector<std::vector<std::size_t>>& kept = {});

    bool empty() const noexcept { return rules_ == 0; }
    std::size_t rule_count() const noexcept { return rules_; }
    std::size_t words() const noexcept { return words_; }
    // Writes into `mask` (words() words) the rules that hold at `positions` (one per
    // dimension); returns false when none does.
    template <typename Position>
    bool match(const Position* positions, std::uint64_t* mask) const noexcept {
        std::uint64_t any = 0;
        for (std::size_t w = 0; w < words_; ++w) {
            std::uint64_t m = ~std::uint64_t{0};
            for (std::size_t d = 0; d < offsets_.size(); ++d) {
                m &= bits_[offsets_[d] + static_cast<std::size_t>(positions[d]) * words_ + w];
            }
            mask[w] = m;
            any |= m;
        }
        return any != 0;
    }
    // The rules that hold for positions[0..count) of the first `count` dimensions, into
    // `mask` (words() words).
    template <typename Position>
    void match_head(const Position* positions, std::size_t count, std::uint64_t* mask) const noexcept {
        for (std::size_t w = 0; w < words_; ++w) {
            std::uint64_t m = ~std::uint64_t{0};
            for (std::size_t d = 0; d < count; ++d) {
                m &= bits_[offsets_[d] + static_cast<std::size_t>(positions[d]) * words_ + w];
            }
            mask[w] = m;
        }
    }
    // The words of the rules that hold at `position` of dimension `d`.
    const std::uint64_t* bits_of(std::size_t d, std::size_t position) const noexcept {
        return bits_.data() + offsets_[d] + position * words_;
    }
    // The rules' texts that `mask` names, joined by join_notes.
    std::string text_of(const std::uint64_t* mask) const;

private:
    const std::vector<cell_rule>* all_ = nullptr;
    std::size_t rules_ = 0;
    std::size_t words_ = 0;
    std::vector<std::size_t> offsets_;  // where each dimension's bits begin
    std::vector<std::uint64_t> bits_;
};

}  // namespace cubeflat_engine
