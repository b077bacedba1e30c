// The ISO 8601 texts of time columns: which texts count, the seconds they stand for, and that
// writing the seconds in the text's form gives the text again.
#include "qel/dm/kcf/dm_kcf_iso_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

namespace {

using qel::dm::kcf::describe_form;
using qel::dm::kcf::dm_iso_time_form;
using qel::dm::kcf::dm_time_of_day;
using qel::dm::kcf::format_iso_time;
using qel::dm::kcf::parse_iso_time;
using qel::dm::kcf::round_trips;

// The expected seconds were worked out apart from this code (Python's datetime).
TEST(dm_kcf_iso_time_test, texts_give_seconds_since_1970_utc) {
    // An offset is taken away from the clock time. 04:05:06 on 2001-02-03 is 981173106 in UTC, so
    // +09:00 gives 981173106 - 32400 = 981140706 and -0130 gives 981173106 + 5400 = 981178506. The
    // last member is what describe_form must return, with one f for each fraction digit and the
    // zone as it was written.
    const struct {
        const char* text;
        double seconds;
        const char* form;
    } cases[] = {
        {"1970-01-01", 0, "YYYY-MM-DD"},
        {"2000-02-29", 951782400, "YYYY-MM-DD"},  // leap day of a year divisible by 400
        {"1900-02-28", -2203977600, "YYYY-MM-DD"},
        {"1900-03-01", -2203891200, "YYYY-MM-DD"},  // 1900 has no leap day
        {"0001-01-01", -62135596800, "YYYY-MM-DD"},
        {"9999-12-31T23:59:59Z", 253402300799, "YYYY-MM-DDThh:mm:ssZ"},
        {"1969-07-20T20:17:40", -14182940, "YYYY-MM-DDThh:mm:ss"},  // no offset: UTC
        {"2001-02-03 04:05", 981173100, "YYYY-MM-DD hh:mm"},
        {"2001-02-03T04:05:06+09:00", 981140706, "YYYY-MM-DDThh:mm:ss+09:00"},
        {"2001-02-03T04:05:06-0130", 981178506, "YYYY-MM-DDThh:mm:ss-0130"},
        {"2001-02-03T04:05:06.5-0130", 981178506.5, "YYYY-MM-DDThh:mm:ss.f-0130"},
        {"1969-12-31T23:59:59.75Z", -0.25, "YYYY-MM-DDThh:mm:ss.ffZ"},
        {"1970-01-01T00:00:00.000000001", 1e-9, "YYYY-MM-DDThh:mm:ss.fffffffff"},
        {"1970-01-01T00:00:00.000", 0, "YYYY-MM-DDThh:mm:ss.fff"},
    };
    for (const auto& c : cases) {
        // NaN equals nothing, so a parse that returned true without setting seconds would fail the
        // comparison below, even in the rows that expect 0.
        double seconds = std::nan("");
        dm_iso_time_form form;
        ASSERT_TRUE(parse_iso_time(c.text, seconds, form)) << c.text;
        EXPECT_EQ(seconds, c.seconds) << c.text;
        EXPECT_EQ(describe_form(form), c.form) << c.text;
        EXPECT_TRUE(round_trips(c.text, seconds, form)) << c.text;
    }
}

TEST(dm_kcf_iso_time_test, other_texts_are_not_times) {
    // Near misses of the accepted forms: days that do not exist, fields short of a digit, a tenth
    // fraction digit, a zone after a bare date, an offset of 24 hours.
    const char* const texts[] = {
        "1900-02-29",
        "2001-02-30",
        "2001-04-31",
        "2001-13-01",
        "2001-00-10",
        "2001-01-00",
        "2001-1-01",
        "01-02-03",
        "2001/02/03",
        "20010203",
        "2001",
        "2001-02",
        " 2001-02-03",
        "2001-02-03 ",
        "２００１-02-03",
        "2001-02-03T",
        "2001-02-03T10",
        "2001-02-03T24:00",
        "2001-02-03T23:60",
        "2001-02-03T23:59:60",  // no leap seconds
        "2001-02-03T10:00:00.",
        "2001-02-03T10:00:00.1234567890",
        "2001-02-03T10:00:00,5",
        "2001-02-03t10:00",
        "2001-02-03T10:00z",
        "2001-02-03Z",
        "2001-02-03+09:00",
        "2001-02-03T10:00+24:00",
        "2001-02-03T10:00+09:60",
        "2001-02-03T10:00+9:00",
        "2001-02-03T10:00+09",
        "2001-02-03T10:00+09:0",
        "2001-02-03T10:00 Z",
        "2001-02-03T10:00:00.5.5",
        "2001-02-03T1:00",
        "2001-02-03  10:00",
        "-2001-02-03",
    };
    for (const char* text : texts) {
        // 7 is a marker: a refused text must leave the caller's seconds as they were, which the
        // second check reads back.
        double seconds = 7;
        dm_iso_time_form form;
        EXPECT_FALSE(parse_iso_time(text, seconds, form)) << text;
        EXPECT_EQ(seconds, 7) << text;
    }
}

// Each form, at dates across the whole range and on both sides of 1970.
TEST(dm_kcf_iso_time_test, every_form_writes_its_texts_back) {
    // The form has to keep the zone as text, since -00:00 and -0330 must come back as written and
    // not as Z or -03:30. The last text stands for -1e-9 seconds: the writer must go down to
    // second -1 and add .999999999, where cutting towards zero would land on second 0.
    const char* const texts[] = {
        "0000-01-01",
        "0001-01-01",
        "1600-02-29",
        "1969-12-31",
        "2000-02-29",
        "9999-12-31",
        "0001-01-01T00:00",
        "1899-12-31T23:59",
        "2024-02-29 12:30",
        "0001-01-01T00:00:00Z",
        "1969-12-31T23:59:59Z",
        "9999-12-31T23:59:59+14:00",
        "2024-06-30 23:59:59-0330",
        "2024-06-30T00:00:00-00:00",
        "1800-01-01T12:00:00.5",
        "0001-01-01T00:00:00.999Z",
        "9999-12-31T23:59:59.001+09:00",
        "1969-12-31T23:59:59.999",
        "1700-03-01T00:00:00.000001Z",
        "2240-12-31T23:59:59.999999Z",
        "1969-12-31 23:59:59.000001",
        "1970-01-01T00:00:00.123456789",
        "1969-12-31T23:59:59.999999999",
    };
    for (const char* text : texts) {
        double seconds = 0;
        dm_iso_time_form form;
        ASSERT_TRUE(parse_iso_time(text, seconds, form)) << text;
        std::string back;
        ASSERT_TRUE(format_iso_time(seconds, form, back)) << text;
        EXPECT_EQ(back, text);
    }
}

// Milliseconds come back at any date; microseconds from 1700 to 2240, the range the limit in the
// header promises. The days and fractions vary so that many roundings are met.
TEST(dm_kcf_iso_time_test, fractions_come_back_exactly_within_the_stated_range) {
    // From 1700 to 2240 the seconds stay below 2^33 in size, where doubles lie at most 2^-20 s
    // (0.95 microseconds) apart, so rounding moves a value by less than half a microsecond and the
    // sixth digit survives. Up to year 9999 the gap grows to 2^-15 s, about 31 microseconds, still
    // far finer than a millisecond.
    const struct {
        int first_year;
        int last_year;
        int digits;
    } ranges[] = {{0, 9999, 3}, {1700, 2240, 6}};
    for (const auto& range : ranges) {
        // A fixed start makes every run test the same texts, so a failure can be repeated. The
        // multiplication below wraps modulo 2^64, which is well defined for unsigned integers.
        uint64_t mix = 12345;
        for (int step = 0; step < 8 * (range.last_year - range.first_year + 1); ++step) {
            const int year = range.first_year + step / 8;
            mix = mix * 6364136223846793005u + 1442695040888963407u;
            const int month = static_cast<int>((mix >> 60) % 12) + 1;
            // Days stop at 28 so that the date exists in every month of every year.
            const int day = static_cast<int>((mix >> 20) % 28) + 1;
            const int second_of_day = static_cast<int>((mix >> 33) % 86400);
            const int64_t scale = range.digits == 3 ? 1000 : 1000000;
            const int64_t fraction = static_cast<int64_t>(mix % static_cast<uint64_t>(scale));
            char text[64];
            // The star takes the width from range.digits, so a fraction of 7 becomes 007 or
            // 000007. A second_of_day of 3725 prints as 01:02:05.
            std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%0*lldZ", year, month,
                          day, second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60,
                          range.digits, static_cast<long long>(fraction));
            double seconds = 0;
            dm_iso_time_form form;
            ASSERT_TRUE(parse_iso_time(text, seconds, form)) << text;
            EXPECT_TRUE(round_trips(text, seconds, form)) << text;
        }
    }
    // Beyond that range a double cannot tell microseconds apart: the import knows by this.
    double seconds = 0;
    dm_iso_time_form form;
    // Parsing succeeds, only the way back fails: the nearest double ends in about .1234436, which
    // would be written as .123444.
    ASSERT_TRUE(parse_iso_time("9999-12-31T23:59:59.123457Z", seconds, form));
    EXPECT_FALSE(round_trips("9999-12-31T23:59:59.123457Z", seconds, form));
}

