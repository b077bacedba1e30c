// dm_condition: the common base of filter conditions (processor::filter), sort keys
// (processor::sorter) and selection conditions (processor::selector), with their JSON form.
//
// Each condition is stored as one JSON text per row in the persistent store and rebuilt with
// deserialize(). Every class has a fixed type id (type_id()); the JSON form is
//   {"type": id, "value": {"ival"|"dval"|"sval": v, "column_index": n}}   (value kinds)
//   {"type": 11|100, "conditions": [child, ...]}                        (dm_or,
//   dm_column_selectors)
// and the forms of the selection classes (see their header).
//
// Virtual slots, in order: destructor, type_id, serialize, then per family matches/compare
// (slot 3), refers_to_column (slot 4), translate_rows (slot 5).
//
// Fields: column_type (dm_column_type_t number, 0 until first known; filled on first use and then
// kept), column_index with column_index_undefined (true for the classes without a column of their
// own), value_type (10 integer, 20 real, 40 text, 0 none) and the value ival / dval / sval.
//
// Ownership: deserialize returns a new condition owned by the caller; a condition owns its
// children.
//
// Thread safety: a condition is built and serialized by one thread. The lazily built state of
// the matching classes (column type cache, compiled pattern, rank table) is filled on first use:
// the engines make that first use before they share a condition between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qel::dm::util {
class dm_assoc_node;
}

namespace qel::dm::table {
class dm_table;
}

namespace qel::dm::processor {

// Kinds of comparison values (the dm_column_type_t numbers).
inline constexpr int DM_VALUE_TYPE_NONE = 0;
inline constexpr int DM_VALUE_TYPE_INT = 10;
inline constexpr int DM_VALUE_TYPE_DOUBLE = 20;
inline constexpr int DM_VALUE_TYPE_CATEGORY = 40;

class dm_condition {
  public:
    dm_condition(const dm_condition&) = delete;
    dm_condition& operator=(const dm_condition&) = delete;
    virtual ~dm_condition();

    virtual int type_id() const = 0;
    // Writes the condition's JSON form into `node`, an empty object of some document.
    virtual void serialize(util::dm_assoc_node& node) const = 0;

    // A new condition of the class named by the integer "type" of `node`. Unknown type:
    // DM_SYS_UNKNOWN_ERROR "fail to dm_condition::deserialize(): type_id=<n>". Missing keys:
    // the document model's errors.
    static std::unique_ptr<dm_condition> deserialize(util::dm_assoc_node& node);
    // Parses `text` (DM_JSON_EXPRESSION_IS_INVALID, or DM_JSON_NO_REQUIRED_NODE for a non-object)
    // and deserializes its root object.
    static std::unique_ptr<dm_condition> deserialize(const std::string& text);

    // Fails with DM_SYS_UNKNOWN_ERROR "no column index" for a condition without a column.
    size_t get_column_index() const;
    bool is_column_index_undefined() const { return m_column_index_undefined; }

    int get_column_type() const { return m_column_type; }
    void set_column_type(int column_type) { m_column_type = column_type; }
    // The column type: the stored one, else read from the table (at the condition's column) and
    // stored.
    int column_type_of(table::dm_table& table);
    int get_value_type() const { return m_value_type; }
    int64_t get_ival() const { return m_ival; }
    double get_dval() const { return m_dval; }
    const std::string& get_sval() const { return m_sval; }

  protected:
    dm_condition();  // no column of its own
    explicit dm_condition(size_t column_index);
    dm_condition(size_t column_index, int64_t value);
    dm_condition(size_t column_index, double value);
    dm_condition(size_t column_index, const std::string& value);
    // Reads the "value" object: "column_index", then the first of "ival", "dval", "sval".
    explicit dm_condition(util::dm_assoc_node& node);

    // {"type": id, "value": {value, "column_index": n}}
    void serialize_value(util::dm_assoc_node& node) const;

    int m_column_type = 0;
    size_t m_column_index = 0;
    bool m_column_index_undefined = false;
    int m_value_type = DM_VALUE_TYPE_NONE;
    int64_t m_ival = 0;
    double m_dval = 0.0;
    std::string m_sval;
};

}  // namespace qel::dm::processor
