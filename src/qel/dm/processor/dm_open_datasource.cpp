/*
 * Decides what kind of table a url holds by opening it as a column file and looking at its
 * content, then either returns a data source of that kind or reports the kind alone, after
 * checking the entries of a list file.
 */
#include "qel/dm/processor/dm_open_datasource.h"

#include <sys/stat.h>

#include "qel/dm/datasource/dm_datasource_type.h"
#include "qel/dm/kcf/dm_kcf_file.h"
#include "qel/dm/multikcf/dm_multikcf_file.h"
#include "qel/dm/util/dm_mmf.h"
#include "qel/dm/util/dm_server_state.h"

namespace qel::dm::processor {

std::unique_ptr<datasource::dm_datasource> open_datasource(const std::string& url) {
    auto file = std::make_unique<kcf::dm_kcf_file>(url);
    if (datasource::detect_datasource_type(*file) != datasource::multikcf_datasource_type) {
        return file;
    }
    // Releases the probing object first, so that the url is not open twice.
    file.reset();
    return std::make_unique<multikcf::dm_multikcf_file>(url);
}

int64_t detect_url_datasource_type(const std::string& url) {
    kcf::dm_kcf_file file(url);
    const int64_t type = datasource::detect_datasource_type(file);
    if (type != datasource::multikcf_datasource_type) return type;
    // A list file may name only regular files (a missing one fails when the table is opened).
    std::string component;
    for (size_t i = 0; i < file.get_row_num(); ++i) {
        file.get_category_value(i, 0, component);
        const std::string path = util::dm_server_state::table_file_path(component);
        struct stat info {};
        // stat follows links, so a link to a regular file passes. It does not open the file, which
        // is why a FIFO named in the list cannot block here.
        if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            throw util::dm_mmf::invalid_file(
                path, "reason=list file names what is not a regular file list=" + url);
        }
    }
    return type;
}

}  // namespace qel::dm::processor
