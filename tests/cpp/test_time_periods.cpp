// Tests of time periods: every unit in every form that tables write it, and texts that do not read.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "engine/time_periods.hpp"

namespace {

using cubeflat_engine::iso_date;
using cubeflat_engine::period_of;
using cubeflat_engine::read_period;
using cubeflat_engine::time_unit;
using cubeflat_engine::unit_named;

// Checks how period texts become a first day and a unit. Each row of the table pairs a text and an
// optional unit with the day and unit expected, and one parameterised test puts every row through
// read_period, where an empty day means no value may come back. The plain tests then cover
// period_of, which throws where read_period returns nothing, the step to the next period, and the
// unit names and day numbers underneath.
struct period_case {
    const char* text;
    std::optional<time_unit> unit;  // none: the text says it
    const char* first_day;          // empty: does not read
    // Compared only when first_day is given, so rows that must not read leave it out.
    time_unit read_unit = time_unit::year;
};

// The plain TEST cases below share this name but not this fixture; the table's runs are registered
// under every_unit/periods.
class periods : public testing::TestWithParam<period_case> {};

TEST_P(periods, read_as_their_first_day) {
    const period_case& c = GetParam();
    const auto p = read_period(c.text, c.unit);
    if (std::string(c.first_day).empty()) {
        // The streamed message is evaluated only when the expectation fails, that is when p holds
        // a value, so the dereference never meets an empty optional.
        EXPECT_FALSE(p.has_value()) << c.text << " read as " << iso_date(p->first_day);
        return;
    }
    // ASSERT leaves the test here, which keeps the dereferences below from an empty optional.
    ASSERT_TRUE(p.has_value()) << c.text;
    EXPECT_EQ(iso_date(p->first_day), c.first_day) << c.text;
    EXPECT_EQ(p->unit, c.read_unit) << c.text;
}

constexpr auto A1 = time_unit::year;
constexpr auto H1 = time_unit::half;
constexpr auto Q1 = time_unit::quarter;
constexpr auto M1 = time_unit::month;
constexpr auto W1 = time_unit::week;
constexpr auto D1 = time_unit::day;
// Holds no value, so the unit must come from the text: "202103" is then March, while "202101"
// given W1 is week 1.
const std::optional<time_unit> from_text;

INSTANTIATE_TEST_SUITE_P(
    every_unit, periods,
    testing::Values(
        // TIMEVAL's own forms.
        period_case{"2021", A1, "2021-01-01", A1}, period_case{"20212", H1, "2021-07-01", H1},
        period_case{"20213", Q1, "2021-07-01", Q1}, period_case{"202112", M1, "2021-12-01", M1},
        period_case{"202101", W1, "2021-01-04", W1}, period_case{"20210131", D1, "2021-01-31", D1},
        // With the letter, and the Nordic letters.
        period_case{"2021H1", H1, "2021-01-01", H1}, period_case{"2021Q4", Q1, "2021-10-01", Q1},
        period_case{"2024K4", Q1, "2024-10-01", Q1}, period_case{"2021M01", M1, "2021-01-01", M1},
        period_case{"2021M1", M1, "2021-01-01", M1}, period_case{"2021W01", W1, "2021-01-04", W1},
        period_case{"2021U01", W1, "2021-01-04", W1}, period_case{"2021-02-28", D1, "2021-02-28", D1},
        period_case{" 2021 ", A1, "2021-01-01", A1},
        // ISO weeks: week 1 holds the year's first Thursday; 2020 has 53 weeks, 2021 not.
        period_case{"2015W01", W1, "2014-12-29", W1}, period_case{"2020W53", W1, "2020-12-28", W1},
        period_case{"2021W53", W1, ""}, period_case{"2026W01", W1, "2025-12-29", W1},
        // The unit read from the text (a TLIST that names none, or K, Å).
        period_case{"2021", from_text, "2021-01-01", A1}, period_case{"2015K1", from_text, "2015-01-01", Q1},
        period_case{"2021U10", from_text, "2021-03-08", W1}, period_case{"202103", from_text, "2021-03-01", M1},
        period_case{"20210229", from_text, ""}, period_case{"20200229", from_text, "2020-02-29", D1},
        period_case{"20211", from_text, ""},  // a half or a quarter: the text does not say
        // Texts that do not read, or not as the unit.
        period_case{"2021Q5", Q1, ""}, period_case{"2021H3", H1, ""}, period_case{"202113", M1, ""},
        period_case{"2021M00", M1, ""}, period_case{"2021Q1", M1, ""}, period_case{"2021", Q1, ""},
        period_case{"21", A1, ""}, period_case{"1971 January", M1, ""}, period_case{"2021X1", from_text, ""},
        period_case{"2021-13-01", D1, ""}, period_case{"", A1, ""}, period_case{"2021Q", Q1, ""}));

TEST(periods, that_do_not_read_raise_naming_the_text_and_the_unit) {
    try {
        period_of("2021X", time_unit::quarter);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        // The message names the unit by its code, Q1, and quotes the text unchanged.
        EXPECT_STREQ(error.what(), "Period \"2021X\" does not read as a period of unit Q1");
    }
    EXPECT_THROW(period_of("20211", std::nullopt), std::invalid_argument);
}

TEST(periods, follow_each_other_by_their_unit) {
    using cubeflat_engine::next_period;
    // Goes through period_of, so a text that does not read throws instead of comparing a wrong
    // day.
    const auto next = [](const char* text, time_unit unit) {
        return iso_date(next_period(period_of(text, unit)).first_day);
    };
    EXPECT_EQ(next("2021", A1), "2022-01-01");
    EXPECT_EQ(next("20212", H1), "2022-01-01");
    EXPECT_EQ(next("2021Q4", Q1), "2022-01-01");
    EXPECT_EQ(next("2021M12", M1), "2022-01-01");
    // Week 53 starts on 2020-12-28; seven days on is the Monday of week 1 of 2021, not January 1.
    EXPECT_EQ(next("2020W53", W1), "2021-01-04");
    EXPECT_EQ(next("20201231", D1), "2021-01-01");
}

TEST(periods, units_are_named_as_the_format_lists_them) {
    EXPECT_EQ(unit_named("A1"), A1);
    EXPECT_EQ(unit_named("D1"), D1);
    // No unit is a valid answer here: passed on to read_period, it has the unit read from the
    // text.
    EXPECT_EQ(unit_named("K"), std::nullopt);
    EXPECT_EQ(unit_named("\xC3\x85"), std::nullopt);
    EXPECT_EQ(iso_date(0), "1970-01-01");
    EXPECT_EQ(iso_date(-1), "1969-12-31");
    // 30 years of 365 days are 10950, the leap days of 1972 to 1996 add 7, and January and
    // February 2000 add 31 + 29.
    EXPECT_EQ(cubeflat_engine::days_from_civil(2000, 3, 1), 11017);
}

}  // namespace
