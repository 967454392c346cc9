// The columns of a table's meaning: dates, units and notes, each by the rule that
// table_meaning reads once for every writer.
#include "meaning_columns.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <unordered_map>

namespace cubeflat_engine {

namespace {

// Lists, for each dimension in the model's order, the table positions that the selection keeps.
// Index i of a list is the i-th kept position: where 2 and 5 are kept, a cell's index 1 means
// table position 5.
std::vector<std::vector<std::size_t>> kept_positions(const cell_selection& selection) {
    std::vector<std::vector<std::size_t>> kept;
    for (std::size_t d = 0; d < selection.dimension_count(); ++d) kept.push_back(selection.positions(d));
    return kept;
}

// The notes of a batch's cells: the rules that hold at each, their texts joined once per
// set of rules met in the batch.
class note_labeler final : public cell_labeler {
public:
    // Its positions are those of the selection, as the writer's cells give them.
    note_labeler(const std::vector<cell_rule>& rules, const table_model& model,
                 const cell_selection& selection)
        : matcher_(rules, model, kept_positions(selection)), dimensions_(model.dimensions.size()) {}

    // Every set of rules gives one text: the sets that hold somewhere are the most.
    std::size_t most_texts() const override {
        // n rules have 2^n - 1 sets that are not empty, so 3 rules give at most 7 texts; the empty
        // set is null and needs none. From 31 rules on the answer stays at 2^31, which also keeps
        // the shift narrower than its type.
        const std::size_t rules = matcher_.rule_count();
        return rules >= 31 ? std::size_t{1} << 31 : (std::size_t{1} << rules) - 1;
    }

    void label(const std::vector<const std::int32_t*>& positions, std::size_t rows,
               index_buffer out, string_dictionary& texts) const override {
        with_indices(out, [&](auto* indices) { label_as(positions, rows, indices, texts); });
    }

    // Returns true in every case, also without rules, when the indices are all -1.
    bool label_odometer(std::uint64_t first, std::size_t rows, const std::vector<std::size_t>& counts,
                        index_buffer out, string_dictionary& texts) const override {
        with_indices(out, [&](auto* indices) { label_odometer_as(first, rows, counts, indices, texts); });
        return true;
    }

private:
    // Index must be a signed type, since -1 stands for a cell without notes.
    template <typename Index>
    void label_as(const std::vector<const std::int32_t*>& positions, std::size_t rows, Index* out,
                  string_dictionary& texts) const {
        // This also keeps `last` from wrapping below zero for a table without dimensions.
        if (matcher_.empty() || dimensions_ == 0) {
            std::fill_n(out, rows, Index{-1});
            return;
        }
        const std::size_t words = matcher_.words();
        const std::size_t last = dimensions_ - 1;
        // The rules of every dimension but the last hold for a run of cells at once: they
        // are looked up again only where one of those dimensions moves.
        std::vector<std::int32_t> at(dimensions_, -1);
        // Each is a bit set over the rules: `head` for those that hold at all dimensions but the
        // last, `mask` for those that hold at the whole cell, `previous` for the mask of the row
        // before.
        std::vector<std::uint64_t> head(words), mask(words), previous(words);
        std::int32_t previous_index = -1;
        bool have_previous = false;
        std::unordered_map<std::string, std::int32_t> index_of_mask;
        for (std::size_t row = 0; row < rows; ++row) {
            // The first row must count as moved by itself: with a single dimension the loop below
            // compares nothing, and `head` would never be filled.
            bool moved = !have_previous;
            for (std::size_t d = 0; d < last; ++d) {
                if (positions[d][row] != at[d]) {
                    at[d] = positions[d][row];
                    moved = true;
                }
            }
            if (moved) matcher_.match_head(at.data(), last, head.data());
            const std::uint64_t* const tail = matcher_.bits_of(last, static_cast<std::size_t>(positions[last][row]));
            std::uint64_t any = 0;
            bool same = have_previous;
            for (std::size_t w = 0; w < words; ++w) {
                // A rule holds at the cell only if both sides have its bit: head 101 and tail 100
                // leave 100.
                mask[w] = head[w] & tail[w];
                any |= mask[w];
                same = same && mask[w] == previous[w];
            }
            // Neighbouring cells often meet the same rules, so the index is repeated, -1 included,
            // without building a key.
            if (same) {
                out[row] = static_cast<Index>(previous_index);
                continue;
            }
            std::int32_t index = -1;
            if (any != 0) {
                // The mask's bytes serve as the key; the length is passed because they may contain
                // zeros.
                std::string key(reinterpret_cast<const char*>(mask.data()), words * sizeof(std::uint64_t));
                auto found = index_of_mask.find(key);
                if (found == index_of_mask.end()) {
                    // The text is joined and appended only when its set is new to this call. The
                    // map lives no longer than the call, as its indices mean something only in the
                    // `texts` given here.
                    found = index_of_mask.emplace(std::move(key), texts.append(matcher_.text_of(mask.data()))).first;
                }
                index = found->second;
            }
            // Swapped only after the mask was looked up; what `mask` then holds is overwritten
            // whole by the next row.
            previous.swap(mask);
            previous_index = index;
            have_previous = true;
            out[row] = static_cast<Index>(index);
        }
    }

