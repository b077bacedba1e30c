// import_typed_stream: the column file made from a typed column stream, and the streams it
// refuses (each leaving no output file).
#include "qel/dm/kcf/dm_kcf_typed_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qel/dm/kcf/dm_kcf_file.h"
#include "qel/dm/table/dm_column_type.h"
#include "util/dm_test_temp_dir.h"

namespace {

using qel::dm::kcf::dm_typed_stream_error;
using qel::dm::kcf::dm_typed_stream_options;
using qel::dm::kcf::dm_typed_stream_read;
using qel::dm::kcf::import_typed_stream;
using qel::dm::test::dm_test_temp_dir;

// Builds a stream byte by byte.
struct stream_bytes {
    // Every appender returns the object itself, so a stream is written as one chain in reading
    // order, and a temporary can end with .bytes, which copies the string out before the temporary
    // dies.
    std::string bytes;
    stream_bytes& raw(const std::string& text) {
        bytes += text;
        return *this;
    }
    stream_bytes& u8(uint8_t v) {
        bytes += static_cast<char>(v);
        return *this;
    }
    stream_bytes& u32(uint32_t v) {
        // Lowest byte first whatever the host: the shift binds tighter than the mask, so u32(258)
        // appends 02 01 00 00.
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>(v >> (8 * i) & 0xff);
        return *this;
    }
    stream_bytes& u64(uint64_t v) {
        // The low half goes first, which makes the eight bytes little-endian as a whole.
        return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32));
    }
    stream_bytes& f64(double v) {
        // The double's own bytes are copied unconverted, so unlike u32 the order here is the
        // host's.
        char b[8];
        std::memcpy(b, &v, 8);
        bytes.append(b, 8);
        return *this;
    }
    // The length counts bytes and comes before them, so a text may hold line breaks or NUL without
    // ending early: text("n") is 01 00 00 00 6e.
    stream_bytes& text(const std::string& t) { return u32(static_cast<uint32_t>(t.size())).raw(t); }
};

// A reader over bytes handing out at most `piece` bytes a call, as a pipe may.
dm_typed_stream_read reader_of(const std::string& bytes, size_t piece = 3) {
    // The position sits behind a shared pointer because a lambda's captures are const when it is
    // called, and so that copies of the reader continue at one place instead of each starting
    // over. The bytes are captured by copy, so the reader may outlive the string it was made from.
    auto at = std::make_shared<size_t>(0);
    return [bytes, piece, at](char* out, size_t n) {
        // With a piece of 3 even a u32 needs two calls, 3 bytes and then 1, so the importer has to
        // join short reads. At the end the remainder is 0, and so is the result, which is how the
        // reader reports the end; the subtraction can't wrap because the position never passes the
        // size.
        const size_t k = std::min({n, piece, bytes.size() - *at});
        std::memcpy(out, bytes.data() + *at, k);
        *at += k;
        return k;
    };
}

// Header of the three-column stream the tests share: an int, a time (date-times with
// milliseconds in UTC) and a category column whose dictionary is {"b", "a"}.
stream_bytes three_columns(uint64_t rows) {
    stream_bytes s;
    // Magic, column count and row count take 20 bytes; each column follows as its name, a kind
    // byte and whatever that kind needs. An int column has nothing after its kind.
    s.raw("DMKCFTS1").u32(3).u64(rows);
    s.text("n").u8(1);
    // After kind 3 come the time of day (2, read back below as seconds), the number of fraction
    // digits, the separator and the zone.
    s.text("when").u8(3).u8(2).u8(3).u8('T').text("Z");
    // The dictionary is deliberately usable as an order check: id 0 is "b" and id 1 is "a", so ids
    // mapped by sorted order would give swapped texts.
    s.text("label").u8(4).u32(2).text("b").text("a");
    return s;
}

