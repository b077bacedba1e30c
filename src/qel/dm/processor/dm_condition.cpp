/*
 * Moves conditions between their in-memory fields and their JSON form, and holds the switch that
 * maps stored type numbers to classes. serialize_value and the constructor from a node are a pair:
 * m_value_type picks the key that is written, and on reading the key that is found sets
 * m_value_type again. Both deserialize overloads end in that switch, and the free functions after
 * it help the condition classes with 64-bit list elements and nested conditions.
 */
#include "qel/dm/processor/dm_condition.h"

#include <json/json.h>

#include "qel/dm/processor/dm_condition_json.h"
#include "qel/dm/processor/filter/dm_filter_condition.h"
#include "qel/dm/processor/selector/dm_selector_condition.h"
#include "qel/dm/processor/sorter/dm_sort_condition.h"
#include "qel/dm/table/dm_table.h"
#include "qel/dm/util/dm_assoc_data.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::processor {

// Type 0 means not known yet, so the table is asked again until it gives another number. Once a
// type is set the column is not looked at; before that, a condition without a column fails in
// get_column_index().
int dm_condition::column_type_of(table::dm_table& table) {
    if (m_column_type == 0) m_column_type = table.get_column_type(get_column_index());
    return m_column_type;
}

// m_column_index stays 0 here, which is also a real column; only the flag tells the two apart.
dm_condition::dm_condition() : m_column_index_undefined(true) {}

dm_condition::dm_condition(size_t column_index) : m_column_index(column_index) {}

// The type of the second argument decides m_value_type, and the other two value fields keep their
// defaults. Integers have to be passed as int64_t: a plain int converts equally well to double, so
// the call would be ambiguous and not compile.
dm_condition::dm_condition(size_t column_index, int64_t value)
    : m_column_index(column_index), m_value_type(DM_VALUE_TYPE_INT), m_ival(value) {}

dm_condition::dm_condition(size_t column_index, double value)
    : m_column_index(column_index), m_value_type(DM_VALUE_TYPE_DOUBLE), m_dval(value) {}

dm_condition::dm_condition(size_t column_index, const std::string& value)
    : m_column_index(column_index), m_value_type(DM_VALUE_TYPE_CATEGORY), m_sval(value) {}

dm_condition::dm_condition(util::dm_assoc_node& node) {
    util::dm_assoc_node& value = *node.get_node("value");
    m_column_index = static_cast<size_t>(value.get_int("column_index"));
    // The first key present wins: with ival 3 and dval 2.5 the condition is an integer one with
    // value 3. With none of the keys the kind stays DM_VALUE_TYPE_NONE and only the column is set.
    if (value.has_key("ival")) {
        m_value_type = DM_VALUE_TYPE_INT;
        m_ival = value.get_int("ival");
    } else if (value.has_key("dval")) {
        m_value_type = DM_VALUE_TYPE_DOUBLE;
        m_dval = value.get_real("dval");
    } else if (value.has_key("sval")) {
        m_value_type = DM_VALUE_TYPE_CATEGORY;
        value.get_string("sval", m_sval);
    }
}

dm_condition::~dm_condition() = default;

size_t dm_condition::get_column_index() const {
    if (m_column_index_undefined) {
        DM_LOG(error) << "fail to get_column_index(): position undefined";
        throw util::dm_exception(util::DM_SYS_UNKNOWN_ERROR, "no column index");
    }
    return m_column_index;
}

void dm_condition::serialize_value(util::dm_assoc_node& node) const {
    node.set_int("type", type_id());
    util::dm_assoc_node& value = *node.add_node("value");
    switch (m_value_type) {
        case DM_VALUE_TYPE_INT:
            value.set_int("ival", m_ival);
            break;
        case DM_VALUE_TYPE_DOUBLE:
            value.set_real("dval", m_dval);
            break;
        case DM_VALUE_TYPE_CATEGORY:
            value.set_string("sval", m_sval);
            break;
        default:
            break;
    }
    // Throws for a condition without a column, when type and value are already in node, so node is
    // then incomplete.
    value.set_int("column_index", static_cast<int64_t>(get_column_index()));
}

std::unique_ptr<dm_condition> dm_condition::deserialize(util::dm_assoc_node& node) {
    const int64_t type = node.get_int("type");
    DM_LOG(trace) << "deserialize: type:" << type;
    // These numbers stand in stored texts and must equal the type_id() that serialize_value writes
    // for the class. After a change of number, stored conditions would fail to load or come back
    // as another class.
    switch (type) {
        case 11:
            return std::make_unique<filter::dm_or>(node);
        case 20:
            return std::make_unique<filter::dm_eq>(node);
        case 21:
            return std::make_unique<filter::dm_noteq>(node);
        case 30:
            return std::make_unique<filter::dm_regex>(node);
        case 31:
            return std::make_unique<filter::dm_starts_with>(node);
        case 32:
            return std::make_unique<filter::dm_ends_with>(node);
        case 40:
            return std::make_unique<filter::dm_gt>(node);
        case 41:
            return std::make_unique<filter::dm_gteq>(node);
        case 42:
            return std::make_unique<filter::dm_lt>(node);
        case 43:
            return std::make_unique<filter::dm_lteq>(node);
        case 50:
            return std::make_unique<filter::dm_in>(node);
        case 100:
            return std::make_unique<selector::dm_column_selectors>(node);
        case 110:
            return std::make_unique<selector::dm_column_value_range>(node);
        case 111:
            return std::make_unique<selector::dm_column_value_in>(node);
        case 121:
            return std::make_unique<selector::dm_row_index>(node);
        case 200:
            return std::make_unique<sorter::dm_asc>(node);
        case 201:
            return std::make_unique<sorter::dm_dsc>(node);
        default:
            fail_unknown_type(type);
    }
}

std::unique_ptr<dm_condition> dm_condition::deserialize(const std::string& text) {
    util::dm_assoc_data document;
    document.parse(text);
    // The document ends with this call, so a condition must not keep references into the node; the
    // base constructor copies its values into members.
    return deserialize(*document.get_root());
}

// --- JSON helpers --------------------------------------------------------------------------------

void fail_unknown_type(int64_t type_id) {
    util::raise_logged(util::DM_SYS_UNKNOWN_ERROR, "",
                       "fail to dm_condition::deserialize(): type_id=" + std::to_string(type_id));
}

int64_t read_int64_element(const util::dm_assoc_array& array, uint32_t index) {
    if (index < array.size()) {
        // 5000000000 is past the 32-bit range but passes isInt64(), as does 3.0, which jsoncpp
        // counts as integral; 3.5 and text fall through to get_int.
        const Json::Value& element = array.json()[static_cast<Json::ArrayIndex>(index)];
        if (element.isNumeric() && element.isInt64()) return element.asInt64();
    }
    return array.get_int(index);  // raises the array view's error for anything else
}

uint64_t read_uint64_element(const util::dm_assoc_array& array, uint32_t index) {
    // Only what the writer can give back: a value past the int64 range would be written as a
    // negative number and refused when read again.
    const int64_t value = read_int64_element(array, index);
    // Without this check -1 would become 18446744073709551615 in the cast below.
    if (value < 0) {
        throw util::dm_exception(util::DM_JSON_NO_REQUIRED_INTEGER,
                                 "index=" + std::to_string(index));
    }
    return static_cast<uint64_t>(value);
}

void append_serialized(util::dm_assoc_array& array, const dm_condition& condition) {
    util::dm_assoc_data child;
    // Serialized before the array is touched, so a condition that throws here adds no element.
    condition.serialize(*child.get_root());
    array.append_node(child.get_root());
}

}  // namespace qel::dm::processor
