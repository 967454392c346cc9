// Tests of a table's meaning: time dimension, per-content properties, notes, totals, symbols.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/table_meaning.hpp"
#include "engine/table_model.hpp"

namespace {

using cubeflat_engine::cell_rule_matcher;
using cubeflat_engine::elimination_kind;
using cubeflat_engine::iso_date;
using cubeflat_engine::period_days;
using cubeflat_engine::read_table_meaning;
using cubeflat_engine::read_table_model;
using cubeflat_engine::table_meaning;
using cubeflat_engine::table_model;
using cubeflat_engine::time_unit;

// Turns PX text written inline into a table model, then into the meaning drawn from it, and
// compares the fields that come out. The tests call read_table_model first and hand its result to
// read_table_meaning; dates_of carries on through period_days and iso_date to get one ISO date per
// position of the time dimension. Many texts in a meaning are string views, so the tests hold the
// model in a local beside the meaning. One two-language table, contents_table, serves the tests of
// units, notes, totals and symbols.
std::vector<std::string> dates_of(const std::string& px) {
    const table_model model = read_table_model(px, "");
    const table_meaning meaning = read_table_meaning(model);
    std::vector<std::string> dates;
    for (const auto day : period_days(meaning)) dates.push_back(iso_date(day));
    return dates;
}

// One row of the list below: statements about "t" and what they should give. The dates are
// compared as a whole vector, so their number and order count as well as the days.
struct time_case {
    const char* name;
    const char* statements;  // beside STUB="region"; HEADING="t";
    std::vector<std::string> dates;
    std::optional<time_unit> unit;
};

class time_dimension : public testing::TestWithParam<time_case> {};

TEST_P(time_dimension, gives_each_position_its_first_day) {
    const time_case& c = GetParam();
    // "region" has one label and stands in the stub, so "t" in the heading becomes dimension 1.
    const std::string px = std::string("STUB=\"region\";\nHEADING=\"t\";\nVALUES(\"region\")=\"A\";\n") +
                           c.statements + "DATA=\n";
    EXPECT_EQ(dates_of(px), c.dates);
    const table_model model = read_table_model(px, "");
    const table_meaning meaning = read_table_meaning(model);
    ASSERT_EQ(meaning.time_dimension, std::optional<std::size_t>(1));
    EXPECT_EQ(meaning.dimensions[1].unit, c.unit);
}

// The rows differ in where the periods come from: a list after TLIST, a range inside it, the
// codes, or the labels when the codes do not read. The range "20214"-"20222" in quarters runs
// through Q4 2021, Q1 2022 and Q2 2022, so the labels a, b and c start on 2021-10-01, 2022-01-01
// and 2022-04-01. Week 1 of 2021 starts on Monday 4 January, as ISO weeks do, not on 1 January.
INSTANTIATE_TEST_SUITE_P(
    cases, time_dimension,
    testing::Values(
        time_case{"timeval_list", "VALUES(\"t\")=\"y2020\",\"y2021\";\nTIMEVAL(\"t\")=TLIST(A1),\"2020\",\"2021\";\n",
                  {"2020-01-01", "2021-01-01"}, time_unit::year},
        time_case{"timeval_range", "VALUES(\"t\")=\"a\",\"b\",\"c\";\nTIMEVAL(\"t\")=TLIST(Q1, \"20214\"-\"20222\");\n",
                  {"2021-10-01", "2022-01-01", "2022-04-01"}, time_unit::quarter},
        time_case{"codes_when_timeval_lists_none",
                  "VALUES(\"t\")=\"1971 January\",\"1971 February\";\nCODES(\"t\")=\"1971M01\",\"1971M02\";\n"
                  "TIMEVAL(\"t\")=TLIST(M1);\n",
                  {"1971-01-01", "1971-02-01"}, time_unit::month},
        time_case{"nordic_quarters_under_k", "VALUES(\"t\")=\"2024K3\",\"2024K4\";\nTIMEVAL(\"t\")=TLIST(K),\"2024K3\",\"2024K4\";\n",
                  {"2024-07-01", "2024-10-01"}, time_unit::quarter},
        time_case{"weeks_by_variable_type", "VALUES(\"t\")=\"2021U01\",\"2021U02\";\nVARIABLE-TYPE(\"t\")=\"Time\";\n",
                  {"2021-01-04", "2021-01-11"}, time_unit::week},
        time_case{"labels_when_codes_do_not_read",
                  "VALUES(\"t\")=\"2021H1\",\"2021H2\";\nCODES(\"t\")=\"1\",\"2\";\nTIMEVAL(\"t\")=TLIST(H1);\n",
                  {"2021-01-01", "2021-07-01"}, time_unit::half},
        time_case{"days", "VALUES(\"t\")=\"20210131\",\"20210201\";\nTIMEVAL(\"t\")=TLIST(D1),\"20210131\",\"20210201\";\n",
                  {"2021-01-31", "2021-02-01"}, time_unit::day}),
    [](const testing::TestParamInfo<time_case>& info) { return std::string(info.param.name); });

// The rows above run under the suite name cases/time_dimension, so this plain TEST can share the
// name without sharing their fixture.
TEST(time_dimension, a_period_that_does_not_read_names_the_text_and_the_unit) {
    // The label says "2021M13" and TIMEVAL says "202113"; the message must quote the TIMEVAL text,
    // which shows which of the two was read.
    const std::string px =
        "STUB=\"t\";\nVALUES(\"t\")=\"2021M01\",\"2021M13\";\nTIMEVAL(\"t\")=TLIST(M1),\"202101\",\"202113\";\nDATA=\n";
    try {
        dates_of(px);
        // FAIL returns from the test, so the checks after the catch do not run if nothing is
        // thrown.
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Period \"202113\" does not read as a period of unit M1");
    }
    // A table without a time dimension is read without complaint; only asking for its days throws.
    const table_model plain = read_table_model("STUB=\"t\";\nVALUES(\"t\")=\"a\";\nDATA=\n", "");
    EXPECT_FALSE(read_table_meaning(plain).time_dimension.has_value());
    EXPECT_THROW(period_days(read_table_meaning(plain)), std::invalid_argument);
}

