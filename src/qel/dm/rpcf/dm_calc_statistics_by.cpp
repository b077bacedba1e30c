// "calc_statistics_by": several statistics of one proxy's rows computed in one pass over its row
// list and answered inline, for a client that would otherwise make a derived table per statistic
// and read each one straight back (the linked charts of a view, refreshed together).
//
// "request_param": "proxy_id" and "statistics", an array of at most 256 objects, each with a
// "kind":
// - "count": {"count": the length of the row list};
// - "min_max" ("column_name"): {"sum", "min", "max"} of the present values, as calc_min_max_by
//   gives them (null when the rows hold none);
// - "histogram" ("column_name", "edges"): {"counts": [...]}, one count per edge in ascending
//   order, as calc_histogram_data_by "by_points" counts them (a value above the last edge fails
//   the request as it fails the histogram);
// - "key_counts" ("column_name", "keys", optional "target_column_name"): {"counts": [...]} per
//   key (texts of a category column, numbers of a numeric one), with "sums" and
//   "sums_of_squares" of the target's present values per key;
// - "boxplot" ("column_name", optional "max_outliers", default 200, at most 1000000): {"q1", "q2",
//   "q3", "whisker_min", "whisker_max", "outliers_below": the first max_outliers lower outliers
//   (ascending), "outliers_above": the first upper ones (descending), "outliers_below_count",
//   "outliers_above_count"}, as calc_boxplot_data_by computes them; null when the rows hold no
//   value. Box plots are worked out as many at a time as the engines have threads.
// Answer: "results", one element per statistic in request order. No event: nothing is stored.
// Failures: an unknown kind or more than 256 statistics DM_RPC_PARAMETER_IS_INVALID; a column
// of the wrong kind DM_RPC_AGGREGATION_COLUMN_IS_NOT_NUMERICAL "column_index=<n>"
// (DM_RPC_COLUMN_FOR_BOXPLOT_IS_NOT_NUMERICAL for a box plot) or DM_RPC_COLUMN_TYPE_IS_INVALID
// "column_name=<name>" for keys that do not fit the column.
#include <omp.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qel/dm/processor/accumulator/dm_basic_aggregate_accumulator.h"
#include "qel/dm/processor/accumulator/dm_box_plot.h"
#include "qel/dm/processor/accumulator/dm_histogram_accumulator.h"
#include "qel/dm/processor/accumulator/dm_key_count_accumulator.h"
#include "qel/dm/processor/accumulator/dm_value_collector.h"
#include "qel/dm/processor/dm_aggregator.h"
#include "qel/dm/processor/dm_parallel.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/rpcf/dm_stats_result.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log_text.h"

namespace qel::dm::rpcf {

namespace {

namespace acc = processor::accumulator;

constexpr uint32_t max_statistics = 256;
constexpr int64_t default_outliers = 200;
constexpr int64_t max_outliers = 1000000;

bool numeric(int type) {
    return type == table::int_t || type == table::double_t;
}

void require_numeric(size_t col, int type, const char* code) {
    if (!numeric(type)) util::raise_logged(code, "", "column_index=" + std::to_string(col));
}

void set_number_or_null(util::dm_assoc_node& node, const char* key, bool has, double value) {
    if (has) {
        node.set_real(key, value);
    } else {
        node.set_null(key);
    }
}

template <typename T>
void append_value(util::dm_assoc_array& array, T v) {
    if constexpr (std::is_integral_v<T>) {
        array.append_int(v);
    } else {
        array.append_real(v);
    }
}

template <typename T>
void set_value(util::dm_assoc_node& node, const char* key, T v) {
    if constexpr (std::is_integral_v<T>) {
        node.set_int(key, v);
    } else {
        node.set_real(key, v);
    }
}

// One statistic of the request: its accumulator, and (box plots) its result.
struct statistic {
    std::string kind;
    std::unique_ptr<processor::dm_aggregate_accumulator> accumulator;
    size_t outliers = 0;
    std::optional<acc::box_result<int64_t>> int_box;
    std::optional<acc::box_result<double>> real_box;

