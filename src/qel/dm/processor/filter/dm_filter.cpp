// The filter engine.
//
// Each thread walks its block in runs of run_rows rows. For a run, the conditions are evaluated
// in list order over the rows still alive (a selection vector of positions within the run): a
// condition reads its column for the whole run with one bulk read and keeps the alive rows it
// matches. This keeps exactly the rows that the row-by-row evaluation (stop at the first false
// condition) keeps. Text conditions on category columns decide once per dictionary entry, into a
// table indexed by category id shared by the threads (entries are decided on first sight).
//
// Failures: whenever anything in the fast evaluation of a run would fail (a condition that fails
// on the rows it reaches, a bulk read that fails, an entry whose decision fails), the run is
// evaluated again row by row with matches(), which raises exactly where the row-by-row engine
// raises. A condition that fails therefore fails only when a row reaches it.
#include "qel/dm/processor/filter/dm_filter.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "qel/dm/platform/dm_memory.h"
#include "qel/dm/table/dm_table.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::processor::filter {

namespace {

constexpr size_t run_rows = 256;

// Thrown inside the fast evaluation of a run to have the run evaluated row by row.
struct evaluate_by_rows {};

enum class node_kind {
    any_of,    // dm_or: the children in order
    never,     // matches no row, raises nothing
    by_rows,   // only the row-by-row evaluation knows (a failure, or an unprepared condition)
    int_cmp,   // int_t column compared with ival or dval
    real_cmp,  // double_t column compared with a number
    text,      // category_t column decided per dictionary entry
};

enum class cmp_op { eq, ne, gt, ge, lt, le };
enum class text_op { eq, ne, contains, starts, ends, regex };

// Entry decisions of a text condition: unknown until first seen.
enum : uint8_t { entry_unknown = 0, entry_false = 1, entry_true = 2, entry_fails = 3 };

struct plan_node {
    node_kind kind = node_kind::never;
    dm_filter_condition* condition = nullptr;
    size_t column = 0;
    cmp_op op = cmp_op::eq;
    bool real_value = false;  // int_cmp: compare as doubles with value_real
    int64_t value_int = 0;
    double value_real = 0;
    text_op top = text_op::eq;
    size_t entry_num = 0;
    std::unique_ptr<std::atomic<uint8_t>[]> entries;
    size_t scratch = 0;    // any_of: index of its scratch buffers
    size_t text_slot = 0;  // text: index of the per-thread copy of its decisions
    std::vector<std::unique_ptr<plan_node>> children;
};

// Per-thread buffers of one run.
struct run_scratch {
    int64_t ints[run_rows];
    double reals[run_rows];
    int32_t ids[run_rows];
    uint8_t present[run_rows];
};

struct any_of_scratch {
    uint16_t undecided[run_rows];
    uint16_t trial[run_rows];
    uint8_t matched[run_rows];
};

cmp_op op_of(int type_id) {
    switch (type_id) {
        case 20:
            return cmp_op::eq;
        case 21:
            return cmp_op::ne;
        case 40:
            return cmp_op::gt;
        case 41:
            return cmp_op::ge;
        case 42:
            return cmp_op::lt;
        default:
            return cmp_op::le;
    }
}

class plan_builder {
  public:
    explicit plan_builder(table::dm_table& table) : m_table(table) {}

