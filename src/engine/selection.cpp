// The one selection of a table: names and texts resolved into positions, the runs of
// consecutive cells they give, and the scanner that skips what lies between.
#include "selection.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>

#include "code_pages.hpp"
#include "table_meaning.hpp"

namespace cubeflat_engine {

namespace {

constexpr std::size_t shown_at_most = 5;

// Table text goes through shown_table_text() before it is quoted, so messages never carry the raw
// text.
std::string quoted(std::string_view text) { return "\"" + shown_table_text(text) + "\""; }

// `"a", "b", "c", ... (12 in all)`: a few of what a table has, for a message.
template <typename Texts>
std::string a_few_of(const Texts& texts) {
    std::string shown;
    std::size_t count = 0;
    // The loop runs on past the fifth text only to count: 12 texts give five quoted ones and then
    // "(12 in all)", while exactly five give no count.
    for (const auto& text : texts) {
        if (count < shown_at_most) shown += (count == 0 ? "" : ", ") + quoted(text);
        ++count;
    }
    if (count > shown_at_most) shown += ", ... (" + std::to_string(count) + " in all)";
    return shown;
}

// Multiplies without wrapping: a product too large for 64 bits becomes the largest value, so a
// huge table can't pass for a small one. Dividing the limit by `a` tests this before multiplying,
// and the zero test guards that division. With a = 2^33 and b = 2^32 the quotient is 2^31 - 1,
// less than b, so the limit is returned.
std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) noexcept {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return a * b;
}

// Looks through every dimension's own name before any column name, so a dimension's name wins over
// an equal column name of another. The match is exact and the first one found is taken.
// `column_names` may be shorter than the list of dimensions.
std::size_t dimension_named(const table_model& model, std::string_view name,
                            const std::vector<std::vector<std::string>>& column_names) {
    for (std::size_t d = 0; d < model.dimensions.size(); ++d) {
        if (model.dimensions[d].name == name) return d;
    }
    for (std::size_t d = 0; d < model.dimensions.size() && d < column_names.size(); ++d) {
        for (const std::string& column : column_names[d]) {
            if (column == name) return d;
        }
    }
    std::vector<std::string_view> names;
    for (const dimension& dim : model.dimensions) names.push_back(dim.name);
    throw std::invalid_argument("No dimension " + quoted(name) + " in the table; it has " +
                                (names.empty() ? std::string("none") : a_few_of(names)));
}

// Adds the positions that `text` names to `into`: those labelled so, else those coded so.
void add_positions_of(const dimension& dim, std::string_view text, std::vector<std::size_t>& into) {
    // Remembers the size because `into` may already hold positions from earlier texts; growth past
    // it is what tells a match. Codes are tried only when no label matched, so a text that is one
    // position's label and another's code selects the label's. A label shared by several positions
    // adds them all.
    const std::size_t before = into.size();
    for (std::size_t p = 0; p < dim.positions; ++p) {
        if (label_at(dim, p) == text) into.push_back(p);
    }
    if (into.size() != before) return;
    for (std::size_t p = 0; p < dim.positions; ++p) {
        if (code_at(dim, p) == text) into.push_back(p);
    }
    if (into.size() != before) return;
    std::vector<std::string_view> labels;
    for (std::size_t p = 0; p < dim.positions; ++p) labels.push_back(label_at(dim, p));
    throw std::invalid_argument(quoted(text) + " is no label or code of " + quoted(dim.name) +
                                "; it has " + a_few_of(labels));
}

}  // namespace

cell_selection::cell_selection(const table_model& model) {
    for (const dimension& dim : model.dimensions) {
        std::vector<std::size_t> all(dim.positions);
        for (std::size_t p = 0; p < all.size(); ++p) all[p] = p;
        positions_.push_back(std::move(all));
        sizes_.push_back(dim.positions);
        whole_.push_back(true);
    }
    cells_ = model.cells();
}

cell_selection::cell_selection(const table_model& model,
                               std::vector<std::vector<std::size_t>> wanted)
    : positions_(std::move(wanted)) {
    if (positions_.size() != model.dimensions.size()) {
        throw std::invalid_argument("A selection needs one list of positions per dimension");
    }
    for (std::size_t d = 0; d < positions_.size(); ++d) {
        std::vector<std::size_t>& list = positions_[d];
        const std::size_t size = model.dimensions[d].positions;
        // Sorted order lets equal positions be dropped as neighbours, and makes the last one the
        // largest, so a single comparison checks the range of the whole list. {3, 1, 3} becomes
        // {1, 3}, which is refused for a dimension of 3 positions.
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        if (!list.empty() && list.back() >= size) {
            throw std::invalid_argument("A selected position beyond its dimension");
        }
        sizes_.push_back(size);
        // With duplicates gone and the range checked, a list as long as the dimension must hold
        // every position.
        whole_.push_back(list.size() == size);
        everything_ = everything_ && whole_.back();
        // An empty list makes the product 0, and it stays 0 whatever the later dimensions select.
        cells_ = saturating_product(cells_, list.size());
    }
}

