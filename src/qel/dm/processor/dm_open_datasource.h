// Opening a column file or list file by url, deciding its kind from its content.
//
// open_datasource opens url as a column file; when detect_datasource_type recognises a list file
// (rows, category column 0 named "kcfFiles") it releases it and opens the url as a multi-file
// table instead. Failures of the files pass through (DM_SYS_FAILED_CREATING_FILE,
// DM_RPC_FILEPATH_IS_INVALID, DM_MMF_...).
//
// detect_url_datasource_type fits persistent::dm_persistent_data_manager::
// set_datasource_type_detector: the server installs it at start-up so that register_table learns
// the kind of a new url.
//
// Thread safety: free functions; each call opens its own objects.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qel/dm/datasource/dm_datasource.h"

namespace qel::dm::processor {

std::unique_ptr<datasource::dm_datasource> open_datasource(const std::string& url);

// 10 or 11; opens the url as a column file (header only) to decide. Anything but a regular file,
// and a list file that names an existing file that is not a regular file, fails with
// DM_RPC_FILEPATH_IS_INVALID; nothing blocks on a FIFO.
int64_t detect_url_datasource_type(const std::string& url);

}  // namespace qel::dm::processor
