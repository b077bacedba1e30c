#include "qel/dm/processor/dm_proxy_rows.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/processor/dm_condition_store.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/processor/dm_row_list_cache.h"
#include "qel/dm/processor/dm_row_translation.h"
#include "qel/dm/processor/filter/dm_filter.h"
#include "qel/dm/processor/selector/dm_selector.h"
#include "qel/dm/processor/selector/dm_selector_text.h"
#include "qel/dm/processor/sorter/dm_sorter.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"
#include "qel/dm/util/dm_thread_lock.h"

namespace qel::dm::processor {

namespace {

using persistent::dm_persistent_data_manager;
using persistent::dm_row_list_basis;
using clock_type = std::chrono::steady_clock;

double elapsed_ms(clock_type::time_point since) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - since).count();
}

// Rebuilds a stored condition and checks that it belongs to the family its kind stores.
template <typename Family>
std::unique_ptr<Family> rebuild(const std::string& text, int64_t kind) {
    std::unique_ptr<dm_condition> condition = dm_condition::deserialize(text);
    auto* family = dynamic_cast<Family*>(condition.get());
    if (family == nullptr) {
        util::raise_logged(util::DM_SYS_UNKNOWN_ERROR, "",
                           "stored condition of kind " + std::to_string(kind) +
                               " has type_id=" + std::to_string(condition->type_id()));
    }
    condition.release();
    return std::unique_ptr<Family>(family);
}

// The conditions of one kind in a basis, in basis order (the proxy's own first).
template <typename Family>
void conditions_of_kind(const dm_row_list_basis& basis, int64_t kind,
                        std::vector<std::unique_ptr<Family>>& out) {
    for (const auto& stored : basis) {
        if (stored.condition_type_id == kind) out.push_back(rebuild<Family>(stored.text, kind));
    }
}

// Start and count of a window, as unsigned values (an unset bound: 0 / everything).
uint64_t window_start(const dm_result_range& range) {
    return range.has_start_row_seq() ? range.get_start_row_seq() : 0;
}
uint64_t window_count(const dm_result_range& range) {
    return range.has_max_row_num() ? range.get_max_row_num() : std::numeric_limits<uint64_t>::max();
}

// The window of 0, 1, ..., n-1 without making the whole list.
void window_of_all_positions(size_t n, const dm_result_range& range, std::vector<size_t>& out) {
    out.clear();
    const uint64_t start = window_start(range);
    if (start >= n) return;
    const uint64_t taken = std::min<uint64_t>(window_count(range), n - start);
    out.resize(static_cast<size_t>(taken));
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<size_t>(start) + i;
}

size_t view_row_num(const std::string& proxy_id) {
    std::string table_id;
    dm_persistent_data_manager::load_table_id_of_proxy(proxy_id, table_id);
    return processor::dm_ref_table(table_id).get_row_num();
}

}  // namespace

void load_filter_conditions(const std::string& proxy_id,
                            filter::dm_filter_condition_list& conditions) {
    dm_row_list_basis basis;
    dm_persistent_data_manager::load_row_list_basis(proxy_id, basis);
    conditions_of_kind(basis, persistent::DM_CONDITION_TYPE_FILTER, conditions);
}

void load_sort_conditions(const std::string& proxy_id, sorter::dm_sort_condition_list& conditions) {
    dm_row_list_basis basis;
    dm_persistent_data_manager::load_row_list_basis(proxy_id, basis);
    conditions_of_kind(basis, persistent::DM_CONDITION_TYPE_SORT, conditions);
}

void apply_window(const std::vector<size_t>& list, const dm_result_range& range,
                  std::vector<size_t>& out) {
    out.clear();
    const uint64_t start = window_start(range);
    if (start >= list.size()) return;
    const uint64_t taken = std::min<uint64_t>(window_count(range), list.size() - start);
    const auto first = list.begin() + static_cast<std::ptrdiff_t>(start);
    out.assign(first, first + static_cast<std::ptrdiff_t>(taken));
}

