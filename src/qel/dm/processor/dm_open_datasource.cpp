#include "qel/dm/processor/dm_open_datasource.h"

#include "qel/dm/datasource/dm_datasource_type.h"
#include "qel/dm/kcf/dm_kcf_file.h"
#include "qel/dm/multikcf/dm_multikcf_file.h"

namespace qel::dm::processor {

std::unique_ptr<datasource::dm_datasource> open_datasource(const std::string& url) {
    auto file = std::make_unique<kcf::dm_kcf_file>(url);
    if (datasource::detect_datasource_type(*file) != datasource::multikcf_datasource_type) {
        return file;
    }
    file.reset();
    return std::make_unique<multikcf::dm_multikcf_file>(url);
}

int64_t detect_url_datasource_type(const std::string& url) {
    kcf::dm_kcf_file file(url);
    return datasource::detect_datasource_type(file);
}

}  // namespace qel::dm::processor
