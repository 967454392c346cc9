// What a table says beyond its labels and numbers, read from its statements in the chosen
// language: the time dimension, per-content properties, notes, totals and symbol texts.
#include "table_meaning.hpp"

#include <algorithm>
#include <stdexcept>

#include "utils.hpp"

namespace cubeflat_engine {

namespace {

using cubeflat_utils::trim_view;

// The statements of the chosen language, by the rule of the table's metadata: for the
// default language the untagged ones, and those tagged with it where no untagged one has
// the same keyword and sub-keys; for another language its tagged ones, and the untagged
// ones of every keyword it does not translate.
std::vector<const statement*> statements_in(const table_model& model) {
    // Pointers are gathered in statement order in both branches. read_table_meaning relies on that
    // order, since it keeps the first statement for a single-valued place and joins notes in the
    // order they come.
    std::vector<const statement*> chosen;
    const std::string_view language = model.language;
    if (language.empty()) {
        for (const statement& s : model.statements) {
            if (s.language.empty()) {
                chosen.push_back(&s);
            } else if (!model.default_language.empty() && s.language == model.default_language) {
                // A statement tagged with the default language counts only when no untagged one
                // has the same keyword and the same sub-keys. With an untagged NOTE("sex")
                // present, a tagged NOTE("sex") is dropped while a tagged NOTE("age") is kept.
                const bool untagged_exists =
                    std::any_of(model.statements.begin(), model.statements.end(),
                                [&s](const statement& u) {
                                    return u.language.empty() && u.keyword == s.keyword &&
                                           u.sub_keys == s.sub_keys;
                                });
                if (!untagged_exists) chosen.push_back(&s);
            }
        }
        return chosen;
    }
    // Here the comparison is by keyword alone, without sub-keys. One VALUENOTE tagged with the
    // chosen language therefore hides each untagged VALUENOTE, even those for positions that the
    // tagged ones do not mention.
    std::vector<std::string_view> translated;
    for (const statement& s : model.statements) {
        if (s.language == language) translated.push_back(s.keyword);
    }
    for (const statement& s : model.statements) {
        if (s.language == language ||
            (s.language.empty() &&
             std::find(translated.begin(), translated.end(), s.keyword) == translated.end())) {
            chosen.push_back(&s);
        }
    }
    return chosen;
}

// The text of a statement's value: its one item (a string, a word), or the value as it
// stands when it is a list.
std::string_view text_of(const statement& s) {
    // The result is a view of the statement's own text, so it is valid only as long as the
    // statement is.
    if (s.items.size() == 1) return s.items.front();
    return trim_view(s.value);
}

// Reads one to three ASCII digits: "12" becomes 1 * 10 + 2 = 12. A sign, a blank inside the text
// or a fourth digit gives no number, so a caller can leave its place open for a later statement.
// The length limit also keeps the sum far from overflowing an int.
std::optional<int> number_in(const statement& s) {
    const std::string_view text = text_of(s);
    if (text.empty() || text.size() > 3) return std::nullopt;
    int n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Names and texts of the dimensions in one language, to match a statement's sub-keys in
// the language it is written in.
struct names_in_language {
    // The three lists run in parallel, indexed by the dimension's place in the model. An entry of
    // labels or codes may be null, which position() checks before searching.
    std::vector<std::string_view> names;
    std::vector<const value_list*> labels;
    std::vector<const value_list*> codes;
};

// Copies views and pointers rather than texts, so the model must outlive the result.
names_in_language names_of(const table_model& model) {
    names_in_language found;
    for (const dimension& dim : model.dimensions) {
        found.names.push_back(dim.name);
        found.labels.push_back(dim.labels);
        found.codes.push_back(dim.codes);
    }
    return found;
}

// Matches a statement's sub-keys in its own language: the chosen language's names and
// texts for a statement tagged with it, else the default language's.
class sub_key_matcher {
public:
    // Both models must outlive the matcher. Without a defaults model the chosen names serve for
    // both languages; the initializer of default_ then copies chosen_, which must therefore stay
    // declared before it.
    sub_key_matcher(const table_model& model, const table_model* defaults)
        : chosen_(names_of(model)), default_(defaults != nullptr ? names_of(*defaults) : chosen_),
          language_(model.language) {}

    // Gives the index of the dimension called `name`. The statement's own language is searched
    // first and the other one second, so a sub-key left in the other language still finds its
    // dimension, while a name present in both goes to the statement's language.
    std::optional<std::size_t> variable(const statement& s, std::string_view name) const {
        const names_in_language& first = in(s);
        // Identity is compared, not content: in() returns a reference to one of the two members,
        // so the address tells which one is left to try.
        const names_in_language& other = &first == &chosen_ ? default_ : chosen_;
        for (const names_in_language* names : {&first, &other}) {
            const auto at = std::find(names->names.begin(), names->names.end(), name);
            if (at != names->names.end()) return static_cast<std::size_t>(at - names->names.begin());
        }
        return std::nullopt;
    }

    // A position named by its label, else by its code.
    std::optional<std::size_t> position(const statement& s, std::size_t d,
                                        std::string_view text) const {
        // The search order is own-language labels, own-language codes, then the other language's
        // labels and codes. The same `d` indexes both sets, so the two models must list the same
        // dimensions in the same order.
        const names_in_language& first = in(s);
        const names_in_language& other = &first == &chosen_ ? default_ : chosen_;
        for (const names_in_language* names : {&first, &other}) {
            for (const value_list* list : {names->labels[d], names->codes[d]}) {
                if (list == nullptr) continue;
                const auto at = std::find(list->begin(), list->end(), text);
                if (at != list->end()) return static_cast<std::size_t>(at - list->begin());
            }
        }
        // A dimension without labels has one position, named by the dimension's name.
        if (first.labels[d] == nullptr && text == first.names[d]) return 0;
        return std::nullopt;
    }

private:
    // Only a statement tagged with the chosen language uses chosen_. An untagged one goes to
    // default_, also when it was taken because the chosen language does not translate its keyword.
    const names_in_language& in(const statement& s) const noexcept {
        return !language_.empty() && s.language == language_ ? chosen_ : default_;
    }

    // Keep this order of members: the constructor may build default_ from chosen_.
    names_in_language chosen_;
    names_in_language default_;
    std::string_view language_;
};

bool is_keyword(const statement& s, std::string_view keyword) { return s.keyword == keyword; }

// TIMEVAL("var")=TLIST(unit),"p1","p2",...; or TLIST(unit, "first"-"last");
struct timeval_value {
    // Empty when the value has no complete TLIST(...), which leaves the unit to be found from the
    // periods' own texts.
    std::string_view unit_word;
    std::vector<std::string_view> items;
    std::optional<std::pair<std::string_view, std::string_view>> range;
};

// Splits the value into the unit, an optional range and the listed periods. For
// TLIST(A1),"2001","2002" the unit word is A1, there is no range, and the items come from what
// follows the closing bracket.
timeval_value read_timeval(std::string_view value) {
    timeval_value found;
    const std::size_t open = value.find("TLIST(");
    // A missing "TLIST(" leaves `close` at npos too, so one test covers both a value without TLIST
    // and one without its closing bracket. Either is read as a plain quoted list.
    const std::size_t close = open == std::string_view::npos ? open : value.find(')', open);
    if (close == std::string_view::npos) {
        found.items = cubeflat_utils::split_quoted_list_sv(value);
        return found;
    }
    // The 6 is the length of "TLIST(". With TLIST at 0 and the bracket at 8, the text inside
    // starts at 6 and is 8 - 0 - 6 = 2 characters long.
    const std::string_view inside = value.substr(open + 6, close - open - 6);
    const std::size_t comma = inside.find(',');
    found.unit_word = trim_view(inside.substr(0, comma));
    while (!found.unit_word.empty() && (found.unit_word.back() == '\t')) found.unit_word.remove_suffix(1);
    if (comma != std::string_view::npos) {
        const std::string_view range = inside.substr(comma + 1);
        // The search starts at the second quote, so a hyphen within the first period is not taken
        // for the one between the two. In "2001-01"-"2001-03" the quotes are at 0 and 8 and the
        // dash found is at 9. Without quotes the first hyphen counts.
        const std::size_t dash = range.find('-', range.find('"') == std::string_view::npos
                                                     ? 0
                                                     : range.find('"', range.find('"') + 1));
        if (dash != std::string_view::npos) {
            found.range.emplace(trim_view(range.substr(0, dash)), trim_view(range.substr(dash + 1)));
        }
    }
    found.items = cubeflat_utils::split_quoted_list_sv(value.substr(close + 1));
    return found;
}

// The first statement for a place wins, and a place beyond the list is ignored.
void set_text(dimension_meaning::texts& texts, std::size_t at, std::string_view text) {
    if (at < texts.size() && !texts[at]) texts[at] = text;
}

// Texts that several statements give one place: joined later, so kept as lists here.
using text_lists = std::vector<std::vector<std::string_view>>;

// Keeps each different text once per place, in the order given. A place beyond the lists is
// ignored.
void add_text(text_lists& lists, std::size_t at, std::string_view text) {
    if (at >= lists.size()) return;
    std::vector<std::string_view>& list = lists[at];
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

}  // namespace

// The texts "a", "b", "a" give "a", a line feed and "b". Repeats are looked for here as well
// because not every caller has filtered them: cell_rule_matcher::text_of passes the texts of its
// rules as they are.
std::string join_notes(const std::vector<std::string_view>& texts) {
    std::string joined;
    std::vector<std::string_view> seen;
    for (const std::string_view text : texts) {
        if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
        // The test is on `seen`, not on `joined`, so a first text that is empty still gets its
        // separator.
        if (!seen.empty()) joined.append(note_separator);
        joined.append(text);
        seen.push_back(text);
    }
    return joined;
}

// A content without a unit of its own, or beyond the list, falls through to the table's unit.
std::optional<std::string_view> table_meaning::unit_at(std::size_t content) const noexcept {
    if (contents_dimension) {
        const dimension_meaning& c = dimensions[*contents_dimension];
        if (content < c.units.size() && c.units[content]) return c.units[content];
    }
    return units;
}

std::optional<int> table_meaning::decimals_at(std::size_t content) const noexcept {
    if (contents_dimension) {
        const dimension_meaning& c = dimensions[*contents_dimension];
        if (content < c.precision.size() && c.precision[content]) return c.precision[content];
    }
    // SHOWDECIMALS is tested for presence, not for its value, so a given 0 still goes before
    // DECIMALS.
    return showdecimals ? showdecimals : decimals;
}

// Works in steps that depend on each other: size the per-position lists, find the contents
// dimension, sort the statements into their places, fold the position notes, then settle the time
// dimension. Except for the notes joined into joined_notes, the texts kept are views, so the
// model's texts must outlive the result.
table_meaning read_table_meaning(const table_model& model) {
    table_meaning meaning;
    // Statements in the default language name the default language's texts.
    table_model defaults;
    // The same statements are resolved a second time without a chosen language, just to have the
    // default language's names for matching. `defaults` ends with this function, so nothing in the
    // result may point into it.
    if (!model.language.empty()) {
        defaults.statements = model.statements;
        resolve_dimensions(defaults, {});
    }
    const sub_key_matcher match(model, model.language.empty() ? nullptr : &defaults);
    const std::size_t count = model.dimensions.size();
    meaning.dimensions.resize(count);
    std::vector<text_lists> valuenotes(count), valuenotesx(count);
    for (std::size_t d = 0; d < count; ++d) {
        dimension_meaning& m = meaning.dimensions[d];
        const std::size_t n = model.dimensions[d].positions;
        // Sizing the lists to the dimension's positions first lets later writes use a matched
        // position as an index directly.
        for (auto* texts : {&m.units, &m.refperiod, &m.baseperiod, &m.last_updated, &m.contact}) {
            texts->resize(n);
        }
        m.precision.resize(n);
        valuenotes[d].resize(n);
        valuenotesx[d].resize(n);
    }

    const std::vector<const statement*> chosen = statements_in(model);
    std::optional<std::size_t> timeval_dimension, typed_time_dimension;
    const statement* timeval = nullptr;
    // CONTVARIABLE first: the per-content statements name its positions.
    for (const statement* s : chosen) {
        // A CONTVARIABLE that names no dimension leaves the place empty, so a later one can still
        // fill it.
        if (is_keyword(*s, "CONTVARIABLE") && s->sub_keys.empty() && !meaning.contents_dimension) {
            meaning.contents_dimension = match.variable(*s, text_of(*s));
        }
    }
    if (meaning.contents_dimension) meaning.dimensions[*meaning.contents_dimension].is_contents = true;

    // Maps a keyword to the contents dimension's list for it. Null without a contents dimension,
    // in which case the caller leaves the statement out.
    const auto per_content = [&](std::string_view keyword) -> dimension_meaning::texts* {
        if (!meaning.contents_dimension) return nullptr;
        dimension_meaning& c = meaning.dimensions[*meaning.contents_dimension];
        if (keyword == "UNITS") return &c.units;
        if (keyword == "REFPERIOD") return &c.refperiod;
        if (keyword == "BASEPERIOD") return &c.baseperiod;
        if (keyword == "LAST-UPDATED") return &c.last_updated;
        if (keyword == "CONTACT") return &c.contact;
        return nullptr;
    };
    const auto first_of = [](std::optional<std::string_view>& place, std::string_view text) {
        if (!place) place = text;
    };

    for (const statement* s : chosen) {
        const statement& st = *s;
        const std::string_view keyword = st.keyword;
        const value_list& keys = st.sub_keys;
        // `timeval` is set only once the variable is found, so a TIMEVAL for an unknown variable
        // does not block a later one.
        if (keyword == "TIMEVAL" && keys.size() == 1 && !timeval) {
            timeval_dimension = match.variable(st, keys[0]);
            if (timeval_dimension) timeval = s;
        } else if (keyword == "VARIABLE-TYPE" && keys.size() == 1 && !typed_time_dimension) {
            // The type is compared without regard to ASCII case; adding 32 turns 'T' (84) into 't'
            // (116) whatever the locale.
            std::string type(text_of(st));
            std::transform(type.begin(), type.end(), type.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
            if (type == "time") typed_time_dimension = match.variable(st, keys[0]);
        } else if (keyword == "UNITS" || keyword == "REFPERIOD" || keyword == "BASEPERIOD" ||
                   keyword == "LAST-UPDATED" || keyword == "CONTACT") {
            // Without sub-keys the statement speaks for the whole table. Only UNITS, LAST-UPDATED
            // and CONTACT have such a place; REFPERIOD and BASEPERIOD without sub-keys are left
            // out.
            if (keys.empty()) {
                if (keyword == "UNITS") first_of(meaning.units, text_of(st));
                if (keyword == "LAST-UPDATED") first_of(meaning.last_updated, text_of(st));
                if (keyword == "CONTACT") first_of(meaning.contact, text_of(st));
            } else if (dimension_meaning::texts* texts = per_content(keyword)) {
                // A content named alone, or as ("variable", "content").
                const std::string_view content = keys.back();
                if (const auto p = match.position(st, *meaning.contents_dimension, content)) {
                    set_text(*texts, *p, text_of(st));
                }
            }
        } else if (keyword == "PRECISION" && keys.size() == 2) {
            const auto d = match.variable(st, keys[0]);
            const auto p = d ? match.position(st, *d, keys[1]) : std::nullopt;
            const auto n = number_in(st);
            // `p` is set only when `d` is, so this test also guards the use of *d. A value that
            // number_in refuses leaves the place open for the next PRECISION.
            if (p && n && !meaning.dimensions[*d].precision[*p]) meaning.dimensions[*d].precision[*p] = n;
        } else if ((keyword == "VALUENOTE" || keyword == "VALUENOTEX") && keys.size() == 2) {
            const auto d = match.variable(st, keys[0]);
            const auto p = d ? match.position(st, *d, keys[1]) : std::nullopt;
            if (p) add_text((keyword == "VALUENOTE" ? valuenotes : valuenotesx)[*d], *p, text_of(st));
        } else if ((keyword == "NOTE" || keyword == "NOTEX") && keys.size() <= 1) {
            // Table notes and variable notes are kept one by one with their repeats, unlike the
            // notes on positions, which add_text filters.
            if (keys.empty()) {
                meaning.notes.push_back(text_of(st));
            } else if (const auto d = match.variable(st, keys[0])) {
                meaning.dimensions[*d].notes.push_back(text_of(st));
            }
        } else if ((keyword == "CELLNOTE" || keyword == "CELLNOTEX" || keyword == "DATANOTECELL") &&
                   keys.size() == count && count != 0) {
            // Sub-keys are matched by place: the first belongs to the first dimension, and so on.
            // For three dimensions, ("*", "men", "2001") gives a rule with no position for the
            // first and one position for each of the others.
            cell_rule rule;
            rule.text = text_of(st);
            bool placed = true;
            for (std::size_t d = 0; d < count && placed; ++d) {
                if (keys[d] == "*") {
                    rule.positions.emplace_back();
                } else if (const auto p = match.position(st, d, keys[d])) {
                    rule.positions.emplace_back(static_cast<std::uint32_t>(*p));
                } else {
                    // One key that matches nothing drops the whole rule. Keeping it in part would
                    // make the note apply to more cells than it names.
                    placed = false;
                }
            }
            if (placed) (keyword == "DATANOTECELL" ? meaning.data_notes : meaning.cell_notes).push_back(rule);
        } else if (keyword == "ELIMINATION" && keys.size() == 1) {
            const auto d = match.variable(st, keys[0]);
            // The first ELIMINATION that names a known variable decides; later ones for the same
            // dimension are skipped.
            if (!d || meaning.dimensions[*d].elimination != elimination_kind::none) continue;
            dimension_meaning& m = meaning.dimensions[*d];
            const std::string_view text = text_of(st);
            const std::size_t first = st.value.find_first_not_of(" \t");
            // Quotes tell the keyword YES from a label spelled the same way, and `items` alone
            // does not show them, so the raw value is looked at. A quoted "YES" is a total only if
            // the dimension has such a position; otherwise it still means that the dimension may
            // be summed away.
            const bool unquoted = first == std::string_view::npos || st.value[first] != '"';
            const auto p = match.position(st, *d, text);
            if (text == "YES" && (unquoted || !p)) {
                m.elimination = elimination_kind::yes;
            } else {
                m.elimination = elimination_kind::total;
                m.elimination_text = text;
                // Stays empty when the text matches no position; elimination_text still holds what
                // was named.
                m.total = p;
            }
        } else if (keys.empty()) {
            if (keyword == "TITLE") first_of(meaning.title, text_of(st));
            else if (keyword == "CONTENTS") first_of(meaning.contents, text_of(st));
            else if (keyword == "SOURCE") first_of(meaning.source, text_of(st));
            else if (keyword == "DECIMALS" && !meaning.decimals) meaning.decimals = number_in(st);
            else if (keyword == "SHOWDECIMALS" && !meaning.showdecimals) meaning.showdecimals = number_in(st);
            else if (keyword == "DATASYMBOLNIL") first_of(meaning.symbols[6], text_of(st));
            else if (keyword.size() == 11 && keyword.substr(0, 10) == "DATASYMBOL" &&
                     keyword[10] >= '1' && keyword[10] <= '6') {
                // The digit gives the place: DATASYMBOL3 goes to '3' - '1' = 2, the slot of "...".
                // Slot 6 belongs to DATASYMBOLNIL.
                first_of(meaning.symbols[static_cast<std::size_t>(keyword[10] - '1')], text_of(st));
            }
        }
    }

    for (std::size_t d = 0; d < count; ++d) {
        dimension_meaning& m = meaning.dimensions[d];
        m.valuenotes.resize(valuenotes[d].size());
        m.valuenotesx.resize(valuenotesx[d].size());
        for (std::size_t p = 0; p < valuenotes[d].size(); ++p) {
            for (auto [lists, texts] : {std::pair{&valuenotes[d], &m.valuenotes},
                                        std::pair{&valuenotesx[d], &m.valuenotesx}}) {
                const std::vector<std::string_view>& list = (*lists)[p];
                // A single note stays a view of its statement. Several need a new string, which
                // must live in the result: joined_notes is a deque, so adding to it does not move
                // the strings that earlier views point into. A place without notes stays unset.
                if (list.size() == 1) {
                    (*texts)[p] = list.front();
                } else if (list.size() > 1) {
                    (*texts)[p] = meaning.joined_notes.emplace_back(join_notes(list));
                }
            }
        }
    }

    // TIMEVAL goes before VARIABLE-TYPE, since it can also give the unit and the periods.
    meaning.time_dimension = timeval_dimension ? timeval_dimension : typed_time_dimension;
    if (meaning.time_dimension) {
        const std::size_t d = *meaning.time_dimension;
        dimension_meaning& m = meaning.dimensions[d];
        const dimension& dim = model.dimensions[d];
        m.is_time = true;
        timeval_value tv;
        // Without a TIMEVAL, `tv` stays empty, and the period texts come from code_at for each
        // position.
        if (timeval != nullptr && timeval_dimension == meaning.time_dimension) tv = read_timeval(timeval->value);
        m.unit = unit_named(tv.unit_word);
        // The items are used only when there is exactly one per position. With 4 items for 5
        // positions there is no telling which is missing, so code_at supplies the text of all
        // five.
        const bool listed = tv.items.size() == dim.positions;
        for (std::size_t p = 0; p < dim.positions; ++p) {
            m.period_texts.push_back(listed ? tv.items[p] : code_at(dim, p));
            m.label_texts.push_back(label_at(dim, p));
        }
        m.range = tv.range;
        if (!m.unit) {
            // Positions are tried in order, each by its period text and then by its label, and the
            // first text that reads as a period gives the unit. The start of the range is tried
            // last.
            for (std::size_t p = 0; p < dim.positions && !m.unit; ++p) {
                for (const std::string_view text : {m.period_texts[p], m.label_texts[p]}) {
                    if (const auto read = read_period(text, std::nullopt)) {
                        m.unit = read->unit;
                        break;
                    }
                }
            }
            if (!m.unit && m.range) {
                if (const auto read = read_period(m.range->first, std::nullopt)) m.unit = read->unit;
            }
        }
        // Asks again whether the TLIST itself named a unit, because m.unit may by now hold one
        // found in a text. period_days binds the periods only to a unit from the TLIST.
        m.unit_from_tlist = unit_named(tv.unit_word).has_value();
    }
    return meaning;
}

// Tries the range first and falls back on the texts of the positions, so the result has one day
// per position in either case.
std::vector<std::int32_t> period_days(const table_meaning& meaning) {
    if (!meaning.time_dimension) throw std::invalid_argument("The table has no time dimension");
    const dimension_meaning& m = meaning.dimensions[*meaning.time_dimension];
    // A unit that the TLIST names binds every period; otherwise each text says its own.
    const std::optional<time_unit> unit = m.unit_from_tlist ? m.unit : std::nullopt;
    std::vector<std::int32_t> days;
    days.reserve(m.period_texts.size());
    if (m.range) {
        // An end of the range that does not read throws here, before the positions' own texts are
        // tried.
        period p = period_of(m.range->first, unit);
        const period last = period_of(m.range->second, unit);
        for (std::size_t i = 0; i < m.period_texts.size(); ++i) {
            days.push_back(p.first_day);
            p = next_period(p);
        }
        // The range is accepted only if counting on from its start reaches its end at the last
        // position. From 2001 to 2004 by year, 4 positions end on 2004 and agree; 5 would end on
        // 2005, and the days are then read again from the texts.
        if (days.empty() || days.back() == last.first_day) return days;
        days.clear();  // the range and the positions disagree: the positions' texts decide
    }
    for (std::size_t i = 0; i < m.period_texts.size(); ++i) {
        std::optional<period> p = read_period(m.period_texts[i], unit);
        if (!p) p = read_period(m.label_texts[i], unit);
        if (!p) period_of(m.period_texts[i], unit);  // throws, naming the text
        // Reading through `p` is valid here only because the call above throws when neither text
        // gave a period.
        days.push_back(p->first_day);
    }
    return days;
}

std::string iso_timestamp(std::string_view text) {
    text = trim_view(text);
    const auto digits = [&](std::size_t from, std::size_t n) {
        // The length is checked first, so the loop cannot read past the end of the text.
        if (text.size() < from + n) return false;
        for (std::size_t i = from; i < from + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
        }
        return true;
    };
    // "20210304" gives "2021-03-04". Eight leading digits followed by anything but a blank, such
    // as a ninth digit, are not taken for a date.
    if (text.size() >= 8 && digits(0, 8) && (text.size() == 8 || text[8] == ' ')) {
        std::string iso = std::string(text.substr(0, 4)) + "-" + std::string(text.substr(4, 2)) +
                          "-" + std::string(text.substr(6, 2));
        // In "20210304 09:30" the hour is at 9, the colon at 11 and the minutes at 12, 14
        // characters in all. The five characters from 9 are copied and ":00" is added for the
        // seconds.
        if (text.size() == 14 && digits(9, 2) && text[11] == ':' && digits(12, 2)) {
            iso += "T" + std::string(text.substr(9, 5)) + ":00";
        }
        return iso;
    }
    return std::string(text);
}

// Only the address of `rules` is kept, so the vector must outlive the matcher and stay unchanged.
// The word count rounds up: 70 rules need (70 + 63) / 64 = 2 words, and no rules need 0.
cell_rule_matcher::cell_rule_matcher(const std::vector<cell_rule>& rules, const table_model& model,
                                     const std::vector<std::vector<std::size_t>>& kept)
    : all_(&rules), rules_(rules.size()), words_((rules.size() + 63) / 64) {
    if (!kept.empty() && kept.size() != model.dimensions.size()) {
        throw std::invalid_argument("The positions kept need one list per dimension");
    }
    const auto kept_of = [&](std::size_t d) {
        return kept.empty() ? model.dimensions[d].positions : kept[d].size();
    };
    // The bits lie in one array, `words_` words per position, dimension after dimension. With 2
    // words, a first dimension of 3 positions fills words 0 to 5 and the second begins at offset
    // 6.
    std::size_t size = 0;
    for (std::size_t d = 0; d < model.dimensions.size(); ++d) {
        offsets_.push_back(size);
        size += kept_of(d) * words_;
    }
    bits_.assign(size, 0);
    for (std::size_t r = 0; r < rules.size(); ++r) {
        // Rule 70 is bit 70 % 64 = 6 of word 70 / 64 = 1. match() combines the words of one
        // position per dimension with AND, so a rule's bit survives only if each dimension allows
        // it.
        const std::uint64_t bit = std::uint64_t{1} << (r % 64);
        const std::size_t word = r / 64;
        for (std::size_t d = 0; d < offsets_.size(); ++d) {
            // Each rule needs one entry per dimension, as read_table_meaning builds them.
            const std::optional<std::uint32_t> at = rules[r].positions[d];
            for (std::size_t i = 0; i < kept_of(d); ++i) {
                // `i` is the matcher's position and `p` the model's. If a dimension keeps
                // positions 2 and 5, a rule on 5 sets its bit at i = 1, and a rule on 3 sets none
                // there and so matches no cell.
                const std::size_t p = kept.empty() ? i : kept[d][i];
                // A rule without a position for this dimension ("*") sets its bit at each kept
                // position.
                if (!at || *at == p) bits_[offsets_[d] + i * words_ + word] |= bit;
            }
        }
    }
}

std::string cell_rule_matcher::text_of(const std::uint64_t* mask) const {
    std::vector<std::string_view> texts;
    // Goes by the number of rules, not by the bits of the mask. match_head with a count of 0
    // leaves all bits set, including those past the last rule, and these must not be used as
    // indexes.
    for (std::size_t r = 0; r < rules_; ++r) {
        if ((mask[r / 64] >> (r % 64)) & 1) texts.push_back((*all_)[r].text);
    }
    return join_notes(texts);
}

}  // namespace cubeflat_engine