namespace {

// The proxies whose row lists threads of this process are computing. Requests that need the
// same list at the same time (the views linked to one proxy, asking for their statistics at once)
// wait for the first to compute and store it instead of each computing and storing it again.
class computing_proxies {
  public:
    // True when the caller is to compute the list (and release the proxy afterwards).
    bool try_claim(const std::string& proxy_id) {
        util::dm_mutex_scope guard(m_lock);
        return m_ids.insert(proxy_id).second;
    }
    void wait_until_released(const std::string& proxy_id) {
        m_lock.lock();
        while (m_ids.count(proxy_id) != 0) m_released.wait(m_lock);
        m_lock.unlock();
    }
    void release(const std::string& proxy_id) {
        {
            util::dm_mutex_scope guard(m_lock);
            m_ids.erase(proxy_id);
        }
        m_released.notify_all();
    }

  private:
    util::dm_mutex m_lock;
    std::condition_variable_any m_released;
    std::unordered_set<std::string> m_ids GUARDED_BY(m_lock);
};

computing_proxies& computing() {
    static computing_proxies* instance = new computing_proxies;  // outlives request threads
    return *instance;
}

// The proxies whose lists this thread computes, innermost last.
thread_local std::vector<std::string> t_claimed;

bool claimed_by_this_thread(const std::string& proxy_id) {
    return std::find(t_claimed.begin(), t_claimed.end(), proxy_id) != t_claimed.end();
}

// Holds a claim for the computation of one list: released however the computation ends.
class computing_claim {
  public:
    explicit computing_claim(const std::string& proxy_id) : m_proxy_id(proxy_id) {
        t_claimed.push_back(proxy_id);
    }
    ~computing_claim() {
        t_claimed.pop_back();
        computing().release(m_proxy_id);
    }
    computing_claim(const computing_claim&) = delete;
    computing_claim& operator=(const computing_claim&) = delete;