    bool is_box() const { return kind == "boxplot"; }
    // The box of the collected values (none without values); the values are let go.
    void compute_box() {
        if (auto* ints = dynamic_cast<acc::dm_value_collector<int64_t>*>(accumulator.get())) {
            const std::span<int64_t> values = ints->collected();
            if (!values.empty()) int_box = acc::box_plot(values);
            ints->release();
        } else {
            auto& reals = static_cast<acc::dm_value_collector<double>&>(*accumulator);
            const std::span<double> values = reals.collected();
            if (!values.empty()) real_box = acc::box_plot(values);
            reals.release();
        }
    }
};

// The box plots: as many at a time as the engines have threads, their columns collected in one
// pass and their order statistics found side by side (one box a thread), so that at most that
// many columns' values are held at once.
void compute_boxes(const std::string& proxy_id, const processor::dm_row_list& rows,
                   std::vector<statistic>& statistics) {
    std::vector<statistic*> boxes;
    for (statistic& st : statistics) {
        if (st.is_box()) boxes.push_back(&st);
    }
    const size_t threads = std::max<size_t>(1, processor::get_thread_num());
    for (size_t g = 0; g < boxes.size(); g += threads) {
        const size_t n = std::min(threads, boxes.size() - g);
        std::vector<processor::dm_aggregate_accumulator*> group;
        for (size_t i = 0; i < n; ++i) group.push_back(boxes[g + i]->accumulator.get());
        processor::dm_aggregator(proxy_id, &rows).aggregate(group);
        std::vector<std::exception_ptr> failures(n);
#pragma omp parallel for num_threads(static_cast <int>(n)) schedule(static, 1)
        for (size_t i = 0; i < n; ++i) {
            try {
                boxes[g + i]->compute_box();
            } catch (...) {
                failures[i] = std::current_exception();
            }
        }
        for (const std::exception_ptr& e : failures) {
            if (e) std::rethrow_exception(e);
        }
    }
}

template <typename T>
void write_box(const std::optional<acc::box_result<T>>& box, size_t outliers,
               util::dm_assoc_array& out) {
    const acc::box_result<T>& r = *box;
    util::dm_assoc_node* node = out.add_node();
    node->set_real("q1", r.q1);
    node->set_real("q2", r.q2);
    node->set_real("q3", r.q3);
    set_value(*node, "whisker_min", r.whisker_min);
    set_value(*node, "whisker_max", r.whisker_max);
    util::dm_assoc_array* below = node->add_array("outliers_below");
    for (size_t i = 0; i < std::min(outliers, r.lower.size()); ++i)
        append_value(*below, r.lower[i]);
    util::dm_assoc_array* above = node->add_array("outliers_above");
    for (size_t i = 0; i < std::min(outliers, r.upper.size()); ++i)
        append_value(*above, r.upper[i]);
    node->set_int("outliers_below_count", static_cast<int64_t>(r.lower.size()));
    node->set_int("outliers_above_count", static_cast<int64_t>(r.upper.size()));
}

}  // namespace

class dm_calc_statistics_by : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            std::string proxy_id;
            get_proxy_id(param, proxy_id);
            util::dm_assoc_node* request = param.get_request_node()->get_node("request_param");
            util::dm_assoc_array* asked = request->get_array("statistics");
            if (asked->size() > max_statistics) {
                util::raise_logged(util::DM_RPC_PARAMETER_IS_INVALID, "",
                                   "statistics=" + std::to_string(asked->size()) +
                                       " max=" + std::to_string(max_statistics));
            }
            processor::dm_ref_table view(proxy_table_id(proxy_id));
            std::vector<statistic> statistics;
            for (uint32_t i = 0; i < asked->size(); ++i) {
                util::dm_assoc_node* s = asked->get_node(i);
                statistic st;
                st.kind = s->get_string("kind");
                if (st.kind == "count") {
                    statistics.push_back(std::move(st));
                    continue;
                }
                const std::string name = s->get_string("column_name");
                int type = 0;
                const size_t col = find_column(view, name, type);
                if (st.kind == "min_max") {
                    require_numeric(col, type, util::DM_RPC_AGGREGATION_COLUMN_IS_NOT_NUMERICAL);
                    st.accumulator = std::make_unique<acc::dm_basic_aggregate_accumulator>(col);
                } else if (st.kind == "histogram") {
                    require_numeric(col, type, util::DM_RPC_AGGREGATION_COLUMN_IS_NOT_NUMERICAL);
                    util::dm_assoc_array* edges = s->get_array("edges");
                    std::vector<double> points;
                    for (uint32_t k = 0; k < edges->size(); ++k)
                        points.push_back(edges->get_real(k));
                    if (points.empty()) {
                        util::raise_logged(util::DM_RPC_PARAMETER_IS_INVALID, "", "no edges");
                    }
                    st.accumulator =
                        std::make_unique<acc::dm_histogram_accumulator>(std::move(points), col);
                } else if (st.kind == "key_counts") {
                    util::dm_assoc_array* keys = s->get_array("keys");
                    std::vector<double> numbers;
                    std::vector<std::string> texts;
                    // Refused whether or not keys are given.
                    if (type != table::category_t && !numeric(type)) {
                        util::raise_logged(util::DM_RPC_COLUMN_TYPE_IS_INVALID, "",
                                           util::log_text("column_name=" + name));
                    }
                    for (uint32_t k = 0; k < keys->size(); ++k) {
                        if (type == table::category_t) {
                            texts.push_back(keys->get_string(k));
                        } else {
                            numbers.push_back(keys->get_real(k));
                        }
                    }
                    std::optional<acc::dm_key_count_target> target;
                    if (s->has_key("target_column_name")) {
                        acc::dm_key_count_target t;
                        t.column = find_column(view, s->get_string("target_column_name"), t.type);
                        require_numeric(t.column, t.type,
                                        util::DM_RPC_AGGREGATION_COLUMN_IS_NOT_NUMERICAL);
                        target = t;
                    }
                    st.accumulator = std::make_unique<acc::dm_key_count_accumulator>(
                        col, acc::dm_key_bins(type, std::move(numbers), std::move(texts)), target);
                } else if (st.kind == "boxplot") {
                    require_numeric(col, type, util::DM_RPC_COLUMN_FOR_BOXPLOT_IS_NOT_NUMERICAL);
                    const int64_t outliers =
                        s->has_key("max_outliers") ? s->get_int("max_outliers") : default_outliers;
                    if (outliers < 0 || outliers > max_outliers) {
                        util::raise_logged(util::DM_RPC_PARAMETER_IS_INVALID, "",
                                           "max_outliers=" + std::to_string(outliers));
                    }
                    st.outliers = static_cast<size_t>(outliers);
                    if (type == table::int_t) {
                        st.accumulator = std::make_unique<acc::dm_value_collector<int64_t>>(col);
                    } else {
                        st.accumulator = std::make_unique<acc::dm_value_collector<double>>(col);
                    }
                } else {
                    util::raise_logged(util::DM_RPC_PARAMETER_IS_INVALID, "",
                                       util::log_text("kind=" + st.kind));
                }
                statistics.push_back(std::move(st));
            }

