/*
 * Turns the one or two conditions of a request into a scan over a proxy's row list and writes the
 * rows found as JSON. Each condition is first resolved against the proxy's table into a parameter
 * object; the test built from these is run by the aggregator, and its hits are then moved to the
 * caller. Writing is a separate step that takes the target node, so the same result can go into an
 * answer or an event.
 */
#include "qel/dm/rpcf/dm_hit_test_base.h"

#include <memory>

#include "qel/dm/processor/accumulator/dm_hit_test.h"
#include "qel/dm/processor/dm_aggregator.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"

namespace qel::dm::rpcf {

namespace {

using processor::accumulator::dm_hit_test;
using processor::accumulator::dm_hit_test_parameter;

// The column's type decides how the condition is read: it selects the kind of "value" expected and
// whether "scale" matters at all. For a type other than int_t, double_t or category_t a given
// "value" is not read and no target is set.
dm_hit_test_parameter build_parameter(processor::dm_ref_table& view,
                                      util::dm_assoc_node& condition) {
    dm_hit_test_parameter p;
    const std::string name = condition.get_string("column_name");
    const size_t col = view.get_column_index(name);
    const int type = view.get_column_type(col);
    p.set_column_info(name, col, type);
    if (condition.has_key("value")) {
        if (type == table::int_t || type == table::double_t) {
            p.set_target_value(condition.get_number("value"));
        } else if (type == table::category_t) {
            p.set_target_string(condition.get_string("value"));
        }
    }
    // Each bound is optional on its own, so a condition may carry only an upper or only a lower
    // range.
    if (condition.has_key("upper_range")) p.set_upper_range(condition.get_number("upper_range"));
    if (condition.has_key("lower_range")) p.set_lower_range(condition.get_number("lower_range"));
    int test_type = processor::accumulator::hit_test_linear;
    // The type is tested before the scale, so a "scale" on a category column is never read and
    // even an unknown one causes no error there.
    if (type == table::category_t) {
        test_type = processor::accumulator::hit_test_text;
    } else if (condition.has_key("scale")) {
        const std::string scale = condition.get_string("scale");
        DM_LOG(trace) << "scale:" << util::log_text(scale);
        if (scale == "linear") {
            test_type = processor::accumulator::hit_test_linear;
        } else if (scale == "log") {
            test_type = processor::accumulator::hit_test_log;
        } else if (scale == "symlog") {
            test_type = processor::accumulator::hit_test_symlog;
        } else {
            util::raise_logged(util::DM_RPC_HITTEST_CONDITION_IS_INVALID,
                               "unknown scale:", util::log_text(scale));
        }
    }
    DM_LOG(trace) << "test_type:" << test_type;
    p.set_test_type(test_type);
    return p;
}

}  // namespace

void dm_hit_test_base::run_hit_test(dm_rpc_parameter& param, const std::string& proxy_id,
                                    std::vector<size_t>& hits) {
    util::dm_assoc_array* conditions =
        param.get_request_node()->get_node("request_param")->get_array("conditions");
    const uint32_t n = conditions->size();
    // The count is checked before get_node(0) is reached, so an empty list never gets that far.
    // Three conditions, for example, fail with "conditions=3" in the message.
    if (n == 0 || n > 2) {
        util::raise_logged(
            util::DM_RPC_HITTEST_CONDITION_IS_INVALID,
            "hit test needs one or two conditions: ", "conditions=" + std::to_string(n));
    }
    // The test is declared outside the block so that it outlives the view, which is released at
    // the closing brace before the scan starts. The parameters were given the column's name, index
    // and type.
    std::unique_ptr<dm_hit_test> test;
    {
        processor::dm_ref_table view(proxy_table_id(proxy_id));
        const dm_hit_test_parameter first = build_parameter(view, *conditions->get_node(0));
        if (n == 1) {
            test = std::make_unique<dm_hit_test>(first);
        } else {
            test = std::make_unique<dm_hit_test>(first,
                                                 build_parameter(view, *conditions->get_node(1)));
        }
    }
    // The aggregator gets a plain pointer while this function keeps ownership, so the test must
    // stay alive until aggregate() returns; its hits are read only after that.
    processor::dm_aggregator(proxy_id).aggregate({test.get()});
    hits = std::move(test->hits);
}

void dm_hit_test_base::write_hits(util::dm_assoc_node* root, const std::vector<size_t>& hits) {
    // No hit is written as null, not as an empty array, so a reader must handle both kinds of
    // value.
    if (hits.empty()) {
        root->set_null("response_param");
        return;
    }
    // Whatever already stands under this key is removed before the array is added, so the node
    // ends up with the array as its "response_param".
    root->remove("response_param");
    util::dm_assoc_array* array = root->add_array("response_param");
    for (size_t row : hits) array->append_int(static_cast<int64_t>(row));
}

}  // namespace qel::dm::rpcf
