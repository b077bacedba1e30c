// Feeds arbitrary bytes to the typed column stream reader (the Arrow IPC import's pipe from
// its Node.js reader) in pieces of varying size, writing the column file into memory. Any
// input must end in success, a dm_typed_stream_error or a dm_exception; the sanitizers catch
// reads outside the stream and allocations beyond the bytes that arrived.
#include <algorithm>
#include <boost/log/core.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "qel/dm/kcf/dm_kcf_typed_stream.h"
#include "qel/dm/util/dm_exception.h"

namespace {

using namespace qel::dm::kcf;

// Keeps only the byte count: the reader's writes are what is under test, not the file.
class memory_file : public dm_kcf_output_file {
  public:
    int write(const char*, size_t n) override {
        size_ += n;
        return 0;
    }
    int close() override { return 0; }

  private:
    size_t size_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        boost::log::core::get()->set_logging_enabled(false);
        return true;
    }();
    (void)quiet;
    // The first byte sets the largest piece a read hands out (1..256), as pipes cut streams.
    if (size == 0) return 0;
    const size_t piece = size_t{data[0]} + 1;
    size_t at = 1;
    const dm_typed_stream_read read = [&](char* out, size_t n) {
        const size_t k = std::min({n, piece, size - at});
        std::memcpy(out, data + at, k);
        at += k;
        return k;
    };
    dm_typed_stream_options options;
    if (piece % 2 == 0) options.newline_replacement = " ";
    options.opener = [](const std::string&, int&) -> std::unique_ptr<dm_kcf_output_file> {
        return std::make_unique<memory_file>();
    };
    try {
        import_typed_stream(read, "/dev/null/dm_kcf_typed_stream_fuzz.kcf", options);
    } catch (const dm_typed_stream_error&) {
    } catch (const qel::dm::util::dm_exception&) {
    }
    return 0;
}
