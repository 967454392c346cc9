// Tests of what published tables need beyond the dense, one-language table: KEYS rows, the
// counts a conversion returns, languages, the symbol column, numbers, code pages.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "cubeflat.hpp"
#include "engine/data_values.hpp"

using namespace std::string_literals;

namespace {

// Runs whole PX texts through the conversion and compares the CSV written, the counts returned or
// the error thrown. Most groups pair a case struct with a parameterised fixture and a list of
// cases, and the case's name becomes the test's name. with_flags chooses the dimension columns,
// convert returns the CSV and the counts of one run together, and failure_of keeps what was
// written before an exception. The data_values group calls the number reader directly, without a
// table around it.
cubeflat::options with_flags(bool include_codes, bool include_labels) {
    cubeflat::options how;
    how.include_codes = include_codes;
    how.include_labels = include_labels;
    return how;
}

// The output and the counts come from the same run, so a test can compare them with each other.
struct converted {
    std::string csv;
    cubeflat::result found;
};

// Exceptions pass through, so a case expected to succeed fails its test if the conversion throws.
converted convert(const std::string& px, const cubeflat::options& how) {
    std::ostringstream out;
    const cubeflat::result found = cubeflat::convert_text(px, out, how);
    return {out.str(), found};
}

// The message of what `call` throws, and what it wrote before, for failures that come after
// some output.
struct failure {
    std::string csv;
    std::string message;
};

// The exception type is part of the check: one of another type is not caught here and fails the
// test. When nothing is thrown the message is "no error", which no case expects.
template <typename Exception>
failure failure_of(const std::string& px, const cubeflat::options& how) {
    // Declared outside the try block so that the lines written before the exception can still be
    // read in the handler.
    std::ostringstream out;
    try {
        cubeflat::convert_text(px, out, how);
    } catch (const Exception& e) {
        return {out.str(), e.what()};
    }
    return {out.str(), "no error"};
}

// --- KEYS tables -------------------------------------------------------------------------

// Two stub variables, one keyed by label and one by code, and one heading variable.
const std::string keys_head =
    "STUB=\"sex\",\"age\";\nHEADING=\"year\";\n"
    "VALUES(\"sex\")=\"men\",\"women\";\nVALUES(\"age\")=\"young\",\"old\";\n"
    "CODES(\"age\")=\"Y\",\"O\";\nVALUES(\"year\")=\"2020\",\"2021\";\n"
    "KEYS(\"sex\")=VALUES;\nKEYS(\"age\")=CODES;\n";

struct keys_case {
    const char* name;
    std::string px;
    std::string both;     // codes and labels
    std::string neither;  // no dimension columns
    // Rows and values as they stand in DATA, not the number the dimensions allow for.
    std::uint64_t rows;
    std::uint64_t values;
};

// GoogleTest finds this overload through the argument's namespace and prints the name when a case
// fails, instead of the bytes of the struct.
void PrintTo(const keys_case& c, std::ostream* os) { *os << c.name; }

class keys_tables : public testing::TestWithParam<keys_case> {};

TEST_P(keys_tables, give_one_line_per_value_of_the_rows_they_hold) {
    const keys_case& c = GetParam();
    const converted both = convert(c.px, with_flags(true, true));
    EXPECT_EQ(both.csv, c.both);
    // Without dimension columns a line still starts with a comma before the value, as in ",1".
    EXPECT_EQ(convert(c.px, with_flags(false, false)).csv, c.neither);
    EXPECT_TRUE(both.found.keyed);
    EXPECT_EQ(both.found.rows, c.rows);
    EXPECT_EQ(both.found.values, c.values);
    EXPECT_EQ(both.found.cells, 8u);  // every cell, also those of the rows left out
    // True with 4 values for 8 cells, and even with none: in a keyed table a row left out is not a
    // shortfall.
    EXPECT_TRUE(both.found.fills_its_cells());
}

// "sex" and "year" have no CODES, so their code columns repeat the labels; "age" may have both, as
// in "O,old".
const std::string keys_columns =
    "sex_code,sex_label,age_code,age_label,year_code,year_label,value\n";

// Lines follow the order of the rows in DATA, not of the labels, so women can come before men. A
// quoted "." becomes an empty value, while ".." keeps its quotes: the four characters are wrapped
// in quotes again and the inner ones doubled, giving """..""". Keys are trimmed and may be
// unquoted, but inside quotes a comma or semicolon belongs to the key. In the CSV only the key
// with a comma needs quotes. The table without rows still gets its header.
INSTANTIATE_TEST_SUITE_P(
    rows, keys_tables,
    testing::Values(
        keys_case{"rows_in_file_order", keys_head + "DATA=\n\"women\",\"O\",1 2\n\"men\",\"Y\",3 4;\n",
                  keys_columns +
                      "women,women,O,old,2020,2020,1\nwomen,women,O,old,2021,2021,2\n"
                      "men,men,Y,young,2020,2020,3\nmen,men,Y,young,2021,2021,4\n",
                  ",value\n,1\n,2\n,3\n,4\n", 2, 4},
        keys_case{"row_on_the_data_line_with_commas_and_blank_lines",
                  keys_head + "DATA=\"men\", \"O\", 1,2\n\n  \n\"men\",\"Y\",\".\" \"..\"\n;\n",
                  keys_columns +
                      "men,men,O,old,2020,2020,1\nmen,men,O,old,2021,2021,2\n"
                      "men,men,Y,young,2020,2020,\nmen,men,Y,young,2021,2021,\"\"\"..\"\"\"\n",
                  ",value\n,1\n,2\n,\n,\"\"\"..\"\"\"\n", 2, 4},
        keys_case{"a_key_may_hold_blanks_commas_and_semicolons",
                  "STUB=\"sex\",\"age\";\nHEADING=\"year\";\nVALUES(\"sex\")=\"men; all\",\"women, all\";\n"
                  "VALUES(\"age\")=\"young\",\"old\";\nVALUES(\"year\")=\"2020\",\"2021\";\n"
                  "KEYS(\"sex\")=VALUES;\nKEYS(\"age\")=VALUES;\n"
                  "DATA=\n\"women, all\",\"old\",5 6\n\"men; all\",\"young\",7 8\n",
                  keys_columns +
                      "\"women, all\",\"women, all\",old,old,2020,2020,5\n"
                      "\"women, all\",\"women, all\",old,old,2021,2021,6\n"
                      "men; all,men; all,young,young,2020,2020,7\nmen; all,men; all,young,young,2021,2021,8\n",
                  ",value\n,5\n,6\n,7\n,8\n", 2, 4},
        keys_case{"a_table_without_rows", keys_head + "DATA=\n;\n", keys_columns, ",value\n", 0, 0},
        keys_case{"keys_trimmed_as_list_items", keys_head + "DATA=\n\" women \",\"O \",1 2\n\" men\" , Y,3 4\n",
                  keys_columns +
                      "women,women,O,old,2020,2020,1\nwomen,women,O,old,2021,2021,2\n"
                      "men,men,Y,young,2020,2020,3\nmen,men,Y,young,2021,2021,4\n",
                  ",value\n,1\n,2\n,3\n,4\n", 2, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// A bad row shows up only after earlier rows have been converted, so a case states both the
// message and the output made up to then.
struct keys_error_case {
    const char* name;
    std::string px;
    std::string written;  // labels only: the lines made before the failure
    std::string message;
};

void PrintTo(const keys_error_case& c, std::ostream* os) { *os << c.name; }

class keys_errors : public testing::TestWithParam<keys_error_case> {};

TEST_P(keys_errors, name_the_line_after_the_lines_already_made) {
    // Rows that do not fit are the table's fault and raise runtime_error; a wrong option raises
    // invalid_argument, as the language tests check.
    const failure f = failure_of<std::runtime_error>(GetParam().px, with_flags(false, true));
    EXPECT_EQ(f.message, GetParam().message);
    EXPECT_EQ(f.csv, GetParam().written);
}

// What the good first row "men","Y",1 2 makes with labels only. Cases that fail on the second row
// expect exactly this.
const std::string first_row_lines = "sex,age,year,value\nmen,young,2020,1\nmen,young,2021,2\n";

INSTANTIATE_TEST_SUITE_P(
    rows, keys_errors,
    testing::Values(
        keys_error_case{"key_naming_no_label", keys_head + "DATA=\n\"men\",\"Y\",1 2\n\"girls\",\"Y\",3 4\n",
                        first_row_lines, "line 11: the key \"girls\" names no value of \"sex\""},
        keys_error_case{"key_naming_no_code", keys_head + "DATA=\n\"men\",\"Y\",1 2\n\"men\",\"young\",3 4\n",
                        first_row_lines, "line 11: the key \"young\" names no code of \"age\""},
        keys_error_case{"row_short_of_values", keys_head + "DATA=\n\"men\",\"Y\",1 2\n\"men\",\"O\",3;\n",
                        first_row_lines, "line 11: the row \"men\",\"O\" holds 1 value for 2 cells"},
        keys_error_case{"row_with_values_to_spare", keys_head + "DATA=\"men\",\"Y\",1 2 3\n",
                        "sex,age,year,value\n", "line 9: the row \"men\",\"Y\" holds 3 values for 2 cells"},
        keys_error_case{"row_repeating_the_keys_of_an_earlier_row",
                        keys_head + "DATA=\n\"men\",\"Y\",1 2\n\"women\",\"Y\",3 4\n\" men\",\"Y\",5 6\n",
                        first_row_lines + "women,young,2020,3\nwomen,young,2021,4\n",
                        "line 12: the row \"men\",\"Y\" repeats the keys of an earlier row"},
        keys_error_case{"row_without_its_keys", keys_head + "DATA=\n\"men\",\"Y\",1 2\n3 4\n",
                        first_row_lines, "line 11: the key \"3\" names no value of \"sex\""},
        keys_error_case{"stub_variable_without_keys_statement",
                        "STUB=\"sex\",\"age\";\nVALUES(\"sex\")=\"men\";\nKEYS(\"sex\")=VALUES;\nDATA=\n\"men\",\"x\",1\n",
                        "sex,age,value\n", "line 4: the stub variable \"age\" has no KEYS statement"},
        keys_error_case{"stub_variable_without_keys_statement_in_a_table_without_rows",
                        "STUB=\"sex\",\"age\";\nKEYS(\"age\")=VALUES;\nDATA=\n;\n",
                        "sex,age,value\n", "line 3: the stub variable \"sex\" has no KEYS statement"},
        keys_error_case{"keys_statement_saying_neither_values_nor_codes",
                        "STUB=\"sex\";\nVALUES(\"sex\")=\"men\";\nKEYS(\"sex\")=LABELS;\nDATA=\n\n\"men\",1\n",
                        "sex,value\n", "line 4: KEYS(\"sex\") says \"LABELS\", not VALUES or CODES"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- statements that give positions and names ------------------------------------------

struct naming_case {
    const char* name;
    std::string px;
    // Labels are on in all of these cases; this adds the code columns beside them.
    bool include_codes;
    bool symbol_column;
    std::string csv;
};

void PrintTo(const naming_case& c, std::ostream* os) { *os << c.name; }

class positions_and_names : public testing::TestWithParam<naming_case> {};

TEST_P(positions_and_names, come_out_as_the_table_says) {
    cubeflat::options how = with_flags(GetParam().include_codes, true);
    how.symbol_column = GetParam().symbol_column;
    EXPECT_EQ(convert(GetParam().px, how).csv, GetParam().csv);
}

// The value column, and the symbol column even when it is not asked for, keep their names, and a
// dimension that clashes gets "_2". Names are compared without regard to case, so "Symbol" becomes
// "Symbol_2" and "AGE" after "age" becomes "AGE_2". A dimension without VALUES has one position
// labelled with its own name, which is why such a row reads "Symbol,age,AGE,1,". An empty or blank
// quoted text still takes a position; a trailing comma does not.
INSTANTIATE_TEST_SUITE_P(
    tables, positions_and_names,
    testing::Values(
        naming_case{"quoted_empty_label_is_a_position",
                    "STUB=\"x\";\nVALUES(\"x\")=\"A\",\"\",\"B\",;\nDATA=\n1 2 3\n", false, false,
                    "x,value\nA,1\n,2\nB,3\n"},
        naming_case{"blank_code_is_a_position",
                    "STUB=\"x\";\nVALUES(\"x\")=\"A\",\"B\";\nCODES(\"x\")=\" \",\"b\";\nDATA=\n1 2\n", true, false,
                    "x_code,x_label,value\n,A,1\nb,B,2\n"},
        naming_case{"dimension_named_value",
                    "STUB=\"value\";\nVALUES(\"value\")=\"a\";\nDATA=\n1\n", false, false,
                    "value_2,value\na,1\n"},
        naming_case{"dimensions_named_symbol_and_twice_alike",
                    "STUB=\"Symbol\",\"age\";\nHEADING=\"AGE\";\nDATA=\n1\n", false, true,
                    "Symbol_2,age,AGE_2,value,symbol\nSymbol,age,AGE,1,\n"},
        naming_case{"symbol_taken_without_the_symbol_column_too",
                    "STUB=\"symbol\";\nDATA=\n1\n", false, false, "symbol_2,value\nsymbol,1\n"},
        naming_case{"keys_statement_with_equals_in_its_sub_key",
                    "STUB=\"=eq\";\nHEADING=\"h\";\nVALUES(\"=eq\")=\"a\",\"b\";\nVALUES(\"h\")=\"p\",\"q\";\n"
                    "KEYS(\"=eq\")=VALUES;\nDATA=\n\"b\",1 2\n",
                    false, false, "=eq,h,value\nb,p,1\nb,q,2\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- what a conversion found -------------------------------------------------------------

struct count_case {
    const char* name;
    std::string px;
    // The values DATA holds, surplus ones included, so this may be greater than cells.
    std::uint64_t values;
    std::uint64_t cells;
};

void PrintTo(const count_case& c, std::ostream* os) { *os << c.name; }

class value_counts : public testing::TestWithParam<count_case> {};

TEST_P(value_counts, tell_whether_the_values_fill_the_cells) {
    const count_case& c = GetParam();
    // Runs the text once without dimension columns and once with codes and labels, because the
    // counts must not depend on the columns asked for.
    for (const bool both : {false, true}) {
        const cubeflat::result found = convert(c.px, with_flags(both, both)).found;
        EXPECT_EQ(found.values, c.values);
        EXPECT_EQ(found.cells, c.cells);
        EXPECT_FALSE(found.keyed);
        // Too many values fail this as well as too few; only an exact match fills a dense table.
        EXPECT_EQ(found.fills_its_cells(), c.values == c.cells);
        EXPECT_EQ(found.fill_message(), "table holds " + std::to_string(c.values) + " values for " +
                                            std::to_string(c.cells) + " cells");
    }
}

// Two positions times three, so 6 cells in the cases built on it.
const std::string two_by_three =
    "STUB=\"a\";\nHEADING=\"b\";\nVALUES(\"a\")=\"x\",\"y\";\nVALUES(\"b\")=\"1\",\"2\",\"3\";\n";

// Values past the last cell are counted, even on later lines after a semicolon, so 6 and then 2
// make 8. No dimensions leave one cell, and an empty label list counts as one position, so 2 x 1
// gives 2. The last case has five dimensions of 10,000 labels, or 10^20 cells, while 64 bits hold
// about 1.8 x 10^19; the count must stop at the largest value and not wrap round to a small one.
INSTANTIATE_TEST_SUITE_P(
    dense, value_counts,
    testing::Values(
        count_case{"exactly_filled", two_by_three + "DATA=\n1 2 3\n4 5 6;\n", 6, 6},
        count_case{"cut_short", two_by_three + "DATA=\n1 2 3\n4\n", 4, 6},
        count_case{"no_values", two_by_three + "DATA=\n", 0, 6},
        count_case{"surplus_on_the_last_line", two_by_three + "DATA=\n1 2 3 4 5 6 7\n", 7, 6},
        count_case{"surplus_on_later_lines_past_a_semicolon",
                   two_by_three + "DATA=\n1 2 3 4 5 6;\n7 8\n", 8, 6},
        count_case{"no_dimensions_is_one_cell", "DATA=\n4 5\n", 2, 1},
        count_case{"empty_label_list_counts_as_one_position",
                   "STUB=\"a\",\"b\";\nVALUES(\"a\")=\"x\",\"y\";\nVALUES(\"b\")=;\nDATA=\n1 2\n", 2, 2},
        count_case{"more_cells_than_a_count_can_hold",
                   "STUB=\"a\",\"a\",\"a\",\"a\",\"a\";\nVALUES(\"a\")=" + [] {
                       // Builds the labels "0" to "9999" in place. The five stub entries share the
                       // name "a", so this one list serves them all.
                       std::string labels;
                       for (int i = 0; i < 10000; ++i) labels += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
                       return labels;
                   }() + ";\nDATA=\n1\n",
                   1, ~std::uint64_t{0}}),
    [](const auto& info) { return std::string(info.param.name); });

// A table cut short is not an error: the four values it has are written, and the caller learns of
// the gap from the counts.
TEST(value_counts, every_entry_point_returns_them) {
    const std::string px = two_by_three + "DATA=\n1 2 3\n4\n";
    std::istringstream in(px);
    std::ostringstream out;
    // This entry point reads from a stream, while the other tests pass the text itself.
    const cubeflat::result found = cubeflat::convert_stream_binary(in, out, with_flags(true, false));
    // With only one of codes and labels asked for, the column carries the plain name, without
    // "_code" or "_label". Neither dimension has CODES, so the labels stand in.
    EXPECT_EQ(out.str(), "a,b,value\nx,1,1\nx,2,2\nx,3,3\ny,1,4\n");
    EXPECT_EQ(found.values, 4u);
    EXPECT_EQ(found.cells, 6u);
    EXPECT_FALSE(found.fills_its_cells());
}

// --- languages ---------------------------------------------------------------------------

const std::string two_languages =
    "LANGUAGE=\"en\";\nLANGUAGES=\"en\",\"sv\";\n"
    "STUB=\"region\";\nSTUB[sv]=\"område\";\nHEADING=\"year\";\nHEADING[sv]=\"år\";\n"
    "VALUES(\"region\")=\"North\",\"South\";\nVALUES[sv](\"område\")=\"Norr\",\"Söder\";\n"
    "CODES(\"region\")=\"N\",\"S\";\nVALUES(\"year\")=\"2020\";\n"
    "DATA=\n1 2\n";

// The same text is converted twice, with and without code columns, so a case holds two outputs.
struct language_case {
    const char* name;
    std::string px;
    // Empty means the table's default language.
    std::string language;
    std::string both;  // codes and labels
    std::string labels;
};

void PrintTo(const language_case& c, std::ostream* os) { *os << c.name; }

class languages : public testing::TestWithParam<language_case> {};

TEST_P(languages, replace_names_labels_and_codes_by_position) {
    const language_case& c = GetParam();
    cubeflat::options how = with_flags(true, true);
    how.language = c.language;
    EXPECT_EQ(convert(c.px, how).csv, c.both);
    // Only the code columns are switched off; the language chosen above stays in force.
    how.include_codes = false;
    EXPECT_EQ(convert(c.px, how).csv, c.labels);
}

// Leaving the language empty and naming the default one must give the same output. In the last
// case the KEYS row says "women", the default label, though Swedish is chosen: the row is found by
// the default text and written with the Swedish label of the same position, "kvinnor". No CODES
// exist there, so the code column shows the Swedish label too.
INSTANTIATE_TEST_SUITE_P(
    chosen, languages,
    testing::Values(
        language_case{"default_when_none_is_chosen", two_languages, "",
                      "region_code,region_label,year_code,year_label,value\nN,North,2020,2020,1\n"
                      "S,South,2020,2020,2\n",
                      "region,year,value\nNorth,2020,1\nSouth,2020,2\n"},
        language_case{"default_by_its_name", two_languages, "en",
                      "region_code,region_label,year_code,year_label,value\nN,North,2020,2020,1\n"
                      "S,South,2020,2020,2\n",
                      "region,year,value\nNorth,2020,1\nSouth,2020,2\n"},
        // år has no Swedish values and both lack Swedish codes: the default ones stand in
        language_case{"another_language_where_it_has_statements", two_languages, "sv",
                      "område_code,område_label,år_code,år_label,value\nN,Norr,2020,2020,1\n"
                      "S,Söder,2020,2020,2\n",
                      "område,år,value\nNorr,2020,1\nSöder,2020,2\n"},
        language_case{"keys_name_the_default_texts",
                      "LANGUAGE=\"en\";\nLANGUAGES=\"en\",\"sv\";\nSTUB=\"sex\";\nSTUB[sv]=\"kön\";\n"
                      "VALUES(\"sex\")=\"men\",\"women\";\nVALUES[sv](\"kön\")=\"män\",\"kvinnor\";\n"
                      "KEYS(\"sex\")=VALUES;\nDATA=\n\"women\",7\n",
                      "sv", "kön_code,kön_label,value\nkvinnor,kvinnor,7\n", "kön,value\nkvinnor,7\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct language_error_case {
    const char* name;
    std::string px;
    std::string language;
    std::string message;
};

void PrintTo(const language_error_case& c, std::ostream* os) { *os << c.name; }

class unknown_languages : public testing::TestWithParam<language_error_case> {};

// The language is checked before the header is written, so a caller with a wrong option gets an
// empty output and not half a file.
TEST_P(unknown_languages, are_refused_before_any_output) {
    cubeflat::options how;
    how.language = GetParam().language;
    // A wrong language is the caller's mistake, hence invalid_argument and not the runtime_error
    // used for a bad table.
    const failure f = failure_of<std::invalid_argument>(GetParam().px, how);
    EXPECT_EQ(f.message, GetParam().message);
    EXPECT_EQ(f.csv, "");
}

// The message lists the default language first, even when LANGUAGES leaves it out, as with "no"
// before "en", and names it once when both statements have it. A table that names no languages
// refuses any choice, "en" included.
INSTANTIATE_TEST_SUITE_P(
    chosen, unknown_languages,
    testing::Values(
        language_error_case{"not_listed", two_languages, "de",
                            "Unknown language \"de\": the table's languages are \"en\", \"sv\""},
        language_error_case{"a_default_not_in_the_list",
                            "LANGUAGE=\"no\";\nLANGUAGES=\"en\";\nDATA=\n", "sv",
                            "Unknown language \"sv\": the table's languages are \"no\", \"en\""},
        language_error_case{"a_table_without_languages", "STUB=\"a\";\nDATA=\n1\n", "en",
                            "Unknown language \"en\": the table names no languages"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the symbol column -------------------------------------------------------------------

struct symbol_case {
    const char* name;
    std::string data;      // the values of a table with one dimension of four positions
    std::string both;      // codes and labels
    std::string neither;   // no dimension columns
};

void PrintTo(const symbol_case& c, std::ostream* os) { *os << c.name; }

class symbol_column : public testing::TestWithParam<symbol_case> {};

// A value lands in one of the two columns and leaves the other empty, so a reader can take the
// value column as numbers.
TEST_P(symbol_column, splits_numbers_from_symbols) {
    // "d" has no CODES, so the expected code and label columns are the same.
    const std::string px = "STUB=\"d\";\nVALUES(\"d\")=\"a\",\"b\",\"c\",\"e\";\nDATA=\n" + GetParam().data;
    cubeflat::options how = with_flags(true, true);
    how.symbol_column = true;
    EXPECT_EQ(convert(px, how).csv, "d_code,d_label,value,symbol\n" + GetParam().both);
    how = with_flags(false, false);
    // The assignment above replaced the whole options object, so the symbol column has to be asked
    // for again.
    how.symbol_column = true;
    EXPECT_EQ(convert(px, how).csv, ",value,symbol\n" + GetParam().neither);
}

// Quotes are taken off before a value is judged, so "-2.5" in quotes is a number. Numbers keep
// their spelling: 1e3 is not rewritten as 1000. Marks and other text, such as 1.2.3, go to the
// symbol column, where a lone "." is kept. An empty quoted value leaves both columns empty, so its
// line ends in two commas.
INSTANTIATE_TEST_SUITE_P(
    values, symbol_column,
    testing::Values(
        symbol_case{"numbers_plain_and_quoted", "5 \"-2.5\" 1e3 \".5\"\n",
                    "a,a,5,\nb,b,-2.5,\nc,c,1e3,\ne,e,.5,\n", ",5,\n,-2.5,\n,1e3,\n,.5,\n"},
        symbol_case{"the_px_marks_quoted_and_not", "\".\" .. \"-\" \"......\"\n",
                    "a,a,,.\nb,b,,..\nc,c,,-\ne,e,,......\n", ",,.\n,,..\n,,-\n,,......\n"},
        symbol_case{"other_text_is_a_symbol", "n/a \"x,y\" 1.2.3 \"\"\n",
                    "a,a,,n/a\nb,b,,\"x,y\"\nc,c,,1.2.3\ne,e,,\n", ",,n/a\n,,\"x,y\"\n,,1.2.3\n,,\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without the symbol column a quoted value keeps its quotes, numbers too: the three characters "5"
// with their quotes are written as """5""".
TEST(symbol_column, left_out_the_value_keeps_its_text) {
    const std::string px = "STUB=\"d\";\nVALUES(\"d\")=\"a\",\"b\";\nDATA=\n\"5\" \"..\"\n";
    EXPECT_EQ(convert(px, with_flags(false, true)).csv, "d,value\na,\"\"\"5\"\"\"\nb,\"\"\"..\"\"\"\n");
}

// --- numbers -----------------------------------------------------------------------------

struct number_case {
    // A value exactly as DATA holds it, with its quotes if it has them.
    const char* token;
    bool is_number;
    // The token without its outer quotes, given for numbers and for other texts alike.
    const char* text;
};

void PrintTo(const number_case& c, std::ostream* os) { *os << c.token; }

class data_values : public testing::TestWithParam<number_case> {};

TEST_P(data_values, are_numbers_only_when_written_in_full) {
    const cubeflat_engine::data_value value = cubeflat_engine::read_data_value(GetParam().token);
    EXPECT_EQ(value.is_number, GetParam().is_number);
    EXPECT_EQ(value.text, GetParam().text);
}

// A number needs a digit in its mantissa, so .5 and 5. pass while "." and .e5 do not, and an
// exponent needs digits of its own, so 1e fails. inf, nan and 0x1A must stay text, although strtod
// would accept them. Quotes come off even when unbalanced or doubled. The sign and exponent are
// kept as written, as in +3 and 2E+3.
INSTANTIATE_TEST_SUITE_P(
    tokens, data_values,
    testing::Values(number_case{"5", true, "5"}, number_case{"-0.25", true, "-0.25"},
                    number_case{"+3", true, "+3"}, number_case{".5", true, ".5"},
                    number_case{"5.", true, "5."}, number_case{"1e-05", true, "1e-05"},
                    number_case{"2E+3", true, "2E+3"}, number_case{"\"42\"", true, "42"},
                    number_case{".", false, "."}, number_case{"\"..\"", false, ".."},
                    number_case{"-", false, "-"}, number_case{"\"-\"", false, "-"},
                    number_case{"+", false, "+"}, number_case{"1e", false, "1e"},
                    number_case{"e5", false, "e5"}, number_case{".e5", false, ".e5"},
                    number_case{"1.2.3", false, "1.2.3"}, number_case{"0x1A", false, "0x1A"},
                    number_case{"inf", false, "inf"}, number_case{"nan", false, "nan"},
                    number_case{"1_000", false, "1_000"}, number_case{"--5", false, "--5"},
                    number_case{"5-", false, "5-"}, number_case{"\"5", true, "5"},
                    number_case{"\"\"5\"\"", true, "5"}, number_case{"\"\"", false, ""}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in these names and wants them
        // unique, but many tokens are mostly punctuation.
        std::string name;
        for (const char c : std::string(info.param.token)) {
            // Plain ranges keep the result independent of the locale.
            const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            // Other characters become their code between underscores: ".5" gives _46_5 and "5."
            // gives 5_46_, so the two stay apart.
            name += plain ? std::string(1, c) : "_" + std::to_string(static_cast<int>(c)) + "_";
        }
        return "t_" + name;
    });

// --- code pages --------------------------------------------------------------------------

// Labels whose bytes mean different characters in the usual code pages.
const std::string legacy_body = "STUB=\"d\";\nVALUES(\"d\")=\"caf\xE9\",\"\x80\";\nDATA=\n1 2\n";

// The expected output is compared byte for byte, since the bytes of the labels are what the code
// page decides.
struct code_page_case {
    const char* name;
    std::string px;
    // Empty leaves the bytes alone, "auto" goes by what the table declares, and any other value is
    // the name of a code page.
    std::string code_page;
    std::string labels;
};

void PrintTo(const code_page_case& c, std::ostream* os) { *os << c.name; }

class code_pages : public testing::TestWithParam<code_page_case> {};

TEST_P(code_pages, decode_as_the_table_or_the_caller_says) {
    cubeflat::options how;
    how.code_page = GetParam().code_page;
    EXPECT_EQ(convert(GetParam().px, how).csv, GetParam().labels);
}

// The byte E9 is é in the ISO and Windows pages but Θ in the DOS one, and 80 is €, Ç or a control
// character written as C2 80 in UTF-8, so the output shows which page was used. A name from the
// caller goes before CODEPAGE, and CODEPAGE before CHARSET. Text that is already valid UTF-8 is
// left as it is even if the table declares another page. A byte order mark is dropped and does not
// make the rest count as UTF-8.
INSTANTIATE_TEST_SUITE_P(
    tables, code_pages,
    testing::Values(
        code_page_case{"bytes_as_they_are", legacy_body, "", "d,value\ncaf\xE9,1\n\x80,2\n"},
        code_page_case{"declared_code_page", "CODEPAGE=\"iso-8859-15\";\n" + legacy_body, "auto",
                       "d,value\ncafé,1\n\xC2\x80,2\n"},
        code_page_case{"declared_over_charset", "CHARSET=\"ANSI\";\nCODEPAGE=\"iso-8859-1\";\n" + legacy_body,
                       "auto", "d,value\ncafé,1\n\xC2\x80,2\n"},
        code_page_case{"ansi_charset_is_windows_text", "CHARSET=\"ANSI\";\n" + legacy_body, "auto",
                       "d,value\ncafé,1\n€,2\n"},
        code_page_case{"no_charset_is_dos_text", legacy_body, "auto", "d,value\ncafΘ,1\nÇ,2\n"},
        code_page_case{"another_charset_is_dos_text", "CHARSET=\"OEM\";\n" + legacy_body, "auto",
                       "d,value\ncafΘ,1\nÇ,2\n"},
        code_page_case{"valid_utf8_stays", "CODEPAGE=\"iso-8859-1\";\nSTUB=\"d\";\nVALUES(\"d\")=\"Zürich\";\nDATA=\n1\n",
                       "auto", "d,value\nZürich,1\n"},
        code_page_case{"byte_order_mark_then_legacy_text", "\xEF\xBB\xBF" "CHARSET=\"ANSI\";\n" + legacy_body,
                       "auto", "d,value\ncafé,1\n€,2\n"},
        code_page_case{"named_by_the_caller", "CODEPAGE=\"iso-8859-1\";\n" + legacy_body, "windows-1252",
                       "d,value\ncafé,1\n€,2\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The exception type tells whose name was wrong: invalid_argument for the option, runtime_error
// for the CODEPAGE statement, whose message also says where the name stood.
TEST(code_pages, an_unknown_name_is_the_callers_or_the_tables_fault) {
    cubeflat::options how;
    how.code_page = "klingon";
    EXPECT_EQ(failure_of<std::invalid_argument>(legacy_body, how).message, "Unknown code page \"klingon\"");
    how.code_page = "auto";
    EXPECT_EQ(failure_of<std::runtime_error>("CODEPAGE=\"klingon\";\n" + legacy_body, how).message,
              "Unknown code page \"klingon\" in the CODEPAGE statement");
    EXPECT_EQ(failure_of<std::runtime_error>("CHARSET=\"ANSI\";\n" + legacy_body + "\x81", how).message,
              "Byte 0x81 on line 6 does not decode as windows-1252");
}

}  // namespace
