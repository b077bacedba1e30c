// "select_data_by": adds one selection group to the proxy (the conditions of the request, all of
// which a row must match) without removing the groups stored before, and tells the session
// ("selected", the proxy in "proxy_ids", its descendants in "propagate_proxy_ids"). The answer
// holds "changed":"true" when a group was stored.
//
// Each element of "conditions" becomes at most one condition, by the keys it has:
//   column_name + values (array)  dm_column_value_in: integers for an int_t column, reals for a
//                                 double_t column, texts for a category_t column; none for a
//                                 column of another type
//   column_name (no values)       dm_column_value_range; "upper_bound" / "lower_bound" (numbers)
//                                 set when present; on an int_t column the upper bound is rounded
//                                 down and the lower bound up to a whole number
//   row_ranges: [[a, b], ...]     dm_row_index of the positions a..b (either order, both
//                                 included) of the proxy's current row list
//   row_indexes: [p, ...]         dm_row_index of those positions
//   none of these                 nothing
// Positions are those of the row list the client shows; they are stored as source row numbers of
// the proxy's table, so the rows keep their identity when the list is sorted or filtered later.
//
// Failures: a position that is negative or at or beyond the length of the row list is refused
// with DM_RPC_ROW_INDEX_IS_INVALID "row index=<p>" (checked on the pair, so that a huge range
// costs nothing); a row_ranges element that is not a pair with DM_RPC_ROW_INDEX_IS_INVALID and the
// number of elements of row_ranges; a bound that is not a number with DM_JSON_NO_REQUIRED_REAL
// "key=<bound>"; unknown columns and mistyped values with the view's and the document model's
// errors. Every condition is built before anything is stored: a refused request changes nothing.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/processor/accumulator/dm_column_batch.h"
#include "qel/dm/processor/dm_aggregator.h"
#include "qel/dm/processor/dm_condition_json.h"
#include "qel/dm/processor/dm_proxy_rows.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/processor/dm_row_translation.h"
#include "qel/dm/processor/selector/dm_selector_condition.h"
#include "qel/dm/processor/selector/dm_selector_text.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::rpcf {

namespace {

using namespace processor::selector;

// Positions of the proxy's row list named by one element, as a bitmap over the list (duplicates
// fall together; a range costs a word per 64 positions, never an entry per position). The list is
// read in the form it is kept in (every row of the view, a bitmap, or positions).
class position_set {
  public:
    explicit position_set(const processor::dm_row_list& list)
        : m_list(list), m_bits((list.size() + 63) / 64) {}

    // The position checked against the list.
    size_t check(int64_t position) const {
        if (position < 0 || static_cast<uint64_t>(position) >= m_list.size()) {
            DM_LOG(error) << "position beyond the row list: position=" << position
                          << " length=" << m_list.size();
            throw util::dm_exception(util::DM_RPC_ROW_INDEX_IS_INVALID,
                                     "row index=" + std::to_string(position));
        }
        return static_cast<size_t>(position);
    }

    // Adds lo..hi (both included, lo <= hi, both checked).
    void add(size_t lo, size_t hi) {
        size_t p = lo;
        const size_t end = hi + 1;
        for (; p < end && (p & 63) != 0; ++p) m_bits[p >> 6] |= uint64_t{1} << (p & 63);
        for (; p + 64 <= end; p += 64) m_bits[p >> 6] = ~uint64_t{0};
        for (; p < end; ++p) m_bits[p >> 6] |= uint64_t{1} << (p & 63);
    }

    // The view rows at the positions, in position order: each run of consecutive positions is
    // read from the list in batches.
    std::vector<size_t> rows() const {
        std::vector<size_t> out;
        size_t buf[processor::accumulator::batch_rows];
        const auto take = [&](size_t from, size_t count) {
            while (count > 0) {
                const size_t m = std::min(count, processor::accumulator::batch_rows);
                const size_t* rows = m_list.batch(from, m, buf);
                out.insert(out.end(), rows, rows + m);
                from += m;
                count -= m;
            }
        };
        size_t run_start = 0, run_length = 0;
        for (size_t w = 0; w < m_bits.size(); ++w) {
            for (uint64_t word = m_bits[w]; word != 0; word &= word - 1) {
                const size_t p = w * 64 + static_cast<size_t>(__builtin_ctzll(word));
                if (run_length != 0 && p == run_start + run_length) {
                    ++run_length;
                    continue;
                }
                take(run_start, run_length);
                run_start = p;
                run_length = 1;
            }
        }
        take(run_start, run_length);
        return out;
    }

  private:
    const processor::dm_row_list& m_list;
    std::vector<uint64_t> m_bits;
};

class condition_builder {
  public:
    condition_builder(const std::string& proxy_id, processor::dm_ref_table& table)
        : m_proxy_id(proxy_id), m_table(table) {}