  private:
    const std::string& m_proxy_id;
};

// The proxy whose list a proxy's list is under a basis: the nearest proxy up the tree that holds
// a condition of the basis, when the proxy and every proxy up to it hold none and share its table
// (the proxies that only show their parent's rows, as views of a linked chart do); otherwise the
// proxy itself. Its list is computed from the same conditions over the same table, so one list
// serves them all.
std::string list_owner(const std::string& proxy_id, const dm_row_list_basis& basis) {
    if (basis.empty() || basis.front().proxy_id == proxy_id) return proxy_id;
    const std::string& owner = basis.front().proxy_id;
    // The proxy reads the owner's table when no proxy from it up to the owner has one of its own.
    std::unordered_set<std::string> seen;
    std::string current = proxy_id;
    while (current != owner) {
        std::string own;
        if (!seen.insert(current).second ||
            dm_persistent_data_manager::load_proxy_table_id(current, own)) {
            return proxy_id;
        }
        std::string parent;
        if (!dm_persistent_data_manager::load_proxy_parent_proxy_id(current, parent)) {
            return proxy_id;
        }
        current = std::move(parent);
    }
    return owner;
}

// The window of the row list into rows, or (with whole) the whole list shared into *whole and
// rows left as they are; returns the whole list's length. known_basis (when not null) is the
// basis the caller has just read: the first attempt uses it instead of reading it again. used
// (when not null) receives the basis the list was computed or found under.
// With whole_bitmap (and whole) a list kept as a bitmap goes to *whole_bitmap (*whole null)
// instead of being expanded into *whole.
uint64_t windowed_proxy_rows(const std::string& proxy_id, const dm_result_range& range,
                             std::vector<size_t>& rows, dm_shared_rows* whole = nullptr,
                             const dm_row_list_basis* known_basis = nullptr,
                             dm_row_list_basis* used = nullptr,
                             dm_shared_bitmap* whole_bitmap = nullptr) {
    DM_LOG(trace) << ">>>get_proxy_rows(" << proxy_id << ")";
    for (;;) {
        auto started = clock_type::now();
        dm_row_list_basis basis;
        if (known_basis != nullptr) {
            basis = *known_basis;
            known_basis = nullptr;
        } else {
            dm_persistent_data_manager::load_row_list_basis(proxy_id, basis);
        }
        if (used != nullptr) *used = basis;
        const double basis_ms = elapsed_ms(started);

        if (basis.empty()) {
            const size_t n = view_row_num(proxy_id);
            if (whole != nullptr) {
                // Every list of all n positions is the same: one is kept for all proxies.
                const std::string key = "0..n-1:" + std::to_string(n);
                dm_shared_rows all = row_list_cache::find(key);
                if (all == nullptr) {
                    auto made = std::make_shared<std::vector<size_t>>(n);
                    for (size_t i = 0; i < n; ++i) (*made)[i] = i;
                    all = std::move(made);
                    row_list_cache::insert(key, all);
                }
                *whole = std::move(all);
            } else {
                window_of_all_positions(n, range, rows);
            }
            return n;
        }

        uint64_t total = 0;
        const auto deliver = [&](dm_shared_rows list) {
            total = list->size();
            if (whole != nullptr) {
                *whole = std::move(list);
                if (whole_bitmap != nullptr) whole_bitmap->reset();
            } else {
                apply_window(*list, range, rows);
            }
        };
        const auto deliver_bitmap = [&](dm_shared_bitmap bitmap) {
            total = bitmap->size();
            if (whole_bitmap != nullptr) {
                *whole_bitmap = std::move(bitmap);
                whole->reset();
            } else if (whole != nullptr) {
                auto list = std::make_shared<std::vector<size_t>>();
                bitmap->append_to(*list);
                *whole = std::move(list);
            } else {
                rows.clear();
                const uint64_t start = window_start(range);
                if (start >= total) return;
                rows.resize(
                    static_cast<size_t>(std::min<uint64_t>(window_count(range), total - start)));
                bitmap->copy(static_cast<size_t>(start), rows.size(), rows.data());
            }
        };
        const bool use_cache = row_list_cache::enabled();
        const std::string owner = use_cache ? list_owner(proxy_id, basis) : proxy_id;
        const std::string key = use_cache ? row_list_cache::make_key(owner, basis) : "";
        const auto cached_list = [&] {
            if (!use_cache) return false;
            started = clock_type::now();
            if (dm_shared_rows list = row_list_cache::find(key)) {
                deliver(std::move(list));
            } else if (dm_shared_bitmap bitmap = row_list_cache::find_bitmap(key)) {
                deliver_bitmap(std::move(bitmap));
            } else {
                return false;
            }
            DM_LOG(trace) << "get_proxy_rows timing: proxy_id=" << proxy_id << " basis=" << basis_ms
                          << "ms memory=" << elapsed_ms(started) << "ms length=" << total;
            return true;
        };
        const auto stored_window = [&] {
            started = clock_type::now();
            if (whole != nullptr) {
                auto list = std::make_shared<std::vector<size_t>>();
                if (!dm_persistent_data_manager::load_proxy_index(proxy_id, *list)) return false;
                deliver(std::move(list));
            } else if (!dm_persistent_data_manager::load_proxy_index_window(
                           proxy_id, window_start(range), window_count(range), rows, total)) {
                return false;
            }
            DM_LOG(trace) << "get_proxy_rows timing: proxy_id=" << proxy_id << " basis=" << basis_ms
                          << "ms cached_window=" << elapsed_ms(started) << "ms length=" << total;
            return true;
        };
        if (cached_list() || stored_window()) return total;
        // A list needed again while this thread computes it is computed again rather than
        // waited for (the wait would never end).
        std::optional<computing_claim> claim;
        if (!claimed_by_this_thread(proxy_id)) {
            if (!computing().try_claim(proxy_id)) {
                // Another request computes this list: once it is done, the list is most likely
                // kept (unless the conditions changed meanwhile, when this one computes).
                computing().wait_until_released(proxy_id);
                continue;
            }
            claim.emplace(proxy_id);
            // Another request may have kept the list between the look above and the claim.
            if (cached_list() || stored_window()) return total;
        }

        filter::dm_filter_condition_list filters;
        sorter::dm_sort_condition_list keys;
        conditions_of_kind(basis, persistent::DM_CONDITION_TYPE_FILTER, filters);
        conditions_of_kind(basis, persistent::DM_CONDITION_TYPE_SORT, keys);

        // An unsorted list kept in memory is filtered into a bitmap, its compact form while it
        // keeps more than one row in 64 (a list of positions otherwise).
        if (use_cache && keys.empty()) {
            started = clock_type::now();
            auto bitmap = std::make_shared<dm_row_bitmap>();
            filter::dm_filter(proxy_id).filter(filters, *bitmap);
            const double filter_ms = elapsed_ms(started);
            started = clock_type::now();
            const bool dense = bitmap->size() >= bitmap->universe() / 64;
            if (dense) {
                row_list_cache::insert_bitmap(key, bitmap, owner);
                deliver_bitmap(std::move(bitmap));
            } else {
                auto list = std::make_shared<std::vector<size_t>>();
                bitmap->append_to(*list);
                row_list_cache::insert(key, list, nullptr, owner);
                deliver(std::move(list));
            }
            DM_LOG(trace) << "get_proxy_rows timing: proxy_id=" << proxy_id << " basis=" << basis_ms
                          << "ms filter=" << filter_ms << "ms (" << (dense ? "bitmap" : "list")
                          << ") store+window=" << elapsed_ms(started) << "ms length=" << total;
            return total;
        }

        // With sort keys and the memory cache, the filtered list is kept on its own, under the
        // basis without the keys (the key this proxy's list would have unsorted), so that a page
        // of the sorted list orders only the rows up to the page, and the full order starts from
        // it.
        started = clock_type::now();
        const bool sorted_from_filtered = use_cache && !keys.empty();
        std::string filtered_key, filtered_owner;
        dm_shared_rows filtered;
        if (sorted_from_filtered) {
            dm_row_list_basis filter_basis;
            for (const auto& stored : basis) {
                if (stored.condition_type_id == persistent::DM_CONDITION_TYPE_FILTER) {
                    filter_basis.push_back(stored);
                }
            }
            filtered_owner = list_owner(proxy_id, filter_basis);
            filtered_key = row_list_cache::make_key(filtered_owner, filter_basis);
            filtered = row_list_cache::find(filtered_key);
        }
        // A list made here and not shared with the cache is sorted in place.
        std::shared_ptr<std::vector<size_t>> own;
        if (sorted_from_filtered && filtered == nullptr) {
            // Kept as a bitmap for the unsorted proxies of the same filters: ordered from its
            // positions.
            if (dm_shared_bitmap bitmap = row_list_cache::find_bitmap(filtered_key)) {
                own = std::make_shared<std::vector<size_t>>();
                bitmap->append_to(*own);
                filtered = own;
            }
        }
        if (filtered == nullptr) {
            own = std::make_shared<std::vector<size_t>>();
            filter::dm_filter(proxy_id).filter(filters, *own);
            filtered = own;
            if (sorted_from_filtered) {
                row_list_cache::insert(filtered_key, filtered, nullptr, filtered_owner);
                own.reset();
            }
        }
        const double filter_ms = elapsed_ms(started);
        started = clock_type::now();
        if (sorted_from_filtered && whole == nullptr) {
            // A window near the top: only the rows up to its end are ordered (none for a count).
            const uint64_t m = filtered->size();
            const uint64_t start = window_start(range);
            const uint64_t wanted =
                start >= m ? 0 : start + std::min<uint64_t>(window_count(range), m - start);
            if (wanted <= m / 4) {
                std::vector<size_t> first;
                sorter::dm_sorter(proxy_id).sort_first(keys, *filtered, static_cast<size_t>(wanted),
                                                       first);
                rows.assign(first.begin() + static_cast<std::ptrdiff_t>(
                                                std::min<uint64_t>(start, first.size())),
                            first.end());
                DM_LOG(trace) << "get_proxy_rows timing: proxy_id=" << proxy_id
                              << " basis=" << basis_ms << "ms filter=" << filter_ms
                              << "ms first_rows=" << elapsed_ms(started) << "ms rows=" << wanted
                              << " length=" << m;
                return m;
            }
            // The first short window further down is selected without ordering the rest; a
            // second one (a reader paging there) orders the whole list once, which every later
            // page then finds kept.
            const std::string window_mark = "window:" + key;
            const uint64_t length = wanted - std::min(start, wanted);
            if (length <= m / 4 && row_list_cache::find(window_mark) == nullptr) {
                row_list_cache::insert(window_mark, std::make_shared<std::vector<size_t>>(),
                                       nullptr, owner);
                sorter::dm_sorter(proxy_id).sort_window(keys, *filtered, static_cast<size_t>(start),
                                                        static_cast<size_t>(length), rows);
                DM_LOG(trace) << "get_proxy_rows timing: proxy_id=" << proxy_id
                              << " basis=" << basis_ms << "ms filter=" << filter_ms
                              << "ms window_rows=" << elapsed_ms(started) << "ms rows=" << length
                              << " length=" << m;
                return m;
            }
        }
        dm_shared_rows all = filtered;
        if (!keys.empty()) {
            if (own == nullptr) own = std::make_shared<std::vector<size_t>>(*filtered);
            sorter::dm_sorter(proxy_id).sort(keys, *own);
            all = std::move(own);
        }
        const double sort_ms = elapsed_ms(started);
        started = clock_type::now();
        // The list was computed from the conditions of this basis, so it is kept under its key
        // as it is. Without the memory cache it goes to the store, which keeps it only while
        // those conditions are still the proxy's.
        bool kept = true;
        if (use_cache) {
            row_list_cache::insert(key, all, nullptr, owner);
        } else {
            kept =
                dm_persistent_data_manager::store_proxy_index_if_unchanged(proxy_id, *all, basis);
        }
        const double store_ms = elapsed_ms(started);
        started = clock_type::now();
        deliver(std::move(all));
        DM_LOG(trace) << "get_proxy_rows timing: proxy_id=" << proxy_id << " basis=" << basis_ms
                      << "ms filter=" << filter_ms << "ms sort=" << sort_ms
                      << "ms store=" << store_ms << "ms"
                      << (kept ? "" : " (not stored: conditions changed)")
                      << " window=" << elapsed_ms(started) << "ms length=" << total;
        return total;
    }
}

}  // namespace

