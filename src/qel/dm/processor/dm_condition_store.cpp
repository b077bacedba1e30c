/*
 * Carries conditions between their objects and the JSON texts that the persistent store keeps. On
 * writing, each condition gets a document of its own and the store is called only once the texts
 * are complete; on reading, the texts are fetched first and then rebuilt one by one.
 */
#include "qel/dm/processor/dm_condition_store.h"

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/util/dm_assoc_data.h"

namespace qel::dm::processor {

using persistent::dm_persistent_data_manager;

void store_condition(const std::string& proxy_id, int64_t condition_type_id,
                     const dm_condition& condition) {
    util::dm_assoc_data document;
    condition.serialize(*document.get_root());
    dm_persistent_data_manager::store_condition(proxy_id, condition_type_id, document.to_string());
}

void replace_conditions(const std::string& proxy_id, int64_t condition_type_id,
                        const std::vector<const dm_condition*>& conditions) {
    std::vector<std::string> texts;
    texts.reserve(conditions.size());
    for (const dm_condition* condition : conditions) {
        util::dm_assoc_data document;
        condition->serialize(*document.get_root());
        texts.push_back(document.to_string());
    }
    dm_persistent_data_manager::replace_conditions(proxy_id, condition_type_id, texts);
}

bool load_conditions(const std::string& proxy_id, int64_t condition_type_id,
                     dm_condition_list& conditions) {
    return load_conditions(proxy_id, std::vector<int64_t>{condition_type_id}, conditions);
}

bool load_conditions(const std::string& proxy_id, const std::vector<int64_t>& condition_type_ids,
                     dm_condition_list& conditions) {
    std::vector<std::string> texts;
    // On false the caller's list has not been touched.
    if (!dm_persistent_data_manager::load_condition_texts(proxy_id, condition_type_ids, texts)) {
        return false;
    }
    // Built apart first, so that a stored text that does not parse leaves `conditions` as it was.
    dm_condition_list loaded;
    loaded.reserve(texts.size());
    // If the third of three texts fails, the two conditions already built are freed with loaded.
    for (const std::string& text : texts) loaded.push_back(dm_condition::deserialize(text));
    // Appends behind what the caller already holds, so the results of several calls add up in one
    // list.
    for (auto& condition : loaded) conditions.push_back(std::move(condition));
    return true;
}

}  // namespace qel::dm::processor
