/*
 * Converts row lists to and from their stored bytes, by plain copy on a 64-bit little-endian host
 * and byte by byte elsewhere, and does the size arithmetic that checks a stored count against its
 * BLOB.
 */
#include "qel/dm/persistent/dm_row_blob.h"

#include <bit>
#include <cstring>

#include "qel/dm/util/dm_sqldb.h"

namespace qel::dm::persistent {

namespace {
constexpr bool k_native_layout = std::endian::native == std::endian::little && sizeof(size_t) == 8;
const unsigned char k_empty_blob = 0;
}  // namespace

void bind_row_blob(util::dm_sqldb& db, int index, const std::vector<size_t>& rows,
                   std::vector<unsigned char>& scratch) {
    if (rows.empty()) {
        // An empty vector's data() may be null, and SQLite binds a null pointer as NULL rather
        // than as a zero-length BLOB.
        db.bind_blob(index, &k_empty_blob, 0);
        return;
    }
    if constexpr (k_native_layout) {
        db.bind_blob(index, rows.data(), rows.size() * sizeof(size_t));
    } else {
        scratch.resize(rows.size() * 8);
        for (size_t i = 0; i < rows.size(); ++i) {
            uint64_t value = rows[i];
            for (int b = 0; b < 8; ++b) {
                scratch[i * 8 + b] = static_cast<unsigned char>(value & 0xff);
                value >>= 8;
            }
        }
        db.bind_blob(index, scratch.data(), scratch.size());
    }
}

// The caller guarantees count x 8 readable bytes, the condition blob_size_matches tests; nothing
// is checked here.
void decode_row_blob(const unsigned char* bytes, uint64_t count, std::vector<size_t>& rows) {
    rows.resize(static_cast<size_t>(count));
    if (count == 0) return;
    if constexpr (k_native_layout) {
        std::memcpy(rows.data(), bytes, static_cast<size_t>(count) * 8);
    } else {
        for (size_t i = 0; i < count; ++i) {
            uint64_t value = 0;
            // Starts at the highest byte: 01 02 followed by six zeros gives 0x0201 = 513.
            for (int b = 7; b >= 0; --b) value = (value << 8) | bytes[i * 8 + b];
            rows[i] = static_cast<size_t>(value);
        }
    }
}

std::string expected_blob_size_text(int64_t count) {
    const bool negative = count < 0;
    // 128 bits hold even the lowest int64_t, whose size is 2^66; a count of -3 gives "-24".
    unsigned __int128 size =
        static_cast<unsigned __int128>(negative ? -static_cast<__int128>(count)
                                                : static_cast<__int128>(count)) *
        8;
    std::string text;
    do {
        text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(size % 10)));
        size /= 10;
    } while (size != 0);
    if (negative) text.insert(text.begin(), '-');
    return text;
}

bool blob_size_matches(uint64_t blob_size, int64_t count) {
    // In 64 bits a count of 2^61 would wrap to 0 and match an empty BLOB.
    return count >= 0 && static_cast<unsigned __int128>(count) * 8 == blob_size;
}

}  // namespace qel::dm::persistent