void get_proxy_rows(const std::string& proxy_id, const dm_result_range& range,
                    std::vector<size_t>& rows) {
    windowed_proxy_rows(proxy_id, range, rows);
}

size_t get_proxy_row_count(const std::string& proxy_id) {
    dm_result_range nothing;
    nothing.set_max_row_num(0);
    std::vector<size_t> rows;
    return static_cast<size_t>(windowed_proxy_rows(proxy_id, nothing, rows));
}

void get_all_proxy_rows(const std::string& proxy_id, std::vector<size_t>& rows) {
    dm_shared_rows list = get_shared_proxy_rows(proxy_id);
    rows.assign(list->begin(), list->end());
}

dm_shared_rows get_shared_proxy_rows(const std::string& proxy_id) {
    std::vector<size_t> unused;
    dm_shared_rows list;
    windowed_proxy_rows(proxy_id, dm_result_range(), unused, &list);
    return list;
}

void get_shared_proxy_list(const std::string& proxy_id, dm_shared_rows& rows,
                           dm_shared_bitmap& bitmap, persistent::dm_row_list_basis* used) {
    std::vector<size_t> unused;
    windowed_proxy_rows(proxy_id, dm_result_range(), unused, &rows, nullptr, used, &bitmap);
}

dm_shared_bitmap get_shared_proxy_bitmap(const std::string& proxy_id) {
    dm_row_list_basis basis;
    dm_persistent_data_manager::load_row_list_basis(proxy_id, basis);
    if (basis.empty()) {
        // Every row of the view: one full bitmap of n rows serves every such proxy (n bits, not
        // the 8 bytes a row of the list 0..n-1).
        const size_t n = view_row_num(proxy_id);
        const std::string key = "0..n-1 bitmap:" + std::to_string(n);
        if (dm_shared_bitmap all = row_list_cache::find_bitmap(key)) return all;
        auto all = std::make_shared<dm_row_bitmap>(dm_row_bitmap::all(n));
        row_list_cache::insert_bitmap(key, all);
        return all;
    }
    dm_shared_rows list;
    dm_shared_bitmap bitmap;
    get_shared_proxy_list(proxy_id, list, bitmap);
    return bitmap;
}

