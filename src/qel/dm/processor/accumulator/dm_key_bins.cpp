/*
 * Turns the cells of one column into bin numbers, with size() standing for no bin. The two kinds
 * of key take separate paths. Numeric keys are sorted once in the constructor and binary-searched
 * for each row. Text keys are resolved by prepare into an array indexed by dictionary id, so bins
 * does one array read per row and compares no strings.
 */
#include "qel/dm/processor/accumulator/dm_key_bins.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "qel/dm/processor/accumulator/dm_column_batch.h"

namespace qel::dm::processor::accumulator {

dm_key_bins::dm_key_bins(int type, std::vector<double> number_keys,
                         std::vector<std::string> text_keys)
    : m_type(type), m_numbers(std::move(number_keys)), m_texts(std::move(text_keys)) {
    // The keys sorted, each with its first position (a NaN key equals nothing; -0.0 equals 0.0).
    for (size_t k = 0; k < m_numbers.size(); ++k) {
        if (!std::isnan(m_numbers[k])) {
            m_sorted.push_back({m_numbers[k] == 0 ? 0.0 : m_numbers[k], static_cast<uint32_t>(k)});
        }
    }
    // Equal values are ordered by bin because the erase below keeps the first of each run: keys
    // {5, 2, 5} sort to (2, bin 1), (5, bin 0), (5, bin 2), and (5, bin 2) is dropped.
    std::sort(m_sorted.begin(), m_sorted.end(), [](const number_key& a, const number_key& b) {
        return a.value < b.value || (a.value == b.value && a.bin < b.bin);
    });
    m_sorted.erase(
        std::unique(m_sorted.begin(), m_sorted.end(),
                    [](const number_key& a, const number_key& b) { return a.value == b.value; }),
        m_sorted.end());
}

void dm_key_bins::prepare(table::dm_table& table, size_t col) {
    if (m_type != table::category_t) return;
    std::unordered_map<std::string, uint32_t> bin_of_text;
    // Walks backwards so that the first of several equal texts is written last and wins: for {"a",
    // "b", "a"}, "a" gets 2, then 0.
    for (size_t k = m_texts.size(); k-- > 0;) bin_of_text[m_texts[k]] = static_cast<uint32_t>(k);
    const size_t entries = table.get_category_num(col);
    // Entries that match no key, or whose text can't be read, keep this value.
    m_bin_of_id.assign(entries, static_cast<uint32_t>(size()));
    std::string text;
    for (size_t id = 0; id < entries; ++id) {
        if (!table.get_category_id_value(col, static_cast<int>(id), text)) continue;
        const auto found = bin_of_text.find(text);
        if (found != bin_of_text.end()) m_bin_of_id[id] = found->second;
    }
}

void dm_key_bins::bins(table::dm_table& table, size_t col, const size_t* rows, size_t count,
                       uint32_t* out) const {
    const uint32_t none = static_cast<uint32_t>(size());
    if (m_type == table::category_t) {
        int32_t ids[batch_rows];
        read_category_batch(table, col, rows, count, ids);
        for (size_t i = 0; i < count; ++i) {
            const int32_t id = ids[i];
            // An id outside the prepared array, negative ones included, counts as no bin.
            out[i] = id >= 0 && static_cast<size_t>(id) < m_bin_of_id.size()
                         ? m_bin_of_id[static_cast<size_t>(id)]
                         : none;
        }
        return;
    }
    double values[batch_rows];
    uint8_t present[batch_rows];
    read_numeric_batch(table, col, m_type, rows, count, values, present);
    for (size_t i = 0; i < count; ++i) {
        out[i] = none;
        if (!present[i] || std::isnan(values[i])) continue;
        const auto found =
            std::lower_bound(m_sorted.begin(), m_sorted.end(), values[i],
                             [](const number_key& key, double v) { return key.value < v; });
        // The search gives the first key not below the value, so equality must still be tested:
        // with keys 2 and 5, a 3 lands on 5.
        if (found != m_sorted.end() && found->value == values[i]) out[i] = found->bin;
    }
}

}  // namespace qel::dm::processor::accumulator
