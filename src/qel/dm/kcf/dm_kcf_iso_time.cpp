// The ISO 8601 time texts of time columns: parsing, writing and the calendar arithmetic they
// share (see dm_kcf_iso_time.h for the rules).
#include "qel/dm/kcf/dm_kcf_iso_time.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace qel::dm::kcf {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Beyond any value of years 0000..9999 with an offset; keeps the arithmetic in int64_t.
constexpr double kMaxMagnitude = 1e12;

// Indexed by a number of fraction digits, 0 to 9; kMaxFractionDigits must not exceed the last
// index.
constexpr int64_t kPowersOfTen[] = {1,      10,      100,      1000,      10000,
                                    100000, 1000000, 10000000, 100000000, 1000000000};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The number in text[from, from + count), all digits; -1 otherwise.
int64_t digits_at(std::string_view text, size_t from, size_t count) {
    // A text that ends too early gives the same -1 as a non-digit, so callers can ask for fields
    // without checking the length first.
    if (from + count > text.size()) return -1;
    int64_t value = 0;
    for (size_t i = from; i < from + count; ++i) {
        if (!is_digit(text[i])) return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool is_leap_year(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month must already be 1 to 12, since it indexes the table.
int days_in_month(int64_t year, int64_t month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    // Years are counted from March, which puts the leap day at the end of the year; January and
    // February belong to the year before.
    year -= month <= 2 ? 1 : 0;
    // Division truncates towards zero, so negative years are shifted first: January of year 0
    // becomes year -1, era -1, year_of_era 399.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    // The five months from March to July have 153 days, and the formula repeats that pattern: for
    // May it gives (153 * 2 + 2) / 5 = 61, the days of March and April.
    const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 2000-03-01, era is 5 and day_of_era 0, giving 730485 - 719468 = 11017.
    return era * 146097 + day_of_era - 719468;
}

void civil_from_days(int64_t days, int64_t& year, int& month, int& day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t day_of_era = days - era * 146097;
    // The corrections take out the leap days before dividing by 365. For 1970-01-01, day_of_era is
    // 135080, so (135080 - 92 + 3 - 0) / 365 = 369; with era 4 and the January step this gives
    // 1600 + 369 + 1 = 1970.
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t shifted_month = (5 * day_of_year + 2) / 153;
    day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
}

// Rounds down for a positive divisor: -1 / 86400 is 0 in C++, but the second before 1970 belongs
// to day -1.
int64_t floor_div(int64_t value, int64_t divisor) {
    const int64_t quotient = value / divisor;
    return quotient * divisor > value ? quotient - 1 : quotient;
}

// width is a minimum, and longer numbers are written whole. value must not be negative, as the
// zeros would come before its sign.
void append_padded(std::string& out, int64_t value, int width) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    for (int i = static_cast<int>(result.ptr - digits); i < width; ++i) out += '0';
    out.append(digits, result.ptr);
}

}  // namespace

// No zone counts as offset 0, like "Z". "+09:00" gives 32400 and "-0530" gives -19800; on false
// offset_seconds is not written.
bool parse_iso_zone(std::string_view zone, int& offset_seconds) {
    if (zone.empty() || zone == "Z") {
        offset_seconds = 0;
        return true;
    }
    if (zone.front() != '+' && zone.front() != '-') return false;
    const int64_t hours = digits_at(zone, 1, 2);
    // Stays -1 unless the length fits one of the two forms, so "+09" and zones with trailing
    // characters are refused below.
    int64_t minutes = -1;
    if (zone.size() == 6 && zone[3] == ':') {
        minutes = digits_at(zone, 4, 2);
    } else if (zone.size() == 5) {
        minutes = digits_at(zone, 3, 2);
    }
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return false;
    const int64_t magnitude = hours * 3600 + minutes * 60;
    offset_seconds = static_cast<int>(zone.front() == '-' ? -magnitude : magnitude);
    return true;
}

// Works on local values and assigns seconds and form only at the end, so a refused text leaves
// both as they were.
bool parse_iso_time(std::string_view text, double& seconds, dm_iso_time_form& form) {
    // YYYY-MM-DD
    if (text.size() < 10 || text[4] != '-' || text[7] != '-') return false;
    const int64_t year = digits_at(text, 0, 4);
    const int64_t month = digits_at(text, 5, 2);
    const int64_t day = digits_at(text, 8, 2);
    // The month range is tested before days_in_month is called, which would otherwise read outside
    // its table.
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
        return false;
    }
    dm_iso_time_form parsed;
    int64_t whole = days_from_civil(year, month, day) * kSecondsPerDay;
    int64_t fraction = 0;
    size_t at = 10;
    if (at < text.size()) {
        // [T ]hh:mm[:ss[.f...]]
        if (text[at] != 'T' && text[at] != ' ') return false;
        parsed.separator = text[at];
        const int64_t hours = digits_at(text, at + 1, 2);
        const int64_t minutes =
            at + 3 < text.size() && text[at + 3] == ':' ? digits_at(text, at + 4, 2) : -1;
        if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return false;
        whole += hours * 3600 + minutes * 60;
        parsed.time_of_day = dm_time_of_day::minutes;
        at += 6;
        if (at < text.size() && text[at] == ':') {
            const int64_t secs = digits_at(text, at + 1, 2);
            // Second 60 is refused, so leap seconds are not accepted.
            if (secs < 0 || secs > 59) return false;
            whole += secs;
            parsed.time_of_day = dm_time_of_day::seconds;
            at += 3;
            if (at < text.size() && text[at] == '.') {
                size_t end = at + 1;
                while (end < text.size() && is_digit(text[end])) ++end;
                const size_t count = end - at - 1;
                if (count == 0 || count > kMaxFractionDigits) return false;
                fraction = digits_at(text, at + 1, count);
                parsed.fraction_digits = static_cast<int>(count);
                at = end;
            }
        }
        // Z, +hh:mm, +hhmm or nothing.
        const std::string_view zone = text.substr(at);
        int offset = 0;
        // Everything left must be a zone, which also refuses trailing text.
        if (!parse_iso_zone(zone, offset)) return false;
        parsed.zone = std::string(zone);
        // The text gives local time, so the offset is subtracted: "2000-01-01T09:00+09:00" becomes
        // 946684800, midnight UTC.
        whole -= offset;
    }

    double value = static_cast<double>(whole);
    if (fraction != 0) {
        // The decimal text of whole + fraction, read as the double nearest to it.
        const int64_t scale = kPowersOfTen[parsed.fraction_digits];
        std::string decimal;
        if (whole >= 0) {
            append_padded(decimal, whole, 1);
            decimal += '.';
            append_padded(decimal, fraction, parsed.fraction_digits);
        } else {
            // The fraction counts upwards from whole, so below zero it must be turned round: whole
            // -2 with fraction 25 of two digits means -1.75, written as "-", 1, "." and 100 - 25 =
            // 75.
            decimal += '-';
            append_padded(decimal, -whole - 1, 1);
            decimal += '.';
            append_padded(decimal, scale - fraction, parsed.fraction_digits);
        }
        const auto result = std::from_chars(decimal.data(), decimal.data() + decimal.size(), value);
        if (result.ec != std::errc()) return false;
    }
    seconds = value;
    form = std::move(parsed);
    return true;
}