    std::unique_ptr<dm_selector_condition> build(util::dm_assoc_node& element) {
        if (element.has_key("column_name")) {
            const size_t col = m_table.get_column_index(element.get_string("column_name"));
            const table::dm_column_type_t type = m_table.get_column_type(col);
            if (element.has_key("values")) return value_in(col, type, *element.get_array("values"));
            auto range = std::make_unique<dm_column_value_range>(col);
            if (element.has_key("upper_bound")) {
                const double bound = element.get_number("upper_bound");
                range->set_upper_bound(type == table::int_t ? std::floor(bound) : bound);
            }
            if (element.has_key("lower_bound")) {
                const double bound = element.get_number("lower_bound");
                range->set_lower_bound(type == table::int_t ? std::ceil(bound) : bound);
            }
            return range;
        }
        if (element.has_key("row_ranges")) {
            util::dm_assoc_array& ranges = *element.get_array("row_ranges");
            position_set positions(row_list());
            std::vector<std::pair<size_t, size_t>> pairs;
            pairs.reserve(ranges.size());
            for (uint32_t i = 0; i < ranges.size(); ++i) {
                util::dm_assoc_array& pair = *ranges.get_array(i);
                if (pair.size() != 2) {
                    DM_LOG(error) << "invalid row_ranges size: size=" << pair.size();
                    throw util::dm_exception(util::DM_RPC_ROW_INDEX_IS_INVALID,
                                             std::to_string(ranges.size()));
                }
                const size_t a = positions.check(processor::read_int64_element(pair, 0));
                const size_t b = positions.check(processor::read_int64_element(pair, 1));
                pairs.emplace_back(std::min(a, b), std::max(a, b));
            }
            // Overlapping ranges are merged first, so that many long ranges cost no more than
            // one pass over the list.
            std::sort(pairs.begin(), pairs.end());
            for (size_t i = 0; i < pairs.size();) {
                size_t hi = pairs[i].second;
                size_t j = i + 1;
                for (; j < pairs.size() && pairs[j].first <= hi; ++j) {
                    hi = std::max(hi, pairs[j].second);
                }
                positions.add(pairs[i].first, hi);
                i = j;
            }
            return row_index(positions);
        }
        if (element.has_key("row_indexes")) {
            util::dm_assoc_array& indexes = *element.get_array("row_indexes");
            position_set positions(row_list());
            for (uint32_t i = 0; i < indexes.size(); ++i) {
                const size_t p = positions.check(processor::read_int64_element(indexes, i));
                positions.add(p, p);
            }
            return row_index(positions);
        }
        return nullptr;
    }

  private:
    static std::unique_ptr<dm_selector_condition> value_in(size_t col, table::dm_column_type_t type,
                                                           util::dm_assoc_array& values) {
        switch (type) {
            case table::int_t: {
                std::vector<int64_t> ivals;
                for (uint32_t i = 0; i < values.size(); ++i) {
                    ivals.push_back(processor::read_int64_element(values, i));
                }
                return std::make_unique<dm_column_value_in>(col, std::move(ivals));
            }
            case table::double_t: {
                std::vector<double> dvals;
                for (uint32_t i = 0; i < values.size(); ++i) dvals.push_back(values.get_real(i));
                return std::make_unique<dm_column_value_in>(col, std::move(dvals));
            }
            case table::category_t: {
                std::vector<std::string> svals;
                for (uint32_t i = 0; i < values.size(); ++i) svals.push_back(values.get_string(i));
                return std::make_unique<dm_column_value_in>(col, std::move(svals));
            }
            default:
                return nullptr;
        }
    }

    // The proxy's full row list (shared, not copied; every row of the view is not made), computed
    // on first use.
    const processor::dm_row_list& row_list() {
        if (!m_loaded) {
            processor::load_row_list(m_proxy_id, m_rows);
            m_loaded = true;
        }
        return m_rows;
    }

    std::unique_ptr<dm_selector_condition> row_index(const position_set& positions) {
        std::vector<size_t> source_rows;
        processor::translate_to_source_rows(m_proxy_id, positions.rows(), source_rows);
        return std::make_unique<dm_row_index>(std::move(source_rows));
    }

    const std::string& m_proxy_id;
    processor::dm_ref_table& m_table;
    processor::dm_row_list m_rows;
    bool m_loaded = false;
};

}  // namespace

class dm_select_data_by : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            param.get_event_node()->set_string("event_type_id", "selected");
            std::string proxy_id;
            get_proxy_id(param, proxy_id);
            add_event_proxy_id_with_descendants(proxy_id, param);
            util::dm_assoc_array* elements =
                param.get_request_node()->get_node("request_param")->get_array("conditions");
            processor::dm_ref_table table(proxy_table_id(proxy_id));

            condition_builder builder(proxy_id, table);
            dm_selector_condition_list built;
            for (uint32_t i = 0; i < elements->size(); ++i) {
                if (auto condition = builder.build(*elements->get_node(i))) {
                    built.push_back(std::move(condition));
                }
            }
            if (!built.empty()) {
                const dm_column_selectors group(std::move(built));
                persistent::dm_persistent_data_manager::store_condition(
                    proxy_id, persistent::DM_CONDITION_TYPE_SELECTION, write_selection_text(group));
                param.get_response_param()->set_string("changed", "true");
            }
            DM_LOG(trace) << "###<<< dm_select_data_by: proxy_id=" << proxy_id;
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_select_data_by)

}  // namespace qel::dm::rpcf
