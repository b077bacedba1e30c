// ISO 8601 date and date-time texts of time columns: which texts count, the seconds they stand
// for, and the texts written back.
//
// A time text is a date YYYY-MM-DD (year 0000..9999, proleptic Gregorian calendar, so 2000-02-29
// exists and 1900-02-29 does not), optionally followed by "T" or one space and a time of day
// hh:mm, hh:mm:ss or hh:mm:ss.f with 1 to 9 fraction digits (hours 00..23, no leap second 60),
// then optionally "Z" or a fixed offset +hh:mm, -hh:mm, +hhmm or -hhmm (hours 00..23). Nothing
// else counts: no blanks around the text, no lower-case "t" or "z", no comma before a fraction,
// no offset after a bare date. A time without "Z" or an offset is taken as UTC.
//
// Its value is the seconds since 1970-01-01 00:00:00 UTC as a double (negative before 1970),
// without leap seconds. Whole seconds are exact. A fraction is the double nearest to the decimal
// value; it comes back as the same digits as long as the double is fine enough at that date:
// milliseconds always (years 0000..9999), microseconds within about 1697..2242 (|value| < 2^33 s).
// round_trips() tells whether a text comes back unchanged.
//
// The form of a text (time_of_day, fraction digits, separator, zone) is what export needs to
// write the same text again.
//
// Thread safety: free functions without shared state.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::dm::kcf {

enum class dm_time_of_day : int {
    none = 0,     // YYYY-MM-DD
    minutes = 1,  // ...Thh:mm
    seconds = 2,  // ...Thh:mm:ss, with fraction_digits > 0 ...Thh:mm:ss.fff
};

struct dm_iso_time_form {
    dm_time_of_day time_of_day = dm_time_of_day::none;
    int fraction_digits = 0;  // 0..9, only with seconds
    char separator = 'T';     // 'T' or ' ' between date and time
    std::string zone;         // "", "Z", or an offset as written ("+09:00", "-0500")

    auto operator<=>(const dm_iso_time_form&) const = default;
};

inline constexpr int kMaxFractionDigits = 9;

// Parses a time text; false (out untouched) for anything else.
bool parse_iso_time(std::string_view text, double& seconds, dm_iso_time_form& form);

// Writes seconds as a text of the given form (an offset zone shows the local time of that
// offset), rounding to the form's precision. False for values outside years 0000..9999 in that
// zone, NaN and infinities.
bool format_iso_time(double seconds, const dm_iso_time_form& form, std::string& out);

// Whether text is a time text that format_iso_time writes back unchanged from its seconds.
bool round_trips(std::string_view text, double seconds, const dm_iso_time_form& form);

// The offset of a zone in seconds east of UTC ("" and "Z" are 0); false when zone is not one of
// the forms above.
bool parse_iso_zone(std::string_view zone, int& offset_seconds);

// Whether form is one that parse_iso_time gives (the rules above).
bool is_valid_form(const dm_iso_time_form& form);

// The form a time column whose texts have several forms is written back in: the commonest form
// with a time of day (a bare date when none has one; the first of equal counts), given the finest
// time of day and fraction digits of any form, so that no text loses digits. forms: each form with
// its count, in the order first seen.
dm_iso_time_form written_form(const std::vector<std::pair<dm_iso_time_form, size_t>>& forms);

// The form for people: "YYYY-MM-DD hh:mm:ss.fff+09:00".
std::string describe_form(const dm_iso_time_form& form);

}  // namespace qel::dm::kcf
