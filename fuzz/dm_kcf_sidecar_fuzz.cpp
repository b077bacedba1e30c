// Fuzz target of the metadata file beside a column file.
//
// Any input must end in metadata or a dm_kcf_sidecar_error, never in a crash. Metadata read is
// written again and read back: it must come back equal, which ties the writer to the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qel/dm/kcf/dm_kcf_sidecar.h"

using qel::dm::kcf::dm_kcf_sidecar;
using qel::dm::kcf::dm_kcf_sidecar_error;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    dm_kcf_sidecar sidecar;
    try {
        sidecar = qel::dm::kcf::parse_kcf_sidecar(text);
    } catch (const dm_kcf_sidecar_error&) {
        return 0;  // bad input is reported, which is all that is asked
    }
    try {
        if (qel::dm::kcf::parse_kcf_sidecar(qel::dm::kcf::kcf_sidecar_json(sidecar)) != sidecar) {
            std::abort();
        }
    } catch (const dm_kcf_sidecar_error&) {
        std::abort();
    }
    return 0;
}