std::vector<bool> cell_selection::wanted(std::size_t dimension) const {
    // at() throws for a dimension that doesn't exist, which covers the unchecked index below: both
    // vectors have one entry per dimension.
    std::vector<bool> flags(sizes_.at(dimension), false);
    for (const std::size_t p : positions_[dimension]) flags[p] = true;
    return flags;
}

cell_selection select_cells(const table_model& model, const where_terms& where,
                            const std::vector<std::vector<std::string>>& column_names) {
    if (where.empty()) return cell_selection(model);
    std::vector<std::vector<std::size_t>> wanted(model.dimensions.size());
    // Kept apart from `wanted` because an empty list is ambiguous: a named dimension left with no
    // positions selects nothing, while one that was not named is filled with all its positions
    // below.
    std::vector<bool> named(model.dimensions.size(), false);
    std::optional<table_meaning> meaning;  // read only for a total left out
    // Terms that resolve to the same dimension add up, and positions named twice are merged by the
    // cell_selection constructor.
    for (const auto& [name, texts] : where) {
        const std::size_t d = dimension_named(model, name, column_names);
        named[d] = true;
        for (const std::string& text : texts) {
            if (text != not_total_text) {
                add_positions_of(model.dimensions[d], text, wanted[d]);
                continue;
            }
            if (!meaning) meaning = read_table_meaning(model);
            const std::optional<std::size_t> total = meaning->dimensions[d].total;
            for (std::size_t p = 0; p < model.dimensions[d].positions; ++p) {
                // When the dimension has no total, `total` is empty and compares unequal to every
                // position, so all are kept.
                if (p != total) wanted[d].push_back(p);
            }
        }
    }
    for (std::size_t d = 0; d < wanted.size(); ++d) {
        if (named[d]) continue;
        wanted[d].resize(model.dimensions[d].positions);
        for (std::size_t p = 0; p < wanted[d].size(); ++p) wanted[d][p] = p;
    }
    return cell_selection(model, std::move(wanted));
}

// --- runs ----------------------------------------------------------------------------------

selected_runs::selected_runs(const table_model& model, const cell_selection& selection)
    : selection_(&selection) {
    const std::size_t n = model.dimensions.size();
    // A stride is the number of cells between neighbouring positions of a dimension: sizes 2, 3, 4
    // give strides 12, 4, 1.
    strides_.assign(n, 1);
    for (std::size_t d = n; d-- > 1;) {
        strides_[d - 1] = saturating_product(strides_[d], model.dimensions[d].positions);
    }
    total_ = selection.cells();
    // The runs are stretches of the last dimension that does not keep every position; when
    // all keep them, one run of the whole table.
    split_ = 0;
    // For sizes 2, 3, 4 with positions 0 and 2 of the middle dimension, the split is dimension 1
    // and the runs start at cells 0, 8, 12 and 20, each 4 long. Runs from different outer
    // positions may touch, as 8 and 12 do, and are not joined.
    for (std::size_t d = n; d-- > 0;) {
        if (!selection.whole(d)) {
            split_ = d;
            break;
        }
    }
    // With nothing selected there are no stretches, and seek() returns false before it divides by
    // `block_`.
    if (n == 0 || total_ == 0) return;
    const std::vector<std::size_t>& chosen = selection.positions(split_);
    const std::uint64_t inner = strides_[split_];
    std::uint64_t before = 0;
    for (std::size_t i = 0; i < chosen.size();) {
        std::size_t j = i + 1;
        while (j < chosen.size() && chosen[j] == chosen[j - 1] + 1) ++j;
        // The end is exclusive: positions 2, 3, 4, 7 give [2, 5) and [7, 8), whose starts, counted
        // in selected cells, are 0 and 3 * inner.
        stretches_.emplace_back(chosen[i], chosen[j - 1] + 1);
        stretch_starts_.push_back(before);
        before += (j - i) * inner;
        i = j;
    }
    // The selected cells under one choice of outer positions. `outer_` holds indexes into the
    // selection's lists, not positions.
    block_ = before;
    outer_.assign(split_, 0);
}

// Turns the current outer indexes and stretch into table cells; `offset` trims cells off the
// front, so the run still ends where its stretch does.
void selected_runs::give(std::uint64_t offset, run& out) const {
    std::uint64_t base = 0;
    for (std::size_t d = 0; d < split_; ++d) base += selection_->positions(d)[outer_[d]] * strides_[d];
    const auto [first, last] = stretches_[stretch_];
    out.first_cell = base + first * strides_[split_] + offset;
    out.length = (last - first) * strides_[split_] - offset;
}

