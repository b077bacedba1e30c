/*
 * Builds the selection conditions, writes them to and reads them from document nodes, and turns
 * source row numbers into positions of a row list. Each serialize puts down the members that the
 * matching node constructor fetches, so the two must change together. A dm_column_selectors passes
 * every such call on to its children, which may be groups themselves. Row numbers come in through
 * the dm_row_index constructors and must go through one of its translate functions before rows are
 * matched against positions.
 */
#include "qel/dm/processor/selector/dm_selector_condition.h"

#include <utility>

#include "qel/dm/processor/dm_condition_json.h"
#include "qel/dm/processor/dm_row_translation.h"
#include "qel/dm/util/dm_assoc_data.h"

namespace qel::dm::processor::selector {

dm_selector_condition::~dm_selector_condition() = default;

// The empty default lets a group call this on each child without asking its type; value conditions
// test cell contents and hold no row numbers.
void dm_selector_condition::translate_rows(const std::vector<size_t>&) {}

// --- dm_column_value_in --------------------------------------------------------------------------

dm_column_value_in::dm_column_value_in(size_t column_index, std::vector<int64_t> ivals)
    : dm_selector_condition(column_index), m_ivals(std::move(ivals)) {}

dm_column_value_in::dm_column_value_in(size_t column_index, std::vector<double> dvals)
    : dm_selector_condition(column_index), m_dvals(std::move(dvals)) {}

dm_column_value_in::dm_column_value_in(size_t column_index, std::vector<std::string> svals)
    : dm_selector_condition(column_index), m_svals(std::move(svals)) {}

dm_column_value_in::dm_column_value_in(util::dm_assoc_node& node) : dm_selector_condition(node) {
    util::dm_assoc_node& value = *node.get_node("value");
    const util::dm_assoc_array& ivals = *value.get_array("ivals");
    const util::dm_assoc_array& dvals = *value.get_array("dvals");
    const util::dm_assoc_array& svals = *value.get_array("svals");
    m_ivals.reserve(ivals.size());
    for (uint32_t i = 0; i < ivals.size(); ++i) m_ivals.push_back(read_int64_element(ivals, i));
    m_dvals.reserve(dvals.size());
    for (uint32_t i = 0; i < dvals.size(); ++i) m_dvals.push_back(dvals.get_real(i));
    m_svals.reserve(svals.size());
    for (uint32_t i = 0; i < svals.size(); ++i) m_svals.push_back(svals.get_string(i));
}

// Empty lists are written too, because the node constructor fetches all three by name. A condition
// made from the integers 3 and 5 gives ivals [3,5] with empty dvals and svals; on a real column it
// then matches nothing, since matches() picks the list by column type.
void dm_column_value_in::serialize(util::dm_assoc_node& node) const {
    node.set_int("type", type_id());
    util::dm_assoc_node& value = *node.add_node("value");
    value.set_int("column_index", static_cast<int64_t>(get_column_index()));
    util::dm_assoc_array& ivals = *value.add_array("ivals");
    for (int64_t v : m_ivals) ivals.append_int(v);
    util::dm_assoc_array& dvals = *value.add_array("dvals");
    for (double v : m_dvals) dvals.append_real(v);
    util::dm_assoc_array& svals = *value.add_array("svals");
    for (const std::string& v : m_svals) svals.append_string(v);
}

// --- dm_column_value_range -----------------------------------------------------------------------

dm_column_value_range::dm_column_value_range(size_t column_index)
    : dm_selector_condition(column_index) {}

dm_column_value_range::dm_column_value_range(util::dm_assoc_node& node)
    : dm_selector_condition(node) {
    util::dm_assoc_node& value = *node.get_node("value");
    m_has_upper_bound = value.get_bool("has_upper_bound");
    m_upper_bound = value.get_real("upper_bound");
    m_has_lower_bound = value.get_bool("has_lower_bound");
    m_lower_bound = value.get_real("lower_bound");
}

// The flags decide whether a bound counts, not the numbers. After set_upper_bound(5) alone, the
// lower bound is written as false with 0.0, and matches() ignores that 0.0.
void dm_column_value_range::serialize(util::dm_assoc_node& node) const {
    node.set_int("type", type_id());
    util::dm_assoc_node& value = *node.add_node("value");
    value.set_bool("has_upper_bound", m_has_upper_bound);
    value.set_real("upper_bound", m_upper_bound);
    value.set_bool("has_lower_bound", m_has_lower_bound);
    value.set_real("lower_bound", m_lower_bound);
    value.set_int("column_index", static_cast<int64_t>(get_column_index()));
}

// --- dm_column_selectors -------------------------------------------------------------------------

dm_column_selectors::dm_column_selectors(dm_selector_condition_list conditions)
    : m_conditions(std::move(conditions)) {}

dm_column_selectors::dm_column_selectors(util::dm_assoc_node& node) {
    util::dm_assoc_array& children = *node.get_array("conditions");
    const uint32_t count = children.size();
    m_conditions.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        m_conditions.push_back(deserialize_child<dm_selector_condition>(children, i));
    }
}