TEST(dm_kcf_iso_time_test, values_no_text_can_show_are_refused) {
    dm_iso_time_form utc;
    utc.time_of_day = dm_time_of_day::seconds;
    utc.zone = "Z";
    std::string out = "unchanged";
    // First second of year 0000 and first second after year 9999. The first is allowed and the
    // second is not, hence the - 1 on one bound only.
    const double year_0000 = -62167219200;
    const double year_10000 = 253402300800;
    for (double value : {year_0000 - 1, year_10000, std::nan(""),
                         std::numeric_limits<double>::infinity(), 1e300}) {
        EXPECT_FALSE(format_iso_time(value, utc, out)) << value;
    }
    EXPECT_TRUE(format_iso_time(year_0000, utc, out));
    EXPECT_EQ(out, "0000-01-01T00:00:00Z");
    // The same instant one hour west is still in year -1.
    dm_iso_time_form west = utc;
    // The limit applies to the local date that the text would show, not to the instant in UTC.
    west.zone = "-01:00";
    EXPECT_FALSE(format_iso_time(year_0000, west, out));
    dm_iso_time_form bad_zone = utc;
    // 0 seconds is well within range, so the refusal can only come from the zone.
    bad_zone.zone = "+25:00";
    EXPECT_FALSE(format_iso_time(0, bad_zone, out));
}

}  // namespace
