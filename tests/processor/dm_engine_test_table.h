// Small column files for the engine tests: a volatile table written with the column-file writer
// into a temporary folder, and an opener that gives each engine thread its own table object.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "qel/dm/kcf/dm_kcf_file.h"
#include "qel/dm/kcf/dm_kcf_file_writer.h"
#include "qel/dm/processor/dm_parallel.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/table/dm_column_type.h"
#include "qel/dm/volatile_data/dm_volatile_table.h"
#include "util/dm_test_temp_dir.h"

namespace qel::dm::test {

// A column of the test table: int (nullopt = missing), real (+/-inf = missing) or category text.
struct engine_column {
    std::string name;
    int type;
    std::vector<std::optional<int64_t>> ints;
    std::vector<double> reals;
    std::vector<std::string> texts;
};

class dm_engine_test_table {
  public:
    explicit dm_engine_test_table(const std::vector<engine_column>& columns,
                                  const std::string& name = "t.kcf") {
        volatile_data::dm_volatile_table t;
        for (const engine_column& c : columns) {
            t.add_column(c.type, c.name);
            volatile_data::dm_volatile_column& v = *t.get_column(t.get_column_num() - 1);
            if (c.type == table::int_t) {
                for (const auto& x : c.ints) {
                    v.append_int(x ? *x : volatile_data::dm_volatile_column::kMissingInt);
                }
            } else if (c.type == table::double_t) {
                for (double x : c.reals) v.append_double(x);
            } else {
                for (const auto& x : c.texts) v.append_category(x);
            }
        }
        m_path = m_dir.file(name);
        kcf::dm_kcf_file_writer().write(m_path, t);
    }

    const std::string& path() const { return m_path; }

    std::unique_ptr<processor::dm_ref_table> open() const {
        return std::make_unique<processor::dm_ref_table>(
            std::make_unique<kcf::dm_kcf_file>(m_path));
    }

    processor::dm_table_opener opener() const {
        const std::string path = m_path;
        return [path]() -> std::unique_ptr<table::dm_table> {
            return std::make_unique<processor::dm_ref_table>(
                std::make_unique<kcf::dm_kcf_file>(path));
        };
    }

  private:
    dm_test_temp_dir m_dir;
    std::string m_path;
};

inline constexpr double missing_real = std::numeric_limits<double>::infinity();

// The row list 0..n-1: every row of a table of n rows, in order.
inline std::vector<size_t> all_rows(size_t n) {
    std::vector<size_t> rows(n);
    std::iota(rows.begin(), rows.end(), 0);
    return rows;
}

}  // namespace qel::dm::test