// Only some statements have a Swedish form, so the tests can tell a translated text from one that
// falls back. North, South and Total are positions 0, 1 and 2 of dimension 0; Population, Share
// and Area are 0, 1 and 2 of dimension 1. Some notes name South by its code "S", and one names
// "Nowhere", which is no position. A change here moves the expected values of three tests.
const char* const contents_table =
    "CHARSET=\"ANSI\";\nLANGUAGE=\"en\";\nLANGUAGES=\"en\",\"sv\";\n"
    "DECIMALS=0;\nSHOWDECIMALS=1;\nUNITS=\"number\";\n"
    "CONTVARIABLE=\"contents\";\nCONTVARIABLE[sv]=\"innehåll\";\n"
    "STUB=\"region\";\nSTUB[sv]=\"region\";\nHEADING=\"contents\";\nHEADING[sv]=\"innehåll\";\n"
    "VALUES(\"region\")=\"North\",\"South\",\"Total\";\nVALUES[sv](\"region\")=\"Norr\",\"Söder\",\"Totalt\";\n"
    "CODES(\"region\")=\"N\",\"S\",\"T\";\n"
    "VALUES(\"contents\")=\"Population\",\"Share\",\"Area\";\nVALUES[sv](\"innehåll\")=\"Folkmängd\",\"Andel\",\"Yta\";\n"
    "UNITS(\"Population\")=\"persons\";\nUNITS(\"Share\")=\"percent\";\n"
    "UNITS[sv](\"Folkmängd\")=\"personer\";\nUNITS[sv](\"Andel\")=\"procent\";\n"
    "LAST-UPDATED(\"Population\")=\"20210304 09:30\";\nCONTACT(\"Share\")=\"Jane\";\n"
    "REFPERIOD(\"Population\")=\"31 December\";\nBASEPERIOD(\"Share\")=\"2015\";\n"
    "PRECISION(\"contents\",\"Share\")=2;\n"
    "VALUENOTE(\"region\",\"North\")=\"Without the islands\";\nVALUENOTEX(\"region\",\"S\")=\"Must show\";\n"
    "VALUENOTE[sv](\"region\",\"Norr\")=\"Utan öarna\";\n"
    "ELIMINATION(\"region\")=\"Total\";\nELIMINATION[sv](\"region\")=\"Totalt\";\nELIMINATION(\"contents\")=YES;\n"
    "CELLNOTE(\"North\",\"*\")=\"Row note\";\nCELLNOTE(\"*\",\"Share\")=\"Column note\";\n"
    "CELLNOTEX(\"S\",\"Area\")=\"Cell note\";\nCELLNOTE(\"Nowhere\",\"*\")=\"Dropped\";\n"
    "DATANOTECELL(\"North\",\"Share\")=\"p\";\nDATANOTECELL(\"*\",\"Area\")=\"e\";\n"
    "CELLNOTE[sv](\"Norr\",\"*\")=\"Radnot\";\n"
    "DATASYMBOL1=\"missing\";\nDATASYMBOL3=\"confidential\";\nDATASYMBOLNIL=\"nil\";\n"
    "DATASYMBOL1[sv]=\"saknas\";\n"
    "DATA=\n";

