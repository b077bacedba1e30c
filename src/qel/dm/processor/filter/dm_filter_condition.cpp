/*
 * Builds dm_or from a list or a JSON node and writes it back, handing each child to the shared
 * JSON helpers in list order.
 */
#include "qel/dm/processor/filter/dm_filter_condition.h"

#include <utility>

#include "qel/dm/processor/dm_condition_json.h"
#include "qel/dm/util/dm_assoc_data.h"

namespace qel::dm::processor::filter {

dm_filter_condition::~dm_filter_condition() = default;

dm_or::dm_or(dm_filter_condition_list conditions) : m_conditions(std::move(conditions)) {}

// An empty array gives a dm_or without children.
dm_or::dm_or(util::dm_assoc_node& node) {
    util::dm_assoc_array& children = *node.get_array("conditions");
    const uint32_t count = children.size();
    m_conditions.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        m_conditions.push_back(deserialize_child<dm_filter_condition>(children, i));
    }
}

void dm_or::serialize(util::dm_assoc_node& node) const {
    node.set_int("type", type_id());
    util::dm_assoc_array& children = *node.add_array("conditions");
    // The append order matters: the node constructor reads by ascending index, so it restores this
    // sequence.
    for (const auto& child : m_conditions) append_serialized(children, *child);
}

}  // namespace qel::dm::processor::filter