// The inverse of parse_iso_time for a given form. Every refusal comes before out is cleared, so on
// false out keeps its content.
bool format_iso_time(double seconds, const dm_iso_time_form& form, std::string& out) {
    int offset = 0;
    // The magnitude limit also keeps the fixed text within its buffer, and is_valid_form keeps the
    // digit count within kPowersOfTen.
    if (!std::isfinite(seconds) || std::fabs(seconds) > kMaxMagnitude || !is_valid_form(form) ||
        !parse_iso_zone(form.zone, offset)) {
        return false;
    }
    // The value rounded to the form's digits, as whole seconds and units of the fraction.
    const int digits = form.time_of_day == dm_time_of_day::seconds ? form.fraction_digits : 0;
    char fixed[64];
    const auto result =
        std::to_chars(fixed, fixed + sizeof fixed, seconds, std::chars_format::fixed, digits);
    if (result.ec != std::errc()) return false;
    const std::string_view text(fixed, static_cast<size_t>(result.ptr - fixed));
    const bool negative = text.front() == '-';
    const size_t point = text.find('.');
    const std::string_view integral =
        text.substr(negative ? 1 : 0,
                    (point == std::string_view::npos ? text.size() : point) - (negative ? 1 : 0));
    int64_t whole = 0;
    int64_t units = 0;
    std::from_chars(integral.data(), integral.data() + integral.size(), whole);
    if (point != std::string_view::npos) {
        std::from_chars(text.data() + point + 1, text.data() + text.size(), units);
    }
    // Turns sign and magnitude into a whole part rounded down plus a positive fraction: "-0.25"
    // gives whole -1 and units 75, which is 23:59:59.75 on the day before 1970.
    if (negative) {
        whole = -whole;
        if (units != 0) {
            whole -= 1;
            units = kPowersOfTen[digits] - units;
        }
    }

    const int64_t local = whole + offset;
    // Rounding down keeps in_day within 0 to 86399 for times before 1970 too.
    const int64_t days = floor_div(local, kSecondsPerDay);
    const int64_t in_day = local - days * kSecondsPerDay;
    int64_t year = 0;
    int month = 0;
    int day = 0;
    civil_from_days(days, year, month, day);
    // The magnitude limit admits years beyond four digits, so the year is checked again, after the
    // offset has been applied.
    if (year < 0 || year > 9999) return false;

    out.clear();
    append_padded(out, year, 4);
    out += '-';
    append_padded(out, month, 2);
    out += '-';
    append_padded(out, day, 2);
    if (form.time_of_day == dm_time_of_day::none) return true;
    out += form.separator;
    append_padded(out, in_day / 3600, 2);
    out += ':';
    append_padded(out, in_day / 60 % 60, 2);
    if (form.time_of_day == dm_time_of_day::seconds) {
        out += ':';
        append_padded(out, in_day % 60, 2);
        if (digits > 0) {
            out += '.';
            // Padding restores leading zeros lost when units was read as a number: 5 with two
            // digits is written "05".
            append_padded(out, units, digits);
        }
    }
    out += form.zone;
    return true;
}

