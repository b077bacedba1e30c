#include "qel/dm/platform/dm_code_page.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace qel::dm::platform {

namespace {

// One descriptor per thread and direction: iconv descriptors carry shift state and must not be
// shared, and opening one per call would cost more than most conversions.
class converter {
  public:
    converter(const char* from, const char* to) : from_(from), to_(to) {
        handle_ = ::iconv_open(to, from);
        if (handle_ == reinterpret_cast<iconv_t>(-1)) {
            throw std::runtime_error(std::string("iconv_open failed: from=") + from + " to=" + to);
        }
    }
    ~converter() { ::iconv_close(handle_); }
    converter(const converter&) = delete;
    converter& operator=(const converter&) = delete;

    bool matches(const char* from, const char* to) const {
        return std::strcmp(from, from_) == 0 && std::strcmp(to, to_) == 0;
    }
    iconv_t handle() const { return handle_; }

  private:
    const char* from_;
    const char* to_;
    iconv_t handle_;
};

converter& converter_for(const char* from, const char* to) {
    thread_local std::vector<std::unique_ptr<converter>> converters;
    for (auto& c : converters) {
        if (c->matches(from, to)) return *c;
    }
    converters.push_back(std::make_unique<converter>(from, to));
    return *converters.back();
}

// Length of the UTF-8 character starting at `p` when it is well formed, else 0.
size_t utf8_sequence_length(const unsigned char* p, size_t left) {
    const unsigned char lead = p[0];
    size_t length = 0;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    else
        return 0;
    if (left < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
    }
    return length;
}

}  // namespace

void convert_code_page(const char* from, const char* to, const char* bytes, size_t count,
                       std::string_view replacement, std::string& result) {
    // Built aside, so that the input may live inside `result`.
    std::string out;
    if (count == 0) {
        result.clear();
        return;
    }
    const iconv_t handle = converter_for(from, to).handle();
    ::iconv(handle, nullptr, nullptr, nullptr, nullptr);  // reset any shift state

    const bool from_utf8 = std::strcmp(from, dm_encoding_utf8) == 0;
    char* in = const_cast<char*>(bytes);
    size_t in_left = count;
    out.resize(count * 2 + 16);
    size_t written = 0;
    while (in_left > 0) {
        char* dest = out.data() + written;
        size_t dest_left = out.size() - written;
        const size_t converted = ::iconv(handle, &in, &in_left, &dest, &dest_left);
        const int error = errno;
        written = out.size() - dest_left;
        if (converted != static_cast<size_t>(-1)) break;
        if (error == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        // EILSEQ (invalid or unrepresentable) or EINVAL (cut off at the end): replace one
        // character, or one byte when the input is not even well formed, and go on.
        size_t skip = 1;
        if (error == EILSEQ && from_utf8) {
            const size_t length =
                utf8_sequence_length(reinterpret_cast<const unsigned char*>(in), in_left);
            if (length > 0) skip = length;
        }
        if (error == EINVAL) skip = in_left;
        if (out.size() - written < replacement.size())
            out.resize(out.size() * 2 + replacement.size());
        std::memcpy(out.data() + written, replacement.data(), replacement.size());
        written += replacement.size();
        in += skip;
        in_left -= skip;
        ::iconv(handle, nullptr, nullptr, nullptr, nullptr);
    }
    // Flush any pending shift sequence (none for these encodings, but iconv asks for it).
    for (;;) {
        char* dest = out.data() + written;
        size_t dest_left = out.size() - written;
        const size_t flushed = ::iconv(handle, nullptr, nullptr, &dest, &dest_left);
        const int error = errno;
        written = out.size() - dest_left;
        if (flushed != static_cast<size_t>(-1) || error != E2BIG) break;
        out.resize(out.size() * 2);
    }
    out.resize(written);
    result = std::move(out);
}

}  // namespace qel::dm::platform