TEST(contents, give_each_content_its_units_and_decimals) {
    const table_model model = read_table_model(contents_table, "");
    const table_meaning meaning = read_table_meaning(model);
    ASSERT_EQ(meaning.contents_dimension, std::optional<std::size_t>(1));
    const auto& c = meaning.dimensions[1];
    // Area has no UNITS of its own and stays empty here; unit_at is what falls back to the table's
    // "number".
    EXPECT_EQ(c.units, (std::vector<std::optional<std::string_view>>{"persons", "percent", std::nullopt}));
    EXPECT_EQ(meaning.unit_at(2), std::optional<std::string_view>("number"));  // the table's
    EXPECT_EQ(meaning.unit_at(0), std::optional<std::string_view>("persons"));
    EXPECT_EQ(c.last_updated[0], std::optional<std::string_view>("20210304 09:30"));
    EXPECT_EQ(c.contact[1], std::optional<std::string_view>("Jane"));
    EXPECT_EQ(c.refperiod[0], std::optional<std::string_view>("31 December"));
    EXPECT_EQ(c.baseperiod[1], std::optional<std::string_view>("2015"));
    EXPECT_EQ(c.precision, (std::vector<std::optional<int>>{std::nullopt, 2, std::nullopt}));
    // Share has PRECISION 2, which goes before the table's SHOWDECIMALS of 1.
    EXPECT_EQ(meaning.decimals_at(1), std::optional<int>(2));
    EXPECT_EQ(meaning.decimals_at(0), std::optional<int>(1));  // SHOWDECIMALS before DECIMALS
    EXPECT_EQ(cubeflat_engine::iso_timestamp("20210304 09:30"), "2021-03-04T09:30:00");
    EXPECT_EQ(cubeflat_engine::iso_timestamp("20210304"), "2021-03-04");
}

TEST(contents, notes_totals_and_symbols_in_the_default_language) {
    const table_model model = read_table_model(contents_table, "");
    const table_meaning meaning = read_table_meaning(model);
    const auto& region = meaning.dimensions[0];
    EXPECT_EQ(region.valuenotes[0], std::optional<std::string_view>("Without the islands"));
    EXPECT_EQ(region.valuenotesx[1], std::optional<std::string_view>("Must show"));  // by its code
    EXPECT_EQ(region.elimination, elimination_kind::total);
    EXPECT_EQ(region.total, std::optional<std::size_t>(2));
    // YES allows elimination without naming a total, unlike "Total" for the region, which is found
    // at position 2.
    EXPECT_EQ(meaning.dimensions[1].elimination, elimination_kind::yes);
    EXPECT_EQ(meaning.symbols[0], std::optional<std::string_view>("missing"));
    // Symbol n sits at index n - 1, and a number without a statement leaves its place empty;
    // DATASYMBOLNIL sits at index 6.
    EXPECT_EQ(meaning.symbols[1], std::nullopt);
    EXPECT_EQ(meaning.symbols[2], std::optional<std::string_view>("confidential"));
    EXPECT_EQ(meaning.symbols[6], std::optional<std::string_view>("nil"));
    ASSERT_EQ(meaning.cell_notes.size(), 3u);  // the one naming no position is left out
    ASSERT_EQ(meaning.data_notes.size(), 2u);

    const cell_rule_matcher notes(meaning.cell_notes, model);
    const cell_rule_matcher marks(meaning.data_notes, model);
    const auto note_at = [](const cell_rule_matcher& m, std::uint32_t r, std::uint32_t c) {
        const std::uint32_t positions[] = {r, c};
        // One word is enough for the three cell notes and two data notes here. The mask is read
        // only after match has returned true.
        std::uint64_t mask[1];
        return m.match(positions, mask) ? m.text_of(mask) : std::string("<none>");
    };
    EXPECT_EQ(note_at(notes, 0, 0), "Row note");
    // North with Share fits both the row rule and the column rule, and the texts join in file
    // order.
    EXPECT_EQ(note_at(notes, 0, 1), "Row note\nColumn note");
    EXPECT_EQ(note_at(notes, 1, 1), "Column note");
    // The rule says "S", so this also checks that a cell note can name a position by its code.
    EXPECT_EQ(note_at(notes, 1, 2), "Cell note");
    EXPECT_EQ(note_at(notes, 2, 0), "<none>");
    EXPECT_EQ(note_at(marks, 0, 1), "p");
    EXPECT_EQ(note_at(marks, 0, 2), "e");
    EXPECT_EQ(note_at(marks, 1, 1), "<none>");
}

