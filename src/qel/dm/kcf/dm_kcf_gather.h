// Copying one column's cells out of the fixed-width records of a column file into a contiguous
// buffer, applying the missing-value rules on the way (the bulk reads of dm_kcf_file).
//
// Each function copies rows cells: the cell of row i lies at p + i x stride. Doing the rule in the
// same pass as the copy keeps the bulk reads close to the speed of a plain scan of the records:
// a second pass over the buffer costs as much as the copy itself. A stride of one cell (a
// contiguous copy of the column) is read with whole-register loads.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qel::dm::kcf {

// The cell layout and the missing values are those of dm_kcf_format.h.

// 32-bit integers; returns how many are the missing value (kcf_missing_int).
size_t gather_int32(const char* p, uint64_t stride, size_t rows, int32_t* out);
// Reals; returns how many are missing (is_kcf_missing_double: +/-infinity; NaN is a value).
size_t gather_double(const char* p, uint64_t stride, size_t rows, double* out);
// Category ids; returns false when any id is negative or not below limit (limit <= 2^31).
bool gather_category_ids(const char* p, uint64_t stride, size_t rows, int32_t* out, uint32_t limit);

}  // namespace qel::dm::kcf
