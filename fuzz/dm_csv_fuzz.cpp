// Fuzz target of the CSV reader used by the column-file import.
//
// Any input must end in records or a dm_csv_error, never in a crash or a read out of bounds.
// Each record read is also written back with the export's quoting and read again: the fields
// must come back unchanged, which ties the writer's quoting to the reader's rules. A field that
// is an ISO time text must be written back unchanged from its seconds when its fraction has at
// most 3 digits (the double holds milliseconds at every date of years 0000..9999).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "qel/dm/kcf/dm_csv_reader.h"
#include "qel/dm/kcf/dm_kcf_csv_export.h"
#include "qel/dm/kcf/dm_kcf_csv_import.h"
#include "qel/dm/kcf/dm_kcf_iso_time.h"

using qel::dm::kcf::dm_csv_error;
using qel::dm::kcf::dm_csv_reader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A small read buffer puts quotes, CR LF pairs and UTF-8 sequences on its edges.
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    dm_csv_reader reader(in, 5);
    try {
        while (reader.next()) {
            std::vector<std::string> fields;
            std::string line;
            for (size_t i = 0; i < reader.field_count(); ++i) {
                fields.emplace_back(reader.field(i));
                int32_t int_value;
                double real_value;
                qel::dm::kcf::parse_csv_int(fields.back(), int_value);
                qel::dm::kcf::parse_csv_real(fields.back(), real_value);
                qel::dm::kcf::dm_iso_time_form form;
                double seconds = 0;
                if (qel::dm::kcf::parse_iso_time(fields.back(), seconds, form) &&
                    form.fraction_digits <= 3 &&
                    !qel::dm::kcf::round_trips(fields.back(), seconds, form)) {
                    std::abort();
                }
                if (i > 0) line += ',';
                qel::dm::kcf::append_csv_field(line, fields.back());
            }
            line += '\n';
            std::istringstream again_in(line);
            dm_csv_reader again(again_in, 64);
            if (!again.next() || again.field_count() != fields.size()) std::abort();
            for (size_t i = 0; i < fields.size(); ++i) {
                if (again.field(i) != fields[i]) std::abort();
            }
            if (again.next()) std::abort();
            if (reader.bytes_consumed() > size) std::abort();
        }
    } catch (const dm_csv_error&) {
        // Bad input is reported, which is all that is asked.
    }
    return 0;
}