void dm_column_selectors::serialize(util::dm_assoc_node& node) const {
    node.set_int("type", type_id());
    util::dm_assoc_array& children = *node.add_array("conditions");
    for (const auto& child : m_conditions) append_serialized(children, *child);
}

// One referring child is enough, and an empty group refers to no column.
bool dm_column_selectors::refers_to_column(size_t column) const {
    for (const auto& child : m_conditions) {
        if (child->refers_to_column(column)) return true;
    }
    return false;
}

void dm_column_selectors::translate_rows(const std::vector<size_t>& rows) {
    for (const auto& child : m_conditions) child->translate_rows(rows);
}

// --- dm_row_index --------------------------------------------------------------------------------

dm_row_index::dm_row_index(std::vector<size_t> rows) : m_rows(std::move(rows)) {}

// m_needs_translation keeps its initial true, so numbers read here count as source row numbers.
dm_row_index::dm_row_index(util::dm_assoc_node& node) {
    const util::dm_assoc_array& rows = *node.get_array("rows");
    m_rows.reserve(rows.size());
    for (uint32_t i = 0; i < rows.size(); ++i) {
        m_rows.push_back(static_cast<size_t>(read_uint64_element(rows, i)));
    }
}

// Writes m_rows as it stands: source row numbers before a translation, positions after it. The
// flag is not written, so text meant to be read back has to be made before translating.
void dm_row_index::serialize(util::dm_assoc_node& node) const {
    node.set_int("type", type_id());
    util::dm_assoc_array& rows = *node.add_array("rows");
    for (size_t row : m_rows) rows.append_int(static_cast<int64_t>(row));
}

// With stored rows {7, 3, 9} and the list {3, 5, 7, 3}, the positions are 2, 0 and 4; 4 is the
// list's size, so 9 is dropped and {2, 0} remains. Run it once per set of row numbers: a second
// call would look up positions as if they were row numbers.
void dm_row_index::translate_rows(const std::vector<size_t>& rows) {
    // First position of each stored row number in `rows`: one pass over the (possibly very long)
    // list through a hash of the stored numbers.
    std::vector<size_t> positions;
    find_first_positions(m_rows, rows, positions);
    std::vector<size_t> translated;
    translated.reserve(positions.size());
    for (size_t position : positions) {
        // A position equal to rows.size() stands for a number that was not found.
        if (position != rows.size()) translated.push_back(position);
    }
    m_rows = std::move(translated);
    m_needs_translation = false;
}

// In the list 0..n-1 each number is its own position, so a bound check replaces the search: {0, 4,
// 9} with n = 5 becomes {0, 4}. Order and duplicates stay.
void dm_row_index::translate_rows_identity(size_t n) {
    std::vector<size_t> translated;
    translated.reserve(m_rows.size());
    for (size_t row : m_rows) {
        if (row < n) translated.push_back(row);
    }
    m_rows = std::move(translated);
    m_needs_translation = false;
}

}  // namespace qel::dm::processor::selector