TEST(dm_kcf_typed_stream, cells_validity_and_dictionaries_reach_the_column_file) {
    dm_test_temp_dir dir;
    const std::string kcf = dir.file("out.kcf");
    stream_bytes s = three_columns(3);
    // Chunk 1: two rows, every cell valid. Chunk 2: one row without values.
    s.u32(2);
    // In each chunk a column starts with a flag byte: 0 means that every cell has a value and no
    // bitmap follows. The negative number travels as its two's complement, 0x80000001.
    s.u8(0).u32(7).u32(static_cast<uint32_t>(-2147483647));
    // The cells are seconds since 1970, and -86400, a day before it, checks that negative times
    // survive.
    s.u8(0).f64(1.5).f64(-86400);
    s.u8(0).u32(1).u32(0);
    s.u32(1);
    // Flag 1 announces a bitmap, here one byte with the row's bit clear. The cell itself is still
    // in the stream, so 123 must be read past and not stored as a value.
    s.u8(1).u8(0).u32(123);
    s.u8(1).u8(0).f64(9);
    s.u8(1).u8(0).u32(1);
    // A chunk of zero rows is the end mark; a stream without it is refused even when all its rows
    // have arrived.
    s.u32(0);
    const auto result = import_typed_stream(reader_of(s.bytes), kcf);
    EXPECT_EQ(result.row_num, 3u);
    ASSERT_EQ(result.sidecar.time_columns.size(), 1u);
    EXPECT_EQ(result.sidecar.time_columns[0],
              (qel::dm::kcf::dm_kcf_time_column{
                  1, "when", {qel::dm::kcf::dm_time_of_day::seconds, 3, 'T', "Z"}}));
    EXPECT_EQ(result.sidecar.rows, 3u);
    EXPECT_EQ(result.sidecar.bytes, std::filesystem::file_size(kcf));
    // Columns that are not categories count 0. The 3 is "b", "a" and the empty text that the
    // missing cell brought in.
    EXPECT_EQ(result.category_nums, (std::vector<size_t>{0, 0, 3}));

    qel::dm::kcf::dm_kcf_file file(kcf);
    ASSERT_EQ(file.get_row_num(), 3u);
    EXPECT_EQ(file.get_column_type(0), qel::dm::table::int_t);
    EXPECT_EQ(file.get_column_type(1), qel::dm::table::double_t);
    EXPECT_EQ(file.get_column_type(2), qel::dm::table::category_t);
    int64_t i = 0;
    double d = 0;
    std::string t;
    ASSERT_TRUE(file.get_int(0, 0, i));
    EXPECT_EQ(i, 7);
    ASSERT_TRUE(file.get_int(1, 0, i));
    EXPECT_EQ(i, -2147483647);
    EXPECT_FALSE(file.get_int(2, 0, i));
    ASSERT_TRUE(file.get_double(0, 1, d));
    EXPECT_EQ(d, 1.5);
    ASSERT_TRUE(file.get_double(1, 1, d));
    EXPECT_EQ(d, -86400);
    EXPECT_FALSE(file.get_double(2, 1, d));
    file.get_category_value(0, 2, t);
    EXPECT_EQ(t, "a");
    file.get_category_value(1, 2, t);
    EXPECT_EQ(t, "b");
    // A missing text is the empty text, added to the dictionary.
    file.get_category_value(2, 2, t);
    EXPECT_EQ(t, "");
}

TEST(dm_kcf_typed_stream, line_breaks_are_replaced_when_asked_and_equal_texts_become_one) {
    dm_test_temp_dir dir;
    const std::string kcf = dir.file("out.kcf");
    stream_bytes s;
    s.raw("DMKCFTS1").u32(1).u64(2).text("s").u8(4).u32(2).text("a\r\nb").text("a b");
    // One chunk of two rows, ids 0 and 1, then the end mark.
    s.u32(2).u8(0).u32(0).u32(1).u32(0);
    // Without a replacement the line break is refused. The same bytes serve again below because
    // each reader_of starts at its own position 0.
    EXPECT_THROW(import_typed_stream(reader_of(s.bytes), kcf), dm_typed_stream_error);
    EXPECT_FALSE(std::filesystem::exists(kcf));

    dm_typed_stream_options options;
    options.newline_replacement = " ";
    const auto result = import_typed_stream(reader_of(s.bytes), kcf, options);
    // The pair \r\n becomes one space, not two, so "a\r\nb" turns into "a b" and equals the second
    // entry. The two merge, and the row that held id 1 has to follow its text to the entry that is
    // left.
    EXPECT_EQ(result.category_nums, std::vector<size_t>{1});
    qel::dm::kcf::dm_kcf_file file(kcf);
    std::string t;
    file.get_category_value(0, 0, t);
    EXPECT_EQ(t, "a b");
    file.get_category_value(1, 0, t);
    EXPECT_EQ(t, "a b");
}

