// Grouping rows by the values of key columns.
//
// dm_group_index: gives each row the index of its group, groups numbered in the order in which
// their key first occurs. A key holds one part per key column:
//   int_t: the integer (missing cells hold the column's missing value and form one group);
//   double_t: the value, with both missing values (+/-infinity) one key and -0.0 equal to 0.0;
//     a NaN equals nothing, itself included, so that every row with a NaN key part starts a group
//     of its own (numbered, like any group, where its row comes in the list);
//   category_t: the text: dictionary entries are compared by their 64-bit hash and, when the
//     hashes are equal, by their bytes, so that different texts never share a group;
//   other types: one part shared by every row.
// Groups are found through a hash map, so a row costs the same however many groups there are;
// with a single category key, a row's group is looked up by its dictionary id once that id has a
// group.
// Columns are read in batches (run reads for contiguous rows, reads by positions otherwise) and
// each dictionary entry is hashed once.
//
// The text hash is a parameter (fnv1a_hash by default) so that tests can make texts collide.
//
// dm_basic_classify_accumulator: the classify accumulator over dm_group_index: each group keeps
// a dm_volatile_table with every column of the source table (same names and types, in table
// order) holding the values of its rows, its key values in the document array
// "key_column_values" (integer, real or category text; null for a missing key cell and for a NaN,
// which JSON cannot write) and its row
// numbers in source_rows(). Key column names are resolved on the first row (unknown names: the
// table's failure). merge fails with DM_RPC_FAILED_AGGREGATION "qel::dm::processor::accumulator::
// dm_basic_classify_accumulator() is not yet coded"; it is driven by classify_rows alone.
//
// Thread safety: none; one object belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qel/dm/processor/dm_aggregate_accumulator.h"

namespace qel::dm::processor::accumulator {

using dm_text_hash = uint64_t (*)(std::string_view text);

class dm_group_index {
  public:
    dm_group_index(std::vector<size_t> key_columns, std::vector<int> key_types, dm_text_hash hash);

    // groups[i] receives the group of rows[i]; new groups are made in row order.
    void assign(table::dm_table& table, const size_t* rows, size_t count, uint32_t* groups);

    size_t group_num() const { return m_first_rows.size(); }
    // The first row of each group.
    const std::vector<size_t>& first_rows() const { return m_first_rows; }

  private:
    static constexpr uint32_t no_group = 0xffffffffu;

    uint64_t category_part(table::dm_table& table, size_t key, int32_t id);
    // The group of a row with these parts (made, with row as its first row, when new).
    uint32_t find_or_add(const uint64_t* key, size_t row);
    // assign for a single category key: each dictionary id's group is looked up once.
    void assign_by_category(table::dm_table& table, const size_t* rows, size_t count,
                            uint32_t* groups);

    std::vector<size_t> m_key_columns;
    std::vector<int> m_key_types;
    dm_text_hash m_hash;
    // Category keys: the part of each dictionary id (the first id with the same text), made on
    // first sight; the ids seen so far by text hash.
    struct dictionary_state {
        std::vector<int64_t> part_of_id;
        std::unordered_map<uint64_t, std::vector<int32_t>> ids_by_hash;
    };
    std::vector<dictionary_state> m_dictionaries;
    // Groups: their parts (key-column-many per group), first rows, and chains of groups whose
    // combined hash is equal.
    std::vector<uint64_t> m_parts;
    std::vector<size_t> m_first_rows;
    std::vector<uint32_t> m_next_same_hash;
    std::unordered_map<uint64_t, uint32_t> m_head;
    // A single category key: the group of each dictionary id once a row showed it.
    std::vector<uint32_t> m_group_of_id;
    std::vector<uint64_t> m_parts_buffer;  // one batch's parts, kept between calls
};

class dm_basic_classify_accumulator : public dm_classify_accumulator {
  public:
    explicit dm_basic_classify_accumulator(std::vector<std::string> key_column_names,
                                           dm_text_hash hash = nullptr);

    void accumulate(table::dm_table& table, size_t row) override;
    std::unique_ptr<dm_classify_accumulator> clone() const override;
    void merge(const dm_classify_accumulator& other) override;
    void get_groups(std::vector<volatile_data::dm_volatile_table*>& groups) override;
    void accumulate_rows(table::dm_table& table, const size_t* rows, size_t count) override;

    std::vector<std::string> key_column_names;
    std::vector<size_t> key_columns;
    std::vector<int> key_types;
    std::vector<std::unique_ptr<volatile_data::dm_volatile_table>> groups;

  private:
    void prepare(table::dm_table& table);
    void make_group(table::dm_table& table, size_t row);

    dm_text_hash m_hash;
    std::unique_ptr<dm_group_index> m_index;
};

}  // namespace qel::dm::processor::accumulator
