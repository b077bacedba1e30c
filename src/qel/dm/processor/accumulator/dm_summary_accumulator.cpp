#include "qel/dm/processor/accumulator/dm_summary_accumulator.h"

#include <algorithm>
#include <cmath>

#include "qel/dm/processor/accumulator/dm_column_batch.h"

namespace qel::dm::processor::accumulator {

namespace {

// Whole numbers below this in magnitude are doubles exactly, and so are their sums.
constexpr uint64_t exact_bound = uint64_t{1} << 53;

}  // namespace

dm_summary_accumulator::dm_summary_accumulator(std::vector<size_t> key_columns,
                                               std::vector<int> key_types, size_t target_column,
                                               int target_type, bool check_exact,
                                               dm_table_opener opener)
    : m_key_columns(key_columns),
      m_key_types(key_types),
      m_target_column(target_column),
      m_target_type(target_type),
      m_check_exact(check_exact),
      m_opener(std::move(opener)),
      m_index(std::move(key_columns), std::move(key_types), nullptr),
      m_all_squares(std::make_shared<std::atomic<uint64_t>>(0)) {}

void dm_summary_accumulator::accumulate(table::dm_table& table, size_t row) {
    accumulate_rows(table, &row, 1);
}

void dm_summary_accumulator::accumulate_rows(table::dm_table& table, const size_t* rows,
                                             size_t count) {
    const bool numeric = is_numeric(m_target_type);
    uint32_t group_of[batch_rows];
    double values[batch_rows];
    uint8_t present[batch_rows];
    for (size_t b = 0; b < count; b += batch_rows) {
        const size_t m = std::min(batch_rows, count - b);
        const size_t* p = rows + b;
        m_index.assign(table, p, m, group_of);
        if (m_groups.size() < m_index.group_num()) m_groups.resize(m_index.group_num());
        if (!numeric) {
            for (size_t i = 0; i < m; ++i) ++m_groups[group_of[i]].count;
            continue;
        }
        read_numeric_batch(table, m_target_column, m_target_type, p, m, values, present);
        for (size_t i = 0; i < m; ++i) {
            dm_summary_group& s = m_groups[group_of[i]];
            ++s.count;
            if (present[i]) {
                s.sum += values[i];
                s.sum_of_squares += values[i] * values[i];
            }
        }
        if (m_check_exact) {
            // Whole numbers: the sum of their magnitudes is at most the sum of their squares,
            // so the squares alone are bounded. A value of 2^26 or more fails at once (its square
            // is near the bound); below, squares are exact in 64 bits.
            constexpr double largest = 67108864.0;  // 2^26
            uint64_t squares = 0;
            bool large = false;
            for (size_t i = 0; i < m; ++i) {
                const double magnitude = std::fabs(present[i] ? values[i] : 0.0);
                large |= magnitude >= largest;
                const auto a = static_cast<uint64_t>(std::min(magnitude, largest));
                squares += a * a;
            }
            // The total of every clone: a thread past the bound stops the others at their next
            // batch, not only at the merge.
            const uint64_t total =
                m_all_squares->fetch_add(large ? exact_bound : squares, std::memory_order_relaxed) +
                squares;
            if (large || total >= exact_bound) throw dm_summary_inexact();
        }
    }
}

std::unique_ptr<dm_aggregate_accumulator> dm_summary_accumulator::clone() const {
    auto copy = std::make_unique<dm_summary_accumulator>(
        m_key_columns, m_key_types, m_target_column, m_target_type, m_check_exact, m_opener);
    copy->m_all_squares = m_all_squares;
    return copy;
}

void dm_summary_accumulator::merge(const dm_aggregate_accumulator& other_base) {
    const auto& other = static_cast<const dm_summary_accumulator&>(other_base);
    const std::vector<size_t>& firsts = other.first_rows();
    if (firsts.empty()) return;
    if (!m_merge_table) m_merge_table = m_opener();
    std::vector<uint32_t> mine(firsts.size());
    m_index.assign(*m_merge_table, firsts.data(), firsts.size(), mine.data());
    if (m_groups.size() < m_index.group_num()) m_groups.resize(m_index.group_num());
    for (size_t g = 0; g < firsts.size(); ++g) {
        dm_summary_group& to = m_groups[mine[g]];
        const dm_summary_group& from = other.m_groups[g];
        to.count += from.count;
        to.sum += from.sum;
        to.sum_of_squares += from.sum_of_squares;
    }
}

}  // namespace qel::dm::processor::accumulator
