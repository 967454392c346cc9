// Time periods: the forms that PX tables write periods in, read as first days.
#include "time_periods.hpp"

#include <array>
#include <stdexcept>

namespace cubeflat_engine {

namespace {

// Turns period texts such as 2021, 2021Q1 or 2021-01-31 into a unit and a first day, counted in
// days from 1970-01-01. read_period tells the forms apart and hands the numbers to of_unit or
// of_day, which check the ranges. An empty optional travels back for text that does not read, and
// period_of turns it into an exception. Calendar dates become day numbers in days_from_civil;
// next_period and iso_date run that arithmetic backwards.
constexpr std::array<std::string_view, 6> unit_names{"A1", "H1", "Q1", "M1", "W1", "D1"};

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The number that `digits` spell, or -1 when any byte is not a digit (or there are none).
int number_of(std::string_view digits) noexcept {
    // The -1 also serves callers that do not test for it: in "2021Q" the empty number falls below
    // the lower bound in of_unit and is turned down there.
    if (digits.empty()) return -1;
    int n = 0;
    for (const char c : digits) {
        if (!is_digit(c)) return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Monday = 0; 1970-01-01 was a Thursday.
int weekday_of(std::int32_t days) noexcept { return static_cast<int>(((days + 3) % 7 + 7) % 7); }

// January 4 is always in ISO week 1, so the Monday on or before it starts the year's weeks. For
// 2020 it is a Saturday (5), which gives 2019-12-30.
std::int32_t first_monday_of_iso_year(int year) noexcept {
    const std::int32_t january_4 = days_from_civil(year, 1, 4);
    return january_4 - weekday_of(january_4);
}

bool is_leap(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(int year, unsigned month) noexcept {
    constexpr std::array<unsigned, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, since it indexes the array; of_day tests that first.
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// The number n is ignored for a year. A day gives nullopt, because it needs a month and a day and
// goes through of_day.
std::optional<period> of_unit(time_unit unit, int year, int n) noexcept {
    period p;
    p.unit = unit;
    switch (unit) {
        case time_unit::year:
            p.first_day = days_from_civil(year, 1, 1);
            return p;
        case time_unit::half:
            if (n < 1 || n > 2) return std::nullopt;
            p.first_day = days_from_civil(year, n == 1 ? 1 : 7, 1);
            return p;
        case time_unit::quarter:
            if (n < 1 || n > 4) return std::nullopt;
            // Quarter 3 gives 3 * 2 + 1 = 7, so it starts on July 1.
            p.first_day = days_from_civil(year, static_cast<unsigned>(3 * (n - 1) + 1), 1);
            return p;
        case time_unit::month:
            if (n < 1 || n > 12) return std::nullopt;
            p.first_day = days_from_civil(year, static_cast<unsigned>(n), 1);
            return p;
        case time_unit::week: {
            const std::int32_t first = first_monday_of_iso_year(year);
            // The distance between two first Mondays is a whole number of weeks. From 2019-12-30
            // to 2021-01-04 is 371 days, so 2020 has 53 weeks, while 2021 has 52 and refuses week
            // 53.
            const int weeks = (first_monday_of_iso_year(year + 1) - first) / 7;
            if (n < 1 || n > weeks) return std::nullopt;
            p.first_day = first + 7 * (n - 1);
            return p;
        }
        case time_unit::day:
            break;
    }
    return std::nullopt;
}

std::optional<period> of_day(int year, int month, int day) noexcept {
    // The month is checked before days_in_month is called, and a -1 from number_of stops here
    // before the casts to unsigned.
    if (month < 1 || month > 12 || day < 1 ||
        static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) {
        return std::nullopt;
    }
    return period{days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)),
                  time_unit::day};
}

// The unit that a letter between the year and the number stands for: Nordic tables write
// K (kvartal) for quarters and U (uke, uge) for weeks.
std::optional<time_unit> unit_of_letter(char letter) noexcept {
    switch (letter) {
        case 'H': case 'h': return time_unit::half;
        case 'Q': case 'q': case 'K': case 'k': return time_unit::quarter;
        case 'M': case 'm': return time_unit::month;
        case 'W': case 'w': case 'U': case 'u': return time_unit::week;
        default: return std::nullopt;
    }
}

std::string_view trimmed(std::string_view text) noexcept {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string_view unit_name(time_unit unit) noexcept {
    // The enumerator's value is the index, so the order of unit_names and the values of time_unit
    // must change together; unit_named casts the other way.
    return unit_names[static_cast<std::size_t>(unit)];
}

std::optional<time_unit> unit_named(std::string_view word) noexcept {
    for (std::size_t u = 0; u < unit_names.size(); ++u) {
        if (word == unit_names[u]) return static_cast<time_unit>(u);
    }
    return std::nullopt;
}

std::optional<period> read_period(std::string_view text, std::optional<time_unit> unit) noexcept {
    text = trimmed(text);
    if (text.size() < 4) return std::nullopt;
    const int year = number_of(text.substr(0, 4));
    if (year < 0) return std::nullopt;
    const std::string_view rest = text.substr(4);
    std::optional<period> found;
    if (rest.empty()) {
        found = of_unit(time_unit::year, year, 0);
    } else if (rest.size() == 6 && rest[0] == '-' && rest[3] == '-') {  // 2021-01-31
        found = of_day(year, number_of(rest.substr(1, 2)), number_of(rest.substr(4, 2)));
    } else if (const std::optional<time_unit> lettered = unit_of_letter(rest[0])) {
        const std::string_view digits = rest.substr(1);
        // A half or quarter is one digit; a month or week one or two.
        const std::size_t most = *lettered == time_unit::month || *lettered == time_unit::week ? 2 : 1;
        // Too many digits leave the result empty: "2021M1" and "2021M01" both read, "2021Q01" does
        // not.
        if (digits.size() <= most) found = of_unit(*lettered, year, number_of(digits));
    } else if (number_of(rest) >= 0) {
        // Digits alone: their count says the unit when none is given; with one, they must
        // be that unit's form.
        const int n = number_of(rest);
        // "202105" is May without a unit but week 5 when the unit is week. The fall-back to year
        // matches no branch below, so other digit counts read as nothing.
        const time_unit digit_unit = unit ? *unit
                                          : rest.size() == 2 ? time_unit::month
                                          : rest.size() == 4 ? time_unit::day
                                                             : time_unit::year;
        if (digit_unit == time_unit::day) {
            // For "20210131" n is 131, which splits into month 1 and day 31.
            if (rest.size() == 4) found = of_day(year, n / 100, n % 100);
        } else if (digit_unit == time_unit::half || digit_unit == time_unit::quarter) {
            if (rest.size() == 1) found = of_unit(digit_unit, year, n);
        } else if (digit_unit == time_unit::month || digit_unit == time_unit::week) {
            if (rest.size() == 2) found = of_unit(digit_unit, year, n);
        }
    }
    // Forms that name their own unit must agree with the given one: "2021" read as a month is
    // refused, not taken as January.
    if (found && unit && found->unit != *unit) return std::nullopt;
    return found;
}

period period_of(std::string_view text, std::optional<time_unit> unit) {
    if (const std::optional<period> p = read_period(text, unit)) return *p;
    std::string message = "Period \"" + std::string(text) + "\" does not read as a period";
    message += unit ? " of unit " + std::string(unit_name(*unit))
                    : std::string(" (its unit is not given and the text does not say it)");
    throw std::invalid_argument(message);
}

// For units of a month or longer the result is set to day 1, so first_day must be the first day of
// its period.
period next_period(period p) noexcept {
    if (p.unit == time_unit::day) return {p.first_day + 1, p.unit};
    if (p.unit == time_unit::week) return {p.first_day + 7, p.unit};
    // Months from the civil date of the first day.
    const std::int32_t z = p.first_day + 719468;
    // Division truncates toward zero, so negative values are shifted first to round down; doe then
    // stays within 0 to 146096.
    const std::int32_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out leap days. On the last day of an era, 146096 - 100 + 4 - 1 = 145999
    // gives year 399; without the last term it would be 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const int year = static_cast<int>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    const unsigned step = p.unit == time_unit::year ? 12 : p.unit == time_unit::half ? 6
                          : p.unit == time_unit::quarter ? 3 : 1;
    // Counting months from 0 lets the division carry the year: from October a quarter gives 9 + 3
    // = 12, which is January of the next year.
    const unsigned months = month - 1 + step;
    return {days_from_civil(year + static_cast<int>(months / 12), months % 12 + 1, 1), p.unit};
}

// The civil-from-days arithmetic of Howard Hinnant's "chrono-compatible low-level date
// algorithms", valid for every year of the proleptic Gregorian calendar.
std::int32_t days_from_civil(int year, unsigned month, unsigned day) noexcept {
    // Years run from March here, so January and February belong to the year before and a leap day
    // comes last, where it shifts no other month.
    year -= month <= 2 ? 1 : 0;
    const int era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int32_t>(doe) - 719468;
}

std::string iso_date(std::int32_t days) {
    const std::int32_t z = days + 719468;
    const std::int32_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    // Takes off the days before the month, counted from March: doy 306 gives mp 10, and 306 - 306
    // + 1 is day 1 of January.
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const int year = static_cast<int>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    char text[16];
    const auto two = [](char* at, unsigned n) {
        at[0] = static_cast<char>('0' + n / 10);
        at[1] = static_cast<char>('0' + n % 10);
    };
    // Negative years show as 0000 and larger ones keep their last four digits, so the text is ten
    // characters long in every case.
    const unsigned y = static_cast<unsigned>(year < 0 ? 0 : year) % 10000;
    text[0] = static_cast<char>('0' + y / 1000);
    text[1] = static_cast<char>('0' + y / 100 % 10);
    text[2] = static_cast<char>('0' + y / 10 % 10);
    text[3] = static_cast<char>('0' + y % 10);
    text[4] = '-';
    two(text + 5, month);
    text[7] = '-';
    two(text + 8, day);
    // The buffer has no terminating zero, so the length is passed.
    return std::string(text, 10);
}

}  // namespace cubeflat_engine
