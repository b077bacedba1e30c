// dm_value_collector<T>: the present values of one int_t (T = int64_t) or double_t (T = double)
// column at the rows it is fed, in row-list order; NaN values are left out like missing cells
// (they have no place on an axis). For the box plots.
//
// Driven by dm_aggregator, the collector and its clones share one buffer of a value per row of
// the list (begin_list; its pages are touched only where values are written): each clone writes
// its block's values from its block's first position on (begin_block), and a merge, in block
// order, only notes where the other's values lie. collected() then moves the blocks' values
// together (a block moves only when the blocks before it skipped rows) and gives them as one span.
// So every value is written once, into memory taken once, with no growing buffer and no copy at
// the merge. Fed without begin_list (row by row, or by another driver), it keeps its values in a
// vector of its own and a merge appends the other's.
//
// Thread safety: none (see dm_aggregate_accumulator); clones write disjoint parts of the shared
// buffer.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "qel/dm/platform/dm_memory.h"
#include "qel/dm/processor/accumulator/dm_column_batch.h"
#include "qel/dm/processor/dm_aggregate_accumulator.h"

namespace qel::dm::processor::accumulator {

template <typename T>
class dm_value_collector : public dm_aggregate_accumulator {
    static_assert(std::is_same_v<T, int64_t> || std::is_same_v<T, double>);

  public:
    explicit dm_value_collector(size_t column_index) : column_index(column_index) {}

    void begin_list(size_t rows) override {
        m_shared = std::make_shared<buffer>(rows);
        m_parts.clear();
        m_own.clear();
        m_begin = m_end = 0;
    }
    void begin_block(size_t first, size_t count) override {
        m_begin = m_end = first;
        m_limit = first + count;
    }
    void accumulate(table::dm_table& table, size_t row) override {
        accumulate_rows(table, &row, 1);
    }
    void accumulate_rows(table::dm_table& table, const size_t* rows, size_t count) override {
        T values[batch_rows];
        uint8_t present[batch_rows];
        for (size_t b = 0; b < count; b += batch_rows) {
            const size_t m = std::min(batch_rows, count - b);
            const size_t* p = rows + b;
            const bool run = is_contiguous(p, m);
            if constexpr (std::is_same_v<T, int64_t>) {
                if (run) {
                    table.read_int64_run(column_index, p[0], m, values, present);
                } else {
                    table.read_int64_at(column_index, p, m, values, present);
                }
            } else {
                if (run) {
                    table.read_double_run(column_index, p[0], m, values, present);
                } else {
                    table.read_double_at(column_index, p, m, values, present);
                }
                for (size_t i = 0; i < m; ++i) present[i] &= std::isnan(values[i]) ? 0 : 1;
            }
            if (m_shared != nullptr && m_end + m <= m_limit) {
                T* out = m_shared->data.get() + m_end;
                size_t kept = 0;
                for (size_t i = 0; i < m; ++i) {
                    out[kept] = values[i];
                    kept += present[i] != 0 ? 1 : 0;
                }
                m_end += kept;
            } else {
                for (size_t i = 0; i < m; ++i) {
                    if (present[i]) m_own.push_back(values[i]);
                }
            }
        }
    }
    std::unique_ptr<dm_aggregate_accumulator> clone() const override {
        auto copy = std::make_unique<dm_value_collector>(column_index);
        copy->m_shared = m_shared;
        return copy;
    }
    void merge(const dm_aggregate_accumulator& other) override {
        const auto& o = static_cast<const dm_value_collector&>(other);
        if (m_shared != nullptr && o.m_shared == m_shared && o.m_own.empty()) {
            if (o.m_end > o.m_begin) m_parts.emplace_back(o.m_begin, o.m_end - o.m_begin);
        } else {
            m_own.insert(m_own.end(), o.m_own.begin(), o.m_own.end());
        }
    }

    // The values collected, in row-list order; valid until the next begin_list or release. (After
    // begin_list, rows fed outside a block, which dm_aggregator never does, come after the rest.)
    std::span<T> collected() {
        if (m_shared == nullptr) return std::span<T>(m_own);
        T* data = m_shared->data.get();
        size_t at = 0;
        for (const auto& [first, count] : m_parts) {
            if (first != at) std::memmove(data + at, data + first, count * sizeof(T));
            at += count;
        }
        m_parts.assign(1, {0, at});
        if (m_own.empty()) return std::span<T>(data, at);
        m_own.insert(m_own.begin(), data, data + at);
        m_shared.reset();
        m_parts.clear();
        return std::span<T>(m_own);
    }
    // Lets the values go.
    void release() {
        m_shared.reset();
        m_parts.clear();
        std::vector<T>().swap(m_own);
    }

    size_t column_index;

  private:
    // A value per row of the list, left uninitialised (written before it is read).
    struct buffer {
        explicit buffer(size_t rows) : data(new T[rows]) {
            platform::advise_huge_pages(data.get(), rows * sizeof(T));
        }
        std::unique_ptr<T[]> data;
    };

    std::shared_ptr<buffer> m_shared;
    // A clone's block: its values are [m_begin, m_end) of the buffer, at most up to m_limit.
    size_t m_begin = 0, m_end = 0, m_limit = 0;
    // The original's blocks in list order: (first, count) in the buffer.
    std::vector<std::pair<size_t, size_t>> m_parts;
    std::vector<T> m_own;  // without a shared buffer
};

}  // namespace qel::dm::processor::accumulator
