// The values of stacked charts: target columns split at a base value into the part above it and
// the part below it, then optionally accumulated down the rows, stacked across the columns, or
// both, and normalised to percentages.
//
// split_at_base(value, present, base, above, below): a present value greater than the base goes
//   above (the base below); a present value not greater than it, NaN included, goes below (the
//   base above); a missing value leaves the base in both.
// transform_stacked(method, base, normalize, above, below): above and below hold one vector per
//   target column (in column order), each with one value per row. By method (exact text):
//   "cumulate": each column on its own: cell i = base + the sum of cells 0..i. Normalised: with
//     e the column's last cell, every cell becomes 0 when e is 0 or the base, else cell / |e|
//     * 100.
//   "stack": from the second column on, each cell adds the (already stacked) cell of the column
//     before. Normalised: each row of both tables is divided by (|last column of below| + |last
//     column of above|) / 100 of that row, unless that is 0.
//   "cumulate_stack": each column's running sum (from 0) plus the (already transformed) cell of
//     the column before. Normalised, with at least one column and one row: every cell of both
//     tables is divided by (|below's last cell of the last column| + |above's|) / 100, unless
//     that is 0.
//   any other text: no change.
//   The normalising factors of "stack" and "cumulate_stack" are taken from both tables before
//   either is divided, so that above and below are scaled alike.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <vector>

namespace qel::dm::processor {

inline void split_at_base(double value, bool present, double base, double& above, double& below) {
    if (!present) {
        above = base;
        below = base;
    } else if (value > base) {
        above = value;
        below = base;
    } else {
        above = base;
        below = value;
    }
}

void transform_stacked(const std::string& method, double base, bool normalize,
                       std::vector<std::vector<double>>& above,
                       std::vector<std::vector<double>>& below);

}  // namespace qel::dm::processor
