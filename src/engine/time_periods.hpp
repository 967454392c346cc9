// Time periods: a period's text with its unit read as its first day, counted from 1970.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cubeflat_engine {

enum class time_unit { year, half, quarter, month, week, day };

// "A1", "H1", "Q1", "M1", "W1" or "D1".
std::string_view unit_name(time_unit unit) noexcept;

// The unit that a TLIST names ("A1" ... "D1", without blanks); none for any other word
// ("K", "Å"), whose periods then say their unit themselves.
std::optional<time_unit> unit_named(std::string_view word) noexcept;

struct period {
    std::int32_t first_day = 0;  // days since 1970-01-01
    time_unit unit = time_unit::year;
};

// Reads one period written as TIMEVAL writes it (CCYY, CCYYH, CCYYQ, CCYYMM, CCYYWW,
// CCYYMMDD) or with its letter (2021H1, 2021Q1 or 2021K1, 2021M01, 2021W01 or 2021U01,
// 2021-01-31), blanks around it ignored. With `unit`, the text must be a period of that
// unit; without, the text says its unit (four digits a year, six a month, eight a day, or
// the letter). Weeks are ISO weeks, which begin on a Monday. Returns none for text that
// does not read.
std::optional<period> read_period(std::string_view text, std::optional<time_unit> unit) noexcept;

// The same, throwing std::invalid_argument naming the text and the unit
// ("Period \"2021X\" does not read as a period of unit Q1").
period period_of(std::string_view text, std::optional<time_unit> unit);

// The period after `p`, of the same unit.
period next_period(period p) noexcept;

// Days since 1970-01-01 of a day of the Gregorian calendar; `month` 1-12, `day` 1-31.
std::int32_t days_from_civil(int year, unsigned month, unsigned day) noexcept;

// The ISO 8601 text of a day: "2021-01-04".
std::string iso_date(std::int32_t days);

}  // namespace cubeflat_engine
