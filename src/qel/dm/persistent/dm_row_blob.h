// Row lists as stored in index_array columns: index_num unsigned 64-bit row numbers, little-endian,
// packed, no header. On a little-endian host the vector's own bytes are the BLOB, so storing and
// loading a list of millions of rows is one copy.
//
// Thread safety: free functions without shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qel::dm::util {
class dm_sqldb;
}

namespace qel::dm::persistent {

// Binds `rows` as the BLOB parameter `index`; `scratch` holds the bytes when the host needs them
// converted and must outlive the statement's step. An empty list binds a zero-length BLOB.
void bind_row_blob(util::dm_sqldb& db, int index, const std::vector<size_t>& rows,
                   std::vector<unsigned char>& scratch);

// Replaces `rows` by the `count` numbers in `bytes`.
void decode_row_blob(const unsigned char* bytes, uint64_t count, std::vector<size_t>& rows);

// 8 x count (the stored index_num) as a decimal text, without overflow for any stored value.
std::string expected_blob_size_text(int64_t count);
// False for a negative count.
bool blob_size_matches(uint64_t blob_size, int64_t count);

}  // namespace qel::dm::persistent