    std::unique_ptr<plan_node> build(dm_filter_condition* c) {
        auto node = std::make_unique<plan_node>();
        node->condition = c;
        if (auto* any = dynamic_cast<dm_or*>(c)) {
            node->kind = node_kind::any_of;
            node->scratch = m_any_of_count++;
            for (const auto& child : any->get_conditions()) {
                node->children.push_back(build(child.get()));
            }
            return node;
        }
        int type = 0;
        try {
            node->column = c->get_column_index();
            type = c->column_type_of(m_table);
        } catch (...) {
            // Raised again by the first row that reaches the condition.
            node->kind = node_kind::by_rows;
            return node;
        }
        const int id = c->type_id();
        const int value_type = c->get_value_type();
        const bool number_value =
            value_type == DM_VALUE_TYPE_INT || value_type == DM_VALUE_TYPE_DOUBLE;
        switch (id) {
            case 20:
            case 21:
                if (type == table::int_t || type == table::double_t) {
                    if (number_value) {
                        set_number(*node, *c, type, op_of(id));
                    } else {
                        node->kind = node_kind::by_rows;  // fails on present cells
                    }
                } else if (type == table::category_t) {
                    if (value_type == DM_VALUE_TYPE_CATEGORY) {
                        set_text(*node, id == 20 ? text_op::eq : text_op::ne);
                    } else {
                        node->kind = node_kind::by_rows;  // fails
                    }
                } else {
                    node->kind = node_kind::never;
                }
                break;
            case 40:
            case 41:
            case 42:
            case 43:
                if (type == table::int_t || type == table::double_t) {
                    if (number_value) {
                        set_number(*node, *c, type, op_of(id));
                    } else {
                        node->kind = node_kind::never;
                    }
                } else {
                    node->kind = node_kind::by_rows;  // fails
                }
                break;
            case 50:
                if (type == table::category_t) {
                    set_text(*node, text_op::contains);
                } else {
                    node->kind = node_kind::never;
                }
                break;
            case 30:
            case 31:
            case 32:
                if (type != table::category_t) {
                    node->kind = node_kind::by_rows;  // fails
                    break;
                }
                if (id == 30) {
                    try {
                        static_cast<dm_regex*>(c)->pattern();
                    } catch (...) {
                        node->kind = node_kind::by_rows;  // the library's error, when reached
                        break;
                    }
                }
                set_text(*node,
                         id == 30 ? text_op::regex : (id == 31 ? text_op::starts : text_op::ends));
                break;
            default:
                node->kind = node_kind::by_rows;
                break;
        }
        return node;
    }

    size_t any_of_count() const { return m_any_of_count; }
    size_t text_count() const { return m_text_count; }

  private:
    void set_number(plan_node& node, dm_filter_condition& c, int type, cmp_op op) {
        node.op = op;
        const bool int_value = c.get_value_type() == DM_VALUE_TYPE_INT;
        node.value_int = c.get_ival();
        node.value_real = int_value ? static_cast<double>(c.get_ival()) : c.get_dval();
        if (type == table::int_t) {
            node.kind = node_kind::int_cmp;
            node.real_value = !int_value;
        } else {
            node.kind = node_kind::real_cmp;
        }
    }

    void set_text(plan_node& node, text_op op) {
        try {
            node.entry_num = m_table.get_category_num(node.column);
        } catch (...) {
            node.kind = node_kind::by_rows;
            return;
        }
        node.kind = node_kind::text;
        node.top = op;
        node.text_slot = m_text_count++;
        node.entries = std::make_unique<std::atomic<uint8_t>[]>(node.entry_num);
        for (size_t i = 0; i < node.entry_num; ++i) {
            node.entries[i].store(entry_unknown, std::memory_order_relaxed);
        }
    }

