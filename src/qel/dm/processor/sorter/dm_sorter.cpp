#include "qel/dm/processor/sorter/dm_sorter.h"

#include <utility>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/table/dm_table.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::processor::sorter {

dm_sorter::dm_sorter(const std::string& proxy_id) : m_proxy_id(proxy_id) {}

dm_sorter::dm_sorter(dm_table_opener opener) : m_opener(std::move(opener)) {}

dm_sorter::~dm_sorter() = default;

dm_table_opener dm_sorter::opener() {
    if (m_opener) return m_opener;
    std::string table_id;
    persistent::dm_persistent_data_manager::load_table_id_of_proxy(m_proxy_id, table_id);
    return open_table_by_id(table_id);
}

void dm_sorter::sort(const dm_sort_condition_list& sorters, std::vector<size_t>& rows) {
    std::vector<dm_sort_condition*> list;
    list.reserve(sorters.size());
    for (const auto& s : sorters) list.push_back(s.get());
    sort(list, rows);
}

void dm_sorter::sort(const std::vector<dm_sort_condition*>& sorters, std::vector<size_t>& rows) {
    DM_LOG(trace) << ">>>dm_sorter::sort(sorters.size()=" << sorters.size() << ")";
    throw util::dm_exception(util::DM_SYS_UNKNOWN_ERROR, "sorting is not available yet");
}

}  // namespace qel::dm::processor::sorter
