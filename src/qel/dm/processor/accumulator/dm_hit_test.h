// dm_hit_test: the rows of a proxy's row list nearest to a target, on one or two columns.
//
// dm_hit_test_parameter: one test on one column: the column (name, position, type), the test type
// (1 linear, 2 log, 3 symlog, 4 equality of category text), the tolerated distances above
// (upper_range) and below (lower_range) the target, the target value or text. Each optional value
// has a flag; a getter of an unset value fails with DM_RPC_FAILED_AGGREGATION (logged with the
// same text, e.g. "target double value in dm_hit_test_parameter is undefined").
//
// Distance of a row for a parameter on an int_t or double_t column, c the cell and t the target:
// d = t - c (linear), s(t) - s(c) (log) or s(t)/ln 10 - s(c)/ln 10 (symlog), s(x) = log10(x) above
// 0, -log10(-x) below 0 and 0 at 0. The row is not a candidate when d < 0 and upper_range < |d|,
// or d > 0 and d > lower_range (with the range set), nor when the cell is missing or NaN (it has
// no place on the axis). A parameter on a column of another type has distance 0.
//
// accumulate: with one parameter, a category_t column makes every row whose text equals the
// target text byte for byte a hit; otherwise the candidate's distance e = |d| is compared with
// best_distance: larger is skipped, smaller empties hits and becomes best_distance, equal
// accumulates. With two parameters, a category parameter whose text differs skips the row; two
// category parameters append the row; one category parameter makes e the other parameter's |d|;
// otherwise e = sqrt(d2^2 + d1^2) (skipped when either is not a candidate). best_distance starts
// at 2^63. merge: the smaller best_distance wins; equal ones append the other's hits.
//
// The bulk path reads each column once per batch and decides a category text once per dictionary
// entry. Unlike the row-by-row description, no trace line is written per row.
//
// Thread safety: none (see dm_aggregate_accumulator).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qel/dm/processor/dm_aggregate_accumulator.h"

namespace qel::dm::processor::accumulator {

enum dm_hit_test_type : int {
    hit_test_linear = 1,
    hit_test_log = 2,
    hit_test_symlog = 3,
    hit_test_text = 4,
};

class dm_hit_test_parameter {
  public:
    dm_hit_test_parameter() = default;
    dm_hit_test_parameter(const dm_hit_test_parameter&) = default;
    dm_hit_test_parameter& operator=(const dm_hit_test_parameter&) = default;
    virtual ~dm_hit_test_parameter() = default;

    void set_column_info(const std::string& name, size_t pos, int type);
    void set_test_type(int type);
    void set_upper_range(double value);
    void set_lower_range(double value);
    void set_target_value(double value);
    void set_target_string(const std::string& value);

    bool has_test_type() const { return m_has_test_type; }
    bool has_upper_range() const { return m_has_upper_range; }
    bool has_lower_range() const { return m_has_lower_range; }
    bool has_target_value() const { return m_has_target_value; }
    bool has_target_string() const { return m_has_target_string; }

    size_t get_column_pos() const;
    int get_column_type() const;
    int get_test_type() const;
    double get_upper_range() const;
    double get_lower_range() const;
    double get_target_value() const;
    const std::string& get_target_string() const;

    // The signed difference d of a cell value c (see above) and whether c is a candidate.
    bool distance(double c, double& d) const;

  private:
    bool m_has_column_info = false;
    std::string m_column_name;
    size_t m_column_pos = 0;
    int m_column_type = 0;
    bool m_has_test_type = false;
    int m_test_type = 0;
    bool m_has_upper_range = false;
    double m_upper_range = 0;
    bool m_has_lower_range = false;
    double m_lower_range = 0;
    bool m_has_target_value = false;
    double m_target_value = 0;
    bool m_has_target_string = false;
    std::string m_target_string;
};

class dm_hit_test : public dm_aggregate_accumulator {
  public:
    explicit dm_hit_test(const dm_hit_test_parameter& first);
    dm_hit_test(const dm_hit_test_parameter& first, const dm_hit_test_parameter& second);

    void accumulate(table::dm_table& table, size_t row) override;
    std::unique_ptr<dm_aggregate_accumulator> clone() const override;
    void merge(const dm_aggregate_accumulator& other) override;
    void accumulate_rows(table::dm_table& table, const size_t* rows, size_t count) override;

    std::unique_ptr<dm_hit_test_parameter> first;
    std::unique_ptr<dm_hit_test_parameter> second;
    std::vector<size_t> hits;
    double best_distance = 9223372036854775808.0;

  private:
    // Per-parameter state of the bulk path: category decisions per dictionary id (0 unknown,
    // 1 differs, 2 equals).
    struct column_state {
        std::vector<uint8_t> text_match;
        bool prepared = false;
    };
    void take(size_t row, double e);
    bool text_matches(table::dm_table& table, const dm_hit_test_parameter& p, column_state& s,
                      int32_t id);

    column_state m_state[2];
};

}  // namespace qel::dm::processor::accumulator
