/*
 * Turns a JSON brush request into a definition with column positions and types, plus a cache key,
 * and then finds or builds the index for it. Reading comes first: it resolves names against the
 * view of the proxy's table, checks the definition, and records the row list basis in both the key
 * and the request. The lookup then relies on that key and basis belonging together, so a request
 * should reach it as the reading step filled it. On a cache miss the build reports the basis it
 * really used, and that decides whether the index is kept.
 */
#include "qel/dm/rpcf/dm_brush_index_request.h"

#include <json/json.h>

#include <cstdint>
#include <vector>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/processor/dm_row_list_cache.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_log_text.h"

namespace qel::dm::rpcf {

namespace {

bool numeric(int type) {
    return type == table::int_t || type == table::double_t;
}

// A column name resolved once, so that later checks and the definition work with position and type
// instead of looking the name up again.
struct resolved_column {
    size_t index = 0;
    int type = 0;
};

resolved_column resolve(processor::dm_ref_table& view, const std::string& name) {
    resolved_column c;
    c.index = view.get_column_index(name);
    c.type = view.get_column_type(c.index);
    return c;
}

void require_numeric(const resolved_column& c) {
    if (!numeric(c.type)) {
        util::raise_logged(util::DM_RPC_AGGREGATION_COLUMN_IS_NOT_NUMERICAL, "",
                           "column_index=" + std::to_string(c.index));
    }
}

[[noreturn]] void refuse_type(const std::string& name) {
    util::raise_logged(util::DM_RPC_COLUMN_TYPE_IS_INVALID, "",
                       util::log_text("column_name=" + name));
}

// Appends in array order and does not clear the target first; callers pass vectors that are still
// empty.
void read_numbers(util::dm_assoc_array& array, std::vector<double>& out) {
    out.reserve(array.size());
    for (uint32_t i = 0; i < array.size(); ++i) out.push_back(array.get_real(i));
}

void read_texts(util::dm_assoc_array& array, std::vector<std::string>& out) {
    out.reserve(array.size());
    for (uint32_t i = 0; i < array.size(); ++i) out.push_back(array.get_string(i));
}

// A brush's values or a view's keys: texts of a category column, numbers of a numeric one; any
// other type is refused.
void read_keys(util::dm_assoc_array& array, const resolved_column& c, const std::string& name,
               std::vector<double>& numbers, std::vector<std::string>& texts) {
    // Only one of the two vectors is filled, chosen by the column's type; the other stays as it
    // was.
    if (c.type == table::category_t) {
        read_texts(array, texts);
    } else if (numeric(c.type)) {
        read_numbers(array, numbers);
    } else {
        refuse_type(name);
    }
}

}  // namespace

void read_brush_request(dm_rpc_parameter& param, dm_brush_request& out) {
    get_proxy_id(param, out.proxy_id);
    util::dm_assoc_node* request = param.get_request_node()->get_node("request_param");
    processor::dm_ref_table view(proxy_table_id(out.proxy_id));
    processor::dm_brush_index_definition& d = out.definition;

    util::dm_assoc_node* active = request->get_node("active");
    const resolved_column a = resolve(view, active->get_string("column_name"));
    require_numeric(a);
    d.active_column = a.index;
    d.active_type = a.type;
    read_numbers(*active->get_array("edges"), d.active_edges);

    if (request->has_key("brushes")) {
        util::dm_assoc_array* brushes = request->get_array("brushes");
        for (uint32_t i = 0; i < brushes->size(); ++i) {
            util::dm_assoc_node* b = brushes->get_node(i);
            const std::string name = b->get_string("column_name");
            const resolved_column c = resolve(view, name);
            processor::dm_brush_filter f;
            f.column = c.index;
            f.type = c.type;
            if (b->has_key("values")) {
                // This flag tells a value list from a range, so a brush with an empty "values"
                // array still counts as a value list.
                f.by_values = true;
                read_keys(*b->get_array("values"), c, name, f.numbers, f.texts);
            } else {
                // Checked before the bounds are read, so a category column with a range is refused
                // even when neither bound is given.
                if (!numeric(c.type)) refuse_type(name);
                // Each bound is optional by itself. The flags keep a missing bound apart from a
                // bound of 0: with only "lower_bound" 5, has_lower is true, lower is 5 and
                // has_upper is false.
                f.has_lower = b->has_key("lower_bound");
                f.has_upper = b->has_key("upper_bound");
                if (f.has_lower) f.lower = b->get_number("lower_bound");
                if (f.has_upper) f.upper = b->get_number("upper_bound");
            }
            d.brushes.push_back(std::move(f));
        }
    }

    if (request->has_key("views")) {
        util::dm_assoc_array* views = request->get_array("views");
        for (uint32_t i = 0; i < views->size(); ++i) {
            util::dm_assoc_node* v = views->get_node(i);
            const std::string name = v->get_string("column_name");
            const resolved_column c = resolve(view, name);
            processor::dm_brush_view bins;
            bins.column = c.index;
            bins.type = c.type;
            if (v->has_key("keys")) {
                bins.by_keys = true;
                read_keys(*v->get_array("keys"), c, name, bins.number_keys, bins.text_keys);
            } else {
                // Edges need a numeric column, while keys also accept a category column; hence the
                // check sits in this branch only.
                require_numeric(c);
                read_numbers(*v->get_array("edges"), bins.edges);
            }
            if (v->has_key("target_column_name")) {
                const resolved_column t = resolve(view, v->get_string("target_column_name"));
                require_numeric(t);
                bins.has_target = true;
                bins.target = t.index;
                bins.target_type = t.type;
            }
            d.views.push_back(std::move(bins));
        }
    }
    // Runs before the key is made, so a definition that is refused never reaches the cache.
    processor::check_brush_index_definition(d);

    // The definition's text: the request without what only picks the answer.
    Json::Value text = request->json();
    // Edits a copy, leaving the request intact. The proxy id gets its own key field below, and two
    // requests that differ only in "first_bin" or "last_bin" end with the same text and share one
    // index.
    text.removeMember("proxy_id");
    text.removeMember("first_bin");
    text.removeMember("last_bin");
    persistent::dm_row_list_basis basis;
    persistent::dm_persistent_data_manager::load_row_list_basis(out.proxy_id, basis);
    out.key = "brush:";
    processor::row_list_cache::append_key_field(out.key, out.proxy_id);
    for (const auto& stored : basis) {
        processor::row_list_cache::append_key_field(out.key, stored.proxy_id);
        processor::row_list_cache::append_key_field(out.key,
                                                    std::to_string(stored.condition_type_id));
        processor::row_list_cache::append_key_field(out.key, stored.text);
    }
    // The number of stored conditions varies, so this marks where their fields end and the
    // definition begins.
    out.key += "|";
    processor::row_list_cache::append_key_field(out.key, util::dm_assoc_node(&text).to_string());
    out.basis = std::move(basis);
}

processor::dm_shared_brush_index brush_index_for(const dm_brush_request& request) {
    return processor::brush_index_cache::find_or_build(request.key, [&](bool& keep) {
        persistent::dm_row_list_basis used;
        processor::dm_shared_brush_index index =
            processor::build_brush_index(request.proxy_id, request.definition, &used);
        // Conditions may change between reading the request and building. If the key was made
        // under basis A and the build used B, keep becomes false: the caller still gets the index
        // built under B, but it is not stored under a key that names A.
        keep = used == request.basis;
        DM_LOG(trace) << "brush index built: proxy_id=" << request.proxy_id
                      << " bytes=" << index->bytes()
                      << (keep ? "" : " (not kept: conditions changed)");
        return index;
    });
}

}  // namespace qel::dm::rpcf