    table::dm_table& m_table;
    size_t m_any_of_count = 0;
    size_t m_text_count = 0;
};

// Keeps sel[k] where keep(sel[k]); returns the new count.
template <typename Keep>
inline size_t compact(uint16_t* sel, size_t m, Keep keep) {
    size_t out = 0;
    for (size_t k = 0; k < m; ++k) {
        const uint16_t i = sel[k];
        sel[out] = i;
        out += keep(i) ? 1 : 0;
    }
    return out;
}

template <typename T, typename Value>
size_t compare_values(cmp_op op, const T* v, const uint8_t* present, Value x, uint16_t* sel,
                      size_t m) {
    switch (op) {
        case cmp_op::eq:
            return compact(sel, m, [&](uint16_t i) { return present[i] & (v[i] == x); });
        case cmp_op::ne:
            return compact(sel, m, [&](uint16_t i) { return present[i] & !(v[i] == x); });
        case cmp_op::gt:
            return compact(sel, m, [&](uint16_t i) { return present[i] & (v[i] > x); });
        case cmp_op::ge:
            return compact(sel, m, [&](uint16_t i) { return present[i] & (v[i] >= x); });
        case cmp_op::lt:
            return compact(sel, m, [&](uint16_t i) { return present[i] & (v[i] < x); });
        case cmp_op::le:
            return compact(sel, m, [&](uint16_t i) { return present[i] & (v[i] <= x); });
    }
    return 0;
}

// int64 values compared as doubles.
size_t compare_ints_as_reals(cmp_op op, const int64_t* v, const uint8_t* present, double x,
                             uint16_t* sel, size_t m) {
    auto d = [&](uint16_t i) { return static_cast<double>(v[i]); };
    switch (op) {
        case cmp_op::eq:
            return compact(sel, m, [&](uint16_t i) { return present[i] & (d(i) == x); });
        case cmp_op::ne:
            return compact(sel, m, [&](uint16_t i) { return present[i] & !(d(i) == x); });
        case cmp_op::gt:
            return compact(sel, m, [&](uint16_t i) { return present[i] & (d(i) > x); });
        case cmp_op::ge:
            return compact(sel, m, [&](uint16_t i) { return present[i] & (d(i) >= x); });
        case cmp_op::lt:
            return compact(sel, m, [&](uint16_t i) { return present[i] & (d(i) < x); });
        case cmp_op::le:
            return compact(sel, m, [&](uint16_t i) { return present[i] & (d(i) <= x); });
    }
    return 0;
}

class run_evaluator {
  public:
    run_evaluator(table::dm_table& table, size_t any_of_count, size_t text_count)
        : m_table(table), m_any_of(any_of_count), m_local(text_count) {}

    // Keeps the positions of sel[0..m) (within the run starting at first) that node matches.
    size_t eval(plan_node& node, size_t first, size_t count, uint16_t* sel, size_t m) {
        if (m == 0) return 0;
        switch (node.kind) {
            case node_kind::never:
                return 0;
            case node_kind::by_rows:
                throw evaluate_by_rows{};
            case node_kind::int_cmp: {
                m_table.read_int64_run(node.column, first, count, m_buffers.ints,
                                       m_buffers.present);
                if (node.real_value) {
                    return compare_ints_as_reals(node.op, m_buffers.ints, m_buffers.present,
                                                 node.value_real, sel, m);
                }
                return compare_values(node.op, m_buffers.ints, m_buffers.present, node.value_int,
                                      sel, m);
            }
            case node_kind::real_cmp:
                m_table.read_double_run(node.column, first, count, m_buffers.reals,
                                        m_buffers.present);
                return compare_values(node.op, m_buffers.reals, m_buffers.present, node.value_real,
                                      sel, m);
            case node_kind::text:
                return eval_text(node, first, count, sel, m);
            case node_kind::any_of:
                return eval_any_of(node, first, count, sel, m);
        }
        return 0;
    }

    // A buffer of run_rows positions.
    size_t* kept() { return m_kept; }

  private:
    size_t eval_text(plan_node& node, size_t first, size_t count, uint16_t* sel, size_t m) {
        int32_t* ids = m_buffers.ids;
        m_table.read_category_id_run(node.column, first, count, ids);
        // This thread's copy of the entry decisions; entries it has not seen yet come from the
        // shared table or are decided here.
        std::vector<uint8_t>& local = m_local[node.text_slot];
        if (local.size() != node.entry_num) local.assign(node.entry_num, entry_unknown);
        uint8_t* decided = local.data();
        const uint32_t n = static_cast<uint32_t>(node.entry_num);
        size_t out = 0;
        for (size_t k = 0; k < m; ++k) {
            const uint16_t i = sel[k];
            const uint32_t id = static_cast<uint32_t>(ids[i]);
            if (id >= n) throw evaluate_by_rows{};
            uint8_t d = decided[id];
            if (static_cast<uint8_t>(d - entry_false) > 1) d = resolve(node, id, decided);
            sel[out] = i;
            out += d == entry_true ? 1 : 0;
        }
        return out;
    }