// Tells whether the double and the form together reproduce the text exactly. Near 946684800
// neighbouring doubles are about 1.2e-7 apart, so a fraction of nine digits can fail.
bool round_trips(std::string_view text, double seconds, const dm_iso_time_form& form) {
    std::string back;
    return format_iso_time(seconds, form, back) && back == text;
}

bool is_valid_form(const dm_iso_time_form& form) {
    int offset = 0;
    switch (form.time_of_day) {
        case dm_time_of_day::none:
            // A date alone has exactly one valid form, so fields it never shows cannot make two
            // such forms differ.
            return form.fraction_digits == 0 && form.separator == 'T' && form.zone.empty();
        case dm_time_of_day::minutes:
            if (form.fraction_digits != 0) return false;
            break;
        case dm_time_of_day::seconds:
            if (form.fraction_digits < 0 || form.fraction_digits > kMaxFractionDigits) return false;
            break;
        default:
            return false;
    }
    return (form.separator == 'T' || form.separator == ' ') && parse_iso_zone(form.zone, offset);
}

// Gives a pattern such as "YYYY-MM-DDThh:mm:ss.fff+09:00", with the zone as it stands in the form.
std::string describe_form(const dm_iso_time_form& form) {
    std::string out = "YYYY-MM-DD";
    if (form.time_of_day == dm_time_of_day::none) return out;
    out += form.separator;
    out += "hh:mm";
    if (form.time_of_day == dm_time_of_day::seconds) {
        out += ":ss";
        if (form.fraction_digits > 0) out += '.' + std::string(form.fraction_digits, 'f');
    }
    return out + form.zone;
}

// Chooses one form for a column whose texts differ: the commonest one supplies separator and zone,
// then the finest precision found is applied to it.
dm_iso_time_form written_form(const std::vector<std::pair<dm_iso_time_form, size_t>>& forms) {
    dm_iso_time_form result;
    size_t best = 0;
    for (const auto& [form, count] : forms) {
        const bool timed = form.time_of_day != dm_time_of_day::none;
        const bool best_timed = result.time_of_day != dm_time_of_day::none;
        // A form with a time beats a date however rare it is; between forms of the same kind the
        // higher count wins, and a tie keeps the earlier one.
        if ((timed && !best_timed) || (timed == best_timed && count > best)) {
            result = form;
            best = count;
        }
    }
    for (const auto& [form, count] : forms) {
        (void)count;
        // Relies on finer forms having larger enumerators. With minutes twice and seconds with
        // three digits once, the result takes the separator and zone of the first but is written
        // with seconds and three digits.
        if (form.time_of_day > result.time_of_day) result.time_of_day = form.time_of_day;
        if (form.fraction_digits > result.fraction_digits) {
            result.fraction_digits = form.fraction_digits;
        }
    }
    return result;
}

}  // namespace qel::dm::kcf
