/*
 * Shrinks a buffer to the whole 2 MiB pages inside it and passes that range to madvise, whose
 * result is ignored.
 */
#include "qel/dm/platform/dm_memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace qel::dm::platform {

void advise_huge_pages(const void* data, size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t huge_page = uintptr_t{2} << 20;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
    // The start rounds up and the end down: bytes 1 MiB to 7 MiB give 2 MiB to 6 MiB.
    const uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
    const uintptr_t last = (begin + bytes) & ~(huge_page - 1);
    if (data == nullptr || bytes < huge_page || last <= first) return;
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace qel::dm::platform
