// "get_cell_property_data": the properties of one type stored for some columns of a proxy, in the
// order they were stored, windowed over the matching records (not over row positions).
#include <string>
#include <vector>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/persistent/dm_result_range.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"

namespace qel::dm::rpcf {

// Both required members are checked before anything is loaded, then the optional window is turned
// into a range and the persistent layer fills the answer's array directly. The table itself is not
// opened here.
class dm_get_cell_property_data : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            const std::string proxy_id = event_proxy_id(param);
            util::dm_assoc_node* request_param =
                param.get_request_node()->get_node("request_param");
            // Testing for the key first gives a request without it this specific error code and
            // message rather than whatever the document model reports for a missing member.
            if (!request_param->has_key("type_name")) {
                DM_LOG(error) << "no type_name";
                throw util::dm_exception(util::DM_DB_FAILED_READING_PROPERTY, "no type_name");
            }
            const std::string type_name = request_param->get_string("type_name");
            if (!request_param->has_key("column_names")) {
                DM_LOG(error) << "column_names";
                throw util::dm_exception(util::DM_RPC_NO_COLUMN_NAME);
            }
            const util::dm_assoc_array* names = request_param->get_array("column_names");
            std::vector<std::string> column_names;
            column_names.reserve(names->size());
            for (uint32_t i = 0; i < names->size(); ++i)
                column_names.push_back(names->get_string(i));

            // A negative bound is taken as not given: no skip, no limit.
            persistent::dm_result_range range;
            // Both bounds are optional and independent. With start_row_pos 20 and max_row_num 10
            // the range skips 20 matching records and admits 10; with -1 for either, that setter
            // is not called and the range keeps its default.
            if (request_param->has_key("start_row_pos")) {
                const int64_t start = request_param->get_int("start_row_pos");
                DM_LOG(trace) << "start_row_seq:" << start;
                // The sign must be tested before the cast, because -1 converted to size_t becomes
                // the largest value of that type and would act as an enormous skip.
                if (start >= 0) range.set_start_row_seq(static_cast<size_t>(start));
            }
            if (request_param->has_key("max_row_num")) {
                const int64_t max = request_param->get_int("max_row_num");
                DM_LOG(trace) << "max_row_num:" << max;
                // Zero passes this test, so it is set as a real limit of 0 and is not treated like
                // a negative value.
                if (max >= 0) range.set_max_row_num(static_cast<size_t>(max));
            }

            util::dm_assoc_node* response = param.get_response_param();
            // The array already belongs to the response and is filled in place, so no copying step
            // follows the load.
            util::dm_assoc_array* data = response->add_array("data");
            persistent::dm_persistent_data_manager::load_cell_property_data(
                proxy_id, column_names, type_name, range, *data);
            DM_LOG(trace) << "dm_get_cell_property_data:"
                          << util::log_json_text(response->to_string());
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_get_cell_property_data)

}  // namespace qel::dm::rpcf
