/*
 * Finds the rows closest to a target on one or two columns. accumulate passes its row on as a
 * batch of one, so accumulate_rows holds the whole logic: it first fills a decision and a signed
 * difference per parameter and row, then combines them into one distance for take. hits and
 * best_distance belong together: outside the text-only case, hits holds exactly the rows at
 * best_distance. Text decisions are remembered per dictionary id in m_state, which a clone does
 * not inherit.
 */
#include "qel/dm/processor/accumulator/dm_hit_test.h"

#include <cmath>

#include "qel/dm/processor/accumulator/dm_column_batch.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"

namespace qel::dm::processor::accumulator {

namespace {

[[noreturn]] void fail_undefined(const char* text) {
    util::raise_logged(util::DM_RPC_FAILED_AGGREGATION, "", text);
}

// Mirrors the logarithm for negative input: 1000 gives 3 and -1000 gives -3. 0 has no logarithm
// and is mapped to 0.
double signed_log(double x) {
    if (x > 0) return std::log10(x);
    if (x < 0) return -std::log10(-x);
    return 0;
}

// Natural logarithm of 10, the divisor for symlog. For target 1000 and cell 10 the log difference
// is 2 and the symlog difference about 0.87, so the ranges of a symlog test are compared on that
// smaller scale.
constexpr double ln10 = 2.302585092994046;

bool is_text(const dm_hit_test_parameter& p) {
    return p.get_column_type() == table::category_t;
}

}  // namespace

// ---- dm_hit_test_parameter ---------------------------------------------------------------------

void dm_hit_test_parameter::set_column_info(const std::string& name, size_t pos, int type) {
    DM_LOG(trace) << "set_column_info(" << util::log_text(name) << "," << pos << "," << type << ")";
    m_has_column_info = true;
    m_column_name = name;
    m_column_pos = pos;
    m_column_type = type;
}

void dm_hit_test_parameter::set_test_type(int type) {
    m_has_test_type = true;
    m_test_type = type;
}

void dm_hit_test_parameter::set_upper_range(double value) {
    DM_LOG(trace) << "set_upper_range(" << value;
    m_has_upper_range = true;
    m_upper_range = value;
}

void dm_hit_test_parameter::set_lower_range(double value) {
    DM_LOG(trace) << "set_lower_range(" << value;
    m_has_lower_range = true;
    m_lower_range = value;
}

// The separate flag leaves 0 usable as a real target.
void dm_hit_test_parameter::set_target_value(double value) {
    m_has_target_value = true;
    m_target_value = value;
}

void dm_hit_test_parameter::set_target_string(const std::string& value) {
    m_has_target_string = true;
    m_target_string = value;
}

// Fails instead of returning the default 0, which would be a valid column position.
size_t dm_hit_test_parameter::get_column_pos() const {
    if (!m_has_column_info) fail_undefined("column pos in dm_hit_test_parameter is undefined");
    return m_column_pos;
}

int dm_hit_test_parameter::get_column_type() const {
    if (!m_has_column_info) fail_undefined("column type in dm_hit_test_parameter is undefined");
    return m_column_type;
}

int dm_hit_test_parameter::get_test_type() const {
    if (!m_has_test_type) fail_undefined("test type in dm_hit_test_parameter is undefined");
    return m_test_type;
}

double dm_hit_test_parameter::get_upper_range() const {
    if (!m_has_upper_range) fail_undefined("upper range in dm_hit_test_parameter is undefined");
    return m_upper_range;
}

double dm_hit_test_parameter::get_lower_range() const {
    if (!m_has_lower_range) fail_undefined("lower range in dm_hit_test_parameter is undefined");
    return m_lower_range;
}

double dm_hit_test_parameter::get_target_value() const {
    if (!m_has_target_value) {
        fail_undefined("target double value in dm_hit_test_parameter is undefined");
    }
    return m_target_value;
}

// The reference points into this parameter and changes with the next set_target_string.
const std::string& dm_hit_test_parameter::get_target_string() const {
    if (!m_has_target_string) {
        fail_undefined("target string value in dm_hit_test_parameter is undefined");
    }
    return m_target_string;
}

// Reads the target without checking its flag, so callers go through get_target_value first, as
// accumulate_rows does. A test type that is unset or neither log nor symlog is measured linearly.
// Target 10 and cell 13 give d = -3: an upper range of 3 still accepts the cell, 2 does not.
bool dm_hit_test_parameter::distance(double c, double& d) const {
    const double t = m_target_value;
    switch (m_test_type) {
        case hit_test_log:
            d = signed_log(t) - signed_log(c);
            break;
        case hit_test_symlog:
            d = signed_log(t) / ln10 - signed_log(c) / ln10;
            break;
        default:
            d = t - c;
            break;
    }
    // NaN compares false with 0 both ways and would pass the range tests below, so it is turned
    // away first.
    if (std::isnan(d)) return false;
    if (d < 0) {
        if (m_has_upper_range && m_upper_range < -d) return false;
    } else if (d > 0) {
        if (m_has_lower_range && d > m_lower_range) return false;
    }
    return true;
}

// ---- dm_hit_test -------------------------------------------------------------------------------

dm_hit_test::dm_hit_test(const dm_hit_test_parameter& first_in)
    : first(std::make_unique<dm_hit_test_parameter>(first_in)) {}

dm_hit_test::dm_hit_test(const dm_hit_test_parameter& first_in,
                         const dm_hit_test_parameter& second_in)
    : first(std::make_unique<dm_hit_test_parameter>(first_in)),
      second(std::make_unique<dm_hit_test_parameter>(second_in)) {}

// Built from the parameters alone, so the copy starts without hits, with the initial best_distance
// and with its own empty text decisions.
std::unique_ptr<dm_aggregate_accumulator> dm_hit_test::clone() const {
    return second ? std::make_unique<dm_hit_test>(*first, *second)
                  : std::make_unique<dm_hit_test>(*first);
}

// With 2 and rows [4] here, another 2 with [9] gives [4, 9], while a 1 with [7] replaces both.
// Hits are appended in call order, so merging in row order keeps them in row order.
void dm_hit_test::merge(const dm_aggregate_accumulator& other_base) {
    const auto& other = static_cast<const dm_hit_test&>(other_base);
    if (other.best_distance == best_distance) {
        hits.insert(hits.end(), other.hits.begin(), other.hits.end());
    } else if (other.best_distance < best_distance) {
        best_distance = other.best_distance;
        hits = other.hits;
    }
}

// Ties need exactly equal doubles; there is no tolerance.
inline void dm_hit_test::take(size_t row, double e) {
    if (e > best_distance) return;
    if (e < best_distance) {
        best_distance = e;
        hits.clear();
    }
    hits.push_back(row);
}

// Decides each id once and keeps the answer in s, so s must stay with one parameter and with
// tables that share the same category ids. A text that cannot be fetched counts as different, and
// that answer is kept too.
bool dm_hit_test::text_matches(table::dm_table& table, const dm_hit_test_parameter& p,
                               column_state& s, int32_t id) {
    if (!s.prepared) {
        s.text_match.assign(table.get_category_num(p.get_column_pos()), 0);
        s.prepared = true;
    }
    if (id < 0) return false;
    const size_t i = static_cast<size_t>(id);
    // An id beyond the size taken at first use has no slot and is compared anew each time.
    if (i >= s.text_match.size()) {
        std::string text;
        return table.get_category_id_value(p.get_column_pos(), id, text) &&
               text == p.get_target_string();
    }
    if (s.text_match[i] == 0) {
        std::string text;
        const bool equal = table.get_category_id_value(p.get_column_pos(), id, text) &&
                           text == p.get_target_string();
        s.text_match[i] = equal ? 2 : 1;
    }
    return s.text_match[i] == 2;
}

void dm_hit_test::accumulate(table::dm_table& table, size_t row) {
    accumulate_rows(table, &row, 1);
}

void dm_hit_test::accumulate_rows(table::dm_table& table, const size_t* rows, size_t count) {
    if (count == 0) return;
    // The second entry is null with a single parameter; param_num keeps the loops away from it.
    const dm_hit_test_parameter* params[2] = {first.get(), second.get()};
    const size_t param_num = second ? 2 : 1;
    // Per parameter and batch row: the category decision, or the distance and candidacy.
    double diff[2][batch_rows];
    uint8_t ok[2][batch_rows];
    double values[batch_rows];
    uint8_t present[batch_rows];
    int32_t ids[batch_rows];
    bool all_text = true;
    for (size_t k = 0; k < param_num; ++k) {
        if (!is_text(*params[k])) all_text = false;
    }
    for (size_t b = 0; b < count; b += batch_rows) {
        const size_t m = std::min(batch_rows, count - b);
        const size_t* p = rows + b;
        for (size_t k = 0; k < param_num; ++k) {
            const dm_hit_test_parameter& q = *params[k];
            const size_t col = q.get_column_pos();
            const int type = q.get_column_type();
            if (type == table::category_t) {
                q.get_target_string();  // fails when unset
                read_category_batch(table, col, p, m, ids);
                for (size_t i = 0; i < m; ++i) {
                    ok[k][i] = text_matches(table, q, m_state[k], ids[i]) ? 1 : 0;
                    diff[k][i] = 0;
                }
            } else if (is_numeric(type)) {
                q.get_target_value();  // fails when unset
                read_numeric_batch(table, col, type, p, m, values, present);
                for (size_t i = 0; i < m; ++i) {
                    // A missing cell leaves diff unset; the combining loop reads diff only where
                    // ok is 1.
                    ok[k][i] = present[i] && q.distance(values[i], diff[k][i]) ? 1 : 0;
                }
            } else {
                // A column that is neither text nor numeric rejects no row and adds distance 0, so
                // of two parameters the other one decides.
                for (size_t i = 0; i < m; ++i) {
                    ok[k][i] = 1;
                    diff[k][i] = 0;
                }
            }
        }
        for (size_t i = 0; i < m; ++i) {
            if (!ok[0][i] || (param_num == 2 && !ok[1][i])) continue;
            // Text matches have no distance, so take is bypassed and best_distance keeps its
            // initial value. Two such results therefore compare equal in merge and their hits are
            // joined.
            if (all_text) {
                hits.push_back(p[i]);
                continue;
            }
            double e;
            if (param_num == 1) {
                e = std::fabs(diff[0][i]);
            } else if (is_text(*params[0])) {
                e = std::fabs(diff[1][i]);
            } else if (is_text(*params[1])) {
                e = std::fabs(diff[0][i]);
            } else {
                // Differences of 3 and 4 give a distance of 5.
                e = std::sqrt(diff[1][i] * diff[1][i] + diff[0][i] * diff[0][i]);
            }
            take(p[i], e);
        }
    }
}

}  // namespace qel::dm::processor::accumulator
