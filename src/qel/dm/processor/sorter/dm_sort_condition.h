// Sort keys: dm_asc (200) and dm_dsc (201) order a proxy's rows by one column; the first key of a
// list decides first. They carry no value; sort_data_by sets their column type when it makes
// them. JSON form: {"type": 200|201, "value": {"column_index": n}}.
//
// compare() (slot 3) returns +1 when row A goes before row B, -1 when after, 0 when the key does
// not order them (rules in dm_sort_compare.cpp): missing values go after all present values in
// both directions; reals that differ (a NaN on either side included) give +1 only when B is
// greater (dm_asc) or less (dm_dsc) than A; category cells compare by the rank of their id in the
// key's rank table. A column of any other type fails with DM_RPC_FILTER_FAILED_EXECUTION
// "unsupported column type=<column>".
//
// The rank table (category id -> rank) is built on the first comparison of a category column and
// kept: the dictionary's (id, text) pairs sorted by text, byte-wise, ascending for dm_asc and
// descending for dm_dsc; equal texts keep ascending ids; an id without an entry has rank 0.
//
// Thread safety: see dm_condition.h. The column type is stored on the first comparison unless
// already set (the sorter prepares it before threads start); the rank table is built once even
// when threads race, and is then only read.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "qel/dm/processor/dm_condition.h"
#include "qel/dm/util/dm_once.h"

namespace qel::dm::processor::sorter {

// Category id -> rank, built once per key.
using dm_category_rank_table = std::unordered_map<int, size_t>;

// Builds the rank table of category column `column` of table, ascending or descending.
std::unique_ptr<dm_category_rank_table> build_category_rank_table(table::dm_table& table,
                                                                  size_t column, bool descending);

class dm_sort_condition : public dm_condition {
  public:
    explicit dm_sort_condition(size_t column_index) : dm_condition(column_index) {}
    explicit dm_sort_condition(util::dm_assoc_node& node) : dm_condition(node) {}
    ~dm_sort_condition() override;

    virtual int64_t compare(table::dm_table& table, size_t row_a, size_t row_b) = 0;
    // True when `column` is the key's column.
    virtual bool refers_to_column(size_t column) const;

    // True for dm_dsc.
    virtual bool is_descending() const = 0;

    // The rank table of the key's category column in the key's direction, built from table on
    // the first call and kept.
    const dm_category_rank_table& rank_table(table::dm_table& table);

  private:
    util::dm_once m_rank_once;
    std::unique_ptr<dm_category_rank_table> p_rank_table;
};

using dm_sort_condition_list = std::vector<std::unique_ptr<dm_sort_condition>>;

class dm_asc : public dm_sort_condition {
  public:
    using dm_sort_condition::dm_sort_condition;
    int type_id() const override { return 200; }
    void serialize(util::dm_assoc_node& node) const override { serialize_value(node); }
    int64_t compare(table::dm_table& table, size_t row_a, size_t row_b) override;
    bool is_descending() const override { return false; }
};

class dm_dsc : public dm_sort_condition {
  public:
    using dm_sort_condition::dm_sort_condition;
    int type_id() const override { return 201; }
    void serialize(util::dm_assoc_node& node) const override { serialize_value(node); }
    int64_t compare(table::dm_table& table, size_t row_a, size_t row_b) override;
    bool is_descending() const override { return true; }
};

}  // namespace qel::dm::processor::sorter
