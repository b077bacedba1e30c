// Filter conditions: decide, for one row of a table, whether the row stays visible in a proxy.
//
//   dm_or 11, dm_eq 20, dm_noteq 21, dm_regex 30, dm_starts_with 31, dm_ends_with 32,
//   dm_gt 40, dm_gteq 41, dm_lt 42, dm_lteq 43, dm_in 50
//
// The value classes are made from (column, integer), (column, real) or (column, text), or from
// their JSON form; dm_or owns an ordered list of child filters and has no column of its own.
// matches() (slot 3) reads the row through the table interface (rules in dm_filter_match.cpp). On
// its first call a condition stores the column's type and keeps it. dm_regex compiles its pattern
// on the first match: the standard library's ECMAScript grammar, matched by Boost.Regex
// (dm_ecma_regex.h), whole-text match; a pattern that grammar refuses, or a match beyond Boost's
// complexity limit, raises boost::regex_error or Boost's runtime error (std::exceptions).
// Other failures are dm_exception DM_RPC_FILTER_FAILED_EXECUTION, logged at error level first.
//
// Thread safety: see dm_condition.h. The engine prepares the column type and the pattern
// (prepare()) before threads share a condition; the pattern is compiled once even when threads
// race, and is then only read.
#pragma once

#include <boost/regex.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "qel/dm/processor/dm_condition.h"
#include "qel/dm/util/dm_once.h"

namespace qel::dm::processor::filter {

class dm_filter_condition : public dm_condition {
  public:
    dm_filter_condition(size_t column_index, int64_t value) : dm_condition(column_index, value) {}
    dm_filter_condition(size_t column_index, double value) : dm_condition(column_index, value) {}
    dm_filter_condition(size_t column_index, const std::string& value)
        : dm_condition(column_index, value) {}
    explicit dm_filter_condition(util::dm_assoc_node& node) : dm_condition(node) {}
    ~dm_filter_condition() override;

    virtual bool matches(table::dm_table& table, size_t row) = 0;

  protected:
    dm_filter_condition() = default;  // no column of its own
};

using dm_filter_condition_list = std::vector<std::unique_ptr<dm_filter_condition>>;

class dm_eq : public dm_filter_condition {
  public:
    using dm_filter_condition::dm_filter_condition;
    int type_id() const override { return 20; }
    void serialize(util::dm_assoc_node& node) const override { serialize_value(node); }
    bool matches(table::dm_table& table, size_t row) override;
};

class dm_noteq : public dm_filter_condition {
  public:
    using dm_filter_condition::dm_filter_condition;
    int type_id() const override { return 21; }
    void serialize(util::dm_assoc_node& node) const override { serialize_value(node); }
    bool matches(table::dm_table& table, size_t row) override;
};

class dm_regex : public dm_filter_condition {
  public:
    using dm_filter_condition::dm_filter_condition;
    int type_id() const override { return 30; }
    void serialize(util::dm_assoc_node& node) const override { serialize_value(node); }
    bool matches(table::dm_table& table, size_t row) override;

    // The compiled pattern, made from sval on the first call and kept; raises the library's
    // error for a pattern it rejects (and again on each later call).
    const boost::regex& pattern();
    // Whole-text match of text with the pattern (the library's error beyond its limits).
    bool full_match(const char* first, const char* last);

  protected:
    util::dm_once m_pattern_once;
    std::unique_ptr<boost::regex> p_pattern;
};

class dm_starts_with : public dm_filter_condition {
  public:
    using dm_filter_condition::dm_filter_condition;
    int type_id() const override { return 31; }
    void serialize(util::dm_assoc_node& node) const override { serialize_value(node); }
    bool matches(table::dm_table& table, size_t row) override;
};

class dm_ends_with : public dm_filter_condition {
  public:
    using dm_filter_condition::dm_filter_condition;
    int type_id() const override { return 32; }
    void serialize(util::dm_assoc_node& node) const override { serialize_value(node); }
    bool matches(table::dm_table& table, size_t row) override;
};

class dm_gt : public dm_filter_condition {
  public:
    using dm_filter_condition::dm_filter_condition;
    int type_id() const override { return 40; }
    void serialize(util::dm_assoc_node& node) const override { serialize_value(node); }
    bool matches(table::dm_table& table, size_t row) override;
};

class dm_gteq : public dm_filter_condition {
  public:
    using dm_filter_condition::dm_filter_condition;
    int type_id() const override { return 41; }
    void serialize(util::dm_assoc_node& node) const override { serialize_value(node); }
    bool matches(table::dm_table& table, size_t row) override;
};

class dm_lt : public dm_filter_condition {
  public:
    using dm_filter_condition::dm_filter_condition;
    int type_id() const override { return 42; }
    void serialize(util::dm_assoc_node& node) const override { serialize_value(node); }
    bool matches(table::dm_table& table, size_t row) override;
};

class dm_lteq : public dm_filter_condition {
  public:
    using dm_filter_condition::dm_filter_condition;
    int type_id() const override { return 43; }
    void serialize(util::dm_assoc_node& node) const override { serialize_value(node); }
    bool matches(table::dm_table& table, size_t row) override;
};

class dm_in : public dm_filter_condition {
  public:
    using dm_filter_condition::dm_filter_condition;
    int type_id() const override { return 50; }
    void serialize(util::dm_assoc_node& node) const override { serialize_value(node); }
    bool matches(table::dm_table& table, size_t row) override;
};

class dm_or : public dm_filter_condition {
  public:
    // Takes ownership of the children, kept in order.
    explicit dm_or(dm_filter_condition_list conditions);
    // {"type": 11, "conditions": [...]}: each element deserialized in array order.
    explicit dm_or(util::dm_assoc_node& node);
    int type_id() const override { return 11; }
    void serialize(util::dm_assoc_node& node) const override;
    bool matches(table::dm_table& table, size_t row) override;

    const dm_filter_condition_list& get_conditions() const { return m_conditions; }

  protected:
    dm_filter_condition_list m_conditions;
};

}  // namespace qel::dm::processor::filter