void proxy_positions_to_rows(const std::string& proxy_id, const std::vector<size_t>& positions,
                             std::vector<size_t>& rows) {
    dm_shared_rows list;
    dm_shared_bitmap bitmap;
    get_shared_proxy_list(proxy_id, list, bitmap);
    const size_t length = bitmap != nullptr ? bitmap->size() : list->size();
    for (size_t position : positions) {
        if (position >= length) {
            DM_LOG(error) << "position beyond the row list: proxy_id=" << proxy_id
                          << " position=" << position << " length=" << length;
            throw util::dm_exception(util::DM_RPC_ROW_INDEX_IS_INVALID,
                                     "row index=" + std::to_string(position));
        }
    }
    rows.reserve(rows.size() + positions.size());
    if (bitmap == nullptr) {
        for (size_t position : positions) rows.push_back((*list)[position]);
        return;
    }
    // Positions in ascending runs are read by one copy per run.
    for (size_t i = 0; i < positions.size();) {
        size_t j = i + 1;
        while (j < positions.size() && positions[j] == positions[j - 1] + 1) ++j;
        const size_t at = rows.size();
        rows.resize(at + (j - i));
        bitmap->copy(positions[i], j - i, rows.data() + at);
        i = j;
    }
}

namespace {

bool has_row_index(const selector::dm_selector_condition& condition) {
    if (dynamic_cast<const selector::dm_row_index*>(&condition) != nullptr) return true;
    if (auto* group = dynamic_cast<const selector::dm_column_selectors*>(&condition)) {
        for (const auto& child : group->get_conditions()) {
            if (has_row_index(*child)) return true;
        }
    }
    return false;
}

void translate_identity(selector::dm_selector_condition& condition, size_t n) {
    if (auto* index = dynamic_cast<selector::dm_row_index*>(&condition)) {
        index->translate_rows_identity(n);
    } else if (auto* group = dynamic_cast<selector::dm_column_selectors*>(&condition)) {
        for (const auto& child : group->get_conditions()) translate_identity(*child, n);
    }
}

}  // namespace

