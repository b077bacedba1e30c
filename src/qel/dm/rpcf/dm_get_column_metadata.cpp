// "get_column_metadata": what a client needs besides a column's type to show it: one object per
// column of the proxy's table, in column order, with "column_name" and "column_type" (the names
// of get_column_types) and, for a time column (a double_t column of seconds since 1970-01-01
// 00:00:00 UTC, as dm_kcf import stores ISO dates and date-times), "kind":"time", "unit":"s" and
// the form its texts had: "time_of_day" ("none", "minutes", "seconds"), "fraction_digits",
// "separator" ("T" or " "), "zone" ("", "Z" or the offset). Answer: {"columns":[...]}. No event.
//
// The metadata comes from the file beside a single column file (dm_kcf_sidecar.h), read when the
// request runs. A table without that file, a list file's table, a derived table, or a file that
// does not describe the column file (logged at warning level, once per request) has no time
// columns: every column is what its type says.
#include <optional>
#include <string>

#include "qel/dm/datasource/dm_datasource_type.h"
#include "qel/dm/kcf/dm_kcf_file.h"
#include "qel/dm/kcf/dm_kcf_sidecar.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/table/dm_column_type.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"
#include "qel/dm/util/dm_url.h"

namespace qel::dm::rpcf {

namespace {

const char* time_of_day_name(kcf::dm_time_of_day t) {
    switch (t) {
        case kcf::dm_time_of_day::none:
            return "none";
        case kcf::dm_time_of_day::minutes:
            return "minutes";
        case kcf::dm_time_of_day::seconds:
            return "seconds";
    }
    return "none";
}

// The metadata beside the table's column file, when it is a single column file that has it.
std::optional<kcf::dm_kcf_sidecar> table_metadata(const std::string& table_id) {
    const std::string path = util::url_to_path(processor::dm_ref_table::url_of(table_id));
    try {
        const kcf::dm_kcf_file file(path);
        if (datasource::detect_datasource_type(file) != datasource::kcf_datasource_type) {
            return std::nullopt;
        }
        std::string warning;
        std::optional<kcf::dm_kcf_sidecar> sidecar = kcf::load_kcf_sidecar(path, file, warning);
        if (!warning.empty()) {
            DM_LOG(warning) << "column metadata ignored: " << util::log_text(warning);
        }
        return sidecar;
    } catch (const std::exception& e) {
        // The table opened a moment ago; a file that cannot be opened now has no metadata here,
        // and its reads fail on their own.
        DM_LOG(warning) << "column metadata not read: " << util::log_text(e.what());
        return std::nullopt;
    }
}

}  // namespace

class dm_get_column_metadata : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            std::string proxy_id;
            get_proxy_id(param, proxy_id);
            const std::string table_id = proxy_table_id(proxy_id);
            const processor::dm_ref_table view(table_id);
            const std::optional<kcf::dm_kcf_sidecar> metadata = table_metadata(table_id);
            util::dm_assoc_array* columns = param.get_response_param()->add_array("columns");
            for (size_t col = 0; col < view.get_column_num(); ++col) {
                util::dm_assoc_node* node = columns->add_node();
                std::string text;
                view.get_column_name(col, text);
                node->set_string("column_name", text);
                table::column_type_name(view.get_column_type(col), text);
                node->set_string("column_type", text);
                const kcf::dm_kcf_time_column* time =
                    metadata ? metadata->time_column(col) : nullptr;
                if (time == nullptr) continue;
                node->set_string("kind", "time");
                node->set_string("unit", "s");
                node->set_string("time_of_day", time_of_day_name(time->form.time_of_day));
                node->set_int("fraction_digits", time->form.fraction_digits);
                node->set_string("separator", std::string(1, time->form.separator));
                node->set_string("zone", time->form.zone);
            }
        });
    }
};

DM_RPC_FUNCTION_FACTORY(dm_get_column_metadata)

}  // namespace qel::dm::rpcf
