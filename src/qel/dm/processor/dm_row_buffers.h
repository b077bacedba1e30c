// Spare row-list buffers, kept for reuse instead of freed.
//
// Every page a process takes fresh from the kernel is zeroed before it is handed out, and a large
// buffer that is freed goes straight back to the kernel: a list of millions of rows made anew
// costs that zeroing on every brush step (on a virtual machine whose host reclaims free pages,
// much more). The engines therefore take their scratch lists and their results from here, and the
// row list cache gives back the lists it drops when no reader holds them any more, so that their
// pages are written again instead of taken anew.
//
// At most max_buffers buffers and max_bytes bytes of capacity are kept; a buffer that does not
// fit is freed.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace qel::dm::processor::row_buffers {

inline constexpr size_t max_buffers = 8;
inline constexpr uint64_t max_bytes = uint64_t{512} << 20;

// An empty list whose capacity is at least min_capacity (and at most max_capacity), the smallest
// kept one that is; an empty list without capacity when none is.
std::vector<size_t> take(size_t min_capacity,
                         size_t max_capacity = std::numeric_limits<size_t>::max());
// Keeps list's buffer (emptied) for a later take, if it fits the bounds.
void give(std::vector<size_t>&& list);
// Frees every kept buffer.
void clear();
uint64_t kept_bytes();

}  // namespace qel::dm::processor::row_buffers