namespace {

// Rebuilds one stored selection group, checking its family.
std::unique_ptr<selector::dm_selector_condition> rebuild_selection(const std::string& text) {
    std::unique_ptr<dm_condition> condition = selector::read_condition_text(text);
    auto* family = dynamic_cast<selector::dm_selector_condition*>(condition.get());
    if (family == nullptr) {
        util::raise_logged(
            util::DM_SYS_UNKNOWN_ERROR, "",
            "stored condition of kind 30 has type_id=" + std::to_string(condition->type_id()));
    }
    condition.release();
    return std::unique_ptr<selector::dm_selector_condition>(family);
}

// The key of a proxy's selected rows: the row list's basis (texts included), every selection
// group up the tree by its proxy, kind, length and a digest of its text, then the condition
// columns. The groups' texts (megabytes for a range of row positions) are kept in the entry and
// compared in full on a lookup, so two selections whose digests agree never find each other's
// rows; the key stays short and no request copies the texts into it. Only selection keys start
// with "selected:", so no key of a row list is ever equal to one of these.
std::string selection_key(const std::string& proxy_id, const dm_row_list_basis& basis,
                          const dm_row_list_basis& selections,
                          const std::vector<size_t>& condition_columns) {
    std::string key = "selected:" + row_list_cache::make_key(proxy_id, basis) + "|";
    for (const auto& stored : selections) {
        row_list_cache::append_key_field(key, stored.proxy_id);
        key += std::to_string(stored.condition_type_id) + ";" + std::to_string(stored.text.size()) +
               "@" + std::to_string(std::hash<std::string>{}(stored.text)) + ";";
    }
    key += "#";
    for (size_t column : condition_columns) key += std::to_string(column) + ",";
    return key;
}

// The selected rows of the proxy (all of them, in row-list order), from memory when they are kept
// under the conditions read now. With count (not null) only their number is wanted: it goes to
// *count, and the selection is counted without making its list when none is kept (only the
// number is kept then); the result is then null.
dm_shared_rows shared_selected_rows(const std::string& proxy_id,
                                    const std::vector<size_t>& condition_columns,
                                    uint64_t* count = nullptr) {
    auto started = clock_type::now();
    dm_row_list_basis basis;
    dm_row_list_basis selections;
    dm_persistent_data_manager::load_selection_basis(proxy_id, basis, selections);
    const double basis_ms = elapsed_ms(started);
    static const dm_shared_rows none = std::make_shared<const std::vector<size_t>>();
    if (selections.empty()) {
        if (count != nullptr) *count = 0;
        return none;
    }

    const bool use_cache = row_list_cache::enabled();
    std::string key;
    if (use_cache) {
        started = clock_type::now();
        key = selection_key(proxy_id, basis, selections, condition_columns);
        if (count != nullptr) {
            if (const std::optional<uint64_t> kept = row_list_cache::find_count(key, &selections)) {
                DM_LOG(trace) << "get_selected_rows timing: proxy_id=" << proxy_id
                              << " basis=" << basis_ms << "ms memory=" << elapsed_ms(started)
                              << "ms length=" << *kept;
                *count = *kept;
                return nullptr;
            }
        } else if (dm_shared_rows kept = row_list_cache::find(key, &selections)) {
            DM_LOG(trace) << "get_selected_rows timing: proxy_id=" << proxy_id
                          << " basis=" << basis_ms << "ms memory=" << elapsed_ms(started)
                          << "ms length=" << kept->size();
            return kept;
        }
    }

    started = clock_type::now();
    selector::dm_selector_condition_list conditions;
    conditions.reserve(selections.size());
    for (const auto& stored : selections) conditions.push_back(rebuild_selection(stored.text));

    // Only dm_row_index conditions use the source rows; a table without an index array would
    // otherwise make its whole 0..n-1 list for nothing.
    bool translate = false;
    for (const auto& c : conditions) translate = translate || has_row_index(*c);
    if (translate) {
        std::string table_id;
        dm_persistent_data_manager::load_table_id_of_proxy(proxy_id, table_id);
        std::vector<size_t> source_rows;
        dm_persistent_data_manager::load_table_index(table_id, source_rows);
        if (!source_rows.empty()) {
            for (const auto& c : conditions) c->translate_rows(source_rows);
        } else {
            // The source rows are 0..n-1: each stored row below n is its own position.
            const size_t n = dm_ref_table(table_id).get_row_num();
            for (const auto& c : conditions) translate_identity(*c, n);
        }
    }

    std::vector<selector::dm_selector_condition*> retained;
    for (const auto& c : conditions) {
        bool refers = true;
        for (size_t column : condition_columns) {
            if (!c->refers_to_column(column)) {
                refers = false;
                break;
            }
        }
        if (refers) retained.push_back(c.get());
    }
    const double read_ms = elapsed_ms(started);

    started = clock_type::now();
    std::shared_ptr<std::vector<size_t>> selected;
    if (count == nullptr) selected = std::make_shared<std::vector<size_t>>();
    uint64_t length = 0;
    bool keep = use_cache;
    if (!retained.empty()) {
        selector::dm_selector engine(proxy_id);
        if (basis.empty()) {
            // The row list is every row of the view in order: the selector walks the table.
            if (selected != nullptr) {
                engine.select_all_rows(retained, *selected);
            } else {
                length = engine.count_all_rows(retained);
            }
        } else {
            std::vector<size_t> unused;
            dm_shared_rows all;
            dm_shared_bitmap bitmap;
            dm_row_list_basis used;
            windowed_proxy_rows(proxy_id, dm_result_range(), unused, &all, &basis, &used, &bitmap);
            // A list found under conditions replaced since the read above is used for this answer
            // but not kept under the key of that read.
            keep = keep && used == basis;
            if (bitmap != nullptr) {
                // Kept as a bitmap: walked as one, never expanded.
                if (selected != nullptr) {
                    engine.select(retained, *bitmap, *selected);
                } else {
                    length = engine.count(retained, *bitmap);
                }
            } else if (selected != nullptr) {
                engine.select(retained, *all, *selected);
            } else {
                length = engine.count(retained, *all);
            }
        }
    }
    if (selected != nullptr) length = selected->size();
    if (keep) {
        // The texts are no longer needed here: the entry takes them.
        auto texts = std::make_shared<const dm_row_list_basis>(std::move(selections));
        if (selected != nullptr) {
            row_list_cache::insert(key, selected, std::move(texts), proxy_id);
        } else {
            row_list_cache::insert_count(key, length, std::move(texts), proxy_id);
        }
    }
    DM_LOG(trace) << "get_selected_rows timing: proxy_id=" << proxy_id << " basis=" << basis_ms
                  << "ms conditions=" << read_ms << "ms select=" << elapsed_ms(started)
                  << "ms length=" << length;
    if (count != nullptr) *count = length;
    return selected;
}

}  // namespace

