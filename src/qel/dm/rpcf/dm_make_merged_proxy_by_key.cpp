// "make_merged_proxy_by_key": joins the row lists of the proxies of "target_tables" on their key
// columns into one new table, opened as a new root proxy for the request's session. Each input
// names "proxy_id", "key_column_names", "target_column_names" and "result_column_names".
//
// The result holds the key columns (typed as in the first input), then each result column in
// order of first appearance (typed as the first target column copied into it). It has one row
// per distinct key, in order of discovery: the first input's row list, then keys that only later
// inputs hold. Keys compare as lists of reals (integer and real key parts, a missing one 0; a NaN
// part equals nothing, so such a row always makes a new key) and lists of texts (category parts,
// byte for byte). A later row with the same key overwrites the earlier value; a missing target
// cell stays missing; a key that an input lacks gets 0 in its integer and real result columns
// and an empty text in its category ones. Event "calculated" naming every input proxy, with
// "proxy_id" and "data_id" of the new proxy and table.
//
// Every input must name the same key columns, in the same order, as the first one, and as many
// result columns as target columns: otherwise DM_RPC_PARAMETER_IS_INVALID before anything is
// read. A result column fed by columns of different types fails with
// DM_RPC_COLUMN_TYPE_IS_INVALID; nothing is written after any failure before the save.
//
// Keys are found through a hash map (a row costs the same however many keys there are); columns
// are read in batches and each category text is looked up once per input.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "qel/dm/processor/accumulator/dm_column_batch.h"
#include "qel/dm/processor/dm_aggregator.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/processor/dm_save_derived_table.h"
#include "qel/dm/rpcf/dm_rpc_function.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/rpcf/dm_stats_result.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/volatile_data/dm_volatile_table.h"

namespace qel::dm::rpcf {

namespace {

using processor::accumulator::batch_rows;
using volatile_data::dm_volatile_column;

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
constexpr int64_t kFileMissingInt = -2147483648LL;

struct merge_input {
    std::string proxy_id;
    std::vector<std::string> keys;
    std::vector<std::string> targets;
    std::vector<std::string> results;
};

std::vector<std::string> string_list(util::dm_assoc_node& node, const char* key) {
    util::dm_assoc_array* array = node.get_array(key);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < array->size(); ++i) out.push_back(array->get_string(i));
    return out;
}

// The distinct keys in order of discovery. A key is encoded as [number of reals, their bits...,
// number of texts, their text ids...], reals with -0 as 0. Keys are found through an
// open-addressing table of (hash, row) slots, so that a lookup touches one slot and the key's
// parts.
class key_index {
  public:
    // A full 64-bit mix (real parts differ in their high bits only).
    static uint64_t mix(uint64_t x) {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    }

    // The row of key (added when new); never_equal makes a new row that no later key finds.
    uint32_t find_or_add(const std::vector<uint64_t>& key, bool never_equal, bool& added) {
        uint64_t h = 0;
        for (uint64_t part : key) h = mix(h + part + 0x9e3779b97f4a7c15ULL);
        added = false;
        size_t at = 0;
        if (!never_equal) {
            reserve_more(1);
            for (at = h & m_mask; m_slots[at].row != kNone; at = (at + 1) & m_mask) {
                const slot& s = m_slots[at];
                if (s.hash != h) continue;
                const size_t from = m_offsets[s.row];
                if (m_offsets[s.row + 1] - from == key.size() &&
                    std::equal(key.begin(), key.end(), m_parts.begin() + from)) {
                    return s.row;
                }
            }
        }
        const uint32_t row = static_cast<uint32_t>(m_offsets.size() - 1);
        m_parts.insert(m_parts.end(), key.begin(), key.end());
        m_offsets.push_back(m_parts.size());
        if (!never_equal) {
            m_slots[at] = {h, row};
            ++m_used;
        }
        added = true;
        return row;
    }

    // Makes room for keys more keys (the table stays at most half full).
    void reserve_more(size_t keys) {
        const size_t needed = (m_used + keys) * 2;
        if (needed <= m_slots.size()) return;
        size_t capacity = std::max<size_t>(16, m_slots.size());
        while (capacity < needed) capacity *= 2;
        std::vector<slot> old(capacity, slot{});
        old.swap(m_slots);
        m_mask = capacity - 1;
        for (const slot& s : old) {
            if (s.row == kNone) continue;
            size_t at = s.hash & m_mask;
            while (m_slots[at].row != kNone) at = (at + 1) & m_mask;
            m_slots[at] = s;
        }
    }

