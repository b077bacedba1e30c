// Reads of a list of rows (read_*_at): the same values and presence flags as the per-cell getters,
// for the column-file override and for the default of the interface, and the refusal of a row
// beyond the table before anything is read.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "processor/dm_engine_test_table.h"
#include "qel/dm/kcf/dm_kcf_file.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/util/dm_exception.h"

namespace {

using namespace qel::dm;
using qel::dm::test::dm_engine_test_table;
using qel::dm::test::missing_real;

// Forwards the per-cell getters only, so that the interface's default list reads run.
class per_cell_table : public table::dm_table {
  public:
    // Borrows the table without owning it. The wrapped table has to outlive this object, as ref
    // does in the test below.
    explicit per_cell_table(table::dm_table& t) : m_t(t) {}
    size_t get_row_num() const override { return m_t.get_row_num(); }
    size_t get_column_num() const override { return m_t.get_column_num(); }
    table::dm_column_type_t get_column_type(size_t c) const override {
        return m_t.get_column_type(c);
    }
    bool has_aux_names() const override { return false; }
    bool get_aux_name(size_t, std::string&) const override { return false; }
    bool has_column_names() const override { return false; }
    bool get_column_name(size_t, std::string&) const override { return false; }
    size_t get_column_index(const std::string& n) const override { return m_t.get_column_index(n); }
    bool get_int(size_t r, size_t c, int64_t& o) override { return m_t.get_int(r, c, o); }
    bool get_double(size_t r, size_t c, double& o) override { return m_t.get_double(r, c, o); }
    // The table under test has integer, real and category columns, so the string, bool, timestamp
    // and binary getters are stubs that report no value.
    bool get_string(size_t, size_t, std::string&) override { return false; }
    bool get_category_value(size_t r, size_t c, std::string& o) override {
        return m_t.get_category_value(r, c, o);
    }
    size_t get_category_num(size_t c) override { return m_t.get_category_num(c); }
    bool get_category_id(size_t r, size_t c, int& o) override {
        return m_t.get_category_id(r, c, o);
    }
    bool get_category_id_value(size_t c, int id, std::string& o) override {
        return m_t.get_category_id_value(c, id, o);
    }
    bool get_bool(size_t, size_t, bool&) override { return false; }
    bool get_timestamp(size_t, size_t, int64_t&) override { return false; }
    bool get_binary_uri_value(size_t, size_t, std::string&) override { return false; }

  private:
    table::dm_table& m_t;
};

TEST(dm_table_gather, list_reads_agree_with_the_cell_getters) {
    // Five rows with gaps: the integer column lacks row 1, the real column lacks rows 1 and 2.
    // Both missing_real and its negation stand for a missing real.
    dm_engine_test_table t({
        {"i", table::int_t, {5, std::nullopt, -7, 0, 9}, {}, {}},
        {"d", table::double_t, {}, {1.5, missing_real, -missing_real, 0.25, 8}, {}},
        {"c", table::category_t, {}, {}, {"a", "b", "a", "c", "b"}},
    });
    auto ref = t.open();
    per_cell_table plain(*ref);
    // Out of order and with row 1 twice, so an implementation that sorts the rows, drops
    // duplicates or reads a contiguous run gives results in the wrong places.
    const std::vector<size_t> rows{4, 1, 1, 0, 3, 2};
    // The same checks run on the column file and on the wrapper. The expected values come from the
    // cell getters of ref in both rounds.
    for (table::dm_table* table :
         {static_cast<table::dm_table*>(ref.get()), static_cast<table::dm_table*>(&plain)}) {
        std::vector<int64_t> ints(rows.size());
        std::vector<double> reals(rows.size());
        std::vector<int32_t> ids(rows.size());
        std::vector<uint8_t> present_i(rows.size()), present_d(rows.size());
        // The result is the number of missing entries, counted per list entry: row 1 is listed
        // twice, so one missing cell gives 2. In the real column rows 1, 1 and 2 give 3.
        EXPECT_EQ(table->read_int64_at(0, rows.data(), rows.size(), ints.data(), present_i.data()),
                  2u);
        EXPECT_EQ(
            table->read_double_at(1, rows.data(), rows.size(), reals.data(), present_d.data()), 3u);
        table->read_category_id_at(2, rows.data(), rows.size(), ids.data());
        for (size_t k = 0; k < rows.size(); ++k) {
            // The outputs start at 0 for each entry, so the value comparison covers missing cells
            // too: the list read must store what the cell getter leaves here. Since EXPECT_EQ is
            // used on reals, that value cannot be NaN.
            int64_t iv = 0;
            double dv = 0;
            int id = 0;
            EXPECT_EQ(present_i[k] != 0, ref->get_int(rows[k], 0, iv));
            EXPECT_EQ(ints[k], iv);
            EXPECT_EQ(present_d[k] != 0, ref->get_double(rows[k], 1, dv));
            EXPECT_EQ(reals[k], dv);
            // Ids are compared, not texts, so both reads must number the categories of the column
            // alike.
            ref->get_category_id(rows[k], 2, id);
            EXPECT_EQ(ids[k], id);
        }
        // Row 5 is one past the last of the five rows, and it follows a valid row 0, so checking
        // the first entry alone would not be enough. The presence pointer may be null, as the call
        // below shows.
        const std::vector<size_t> beyond{0, 5};
        try {
            table->read_int64_at(0, beyond.data(), beyond.size(), ints.data(), nullptr);
            ADD_FAILURE() << "no failure";
        } catch (const util::dm_exception& e) {
            EXPECT_EQ(e.last_code(), "DM_RPC_ROW_INDEX_IS_INVALID");
        }
    }
    // The column file itself refuses a getter of the wrong type.
    std::vector<double> reals(1);
    // Row 0 of the integer column exists and holds 5, so the type of the column is the one reason
    // left for the refusal.
    const size_t row = 0;
    EXPECT_THROW(ref->read_double_at(0, &row, 1, reals.data(), nullptr), util::dm_exception);
}

}  // namespace
