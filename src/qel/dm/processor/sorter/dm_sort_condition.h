// Sort keys: dm_asc (200) and dm_dsc (201) order a proxy's rows by one column; the first key of a
// list decides first. They carry no value; sort_data_by sets their column type when it makes
// them. JSON form: {"type": 200|201, "value": {"column_index": n}}.
//
// compare() (slot 3) returns +1 when row A goes before row B, -1 when after, 0 when the key does
// not order them; its rules live with the sorter (dm_sort_compare.cpp). Each key builds its
// category rank table on the first comparison of a category column and keeps it.
//
// Thread safety: see dm_condition.h.
#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "qel/dm/processor/dm_condition.h"

namespace qel::dm::processor::sorter {

class dm_sort_condition : public dm_condition {
public:
    explicit dm_sort_condition(size_t column_index) : dm_condition(column_index) {}
    explicit dm_sort_condition(util::dm_assoc_node& node) : dm_condition(node) {}
    ~dm_sort_condition() override;

    virtual int64_t compare(table::dm_table& table, size_t row_a, size_t row_b) = 0;
    // True when `column` is the key's column.
    virtual bool refers_to_column(size_t column) const;
};

using dm_sort_condition_list = std::vector<std::unique_ptr<dm_sort_condition>>;

// Category id -> rank, built once per key.
using dm_category_rank_table = std::unordered_map<int, size_t>;

class dm_asc : public dm_sort_condition {
public:
    using dm_sort_condition::dm_sort_condition;
    int type_id() const override { return 200; }
    void serialize(util::dm_assoc_node& node) const override { serialize_value(node); }
    int64_t compare(table::dm_table& table, size_t row_a, size_t row_b) override;

protected:
    std::unique_ptr<dm_category_rank_table> p_rank_table;
};

class dm_dsc : public dm_sort_condition {
public:
    using dm_sort_condition::dm_sort_condition;
    int type_id() const override { return 201; }
    void serialize(util::dm_assoc_node& node) const override { serialize_value(node); }
    int64_t compare(table::dm_table& table, size_t row_a, size_t row_b) override;

protected:
    std::unique_ptr<dm_category_rank_table> p_rank_table;
};

}  // namespace qel::dm::processor::sorter
