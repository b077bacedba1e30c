// Helpers shared by the operations (see dm_rpc_function.h for the operation contract).
//
// get_proxy_id(param, out): "request_param"."proxy_id" (absent: logged "no proxy_id",
//   DM_RPC_NO_PROXY_ID; not a string: DM_JSON_NO_REQUIRED_STRING), which the persistent store
//   must know (else logged "unregister proxy_id: proxy_id=<id>", DM_RPC_PROXY_ID_IS_INVALID <id>).
// get_proxy_ids(param, out): every element of the array "request_param"."proxy_ids" (absent or
//   not an array: DM_JSON_NO_REQUIRED_ARRAY "key=proxy_ids"; empty: DM_RPC_NO_PROXY_ID), each
//   checked like get_proxy_id, appended to `out` in array order.
// add_event_proxy_id(id, param): appends id to the event's "proxy_ids" (made when absent) unless
//   an equal id is already there; add_event_proxy_ids does it for each id, in order.
// add_event_proxy_id_with_descendants(id, param): add_event_proxy_id, then appends every
//   descendant of id (as the store lists them, depth-first) to the event's
//   "propagate_proxy_ids", duplicates included.
// event_proxy_id(param): the request's proxy id (get_proxy_id), named in the event's "proxy_ids"
//   (add_event_proxy_id); for the requests about one proxy.
// start_calculated_event(param): event_proxy_id for a request whose result goes out as the event
//   "calculated", whose type it sets first.
// register_table_url(url, table_id): the table id registered for the column file at `url`
//   (registered first when new); a url whose file cannot be read: DM_RPC_URL_IS_INVALID <url>.
//
// Thread safety: as the parameter they are given (one request thread); the store is shared and
// locks itself.
#pragma once

#include <string>
#include <vector>

#include "qel/dm/rpcf/dm_rpc_parameter.h"

namespace qel::dm::rpcf {

void get_proxy_id(dm_rpc_parameter& param, std::string& out);
// The id of the table a proxy shows: its own or its nearest ancestor's (the store's failures).
std::string proxy_table_id(const std::string& proxy_id);
void get_proxy_ids(dm_rpc_parameter& param, std::vector<std::string>& out);

void add_event_proxy_id(const std::string& proxy_id, dm_rpc_parameter& param);
void add_event_proxy_ids(const std::vector<std::string>& proxy_ids, dm_rpc_parameter& param);
void add_event_proxy_ids(util::dm_assoc_array& proxy_ids, dm_rpc_parameter& param);
void add_event_proxy_id_with_descendants(const std::string& proxy_id, dm_rpc_parameter& param);
std::string event_proxy_id(dm_rpc_parameter& param);
std::string start_calculated_event(dm_rpc_parameter& param);

bool register_table_url(const std::string& url, std::string& table_id);

}  // namespace qel::dm::rpcf