// `selected` counts selected cells, not table cells. In the example of sizes 2, 3, 4, block_ is 8,
// so seek(13) gives outer index 1 and 5 within the block: one cell into the second stretch, at
// cell 12 + 8 + 1 = 21 with 3 left.
bool selected_runs::seek(std::uint64_t selected, run& out) {
    if (selected >= total_) return false;
    std::uint64_t outer = selected / block_;
    const std::uint64_t within = selected % block_;
    for (std::size_t d = split_; d-- > 0;) {
        const std::size_t count = selection_->positions(d).size();
        outer_[d] = static_cast<std::size_t>(outer % count);
        outer /= count;
    }
    // Finds the first start beyond `within` and steps back one; the first start is 0, so there is
    // always one to step back to.
    stretch_ = static_cast<std::size_t>(
        std::upper_bound(stretch_starts_.begin(), stretch_starts_.end(), within) -
        stretch_starts_.begin() - 1);
    started_ = true;
    give(within - stretch_starts_[stretch_], out);
    return true;
}

bool selected_runs::next(run& out) {
    if (!started_) return seek(0, out);
    if (total_ == 0) return false;
    // Stretches turn fastest; after the last one the outer indexes advance like an odometer, the
    // rightmost first.
    if (++stretch_ == stretches_.size()) {
        stretch_ = 0;
        std::size_t d = split_;
        for (; d-- > 0;) {
            if (++outer_[d] < selection_->positions(d).size()) break;
            outer_[d] = 0;
        }
        // A loop that ends without a break has decremented `d` past zero, which wraps it to the
        // largest value. That also happens at once when split_ is 0.
        if (d == std::numeric_limits<std::size_t>::max()) {
            total_ = 0;  // every run has been given
            return false;
        }
    }
    give(0, out);
    return true;
}

// --- the scanner ---------------------------------------------------------------------------

selected_scanner::selected_scanner(const table_model& model, const cell_selection& selection,
                                   std::size_t threads)
    : selection_(selection), keyed_(model.keyed), threads_(threads), runs_(model, selection),
      tokens_(model.keyed ? std::string_view() : model.data), cell_total_(model.cells()),
      chosen_(model.dimensions.size(), 0), positions_(model.dimensions.size(), 0),
      keyed_cells_(model) {
    // Must be the same text that `tokens_` starts on, since skip_to_run() measures the reader's
    // offset from its beginning.
    piece_ = model.keyed ? std::string_view() : model.data;
    if (!keyed_) return;
    std::vector<std::vector<bool>> stub_wanted;
    for (std::size_t d = 0; d < model.dimensions.size(); ++d) {
        if (d < model.stub_count) stub_wanted.push_back(selection.wanted(d));
        // Stub dimensions get an empty entry so that the list can still be indexed by dimension;
        // their filtering is left to keep_rows().
        heading_wanted_.push_back(d < model.stub_count ? std::vector<bool>() : selection.wanted(d));
    }
    keyed_cells_.keep_rows(std::move(stub_wanted));
    stub_count_ = model.stub_count;
}

bool selected_scanner::next_run() {
    selected_runs::run run;
    if (!runs_.next(run)) {
        complete_ = finished_ = true;
        return false;
    }
    run_start_ = run.first_cell;
    run_left_ = run.length;
    return true;
}

bool selected_scanner::skip_to_run() {
    const char* const at = tokens_.position();
    // Carries the open-quote state along, as the skip may start inside a quoted stretch.
    const token_mark from{static_cast<std::size_t>(at - piece_.data()), tokens_.quotes_open_here()};
    std::uint64_t skipped = 0;
    // The unsigned difference needs values_ not to be past run_start_.
    const token_mark found = skip_value_tokens_on_threads(piece_, from, run_start_ - values_, skipped, threads_);
    values_ += skipped;
    tokens_ = token_reader(piece_.substr(found.offset), found.in_quotes);
    if (values_ == run_start_) return true;
    // The text ran out before the run. If more is coming, this is no end: with values_ at 10, a
    // run at 25 and 8 values skipped, values_ becomes 18 and 7 remain to be skipped.
    finished_ = !more_coming_;
    return false;
}

// Moves to the next selected cell, last dimension fastest, and returns the first dimension
// that moved: 0 for the first cell.
std::size_t selected_scanner::advance() noexcept {
    if (!started_) {
        started_ = true;
        // Takes the first entry of each list, so no dimension's selection may be empty here.
        for (std::size_t d = 0; d < positions_.size(); ++d) positions_[d] = selection_.positions(d)[0];
        return 0;
    }
    for (std::size_t d = chosen_.size(); d-- > 0;) {
        const std::vector<std::size_t>& list = selection_.positions(d);
        if (++chosen_[d] < list.size()) {
            positions_[d] = list[chosen_[d]];
            return d;
        }
        chosen_[d] = 0;
        positions_[d] = list[0];
    }
    // Past the last cell everything is back at the first one, and 0 is returned as for an ordinary
    // move of dimension 0, so the caller has to know when to stop.
    return 0;
}

}  // namespace cubeflat_engine