TEST(dm_kcf_typed_stream, texts_that_may_be_times_are_times_when_all_share_one_form) {
    using qel::dm::kcf::dm_iso_time_form;
    using qel::dm::kcf::dm_time_of_day;
    struct texts_case {
        const char* what;
        std::vector<std::string> entries;  // row r holds entry r; a last row without a value
        bool forced;
        std::optional<dm_iso_time_form> form;  // nullopt: stays texts
        // NAN stands for an entry that must read as missing. There is no element for the extra
        // last row.
        std::vector<double> seconds;           // of the entries, when times
    };
    // Offsets are taken off: 2020-01-02 is 1577923200, 03:04:05 adds 11045, and +02:00 subtracts
    // 7200, giving 1577927045. A form without a zone is counted as UTC. Unforced, one entry of
    // another form keeps the whole column as texts, whereas the empty text does not count against
    // the form; a column of nothing but empty texts stays texts.
    const std::vector<texts_case> cases = {
        {"dates", {"2020-01-02", "1969-12-31"}, false, dm_iso_time_form{}, {1577923200, -86400}},
        {"date-times with an offset",
         {"2020-01-02T03:04:05+02:00", "1970-01-01T02:00:01+02:00"},
         false,
         dm_iso_time_form{dm_time_of_day::seconds, 0, 'T', "+02:00"},
         {1577927045, 1}},
        {"the empty text is a missing value",
         {"", "2020-01-02 03:04"},
         false,
         dm_iso_time_form{dm_time_of_day::minutes, 0, ' ', ""},
         {NAN, 1577934240}},
        {"two forms", {"2020-01-02", "2020-01-02T03:04"}, false, std::nullopt, {}},
        {"two forms, forced: the finest time of day",
         {"2020-01-02", "2020-01-02T03:04"},
         true,
         dm_iso_time_form{dm_time_of_day::minutes, 0, 'T', ""},
         {1577923200, 1577934240}},
        {"forced, dates the commonest: the commonest form with a time of day, as CSV's",
         {"2020-01-02", "2020-01-03", "2020-01-02 03:04"},
         true,
         dm_iso_time_form{dm_time_of_day::minutes, 0, ' ', ""},
         {1577923200, 1578009600, 1577934240}},
        {"not a time", {"2020-01-02", "soon"}, false, std::nullopt, {}},
        {"no texts", {""}, false, std::nullopt, {}},
    };
    for (const texts_case& c : cases) {
        SCOPED_TRACE(c.what);
        dm_test_temp_dir dir;
        const std::string kcf = dir.file("out.kcf");
        const auto rows = static_cast<uint32_t>(c.entries.size() + 1);
        stream_bytes s;
        s.raw("DMKCFTS1")
            .u32(1)
            .u64(rows)
            .text("t")
            .u8(5)
            .u32(static_cast<uint32_t>(c.entries.size()));
        for (const std::string& e : c.entries) s.text(e);
        // Kind 5 carries this extra byte after its dictionary: 1 forces the texts to be times, 0
        // leaves it to their forms.
        s.u8(c.forced ? 1 : 0);
        s.u32(rows).u8(1);
        std::string validity((rows + 7) / 8, '\0');
        // One bit a row, lowest bit first. The loop stops before the last row, whose bit stays 0:
        // two entries make three rows and the byte 0b011.
        for (uint32_t r = 0; r + 1 < rows; ++r) validity[r / 8] |= static_cast<char>(1 << (r % 8));
        s.raw(validity);
        // The row without a value still needs an id in the stream; 0 lies inside the dictionary,
        // so it is the bitmap alone that makes the cell missing.
        for (uint32_t r = 0; r < rows; ++r) s.u32(r + 1 < rows ? r : 0);
        s.u32(0);
        const auto result = import_typed_stream(reader_of(s.bytes), kcf);
        qel::dm::kcf::dm_kcf_file file(kcf);
        if (!c.form) {
            EXPECT_TRUE(result.sidecar.time_columns.empty());
            ASSERT_EQ(file.get_column_type(0), qel::dm::table::category_t);
            std::string t;
            for (uint32_t r = 0; r + 1 < rows; ++r) {
                file.get_category_value(r, 0, t);
                EXPECT_EQ(t, c.entries[r]);
            }
            continue;
        }
        ASSERT_EQ(result.sidecar.time_columns.size(), 1u);
        EXPECT_EQ(result.sidecar.time_columns[0].form, *c.form);
        ASSERT_EQ(file.get_column_type(0), qel::dm::table::double_t);
        for (uint32_t r = 0; r < rows; ++r) {
            double d = 0;
            const bool present = file.get_double(r, 0, d);
            // The row test must come first: seconds has one element fewer than there are rows, so
            // indexing it with the last row would read past its end.
            if (r + 1 == rows || std::isnan(c.seconds[r])) {
                EXPECT_FALSE(present) << r;
            } else {
                ASSERT_TRUE(present) << r;
                EXPECT_EQ(d, c.seconds[r]) << r;
            }
        }
    }
}

TEST(dm_kcf_typed_stream, forced_times_refuse_a_text_that_is_no_time) {
    dm_test_temp_dir dir;
    stream_bytes s;
    // The stream stops after the header, with no chunk and no end mark. Expecting the message
    // about "soon" therefore also fixes the order: the dictionary is checked before any rows are
    // read.
    s.raw("DMKCFTS1").u32(1).u64(1).text("t").u8(5).u32(2).text("2020-01-02").text("soon").u8(1);
    try {
        import_typed_stream(reader_of(s.bytes), dir.file("out.kcf"));
        ADD_FAILURE() << "accepted";
    } catch (const dm_typed_stream_error& e) {
        EXPECT_EQ(std::string(e.what()), "column \"t\": \"soon\" is not an ISO date or date-time");
    }
}