TEST(contents, in_another_language_take_its_own_statements) {
    const table_model model = read_table_model(contents_table, "sv");
    const table_meaning meaning = read_table_meaning(model);
    ASSERT_EQ(meaning.contents_dimension, std::optional<std::size_t>(1));
    // Area has no Swedish unit either, so its own unit stays empty.
    EXPECT_EQ(meaning.dimensions[1].units,
              (std::vector<std::optional<std::string_view>>{"personer", "procent", std::nullopt}));
    // Untranslated keywords stand as they are, matched by the default language's labels.
    EXPECT_EQ(meaning.dimensions[1].precision[1], std::optional<int>(2));
    EXPECT_EQ(meaning.dimensions[0].valuenotes[0], std::optional<std::string_view>("Utan öarna"));
    EXPECT_EQ(meaning.dimensions[0].total, std::optional<std::size_t>(2));
    EXPECT_EQ(meaning.symbols[0], std::optional<std::string_view>("saknas"));
    // CELLNOTE is translated, CELLNOTEX is not: it stands, matched by its code.
    ASSERT_EQ(meaning.cell_notes.size(), 2u);
    // CELLNOTEX stands before CELLNOTE[sv] in the file, so it comes first. The English "Column
    // note" is gone too: one Swedish CELLNOTE replaces the English CELLNOTE statements as a group,
    // not one by one.
    EXPECT_EQ(meaning.cell_notes[0].text, "Cell note");
    EXPECT_EQ(meaning.cell_notes[1].text, "Radnot");
}

TEST(notes, of_one_place_join_in_file_order_once_each) {
    EXPECT_EQ(cubeflat_engine::join_notes({"a", "b", "a"}), "a\nb");
    const table_model model = read_table_model(
        "STUB=\"r\";\nVALUES(\"r\")=\"x\",\"y\";\nVALUENOTE(\"r\",\"x\")=\"one\";\n"
        "VALUENOTE(\"r\",\"x\")=\"two\";\nNOTE=\"table\";\nNOTE(\"r\")=\"variable\";\n"
        "ELIMINATION(\"r\")=\"nothing like it\";\nDATA=\n",
        "");
    const table_meaning meaning = read_table_meaning(model);
    EXPECT_EQ(meaning.dimensions[0].valuenotes[0], std::optional<std::string_view>("one\ntwo"));
    EXPECT_EQ(meaning.dimensions[0].valuenotes[1], std::nullopt);
    EXPECT_EQ(meaning.notes, std::vector<std::string_view>{"table"});
    EXPECT_EQ(meaning.dimensions[0].notes, std::vector<std::string_view>{"variable"});
    // A text that matches no label still makes the kind total. The text is kept and the position
    // stays empty, so code that uses the position has to check for it.
    EXPECT_EQ(meaning.dimensions[0].elimination, elimination_kind::total);
    EXPECT_EQ(meaning.dimensions[0].elimination_text, "nothing like it");
    EXPECT_EQ(meaning.dimensions[0].total, std::nullopt);
}

// The 100 single-cell notes and the "*" note make 101 rules, more than the 64 bits of one mask
// word.
TEST(notes, on_more_cells_than_one_word_holds_match_by_every_word) {
    std::string px = "STUB=\"r\";\nVALUES(\"r\")=";
    for (int i = 0; i < 100; ++i) px += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    px += ";\n";
    for (int i = 0; i < 100; ++i) px += "CELLNOTE(\"" + std::to_string(i) + "\")=\"n" + std::to_string(i) + "\";\n";
    px += "CELLNOTE(\"*\")=\"all\";\nDATA=\n";
    const table_model model = read_table_model(px, "");
    const table_meaning meaning = read_table_meaning(model);
    const cell_rule_matcher notes(meaning.cell_notes, model);
    // The mask below has room for two words, so another count must stop the test before match
    // writes to it.
    ASSERT_EQ(notes.words(), 2u);
    // 63 and 64 lie on either side of the word boundary; 0 and 99 are the first and last
    // positions. The "*" rule is the 101st, so for position 0 the two matching rules fall in
    // different words and both must be joined.
    for (const std::uint32_t p : {0u, 63u, 64u, 99u}) {
        std::uint64_t mask[2];
        // The table has one dimension, so the address of p serves as an array of one position.
        ASSERT_TRUE(notes.match(&p, mask));
        EXPECT_EQ(notes.text_of(mask), "n" + std::to_string(p) + "\nall");
    }
}

}  // namespace