    // Cells in odometer order come in rows of the last dimension: every row whose other
    // dimensions meet the same rules has the same notes, so a row's indices are made once
    // per set of rules and copied.
    template <typename Index>
    void label_odometer_as(std::uint64_t first, std::size_t rows, const std::vector<std::size_t>& counts,
                           Index* out, string_dictionary& texts) const {
        if (matcher_.empty() || dimensions_ == 0) {
            std::fill_n(out, rows, Index{-1});
            return;
        }
        const std::size_t words = matcher_.words();
        const std::size_t last = dimensions_ - 1;
        const std::size_t row_length = counts[last];
        std::vector<std::size_t> at(dimensions_);
        std::uint64_t rest = first;
        // Splits the cell number into positions, the last dimension moving fastest: with counts 2,
        // 3, 4, cell 17 gives 1, then 4 % 3 = 1, then 1, so the cell is (1, 1, 1). No count may be
        // zero.
        for (std::size_t d = dimensions_; d-- > 0;) {
            at[d] = static_cast<std::size_t>(rest % counts[d]);
            rest /= counts[d];
        }
        std::unordered_map<std::string, std::int32_t> index_of_mask;
        // Two caches: rows by head, texts by full mask. Different heads can leave the same mask at
        // a cell, and then share one text through `index_of_mask`.
        std::unordered_map<std::string, std::vector<Index>> row_of_head;
        std::vector<std::uint64_t> head(words), mask(words);
        const auto index_of = [&](const std::uint64_t* m) -> std::int32_t {
            std::uint64_t any = 0;
            for (std::size_t w = 0; w < words; ++w) any |= m[w];
            if (any == 0) return -1;
            std::string key(reinterpret_cast<const char*>(m), words * sizeof(std::uint64_t));
            auto found = index_of_mask.find(key);
            if (found == index_of_mask.end()) {
                found = index_of_mask.emplace(std::move(key), texts.append(matcher_.text_of(m))).first;
            }
            return found->second;
        };
        std::size_t done = 0;
        while (done < rows) {
            matcher_.match_head(at.data(), last, head.data());
            std::string key(reinterpret_cast<const char*>(head.data()), words * sizeof(std::uint64_t));
            auto found = row_of_head.find(key);
            if (found == row_of_head.end()) {
                // The row is made whole even where the batch starts or ends inside it, so that
                // later rows with the same head can copy any part. `texts` may thus receive a text
                // that no cell of the batch uses.
                std::vector<Index> row(row_length);
                for (std::size_t p = 0; p < row_length; ++p) {
                    const std::uint64_t* const tail = matcher_.bits_of(last, p);
                    for (std::size_t w = 0; w < words; ++w) mask[w] = head[w] & tail[w];
                    row[p] = static_cast<Index>(index_of(mask.data()));
                }
                found = row_of_head.emplace(std::move(key), std::move(row)).first;
            }
            const std::size_t from = at[last];
            // Only the first row can start past 0 and only the final one can stop early: with rows
            // of 4, a start at 1 and 6 cells, 3 are copied, then 3.
            const std::size_t n = std::min(row_length - from, rows - done);
            std::copy_n(found->second.data() + from, n, out + done);
            done += n;
            at[last] = 0;
            // Carries like an odometer: with counts 2, 3, 4, row (0, 2) is followed by (1, 0).
            for (std::size_t d = last; d-- > 0;) {  // the next row
                if (++at[d] < counts[d]) break;
                at[d] = 0;
            }
        }
    }

