// Advice to the operating system about memory that a caller is about to fill.
#pragma once

#include <cstddef>
#include <vector>

namespace qel::dm::platform {

// Asks for huge pages behind the whole 2 MiB pages inside [data, data + bytes), so that filling
// a large fresh buffer (a row list of millions of positions) takes one page fault per 2 MiB
// instead of one per 4 KiB. Only advice: ranges smaller than a huge page, systems without
// transparent huge pages and every failure leave the memory as it is.
void advise_huge_pages(const void* data, size_t bytes) noexcept;

// Reserves room for count elements and asks for huge pages behind the whole buffer: for an
// output about to be filled. Pages never written are never used, so reserving for the worst case
// costs address space, not memory.
template <class T>
void reserve_with_huge_pages(std::vector<T>& v, size_t count) {
    v.reserve(count);
    advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace qel::dm::platform