    // The decision of entry id, from the shared table or decided here and shared.
    uint8_t resolve(plan_node& node, uint32_t id, uint8_t* decided) {
        std::atomic<uint8_t>& shared = node.entries[id];
        uint8_t d = shared.load(std::memory_order_relaxed);
        if (d == entry_unknown) {
            d = decide(node, static_cast<int32_t>(id));
            shared.store(d, std::memory_order_relaxed);
        }
        if (d == entry_fails) throw evaluate_by_rows{};
        decided[id] = d;
        return d;
    }

    uint8_t decide(plan_node& node, int32_t id) {
        std::string& t = m_text;
        try {
            if (!m_table.get_category_id_value(node.column, id, t)) return entry_fails;
            const std::string& s = node.condition->get_sval();
            bool r = false;
            switch (node.top) {
                case text_op::eq:
                    r = t == s;
                    break;
                case text_op::ne:
                    r = t != s;
                    break;
                case text_op::contains:
                    r = t.find(s) != std::string::npos;
                    break;
                case text_op::starts:
                    r = t.size() >= s.size() && std::memcmp(t.data(), s.data(), s.size()) == 0;
                    break;
                case text_op::ends:
                    r = t.size() >= s.size() &&
                        std::memcmp(t.data() + (t.size() - s.size()), s.data(), s.size()) == 0;
                    break;
                case text_op::regex:
                    r = static_cast<dm_regex*>(node.condition)
                            ->full_match(t.data(), t.data() + t.size());
                    break;
            }
            return r ? entry_true : entry_false;
        } catch (...) {
            return entry_fails;
        }
    }

    size_t eval_any_of(plan_node& node, size_t first, size_t count, uint16_t* sel, size_t m) {
        any_of_scratch& s = m_any_of[node.scratch];
        std::memcpy(s.undecided, sel, m * sizeof(uint16_t));
        size_t u = m;
        for (size_t k = 0; k < m; ++k) s.matched[sel[k]] = 0;
        for (auto& child : node.children) {
            if (u == 0) break;
            std::memcpy(s.trial, s.undecided, u * sizeof(uint16_t));
            const size_t t = eval(*child, first, count, s.trial, u);
            for (size_t k = 0; k < t; ++k) s.matched[s.trial[k]] = 1;
            u = compact(s.undecided, u, [&](uint16_t i) { return s.matched[i] == 0; });
        }
        return compact(sel, m, [&](uint16_t i) { return s.matched[i] != 0; });
    }

    table::dm_table& m_table;
    run_scratch m_buffers;
    std::vector<any_of_scratch> m_any_of;
    std::vector<std::vector<uint8_t>> m_local;
    std::string m_text;
    size_t m_kept[run_rows];
};

// Row by row: appends the rows of [first, last) that pass; on a failure records it and returns
// false.
bool filter_by_rows(const std::vector<dm_filter_condition*>& conditions, table::dm_table& table,
                    size_t first, size_t last, std::vector<size_t>& out,
                    dm_failure_holder& failure) {
    for (size_t r = first; r < last; ++r) {
        try {
            bool keep = true;
            for (dm_filter_condition* c : conditions) {
                if (!c->matches(table, r)) {
                    keep = false;
                    break;
                }
            }
            if (keep) out.push_back(r);
        } catch (...) {
            failure.record(r, std::current_exception());
            return false;
        }
    }
    return true;
}

void filter_block(const std::vector<dm_filter_condition*>& conditions,
                  std::vector<std::unique_ptr<plan_node>>& plan, size_t any_of_count,
                  size_t text_count, table::dm_table& table, size_t first, size_t last,
                  std::vector<size_t>& out, dm_failure_holder& failure) {
    auto evaluator = std::make_unique<run_evaluator>(table, any_of_count, text_count);
    uint16_t sel[run_rows];
    for (size_t start = first; start < last; start += run_rows) {
        if (failure.before(start)) return;
        const size_t count = std::min(run_rows, last - start);
        size_t m = count;
        try {
            for (size_t i = 0; i < count; ++i) sel[i] = static_cast<uint16_t>(i);
            for (auto& node : plan) {
                m = evaluator->eval(*node, start, count, sel, m);
                if (m == 0) break;
            }
        } catch (...) {
            if (!filter_by_rows(conditions, table, start, start + count, out, failure)) return;
            continue;
        }
        size_t* kept = evaluator->kept();
        for (size_t k = 0; k < m; ++k) kept[k] = start + sel[k];
        out.insert(out.end(), kept, kept + m);  // capacity for the block was reserved
    }
}

}  // namespace