  private:
    struct slot {
        uint64_t hash = 0;
        uint32_t row = kNone;
    };
    std::vector<uint64_t> m_parts;
    std::vector<size_t> m_offsets{0};
    std::vector<slot> m_slots;
    size_t m_mask = 0;
    size_t m_used = 0;
};

// One read column of an input, with its batch buffers.
struct read_column {
    size_t col = 0;
    int type = 0;
    dm_volatile_column* destination = nullptr;
    double reals[batch_rows];
    uint8_t present[batch_rows];
    int32_t ids[batch_rows];
    // Category columns: the text and global text id of each dictionary id, made on first use.
    std::vector<std::string> texts;
    std::vector<uint8_t> text_loaded;
    std::vector<int64_t> text_ids;

    void read(table::dm_table& table, const size_t* rows, size_t count) {
        if (type == table::category_t) {
            processor::accumulator::read_category_batch(table, col, rows, count, ids);
        } else {
            processor::accumulator::read_numeric_batch(table, col, type, rows, count, reals,
                                                       present);
        }
    }

    const std::string& text(table::dm_table& table, int32_t id) {
        static const std::string empty;
        if (texts.empty() && text_loaded.empty()) {
            const size_t n = table.get_category_num(col);
            texts.resize(n);
            text_loaded.assign(n, 0);
            text_ids.assign(n, -1);
        }
        if (id < 0 || static_cast<size_t>(id) >= texts.size()) return empty;
        const size_t slot = static_cast<size_t>(id);
        if (!text_loaded[slot]) {
            table.get_category_id_value(col, id, texts[slot]);
            text_loaded[slot] = 1;
        }
        return texts[slot];
    }
};

}  // namespace

class dm_make_merged_proxy_by_key : public dm_rpc_function {
  public:
    void rpc_process(dm_rpc_parameter& param) override {
        guarded_rpc_process(param, [&] {
            param.get_event_node()->set_string("event_type_id", "calculated");
            util::dm_assoc_node* request = param.get_request_node()->get_node("request_param");
            util::dm_assoc_array* target_tables = request->get_array("target_tables");
            std::vector<merge_input> inputs;
            for (uint32_t i = 0; i < target_tables->size(); ++i) {
                util::dm_assoc_node& node = *target_tables->get_node(i);
                merge_input input;
                input.proxy_id = node.get_string("proxy_id");
                input.keys = string_list(node, "key_column_names");
                input.targets = string_list(node, "target_column_names");
                input.results = string_list(node, "result_column_names");
                if (input.results.size() != input.targets.size()) {
                    util::raise_logged(util::DM_RPC_PARAMETER_IS_INVALID, "",
                                       "result_column_names and target_column_names differ in "
                                       "length: index=" +
                                           std::to_string(i));
                }
                if (!inputs.empty() && input.keys != inputs.front().keys) {
                    util::raise_logged(util::DM_RPC_PARAMETER_IS_INVALID, "",
                                       "key_column_names differ from the first input's: index=" +
                                           std::to_string(i));
                }
                inputs.push_back(std::move(input));
            }

            volatile_data::dm_volatile_table result;
            key_index keys;
            std::unordered_map<std::string, uint32_t> text_ids;
            std::vector<uint64_t> key;
            for (const merge_input& input : inputs) merge(input, result, keys, text_ids, key);
            if (result.get_column_num() > 0 && result.get_row_num() > 0) result.finalize();

            std::string url;
            std::string data_id;
            processor::save_derived_table(result, request_session_id(param), url, data_id);
            for (const merge_input& input : inputs) add_event_proxy_id(input.proxy_id, param);
            const std::string new_proxy = open_result_proxy(param, data_id);
            util::dm_assoc_node* event = param.get_event_response_param();
            event->set_string("proxy_id", new_proxy);
            event->set_string("data_id", data_id);
            DM_LOG(trace) << "make_merged_proxy_by_key: => proxy_id=" << new_proxy
                          << " data_id=" << data_id << " row_num=" << result.get_row_num();
        });
    }