            processor::dm_row_list rows;
            processor::load_row_list(proxy_id, rows);
            std::vector<processor::dm_aggregate_accumulator*> all;
            for (statistic& st : statistics) {
                if (st.accumulator && !st.is_box()) all.push_back(st.accumulator.get());
            }
            if (!all.empty()) processor::dm_aggregator(proxy_id, &rows).aggregate(all);
            compute_boxes(proxy_id, rows, statistics);

            util::dm_assoc_array* results = param.get_response_param()->add_array("results");
            for (statistic& st : statistics) {
                if (st.kind == "count") {
                    results->add_node()->set_int("count", static_cast<int64_t>(rows.size()));
                } else if (st.kind == "min_max") {
                    auto& a = static_cast<acc::dm_basic_aggregate_accumulator&>(*st.accumulator);
                    util::dm_assoc_node* node = results->add_node();
                    set_number_or_null(*node, "sum", a.has_sum, a.sum);
                    set_number_or_null(*node, "min", a.has_min, a.min);
                    set_number_or_null(*node, "max", a.has_max, a.max);
                } else if (st.kind == "histogram") {
                    auto& h = static_cast<acc::dm_histogram_accumulator&>(*st.accumulator);
                    set_counts_and_sums(*results->add_node(), h.counts, {}, {});
                } else if (st.kind == "key_counts") {
                    auto& k = static_cast<acc::dm_key_count_accumulator&>(*st.accumulator);
                    set_counts_and_sums(*results->add_node(), k.counts, k.sums, k.sums_of_squares);
                } else if (st.int_box) {
                    write_box(st.int_box, st.outliers, *results);
                } else if (st.real_box) {
                    write_box(st.real_box, st.outliers, *results);
                } else {
                    results->append_null();  // no value
                }
            }
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_calc_statistics_by)

}  // namespace qel::dm::rpcf
