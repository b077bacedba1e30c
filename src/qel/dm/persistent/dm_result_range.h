// dm_result_range: the window applied to a row list before it is returned: at most max_row_num
// entries starting at position start_row_seq. Each bound is optional (both start unset); a getter
// of an unset bound fails with DM_SYS_UNKNOWN_ERROR.
//
// Thread safety: a value object.
#pragma once

#include <cstddef>

namespace qel::dm::persistent {

class dm_result_range {
  public:
    dm_result_range() = default;
    dm_result_range(const dm_result_range&) = default;
    dm_result_range& operator=(const dm_result_range&) = default;
    virtual ~dm_result_range();

    void set_max_row_num(size_t max_row_num) {
        m_max_row_num = max_row_num;
        m_has_max_row_num = true;
    }
    void set_start_row_seq(size_t start_row_seq) {
        m_start_row_seq = start_row_seq;
        m_has_start_row_seq = true;
    }
    bool has_max_row_num() const { return m_has_max_row_num; }
    bool has_start_row_seq() const { return m_has_start_row_seq; }
    // Unset: DM_SYS_UNKNOWN_ERROR "max_row_num does not registered".
    size_t get_max_row_num() const;
    // Unset: DM_SYS_UNKNOWN_ERROR "start row index does not registered".
    size_t get_start_row_seq() const;

  private:
    size_t m_max_row_num = 0;
    bool m_has_max_row_num = false;
    size_t m_start_row_seq = 0;
    bool m_has_start_row_seq = false;
};

}  // namespace qel::dm::persistent
