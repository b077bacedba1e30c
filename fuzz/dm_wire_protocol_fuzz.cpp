// Request frames as a client may send them: any bytes, read frame after frame as the receive
// loop does, with a small size limit. Every broken frame must end in an exception, never in a
// crash or a read outside the input.
#include <algorithm>
#include <boost/log/core.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "qel/dm/server/dm_base64.h"
#include "qel/dm/server/dm_wire_protocol.h"

namespace {

class input_source : public qel::dm::server::dm_byte_source {
  public:
    input_source(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    ssize_t receive(char* buffer, size_t size) override {
        // Deliver in uneven pieces, as a network does.
        const size_t n = std::min({size, size_ - at_, static_cast<size_t>(1 + at_ % 7)});
        std::copy(data_ + at_, data_ + at_ + n, buffer);
        at_ += n;
        return static_cast<ssize_t>(n);
    }
    int last_error() const override { return 0; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    boost::log::core::get()->set_logging_enabled(false);
    input_source source(data, size);
    std::string request;
    try {
        while (qel::dm::server::receive_request(source, 4096, request)) {
            if (request.empty()) __builtin_trap();
        }
    } catch (const std::exception&) {
    }
    try {
        const std::string text(reinterpret_cast<const char*>(data), size);
        const std::string decoded = qel::dm::server::base64_decode(text);
        if (!decoded.empty() && decoded.back() == '\0') __builtin_trap();
        if (qel::dm::server::base64_decode(qel::dm::server::base64_encode(decoded)) != decoded)
            __builtin_trap();
    } catch (const std::exception&) {
    }
    return 0;
}
