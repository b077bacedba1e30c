// The comparison rules of the sort keys, two rows at a time through the table interface. The
// sorter (dm_sorter.cpp) orders by the same rules on extracted key values; both must agree.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "qel/dm/processor/sorter/dm_sort_condition.h"
#include "qel/dm/table/dm_table.h"
#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::processor::sorter {

namespace {

[[noreturn]] void unsupported_column_type(size_t column) {
    DM_LOG(error) << "unsupported col type: " << column;
    throw util::dm_exception(util::DM_RPC_FILTER_FAILED_EXECUTION,
                             "unsupported column type=" + std::to_string(column));
}

// Uses find because the table is const and shared by comparing threads; operator[] would insert.
// The fallback 0 ties with the category sorted first.
size_t rank_of(const dm_category_rank_table& ranks, int id) {
    auto it = ranks.find(id);
    return it == ranks.end() ? 0 : it->second;
}

// Presence is tested before direction, so missing cells stay last when the order is reversed. For
// 3 against 8 the result is 1 ascending and -1 descending.
template <typename Key>
int64_t compare_rows(Key& key, table::dm_table& table, size_t a, size_t b) {
    const size_t column = key.get_column_index();
    const bool descending = key.is_descending();
    switch (key.column_type_of(table)) {
        case table::int_t: {
            int64_t va = 0, vb = 0;
            const bool ha = table.get_int(a, column, va);
            const bool hb = table.get_int(b, column, vb);
            // Here ha == hb can only mean that both cells are missing, which is a tie left to the
            // next key.
            if (!ha || !hb) return ha == hb ? 0 : (ha ? 1 : -1);
            if (va == vb) return 0;
            return (descending ? va > vb : va < vb) ? 1 : -1;
        }
        case table::double_t: {
            double va = 0, vb = 0;
            const bool ha = table.get_double(a, column, va);
            const bool hb = table.get_double(b, column, vb);
            if (!ha || !hb) return ha == hb ? 0 : (ha ? 1 : -1);
            if (va == vb) return 0;
            // With a NaN both tests are false, so the result is -1 whichever row comes first. Such
            // rows have no consistent order.
            return (descending ? vb < va : vb > va) ? 1 : -1;
        }
        case table::category_t: {
            // The ranks already include the direction, so the lower rank goes first for both key
            // types.
            const dm_category_rank_table& ranks = key.rank_table(table);
            int ia = 0, ib = 0;
            table.get_category_id(a, column, ia);
            table.get_category_id(b, column, ib);
            const size_t ra = rank_of(ranks, ia), rb = rank_of(ranks, ib);
            return ra < rb ? 1 : (ra > rb ? -1 : 0);
        }
        default:
            unsupported_column_type(column);
    }
}

}  // namespace

// Ids are taken as 0..n-1. For the texts pear, apple, pear, ascending ranks are 1 for id 0, 0 for
// id 1 and 2 for id 2; descending they are 0, 2 and 1. Equal texts under different ids get
// different ranks, so they do not tie and later keys are not consulted for them.
std::unique_ptr<dm_category_rank_table> build_category_rank_table(table::dm_table& table,
                                                                  size_t column, bool descending) {
    const size_t n = table.get_category_num(column);
    std::vector<std::pair<int, std::string>> pairs(n);
    for (size_t id = 0; id < n; ++id) {
        pairs[id].first = static_cast<int>(id);
        table.get_category_id_value(column, static_cast<int>(id), pairs[id].second);
    }
    // Equal texts keep ascending ids, so the order does not depend on the sort's instability.
    std::sort(pairs.begin(), pairs.end(), [descending](const auto& x, const auto& y) {
        const int c = x.second.compare(y.second);
        if (c != 0) return descending ? c > 0 : c < 0;
        return x.first < y.first;
    });
    auto ranks = std::make_unique<dm_category_rank_table>(8);
    ranks->max_load_factor(1.0f);
    for (size_t r = 0; r < n; ++r) (*ranks)[pairs[r].first] = r;
    return ranks;
}

// The table passed on the first call fixes the ranks for the key's lifetime; later calls ignore
// their argument. The reference points into the key and must not outlive it.
const dm_category_rank_table& dm_sort_condition::rank_table(table::dm_table& table) {
    m_rank_once.call([&] {
        p_rank_table = build_category_rank_table(table, get_column_index(), is_descending());
    });
    return *p_rank_table;
}

// Both directions share compare_rows, which asks the key for its direction.
int64_t dm_asc::compare(table::dm_table& table, size_t row_a, size_t row_b) {
    return compare_rows(*this, table, row_a, row_b);
}

int64_t dm_dsc::compare(table::dm_table& table, size_t row_a, size_t row_b) {
    return compare_rows(*this, table, row_a, row_b);
}

}  // namespace qel::dm::processor::sorter