    // Nothing else is kept between calls: both ways of labelling hold their masks and caches in
    // locals.
    cell_rule_matcher matcher_;
    std::size_t dimensions_;
};

}  // namespace

void add_time_days(const table_meaning& meaning, const cell_selection& selection,
                   std::vector<dimension_text>& dimensions) {
    if (!meaning.time_dimension) return;
    const std::size_t time = *meaning.time_dimension;
    const std::vector<std::int32_t> days = period_days(meaning);
    dimension_text& dimension = dimensions.at(time);
    dimension.as_dates = true;
    dimension.days.clear();
    // `days` covers every position of the table, so it is indexed by table position, while the
    // result follows the selection's order.
    for (const std::size_t p : selection.positions(time)) dimension.days.push_back(days.at(p));
}

extra_column unit_column(const table_model& model, const cell_selection& selection,
                         const table_meaning& meaning) {
    extra_column column;
    column.name = "unit";
    // Without a contents variable the column hangs on the first dimension, and unit_at is asked at
    // each of its kept positions.
    column.dimension = meaning.contents_dimension.value_or(0);
    // A table without dimensions still gets one entry, for position 0, as there is no dimension to
    // ask the selection about.
    const std::vector<std::size_t> positions =
        model.dimensions.empty() ? std::vector<std::size_t>{0} : selection.positions(column.dimension);
    // The keys view the text that unit_at returns, not the strings in `column.texts`, which may
    // move as that vector grows.
    std::unordered_map<std::string_view, std::int32_t> index_of;
    for (const std::size_t p : positions) {
        const std::optional<std::string_view> unit = meaning.unit_at(p);
        if (!unit) {
            // A null still takes its place, so that entry i stays with the i-th kept position.
            column.value_of_position.push_back(-1);
            continue;
        }
        auto found = index_of.find(*unit);
        if (found == index_of.end()) {
            // The size before the append is the new text's index: units kg, t, kg give texts kg, t
            // and values 0, 1, 0.
            found = index_of.emplace(*unit, static_cast<std::int32_t>(column.texts.size())).first;
            column.texts.emplace_back(*unit);
        }
        column.value_of_position.push_back(found->second);
    }
    return column;
}

namespace {

extra_column note_column(std::string name, const std::vector<cell_rule>& rules,
                         const table_model& model, const cell_selection& selection) {
    extra_column column;
    column.name = std::move(name);
    // No text is joined here: the labeler does that batch by batch, and copies of the column share
    // it.
    column.by_cells = std::make_shared<note_labeler>(rules, model, selection);
    return column;
}

}  // namespace

extra_column cell_note_column(const table_model& model, const cell_selection& selection,
                              const table_meaning& meaning) {
    return note_column("cell_note", meaning.cell_notes, model, selection);
}

extra_column data_note_column(const table_model& model, const cell_selection& selection,
                              const table_meaning& meaning) {
    return note_column("data_note", meaning.data_notes, model, selection);
}

}  // namespace cubeflat_engine
