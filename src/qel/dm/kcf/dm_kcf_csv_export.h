// export_csv: writes a column file as CSV (RFC 4180, UTF-8, CR-less "\n" line ends).
//
// The first line holds the column names, then one line per row. Integers are written in decimal;
// reals in the shortest form that reads back to the same double, with ".0" added to integral
// values so that an import infers a real column again; NaN as "NaN"; missing integers and reals
// as empty cells; category cells as their texts. The time columns that the metadata file beside
// the column file lists (dm_kcf_sidecar.h) are written as ISO 8601 texts in their recorded form. A
// field is quoted when it holds a comma, a double quote, a line break, begins or ends with a blank,
// or begins with a byte-order mark.
//
// Errors: the reader's dm_exceptions for the column file, dm_kcf_sidecar_error for a metadata
// file that cannot be read or does not describe the column file, DM_SYS_FAILED_CREATING_FILE
// when out fails.
//
// Thread safety: free of shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace qel::dm::kcf {

// progress (optional) is called now and then with the rows written and the rows in all.
void export_csv(const std::string& kcf_path, std::ostream& out,
                const std::function<void(uint64_t done, uint64_t total)>& progress = {});

// Appends text to line as one CSV field, quoted when needed.
void append_csv_field(std::string& line, std::string_view text);
// Appends a real in the form described above.
void append_csv_real(std::string& line, double value);

}  // namespace qel::dm::kcf
