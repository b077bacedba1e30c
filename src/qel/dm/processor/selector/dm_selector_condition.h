// Selection conditions: mark some of the rows a proxy shows. Each select_data_by request stores
// one dm_column_selectors grouping the conditions of that request.
//
//   dm_column_selectors 100  {"type": 100, "conditions": [child, ...]}
//   dm_column_value_range 110 {"type": 110, "value": {"has_upper_bound": b, "upper_bound": r,
//                              "has_lower_bound": b, "lower_bound": r, "column_index": n}}
//   dm_column_value_in 111   {"type": 111, "value": {"column_index": n, "ivals": [..],
//                              "dvals": [..], "svals": [..]}} (all three lists written)
//   dm_row_index 121         {"type": 121, "rows": [..]}
//
// matches() (slot 3) has its rules with the selector (dm_selector_match.cpp). refers_to_column
// (slot 4) and translate_rows (slot 5) depend on the conditions' data only and live here.
// dm_row_index stores source row numbers of the proxy's table; translate_rows turns them into
// positions of a row list before matches() is used.
//
// Thread safety: see dm_condition.h.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qel/dm/processor/dm_condition.h"

namespace qel::dm::processor::selector {

class dm_selector_condition : public dm_condition {
  public:
    ~dm_selector_condition() override;

    virtual bool matches(table::dm_table& table, size_t row) = 0;
    virtual bool refers_to_column(size_t column) const = 0;
    // Does nothing except in dm_row_index and dm_column_selectors.
    virtual void translate_rows(const std::vector<size_t>& rows);

  protected:
    dm_selector_condition() = default;  // no column of its own
    explicit dm_selector_condition(size_t column_index) : dm_condition(column_index) {}
    explicit dm_selector_condition(util::dm_assoc_node& node) : dm_condition(node) {}
};

using dm_selector_condition_list = std::vector<std::unique_ptr<dm_selector_condition>>;

class dm_column_value_in : public dm_selector_condition {
  public:
    dm_column_value_in(size_t column_index, std::vector<int64_t> ivals);
    dm_column_value_in(size_t column_index, std::vector<double> dvals);
    dm_column_value_in(size_t column_index, std::vector<std::string> svals);
    explicit dm_column_value_in(util::dm_assoc_node& node);
    int type_id() const override { return 111; }
    void serialize(util::dm_assoc_node& node) const override;
    bool matches(table::dm_table& table, size_t row) override;
    bool refers_to_column(size_t column) const override { return column == m_column_index; }

    const std::vector<int64_t>& get_ivals() const { return m_ivals; }
    const std::vector<double>& get_dvals() const { return m_dvals; }
    const std::vector<std::string>& get_svals() const { return m_svals; }

  protected:
    std::vector<int64_t> m_ivals;
    std::vector<double> m_dvals;
    std::vector<std::string> m_svals;
};

class dm_column_value_range : public dm_selector_condition {
  public:
    // Both bounds start absent.
    explicit dm_column_value_range(size_t column_index);
    explicit dm_column_value_range(util::dm_assoc_node& node);
    int type_id() const override { return 110; }
    void serialize(util::dm_assoc_node& node) const override;
    bool matches(table::dm_table& table, size_t row) override;
    bool refers_to_column(size_t column) const override { return column == m_column_index; }

    void set_upper_bound(double bound) {
        m_upper_bound = bound;
        m_has_upper_bound = true;
    }
    void set_lower_bound(double bound) {
        m_lower_bound = bound;
        m_has_lower_bound = true;
    }
    bool has_upper_bound() const { return m_has_upper_bound; }
    bool has_lower_bound() const { return m_has_lower_bound; }
    double get_upper_bound() const { return m_upper_bound; }
    double get_lower_bound() const { return m_lower_bound; }

  protected:
    bool m_has_upper_bound = false;
    double m_upper_bound = 0.0;
    bool m_has_lower_bound = false;
    double m_lower_bound = 0.0;
};

class dm_column_selectors : public dm_selector_condition {
  public:
    // Takes ownership of the children, kept in order.
    explicit dm_column_selectors(dm_selector_condition_list conditions);
    explicit dm_column_selectors(util::dm_assoc_node& node);
    int type_id() const override { return 100; }
    void serialize(util::dm_assoc_node& node) const override;
    bool matches(table::dm_table& table, size_t row) override;
    bool refers_to_column(size_t column) const override;
    void translate_rows(const std::vector<size_t>& rows) override;

    const dm_selector_condition_list& get_conditions() const { return m_conditions; }

  protected:
    dm_selector_condition_list m_conditions;
};

class dm_row_index : public dm_selector_condition {
  public:
    explicit dm_row_index(std::vector<size_t> rows);
    explicit dm_row_index(util::dm_assoc_node& node);
    int type_id() const override { return 121; }
    void serialize(util::dm_assoc_node& node) const override;
    bool matches(table::dm_table& table, size_t row) override;
    bool refers_to_column(size_t) const override { return false; }
    // Replaces the stored row numbers by their first positions in `rows`, dropping those not
    // found, and marks the condition translated.
    void translate_rows(const std::vector<size_t>& rows) override;

    const std::vector<size_t>& get_rows() const { return m_rows; }
    // translate_rows against the list 0, 1, ..., n-1 (a table without an index array), without
    // the list: keeps the numbers below n.
    void translate_rows_identity(size_t n);
    // Replaces the stored row numbers (the translation state is kept).
    void set_rows(std::vector<size_t> rows) { m_rows = std::move(rows); }
    bool needs_translation() const { return m_needs_translation; }

  protected:
    std::vector<size_t> m_rows;
    bool m_needs_translation = true;
};

}  // namespace qel::dm::processor::selector
