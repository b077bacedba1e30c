/*
 * Accumulates and stacks chart values in place, one vector per column, putting the above and below
 * parts through the same step separately. Normalising comes last; for the two stacking methods the
 * divisor is read from the finished last columns of both tables, so below needs as many columns
 * and rows as above.
 */
#include "qel/dm/processor/dm_stacked_values.h"

#include <cmath>

namespace qel::dm::processor {

namespace {

using columns = std::vector<std::vector<double>>;

void cumulate(double base, bool normalize, columns& table) {
    for (std::vector<double>& column : table) {
        double s = base;
        for (double& cell : column) {
            s += cell;
            cell = s;
        }
        if (!normalize || column.empty()) continue;
        // Copied before the loop because the last cell is itself rescaled: base 0 with cells 1, 3
        // gives 1, 4 and then 25, 100.
        const double e = column.back();
        for (double& cell : column) cell = e == 0 || e == base ? 0 : cell / std::fabs(e) * 100;
    }
}

void stack(columns& table) {
    for (size_t c = 1; c < table.size(); ++c) {
        for (size_t r = 0; r < table[c].size(); ++r) table[c][r] += table[c - 1][r];
    }
}

void cumulate_stack(columns& table) {
    for (size_t c = 0; c < table.size(); ++c) {
        double s = 0;
        for (size_t r = 0; r < table[c].size(); ++r) {
            // s sums the raw cells, read before the write: columns 1, 2 and 3, 4 become 1, 3 and
            // 4, 10.
            s += table[c][r];
            table[c][r] = c == 0 ? s : s + table[c - 1][r];
        }
    }
}

void divide_row(columns& table, size_t row, double a) {
    for (std::vector<double>& column : table) column[row] /= a;
}

}  // namespace

void transform_stacked(const std::string& method, double base, bool normalize, columns& above,
                       columns& below) {
    if (method == "cumulate") {
        cumulate(base, normalize, above);
        cumulate(base, normalize, below);
    } else if (method == "stack") {
        stack(above);
        stack(below);
        if (!normalize || above.empty()) return;
        for (size_t r = 0; r < above.back().size(); ++r) {
            // A hundredth of the combined height: below -1 and above 3 give 0.04, hence -25 and
            // 75.
            const double a = (std::fabs(below.back()[r]) + std::fabs(above.back()[r])) / 100;
            if (a == 0) continue;
            divide_row(above, r, a);
            divide_row(below, r, a);
        }
    } else if (method == "cumulate_stack") {
        cumulate_stack(above);
        cumulate_stack(below);
        if (!normalize || above.empty() || above.back().empty()) return;
        const double a = (std::fabs(below.back().back()) + std::fabs(above.back().back())) / 100;
        if (a == 0) return;
        for (size_t r = 0; r < above.back().size(); ++r) {
            divide_row(above, r, a);
            divide_row(below, r, a);
        }
    }
}

}  // namespace qel::dm::processor
