// "filter_data_by": replaces the proxy's filter conditions by those of the request, deletes the
// cached row lists of the proxy and its descendants, and tells the session ("filtered", the
// proxy in "proxy_ids", its descendants in "propagate_proxy_ids").
//
// Each element {column_name, condition_type_id (the operator), condition} becomes one condition,
// by the kind of "condition":
//   integer / real on an int_t or double_t column: < <= > >= == != (dm_lt ... dm_noteq)
//   string on a category_t or string_t column: == != in starts_with ends_with regex
//   array: a dm_or of one condition per element, built by the element's kind with the same
//          operator and column (no column type check); an empty array matches no row.
// Operators match exactly (case and length).
//
// Replacement is one store transaction together with the invalidation of the cached row lists.
// When an element fails, the conditions of the elements before it replace the old list (the
// state a client sees after such a failure) and the cached row lists are deleted with them, so
// that no list of the old conditions outlives them.
#include <json/json.h>

#include <memory>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/processor/dm_condition_store.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/processor/filter/dm_filter_condition.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"

namespace qel::dm::rpcf {

namespace {

using namespace processor::filter;
using persistent::dm_persistent_data_manager;

[[noreturn]] void fail_operator(const std::string& op) {
    util::raise_logged(util::DM_RPC_FILTER_CONDITION_IS_INVALID,
                       "undefined operator expression:", util::log_text(op));
}

template <typename Value>
std::unique_ptr<dm_filter_condition> numeric_condition(const std::string& op, size_t col,
                                                       Value value) {
    if (op == "<") return std::make_unique<dm_lt>(col, value);
    if (op == "<=") return std::make_unique<dm_lteq>(col, value);
    if (op == ">") return std::make_unique<dm_gt>(col, value);
    if (op == ">=") return std::make_unique<dm_gteq>(col, value);
    if (op == "==") return std::make_unique<dm_eq>(col, value);
    if (op == "!=") return std::make_unique<dm_noteq>(col, value);
    fail_operator(op);
}

std::unique_ptr<dm_filter_condition> text_condition(const std::string& op, size_t col,
                                                    const std::string& value) {
    if (op == "==") return std::make_unique<dm_eq>(col, value);
    if (op == "!=") return std::make_unique<dm_noteq>(col, value);
    if (op == "in") return std::make_unique<dm_in>(col, value);
    if (op == "starts_with") return std::make_unique<dm_starts_with>(col, value);
    if (op == "ends_with") return std::make_unique<dm_ends_with>(col, value);
    if (op == "regex") return std::make_unique<dm_regex>(col, value);
    fail_operator(op);
}

void require_column_type(bool allowed, size_t col) {
    if (!allowed) {
        throw util::dm_exception(util::DM_RPC_COLUMN_TYPE_IS_INVALID, std::to_string(col));
    }
}

std::unique_ptr<dm_filter_condition> build_condition(processor::dm_ref_table& table,
                                                     util::dm_assoc_node& element) {
    const size_t col = table.get_column_index(element.get_string("column_name"));
    const table::dm_column_type_t type = table.get_column_type(col);
    const bool numeric_column = type == table::int_t || type == table::double_t;
    const bool text_column = type == table::category_t || type == table::string_t;
    const std::string op = element.get_string("condition_type_id");
    switch (const util::dm_assoc_type_t kind = element.get_type("condition")) {
        case util::int_value:
            require_column_type(numeric_column, col);
            return numeric_condition(op, col, element.get_int("condition"));
        case util::real_value:
            require_column_type(numeric_column, col);
            return numeric_condition(op, col, element.get_real("condition"));
        case util::string_value:
            require_column_type(text_column, col);
            return text_condition(op, col, element.get_string("condition"));
        case util::array_value: {
            util::dm_assoc_array* values = element.get_array("condition");
            dm_filter_condition_list children;
            for (uint32_t i = 0; i < values->size(); ++i) {
                const Json::Value& value = values->json()[i];
                switch (values->get_type(i)) {
                    case util::int_value:
                        children.push_back(numeric_condition(op, col, value.asInt64()));
                        break;
                    case util::real_value:
                        children.push_back(numeric_condition(op, col, value.asDouble()));
                        break;
                    case util::string_value:
                        children.push_back(text_condition(op, col, value.asString()));
                        break;
                    default:
                        DM_LOG(error) << "undefined filter_definition";
                        throw util::dm_exception(util::DM_RPC_FILTER_NO_CONDITION);
                }
            }
            return std::make_unique<dm_or>(std::move(children));
        }
        default:
            DM_LOG(error) << "undefined filter_definition";
            throw util::dm_exception(util::DM_RPC_FILTER_CONDITION_IS_INVALID,
                                     std::to_string(static_cast<int>(kind)));
    }
}

}  // namespace

class dm_filter_data_by : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            param.get_event_node()->set_string("event_type_id", "filtered");
            const std::string proxy_id = event_proxy_id(param);
            util::dm_assoc_array* elements =
                param.get_request_node()->get_node("request_param")->get_array("conditions");
            processor::dm_ref_table table(proxy_table_id(proxy_id));

            dm_filter_condition_list built;
            std::vector<const processor::dm_condition*> stored;
            try {
                for (uint32_t i = 0; i < elements->size(); ++i) {
                    built.push_back(build_condition(table, *elements->get_node(i)));
                    stored.push_back(built.back().get());
                }
            } catch (const std::exception&) {
                processor::replace_conditions(proxy_id, persistent::DM_CONDITION_TYPE_FILTER,
                                              stored);
                throw;
            }
            processor::replace_conditions(proxy_id, persistent::DM_CONDITION_TYPE_FILTER, stored);
            add_event_proxy_id_with_descendants(proxy_id, param);
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_filter_data_by)

}  // namespace qel::dm::rpcf