void load_select_conditions(const std::string& proxy_id,
                            selector::dm_selector_condition_list& conditions) {
    std::unordered_set<std::string> seen;
    std::string current = proxy_id;
    for (;;) {
        if (!seen.insert(current).second) {
            util::raise_logged(util::DM_SYS_UNKNOWN_ERROR, "",
                               "proxy tree has a cycle: proxy_id=" + current);
        }
        std::vector<std::string> texts;
        dm_persistent_data_manager::load_condition_texts(
            current, {persistent::DM_CONDITION_TYPE_SELECTION}, texts);
        for (const std::string& text : texts) conditions.push_back(rebuild_selection(text));
        std::string parent;
        if (!dm_persistent_data_manager::load_proxy_parent_proxy_id(current, parent)) return;
        current = std::move(parent);
    }
}

void get_selected_rows(const std::string& proxy_id, const dm_result_range& range,
                       const std::vector<size_t>& condition_columns, std::vector<size_t>& rows) {
    rows.clear();
    const dm_shared_rows selected = shared_selected_rows(proxy_id, condition_columns);
    apply_window(*selected, range, rows);
}

size_t get_selected_row_count(const std::string& proxy_id,
                              const std::vector<size_t>& condition_columns) {
    uint64_t count = 0;
    shared_selected_rows(proxy_id, condition_columns, &count);
    return static_cast<size_t>(count);
}

dm_shared_rows get_shared_selected_rows(const std::string& proxy_id,
                                        const std::vector<size_t>& condition_columns) {
    return shared_selected_rows(proxy_id, condition_columns);
}

}  // namespace qel::dm::processor