struct bad_stream {
    const char* what;
    // A std::string, since these bytes contain zeros that would end a C string.
    std::string bytes;
    const char* message;
};

TEST(dm_kcf_typed_stream, broken_streams_are_refused_and_leave_no_file) {
    // One valid row for three_columns, 23 bytes without an end mark, so that cases can add the
    // mark, leave it out or cut the chunk.
    const std::string good_chunk =
        stream_bytes().u32(1).u8(0).u32(1).u8(0).f64(2).u8(0).u32(0).bytes;
    // Several cases sit right at a limit. 1ull << 31 is one row above the maximum, and id 2 is the
    // first beyond a dictionary of two. Thirty header bytes end just after the length of "when",
    // before its letters; ten chunk bytes end after the time column's flag. The zone "+01:00" is
    // refused for kind 3, although texts of kind 5 may carry an offset.
    const std::vector<bad_stream> cases = {
        {"empty", "", "the stream ends early"},
        {"other magic", stream_bytes().raw("DMKCFTS2").u32(1).u64(0).bytes,
         "not a typed column stream"},
        {"no columns", stream_bytes().raw("DMKCFTS1").u32(0).u64(0).bytes, "bad column count 0"},
        {"too many rows", stream_bytes().raw("DMKCFTS1").u32(1).u64(1ull << 31).bytes,
         "more rows than a column file can hold (2147483647)"},
        {"unknown kind", stream_bytes().raw("DMKCFTS1").u32(1).u64(0).text("x").u8(9).bytes,
         "column \"x\": unknown kind 9"},
        {"fraction digits of a date",
         stream_bytes()
             .raw("DMKCFTS1")
             .u32(1)
             .u64(0)
             .text("x")
             .u8(3)
             .u8(0)
             .u8(3)
             .u8('T')
             .text("")
             .bytes,
         "column \"x\": bad time form"},
        {"another zone",
         stream_bytes()
             .raw("DMKCFTS1")
             .u32(1)
             .u64(0)
             .text("x")
             .u8(3)
             .u8(2)
             .u8(0)
             .u8('T')
             .text("+01:00")
             .bytes,
         "column \"x\": bad time form"},
        {"line break in a name",
         stream_bytes().raw("DMKCFTS1").u32(1).u64(0).text("a\nb").u8(1).bytes,
         "column name \"a\nb\" holds a line break or NUL, which a column file cannot hold"},
        {"NUL in a text",
         stream_bytes()
             .raw("DMKCFTS1")
             .u32(1)
             .u64(0)
             .text("s")
             .u8(4)
             .u32(1)
             .text(std::string("a\0b", 3))
             .bytes,
         "column \"s\": NUL byte in a text"},
        {"header cut short", three_columns(1).bytes.substr(0, 30), "the stream ends early"},
        {"no end mark", three_columns(1).bytes + good_chunk, "the stream ends early"},
        {"chunk cut short", three_columns(1).bytes + good_chunk.substr(0, 10),
         "the stream ends early"},
        {"more rows than the header", three_columns(0).bytes + good_chunk,
         "more rows than the header counts"},
        {"fewer rows than the header",
         three_columns(2).bytes + good_chunk + stream_bytes().u32(0).bytes,
         "fewer rows than the header counts"},
        {"id beyond the dictionary",
         three_columns(1).bytes +
             stream_bytes().u32(1).u8(0).u32(1).u8(0).f64(2).u8(0).u32(2).bytes,
         "a text's id lies outside its dictionary"},
        {"negative id",
         three_columns(1).bytes +
             stream_bytes().u32(1).u8(0).u32(1).u8(0).f64(2).u8(0).u32(0xffffffff).bytes,
         "a text's id lies outside its dictionary"},
    };
    for (const bad_stream& c : cases) {
        SCOPED_TRACE(c.what);
        dm_test_temp_dir dir;
        const std::string kcf = dir.file("out.kcf");
        try {
            import_typed_stream(reader_of(c.bytes), kcf);
            ADD_FAILURE() << "accepted";
        } catch (const dm_typed_stream_error& e) {
            // The whole message is compared, so a stream refused for a different reason than the
            // intended one fails too.
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // Checked after the catch because some streams break late: with fewer rows than the header
        // counts, a full chunk has been read before the refusal.
        EXPECT_FALSE(std::filesystem::exists(kcf));
    }
}

}  // namespace