dm_filter::dm_filter(const std::string& proxy_id) : m_proxy_id(proxy_id) {}

dm_filter::dm_filter(dm_table_opener opener) : m_opener(std::move(opener)) {}

dm_filter::~dm_filter() = default;

dm_table_opener dm_filter::opener() {
    return m_opener ? m_opener : open_proxy_table(m_proxy_id);
}

void dm_filter::filter(const dm_filter_condition_list& conditions, std::vector<size_t>& rows) {
    std::vector<dm_filter_condition*> list;
    list.reserve(conditions.size());
    for (const auto& c : conditions) list.push_back(c.get());
    filter(list, rows);
}

void dm_filter::filter(const std::vector<dm_filter_condition*>& conditions,
                       std::vector<size_t>& rows) {
    rows.clear();
    const dm_table_opener open = opener();
    if (conditions.empty()) {
        const size_t n = open()->get_row_num();
        platform::reserve_with_huge_pages(rows, n);
        rows.resize(n);
        for (size_t i = 0; i < n; ++i) rows[i] = i;
        return;
    }
    const size_t thread_num = std::max<size_t>(1, get_thread_num());
    DM_LOG(trace) << ">>>dm_filter::filter(thread_num=" << thread_num << "):";

    // Prepared on this thread before any other thread sees the conditions; the table goes on to
    // thread 0.
    std::unique_ptr<table::dm_table> prepared = open();
    plan_builder builder(*prepared);
    std::vector<std::unique_ptr<plan_node>> plan;
    plan.reserve(conditions.size());
    for (dm_filter_condition* c : conditions) plan.push_back(builder.build(c));
    const size_t any_of_count = builder.any_of_count();
    const size_t text_count = builder.text_count();

    // Thread 0 appends to rows directly, the others to their own vectors. rows reserves every
    // row of the table and each part its whole block, so that appending never moves what was
    // written and the parts join rows without a reallocation; only the pages written are used.
    std::vector<std::vector<size_t>> parts(thread_num);
    platform::reserve_with_huge_pages(rows, prepared->get_row_num());
    dm_failure_holder failure;
#pragma omp parallel num_threads(static_cast <int>(thread_num))
    {
        const size_t k = static_cast<size_t>(omp_get_thread_num());
        const size_t threads = static_cast<size_t>(omp_get_num_threads());
        try {
            std::unique_ptr<table::dm_table> table = k == 0 ? std::move(prepared) : open();
            const size_t n = table->get_row_num();
            if (n != 0) {
                const size_t first = n / threads * k + std::min(k, n % threads);
                const size_t last = first + n / threads + (k < n % threads ? 1 : 0);
                std::vector<size_t>& out = k == 0 ? rows : parts[k];
                if (k != 0) platform::reserve_with_huge_pages(out, last - first);
                filter_block(conditions, plan, any_of_count, text_count, *table, first, last, out,
                             failure);
            }
        } catch (...) {
            // Opening the thread's table failed: no row of this thread ran.
            failure.record(0, std::current_exception());
        }
    }
    size_t total = rows.size();
    for (size_t k = 1; k < parts.size(); ++k) total += parts[k].size();
    rows.reserve(total);
    for (size_t k = 1; k < parts.size(); ++k) {
        rows.insert(rows.end(), parts[k].begin(), parts[k].end());
    }
    if (std::exception_ptr e = failure.get()) std::rethrow_exception(e);
}

}  // namespace qel::dm::processor::filter
