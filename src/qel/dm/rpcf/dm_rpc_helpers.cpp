/*
 * Reads proxy ids from a request, checks them against the persistent store and records them in the
 * event. event_proxy_id() checks the id before writing it, whereas the add_event functions take
 * ids as given, so their callers should pass checked ones. Failures leave as exceptions, and
 * whatever was already written to the output argument or the event stays there.
 */
#include "qel/dm/rpcf/dm_rpc_helpers.h"

#include <json/json.h>

#include <string_view>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_file_util.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"
#include "qel/dm/util/dm_server_state.h"

namespace qel::dm::rpcf {

namespace {

using persistent::dm_persistent_data_manager;

[[noreturn]] void fail_no_proxy_id() {
    DM_LOG(error) << "no proxy_id";
    throw util::dm_exception(util::DM_RPC_NO_PROXY_ID);
}

void check_proxy_id(const std::string& proxy_id) {
    if (!dm_persistent_data_manager::has_proxy(proxy_id)) {
        DM_LOG(error) << "unregister proxy_id: proxy_id=" << util::log_text(proxy_id);
        throw util::dm_exception(util::DM_RPC_PROXY_ID_IS_INVALID, proxy_id);
    }
}

util::dm_assoc_array* event_array(dm_rpc_parameter& param, const char* key) {
    // add_array keeps an existing array and its content.
    return param.get_event_node()->add_array(key);
}

// The type is tested before get_string(), so elements of another kind are passed over and not read
// as text.
bool contains(const util::dm_assoc_array& array, const std::string& id) {
    for (uint32_t i = 0; i < array.size(); ++i) {
        if (array.get_type(i) == util::string_value && array.get_string(i) == id) return true;
    }
    return false;
}

}  // namespace

void get_proxy_id(dm_rpc_parameter& param, std::string& out) {
    util::dm_assoc_node* request_param = param.get_request_node()->get_node("request_param");
    if (!request_param->has_key("proxy_id")) fail_no_proxy_id();
    // The output is filled before the check, so after a refusal it holds the refused id.
    request_param->get_string("proxy_id", out);
    check_proxy_id(out);
}

std::string proxy_table_id(const std::string& proxy_id) {
    std::string table_id;
    persistent::dm_persistent_data_manager::load_table_id_of_proxy(proxy_id, table_id);
    return table_id;
}

void get_proxy_ids(dm_rpc_parameter& param, std::vector<std::string>& out) {
    util::dm_assoc_node* request_param = param.get_request_node()->get_node("request_param");
    // Any other kind is reported like an absent array, with the key named.
    static constexpr std::string_view key = "proxy_ids";
    // find() takes the begin and end of the key and gives null when it is absent, without adding a
    // member.
    const Json::Value* member = request_param->json().find(key.data(), key.data() + key.size());
    if (member == nullptr || !member->isArray()) {
        throw util::dm_exception(util::DM_JSON_NO_REQUIRED_ARRAY, "key=proxy_ids");
    }
    util::dm_assoc_array* ids = request_param->get_array("proxy_ids");
    if (ids->size() == 0) fail_no_proxy_id();
    // Ids ahead of a refused one remain in the output: for [a, b] with b unknown, it has gained a
    // when the exception leaves.
    for (uint32_t i = 0; i < ids->size(); ++i) {
        std::string id = ids->get_string(i);
        check_proxy_id(id);
        out.push_back(std::move(id));
    }
}

void add_event_proxy_id(const std::string& proxy_id, dm_rpc_parameter& param) {
    util::dm_assoc_array* ids = event_array(param, "proxy_ids");
    if (!contains(*ids, proxy_id)) ids->append_string(proxy_id);
}

std::string event_proxy_id(dm_rpc_parameter& param) {
    std::string proxy_id;
    get_proxy_id(param, proxy_id);
    add_event_proxy_id(proxy_id, param);
    return proxy_id;
}

std::string start_calculated_event(dm_rpc_parameter& param) {
    // Set before the id is checked, so has_event() is true even when the request's proxy id is
    // refused.
    param.get_event_node()->set_string("event_type_id", "calculated");
    return event_proxy_id(param);
}

void add_event_proxy_ids(const std::vector<std::string>& proxy_ids, dm_rpc_parameter& param) {
    for (const auto& id : proxy_ids) add_event_proxy_id(id, param);
}

void add_event_proxy_ids(util::dm_assoc_array& proxy_ids, dm_rpc_parameter& param) {
    for (uint32_t i = 0; i < proxy_ids.size(); ++i)
        add_event_proxy_id(proxy_ids.get_string(i), param);
}

void add_event_proxy_id_with_descendants(const std::string& proxy_id, dm_rpc_parameter& param) {
    add_event_proxy_id(proxy_id, param);
    std::vector<std::string> descendants;
    dm_persistent_data_manager::load_proxy_descendant_proxy_ids(proxy_id, descendants);
    // Made even when there are no descendants, which leaves an empty array. Equal ids are not
    // looked for, so a second call for the same proxy repeats its descendants.
    util::dm_assoc_array* propagate = event_array(param, "propagate_proxy_ids");
    for (const auto& id : descendants) propagate->append_string(id);
}

// The file is tested before the store is called, so a url without a file registers nothing.
// Refusal is an exception; the result is true whenever the function returns.
bool register_table_url(const std::string& url, std::string& table_id) {
    // A path outside the table folders is refused here, whether or not such a file exists.
    if (!util::file_exists(util::dm_server_state::table_file_path(url))) {
        throw util::dm_exception(util::DM_RPC_URL_IS_INVALID, url);
    }
    dm_persistent_data_manager::register_external_table(url, table_id);
    return true;
}

}  // namespace qel::dm::rpcf