  private:
    static void merge(const merge_input& input, volatile_data::dm_volatile_table& result,
                      key_index& keys, std::unordered_map<std::string, uint32_t>& text_ids,
                      std::vector<uint64_t>& key) {
        processor::dm_ref_table view(proxy_table_id(input.proxy_id));
        std::vector<read_column> key_columns(input.keys.size());
        for (size_t k = 0; k < input.keys.size(); ++k) {
            read_column& c = key_columns[k];
            c.col = find_column(view, input.keys[k], c.type);
            c.destination = result.find_column(input.keys[k]);
            if (c.destination == nullptr) {
                result.add_column(c.type, input.keys[k]);
                c.destination = result.get_column(result.get_column_num() - 1);
            }
        }
        std::vector<read_column> targets(input.targets.size());
        for (size_t i = 0; i < input.targets.size(); ++i) {
            read_column& c = targets[i];
            c.col = find_column(view, input.targets[i], c.type);
            c.destination = result.find_column(input.results[i]);
            if (c.destination == nullptr) {
                result.add_column(c.type, input.results[i]);
                c.destination = result.get_column(result.get_column_num() - 1);
            }
        }

        processor::dm_row_list list;
        processor::load_row_list(input.proxy_id, list);
        keys.reserve_more(list.size());
        size_t buf[batch_rows];
        for (size_t b = 0; b < list.size(); b += batch_rows) {
            const size_t m = std::min(batch_rows, list.size() - b);
            const size_t* rows = list.batch(b, m, buf);
            for (read_column& c : key_columns) c.read(view, rows, m);
            for (read_column& c : targets) c.read(view, rows, m);
            for (size_t i = 0; i < m; ++i) {
                key.clear();
                bool has_nan = false;
                key.push_back(0);
                for (read_column& c : key_columns) {
                    if (c.type == table::category_t) continue;
                    const double v = c.present[i] ? c.reals[i] : 0.0;
                    if (std::isnan(v)) has_nan = true;
                    key.push_back(v == 0 ? 0 : std::bit_cast<uint64_t>(v));
                    ++key[0];
                }
                const size_t text_count_at = key.size();
                key.push_back(0);
                for (read_column& c : key_columns) {
                    if (c.type != table::category_t) continue;
                    key.push_back(text_id(view, c, c.ids[i], text_ids));
                    ++key[text_count_at];
                }
                bool added = false;
                const uint32_t t = keys.find_or_add(key, has_nan, added);
                if (added) {
                    for (read_column& c : key_columns) {
                        switch (c.type) {
                            case table::int_t:
                                c.destination->append_int(
                                    c.present[i] ? static_cast<int64_t>(c.reals[i]) : 0);
                                break;
                            case table::double_t:
                                c.destination->append_double(c.present[i] ? c.reals[i] : 0.0);
                                break;
                            default:
                                c.destination->append_category(c.text(view, c.ids[i]));
                                break;
                        }
                    }
                }
                for (read_column& c : targets) {
                    switch (c.type) {
                        case table::int_t:
                            c.destination->set_int(t, c.present[i]
                                                          ? static_cast<int64_t>(c.reals[i])
                                                          : kFileMissingInt);
                            break;
                        case table::double_t:
                            c.destination->set_double(
                                t, c.present[i] ? c.reals[i]
                                                : std::numeric_limits<double>::infinity());
                            break;
                        default:
                            c.destination->set_category(t, c.text(view, c.ids[i]));
                            break;
                    }
                }
            }
        }
    }

    // The global id of the text of dictionary id `id` of the key column c.
    static uint64_t text_id(table::dm_table& view, read_column& c, int32_t id,
                            std::unordered_map<std::string, uint32_t>& text_ids) {
        const std::string& text = c.text(view, id);
        if (id >= 0 && static_cast<size_t>(id) < c.text_ids.size() &&
            c.text_ids[static_cast<size_t>(id)] >= 0) {
            return static_cast<uint64_t>(c.text_ids[static_cast<size_t>(id)]);
        }
        auto [slot, inserted] = text_ids.try_emplace(text, static_cast<uint32_t>(text_ids.size()));
        if (id >= 0 && static_cast<size_t>(id) < c.text_ids.size()) {
            c.text_ids[static_cast<size_t>(id)] = slot->second;
        }
        return slot->second;
    }
};

DM_RPC_FUNCTION_FACTORY(dm_make_merged_proxy_by_key)

}  // namespace qel::dm::rpcf
