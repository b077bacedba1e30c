// dm_volatile_column: one column of an in-memory table that an operation fills before the table
// is written as a derived column file.
//
// A column has a name and one of three types: int_t (values in integers()), double_t (reals()) or
// category_t (per-row dictionary ids in ids(), texts in dictionary()); the vectors of the other two
// types stay empty. Missing values in memory are kMissingInt (the smallest 64-bit value) and
// kMissingDouble (the smallest positive normal double); category rows are never missing: a row
// filled without a value holds the id of the empty text.
//
// Category ids are given in order of first appearance. Texts are looked up by their 64-bit FNV-1a
// hash and then compared, so two different texts always get two ids.
//
// Every operation checks the type before it stores anything: a failed call leaves the column as
// it was. Failures are dm_exceptions (DM_RPC_COLUMN_TYPE_IS_INVALID,
// DM_RPC_COLUMN_INDEX_IS_INVALID, DM_RPC_COLUMN_NAME_IS_INVALID).
//
// Thread safety: none; a column belongs to the one request that builds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qel::dm::volatile_data {

class dm_volatile_column {
  public:
    static constexpr int64_t kMissingInt = std::numeric_limits<int64_t>::min();
    static constexpr double kMissingDouble = std::numeric_limits<double>::min();

    // type must be int_t, double_t or category_t; name must not be null.
    dm_volatile_column(int type, const char* name);
    dm_volatile_column(int type, const std::string& name);
    virtual ~dm_volatile_column();

    dm_volatile_column(const dm_volatile_column&) = delete;
    dm_volatile_column& operator=(const dm_volatile_column&) = delete;

    const std::string& get_name() const { return name_; }
    int get_type() const { return type_; }

    // Number of values held in the vector of the column's own type.
    size_t get_row_num() const;

    void append_int(int64_t value);
    void set_int(size_t row, int64_t value);
    void append_double(double value);
    void set_double(size_t row, double value);
    // Appends a row holding the text's id and returns the id.
    int append_category(std::string_view text);
    // Appends a row holding id, which must be an id of the dictionary (else
    // DM_RPC_COLUMN_INDEX_IS_INVALID): copies rows without looking their texts up again.
    void append_category_id(int id);
    // Makes room for rows more values of the column's type, growing geometrically.
    void reserve_more(size_t rows);
    void set_category(size_t row, std::string_view text);

    // False when the stored value is the missing value; out is set either way.
    bool get_int(size_t row, int64_t& out) const;
    bool get_double(size_t row, double& out) const;
    bool get_category_id(size_t row, int& out) const;
    // False (out untouched) when id is not an id of the dictionary.
    bool get_category_value(int id, std::string& out) const;
    size_t get_category_num() const;

    // Grows the column until it has more than row values (missing values, or the empty text).
    // A row at or beyond INT32_MAX fails with DM_RPC_COLUMN_INDEX_IS_INVALID, as a read beyond the
    // rows does.
    void extend(size_t row);
    // extend(row), then every missing integer and real becomes 0.
    void fill(size_t row);

    // Whole-column views for the writer; only the vector of the column's type is filled.
    const std::vector<int64_t>& integers() const { return integers_; }
    const std::vector<double>& reals() const { return reals_; }
    const std::vector<int>& ids() const { return ids_; }
    const std::vector<std::string>& dictionary() const { return dictionary_; }

  private:
    void require_type(int expected) const;
    void require_row(size_t row) const;
    // The id of the text, added to the dictionary when it is new.
    int intern(std::string_view text);

    std::string name_;
    int type_;
    std::vector<int64_t> integers_;
    std::vector<double> reals_;
    std::vector<int> ids_;
    std::vector<std::string> dictionary_;
    std::unordered_map<uint64_t, int> id_by_hash_;
    // Texts whose hash equals that of an earlier, different text; empty in practice.
    std::unordered_map<std::string, int> id_by_colliding_text_;
};

// The 64-bit FNV-1a hash of the bytes of text.
uint64_t fnv1a_hash(std::string_view text);

}  // namespace qel::dm::volatile_data
