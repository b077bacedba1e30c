// dm_hit_test_base: what "hit_test_sync" and "hit_test_async" share: building the dm_hit_test of
// a request from its "conditions" (one or two objects {column_name, value, upper_range,
// lower_range, scale}) and running it over the proxy's row list.
//
// A condition on a category_t column tests text equality with its "value" (a string); on other
// columns "value" is the target number and "scale" ("linear" by default, "log", "symlog") the
// scale of the distance. "conditions" with no element or more than two, and any other scale, fail
// with DM_RPC_HITTEST_CONDITION_IS_INVALID (message: the number of conditions / the scale's
// text). A "value", "upper_range" or "lower_range" of the wrong JSON kind fails with the document
// model's error for that kind.
//
// run_hit_test(param, proxy_id, hits) leaves in hits the rows at the smallest distance (view rows
// of the proxy's table, in row-list order), or every matching row of a text-only test.
//
// Thread safety: the request's thread (the scan runs in dm_aggregator's threads).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "qel/dm/rpcf/dm_rpc_function.h"

namespace qel::dm::rpcf {

class dm_hit_test_base : public dm_rpc_function {
  protected:
    static void run_hit_test(dm_rpc_parameter& param, const std::string& proxy_id,
                             std::vector<size_t>& hits);
    // Sets "response_param" of root to the array of hits, or to null when there is none.
    static void write_hits(util::dm_assoc_node* root, const std::vector<size_t>& hits);
};

}  // namespace qel::dm::rpcf
