#include "qel/dm/processor/dm_save_derived_table.h"

#include "qel/dm/kcf/dm_kcf_file_writer.h"
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_server_state.h"
#include "qel/dm/util/dm_url.h"
#include "qel/dm/util/dm_uuid.h"

namespace qel::dm::processor {

namespace {

// Writes the table as a new file in the table data folder and returns its url.
std::string write_derived_file(const volatile_data::dm_volatile_table& table) {
    const std::string folder = util::dm_server_state::get_table_data_url();
    if (folder.empty()) {
        // Without the folder the file would land at the root of the file system.
        util::raise_logged(util::DM_SYS_FAILED_CREATING_FILE,
                           "fail to save derived table: ", "no table_data_url");
    }
    const std::string url = folder + "/" + util::generate_uuid() + ".kcf";
    kcf::dm_kcf_file_writer().write(util::url_to_path(url), table);
    return url;
}

}  // namespace

void save_derived_table(const volatile_data::dm_volatile_table& table, std::string& url,
                        std::string& table_id) {
    const std::string written = write_derived_file(table);
    std::string id;
    persistent::dm_persistent_data_manager::register_derived_table(written, id);
    url = written;
    table_id = id;
}

void save_derived_table_with_index(const volatile_data::dm_volatile_table& table,
                                   const std::vector<size_t>& index_array, std::string& url,
                                   std::string& table_id) {
    const std::string written = write_derived_file(table);
    std::string id;
    persistent::dm_persistent_data_manager::register_derived_table_with_index(written, index_array,
                                                                              id);
    url = written;
    table_id = id;
}

}  // namespace qel::dm::processor
