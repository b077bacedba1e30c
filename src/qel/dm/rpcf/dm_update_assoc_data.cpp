// "update_assoc_data": merges the request's object into a stored assoc data document. The read,
// the merge and the write are one store transaction, so concurrent updates of one document (from
// other request threads or worker processes) each apply to the result of the one before.
// The event type is set first so that a failed update still reaches the session's clients.
#include "qel/dm/rpcf/dm_update_assoc_data.h"

#include <json/json.h>

#include <string>
#include <vector>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"

namespace qel::dm::rpcf {

namespace {

// One object of the update being walked, with the stored object it merges into.
struct merge_frame {
    const Json::Value* update;
    Json::Value* stored;
    Json::Value::const_iterator next;
};

[[noreturn]] void raise_unsigned_member() {
    // What the document model's get_type reports for the kind it does not know.
    const int kind = static_cast<int>(Json::uintValue);
    DM_LOG(error) << "unknown value type:" << kind;
    throw util::dm_exception(util::DM_JSON_HAS_UNKNOWN_TYPE_VALUE, "type=" + std::to_string(kind));
}

}  // namespace

void merge_assoc_data(const util::dm_assoc_node& update, util::dm_assoc_node& stored) {
    std::vector<merge_frame> stack;
    stack.push_back({&update.json(), &stored.json(), update.json().begin()});
    while (!stack.empty()) {
        merge_frame& top = stack.back();
        if (top.next == top.update->end()) {
            stack.pop_back();
            continue;
        }
        const Json::Value::const_iterator member = top.next++;
        const Json::Value& value = *member;
        // Keys as byte ranges: a key may hold a zero byte.
        const char* key_end = nullptr;
        const char* key = member.memberName(&key_end);
        switch (value.type()) {
            case Json::nullValue:
            case Json::booleanValue:
                break;
            case Json::uintValue:
                raise_unsigned_member();
            case Json::intValue:
            case Json::realValue:
            case Json::stringValue:
            case Json::arrayValue:
                *top.stored->demand(key, key_end) = value;
                break;
            case Json::objectValue: {
                Json::Value* target = const_cast<Json::Value*>(top.stored->find(key, key_end));
                if (target == nullptr) {
                    *top.stored->demand(key, key_end) = value;
                } else if (!target->isObject()) {
                    throw util::dm_exception(util::DM_JSON_NO_REQUIRED_NODE);
                } else {
                    // `top` is not used past this point: the push may move it.
                    stack.push_back({&value, target, value.begin()});
                }
                break;
            }
        }
    }
}

class dm_update_assoc_data : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            util::dm_assoc_node* event = param.get_event_node();
            event->set_string("event_type_id", "updated");
            util::dm_assoc_node* request_param =
                param.get_request_node()->get_node("request_param");
            const std::string id = request_param->get_string("assoc_data_id");
            const util::dm_assoc_node* update = request_param->get_node("assoc_data");
            const bool found = persistent::dm_persistent_data_manager::change_assoc_data(
                id,
                [update](util::dm_assoc_node& document) { merge_assoc_data(*update, document); });
            if (!found) {
                DM_LOG(error) << "fail to load_assoc_data(assoc_data_id=" << util::log_text(id)
                              << ")";
                throw util::dm_exception(util::DM_RPC_PROPERTY_ID_IS_INVALID, id);
            }
            param.get_event_response_param()->set_string("assoc_data_id", id);
            event->add_array("assoc_data_ids")->append_string(id);
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_update_assoc_data)

}  // namespace qel::dm::rpcf
