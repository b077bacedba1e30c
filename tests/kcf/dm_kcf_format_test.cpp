// The missing-value rules of the column file format: the bulk gathers (vector and tail lanes)
// and the cell rule agree on every kind of value, and the type codes round-trip.
#include "qel/dm/kcf/dm_kcf_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "qel/dm/kcf/dm_kcf_gather.h"

namespace qel::dm::kcf {
namespace {

TEST(dm_kcf_format_test, gathers_and_cell_rule_agree_on_missing_values) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct real_case {
        double value;
        bool missing;
    };
    const std::vector<real_case> reals = {
        {inf, true},
        {-inf, true},
        {std::numeric_limits<double>::quiet_NaN(), false},
        {-std::numeric_limits<double>::quiet_NaN(), false},
        {std::numeric_limits<double>::max(), false},
        {-std::numeric_limits<double>::max(), false},
        {std::numeric_limits<double>::denorm_min(), false},
        {-0.0, false},
        {1.5, false},
    };
    constexpr uint64_t stride = 12;  // cells apart as in a record, not aligned
    // Every value at every lane position, in runs long enough for the vector path and its tail.
    for (size_t at = 0; at < 7; ++at) {
        for (const real_case& c : reals) {
            const size_t rows = 7;
            std::vector<char> records(rows * stride + 1, 0);
            for (size_t i = 0; i < rows; ++i) {
                const double v = i == at ? c.value : 2.0;
                std::memcpy(records.data() + 1 + i * stride, &v, sizeof v);
            }
            std::vector<double> out(rows);
            EXPECT_EQ(gather_double(records.data() + 1, stride, rows, out.data()),
                      c.missing ? 1u : 0u)
                << "value " << c.value << " at " << at;
            EXPECT_EQ(is_kcf_missing_double(c.value), c.missing) << c.value;
            EXPECT_EQ(std::memcmp(&out[at], &c.value, sizeof c.value), 0);
        }
    }
    const std::vector<int32_t> ints = {1, kcf_missing_int, -1, kcf_missing_int + 1, 0};
    std::vector<int32_t> copied(ints.size());
    EXPECT_EQ(gather_int32(reinterpret_cast<const char*>(ints.data()), sizeof(int32_t), ints.size(),
                           copied.data()),
              1u);
    EXPECT_EQ(copied, ints);
    EXPECT_TRUE(is_kcf_missing_int(kcf_missing_int));
    EXPECT_TRUE(is_kcf_missing_double(kcf_missing_double));
}

TEST(dm_kcf_format_test, type_codes_round_trip_with_their_cell_sizes) {
    uint64_t record = 0;
    for (const table::dm_column_type_t type : {table::category_t, table::int_t, table::double_t}) {
        table::dm_column_type_t back{};
        uint64_t cell_size = 0;
        ASSERT_TRUE(kcf_column_type(kcf_type_code(type), back, cell_size));
        EXPECT_EQ(back, type);
        record += cell_size;
    }
    EXPECT_EQ(record, 16u);
    for (const table::dm_column_type_t type :
         {table::string_t, table::bool_t, table::timestamp_t, table::binary_t}) {
        EXPECT_EQ(kcf_type_code(type), 0) << type;
    }
    table::dm_column_type_t unused{};
    uint64_t size = 0;
    for (const int32_t code : {0, 4, -1}) EXPECT_FALSE(kcf_column_type(code, unused, size)) << code;
}

}  // namespace
}  // namespace qel::dm::kcf
