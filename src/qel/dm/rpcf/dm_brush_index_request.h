// What "make_brush_index" and "get_brush_counts" share: reading a brush index's definition from
// the request and finding (or building) the index it names.
//
// read_brush_request(param, out): "request_param"."proxy_id" (as every proxy request), then
//   "active" {"column_name", "edges"}, the optional "brushes" ({"column_name", "lower_bound",
//   "upper_bound"} or {"column_name", "values"}) and the optional "views" ({"column_name",
//   "edges"} or {"column_name", "keys"}, each with an optional "target_column_name"), resolved
//   against the view of the proxy's table (dm_brush_index.h says what they mean). Unknown
//   columns: the view's DM_RPC_COLUMN_NAME_IS_INVALID; an active column, edges or target that is
//   not int_t or double_t: DM_RPC_AGGREGATION_COLUMN_IS_NOT_NUMERICAL "column_index=<n>"; values,
//   keys or a range on a column of another kind than they fit: DM_RPC_COLUMN_TYPE_IS_INVALID
//   "column_name=<name>"; bins the index cannot hold: check_brush_index_definition's
//   DM_RPC_PARAMETER_IS_INVALID. The key names the proxy, the basis of its row list read now and
//   the definition's text.
// brush_index_for(request): the index kept under the request's key, or built now over the proxy's
//   row list (kept only when the list was found or computed under the basis in the key, so that
//   an index is never found for rows it was not built from).
//
// Thread safety: as the request's thread; the store and the cache lock themselves.
#pragma once

#include <string>

#include "qel/dm/processor/dm_brush_index.h"
#include "qel/dm/rpcf/dm_rpc_parameter.h"

namespace qel::dm::rpcf {

struct dm_brush_request {
    std::string proxy_id;
    processor::dm_brush_index_definition definition;
    persistent::dm_row_list_basis basis;  // the basis the key names
    std::string key;
};

void read_brush_request(dm_rpc_parameter& param, dm_brush_request& out);
processor::dm_shared_brush_index brush_index_for(const dm_brush_request& request);

}  // namespace qel::dm::rpcf
