// The matching rules of the filter conditions, one row at a time through the table interface.
// The filter engine (dm_filter.cpp) evaluates the same rules over runs of rows; both must agree.
#include <cstring>
#include <string>

#include "qel/dm/processor/filter/dm_ecma_regex.h"
#include "qel/dm/processor/filter/dm_filter_condition.h"
#include "qel/dm/table/dm_table.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::processor::filter {

using table::category_t;
using table::double_t;
using table::int_t;

namespace {

[[noreturn]] void unsupported_value_type(int value_type) {
    DM_LOG(error) << "unsupported value type: " << value_type;
    throw util::dm_exception(util::DM_RPC_FILTER_FAILED_EXECUTION,
                             "unsupported value type=" + std::to_string(value_type));
}

[[noreturn]] void unsupported_column_type(size_t column) {
    DM_LOG(error) << "unsupported column type: " << column;
    throw util::dm_exception(util::DM_RPC_FILTER_FAILED_EXECUTION,
                             "unsupported column type=" + std::to_string(column));
}

[[noreturn]] void no_text(const char* name, size_t column, size_t row) {
    DM_LOG(error) << "fail to " << name << "::matches(): column=" << column << " row=" << row;
    throw util::dm_exception(util::DM_RPC_FILTER_FAILED_EXECUTION,
                             std::string("fail to ") + name + "::matches(): column index=" +
                                 std::to_string(column) + " row index=" + std::to_string(row));
}

// Equality of the row's value with the condition's value; false for a missing cell or a column
// type without values. Failure for a value kind the column type does not allow.
enum class eq_result { no_value, equal, unequal };

eq_result compare_equal(dm_filter_condition& c, table::dm_table& table, size_t row) {
    const size_t column = c.get_column_index();
    const int type = c.column_type_of(table);
    const int value_type = c.get_value_type();
    // Number columns: a missing cell is decided before the value kind; category columns: the
    // value kind first.
    if (type == int_t) {
        int64_t v = 0;
        if (!table.get_int(row, column, v)) return eq_result::no_value;
        if (value_type != DM_VALUE_TYPE_INT && value_type != DM_VALUE_TYPE_DOUBLE) {
            unsupported_value_type(value_type);
        }
        const bool eq = value_type == DM_VALUE_TYPE_INT ? v == c.get_ival()
                                                        : static_cast<double>(v) == c.get_dval();
        return eq ? eq_result::equal : eq_result::unequal;
    }
    if (type == double_t) {
        double v = 0;
        if (!table.get_double(row, column, v)) return eq_result::no_value;
        if (value_type != DM_VALUE_TYPE_INT && value_type != DM_VALUE_TYPE_DOUBLE) {
            unsupported_value_type(value_type);
        }
        const double x =
            value_type == DM_VALUE_TYPE_INT ? static_cast<double>(c.get_ival()) : c.get_dval();
        return v == x ? eq_result::equal : eq_result::unequal;
    }
    if (type == category_t) {
        if (value_type != DM_VALUE_TYPE_CATEGORY) unsupported_value_type(value_type);
        std::string t;
        if (!table.get_category_value(row, column, t)) return eq_result::no_value;
        return t == c.get_sval() ? eq_result::equal : eq_result::unequal;
    }
    return eq_result::no_value;
}

// The ordering operators: sign of (v - value) as -1, 0, +1, or 2 when no comparison applies
// (missing cell, text value, NaN).
enum class order { less, equal, greater, none };

order compare_order(dm_filter_condition& c, table::dm_table& table, size_t row) {
    const size_t column = c.get_column_index();
    const int type = c.column_type_of(table);
    const int value_type = c.get_value_type();
    double v = 0;
    if (type == int_t) {
        int64_t iv = 0;
        if (!table.get_int(row, column, iv)) return order::none;
        if (value_type == DM_VALUE_TYPE_INT) {
            return iv < c.get_ival() ? order::less
                                     : (iv > c.get_ival() ? order::greater : order::equal);
        }
        if (value_type != DM_VALUE_TYPE_DOUBLE) return order::none;
        v = static_cast<double>(iv);
    } else if (type == double_t) {
        if (!table.get_double(row, column, v)) return order::none;
        if (value_type != DM_VALUE_TYPE_INT && value_type != DM_VALUE_TYPE_DOUBLE) {
            return order::none;
        }
    } else {
        unsupported_column_type(column);
    }
    const double x =
        value_type == DM_VALUE_TYPE_INT ? static_cast<double>(c.get_ival()) : c.get_dval();
    if (v < x) return order::less;
    if (v > x) return order::greater;
    if (v == x) return order::equal;
    return order::none;  // NaN
}

// The text of a category cell for the text-only classes; failure on any other column or a
// missing cell.
void category_text(dm_filter_condition& c, const char* name, table::dm_table& table, size_t row,
                   std::string& t) {
    const size_t column = c.get_column_index();
    if (c.column_type_of(table) != category_t || !table.get_category_value(row, column, t)) {
        no_text(name, column, row);
    }
}

}  // namespace

bool dm_eq::matches(table::dm_table& table, size_t row) {
    return compare_equal(*this, table, row) == eq_result::equal;
}

bool dm_noteq::matches(table::dm_table& table, size_t row) {
    return compare_equal(*this, table, row) == eq_result::unequal;
}

bool dm_gt::matches(table::dm_table& table, size_t row) {
    return compare_order(*this, table, row) == order::greater;
}

bool dm_gteq::matches(table::dm_table& table, size_t row) {
    const order o = compare_order(*this, table, row);
    return o == order::greater || o == order::equal;
}

bool dm_lt::matches(table::dm_table& table, size_t row) {
    return compare_order(*this, table, row) == order::less;
}

bool dm_lteq::matches(table::dm_table& table, size_t row) {
    const order o = compare_order(*this, table, row);
    return o == order::less || o == order::equal;
}

bool dm_in::matches(table::dm_table& table, size_t row) {
    if (column_type_of(table) != category_t) return false;
    std::string t;
    if (!table.get_category_value(row, get_column_index(), t)) return false;
    return t.find(m_sval) != std::string::npos;
}

bool dm_starts_with::matches(table::dm_table& table, size_t row) {
    std::string t;
    category_text(*this, "dm_starts_with", table, row, t);
    return t.size() >= m_sval.size() && std::memcmp(t.data(), m_sval.data(), m_sval.size()) == 0;
}

bool dm_ends_with::matches(table::dm_table& table, size_t row) {
    std::string t;
    category_text(*this, "dm_ends_with", table, row, t);
    return t.size() >= m_sval.size() &&
           std::memcmp(t.data() + (t.size() - m_sval.size()), m_sval.data(), m_sval.size()) == 0;
}

const boost::regex& dm_regex::pattern() {
    // A compilation that throws leaves the pattern unset, so every later call raises the library's
    // error again.
    m_pattern_once.call(
        [this] { p_pattern = std::make_unique<boost::regex>(compile_ecma_regex(m_sval)); });
    return *p_pattern;
}

bool dm_regex::full_match(const char* first, const char* last) {
    return boost::regex_match(first, last, pattern());
}

bool dm_regex::matches(table::dm_table& table, size_t row) {
    std::string t;
    category_text(*this, "dm_regex", table, row, t);
    return full_match(t.data(), t.data() + t.size());
}

bool dm_or::matches(table::dm_table& table, size_t row) {
    for (const auto& child : m_conditions) {
        if (child->matches(table, row)) return true;
    }
    return false;
}

}  // namespace qel::dm::processor::filter
