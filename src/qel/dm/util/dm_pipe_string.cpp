/*
 * Encodes and decodes strings framed by a fixed-size length header. The reader first collects the
 * whole header, checks the length against the caller's limit, then pulls the body in bounded steps
 * through the same loop that read the header. It relies on the source returning 0 only at the end
 * of the stream, which is how a clean close is told from a broken string.
 */
#include "qel/dm/util/dm_pipe_string.h"

#include <algorithm>
#include <cstring>

#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::util {

namespace {

// Upper bound on how far the body buffer grows ahead of received data: 1 MiB.
constexpr std::size_t growth_step = std::size_t{1} << 20;

[[noreturn]] void raise_broken_pipe() {
    DM_LOG(error) << "ReadFile() error: ERROR_BROKEN_PIPE";
    throw dm_exception(DM_SYS_FAILED_READING_PIPE);
}

// Reads exactly `size` bytes unless the stream ends first; returns the count read.
std::size_t read_fully(const dm_pipe_source& source, char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const std::size_t n = source(buffer + done, size - done);
        if (n == 0) break;
        // The clamp keeps `done` within `size` even if a source reports more than it was asked
        // for.
        done += std::min(n, size - done);
    }
    return done;
}

}  // namespace

void encode_pipe_string_header(std::uint64_t length, char (&header)[pipe_string_header_size]) {
    for (std::size_t i = 0; i < pipe_string_header_size; ++i) {
        // Shifting makes the byte order independent of the machine: 300 (0x012c) becomes 2c 01
        // followed by six zero bytes.
        header[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    }
}

std::uint64_t decode_pipe_string_header(const char (&header)[pipe_string_header_size]) {
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < pipe_string_header_size; ++i) {
        // Without the unsigned char cast, a byte of 0x80 or more would be sign-extended where char
        // is signed and set all higher bits.
        length |= static_cast<std::uint64_t>(static_cast<unsigned char>(header[i])) << (8 * i);
    }
    return length;
}

std::string encode_pipe_string(const std::string& text) {
    char header[pipe_string_header_size];
    encode_pipe_string_header(text.size(), header);
    std::string out(header, pipe_string_header_size);
    out += text;
    return out;
}

bool read_pipe_string(const dm_pipe_source& source, std::uint64_t max_size, std::string& out) {
    out.clear();
    char header[pipe_string_header_size];
    const std::size_t got = read_fully(source, header, pipe_string_header_size);
    // No byte at all is a clean end; one to seven bytes mean the stream broke inside the header.
    if (got == 0) return false;
    if (got < pipe_string_header_size) raise_broken_pipe();
    const std::uint64_t length = decode_pipe_string_header(header);
    // Must come before the body loop, so that an excessive length is refused before memory is
    // reserved for it.
    if (length > max_size) {
        const std::string facts =
            "length=" + std::to_string(length) + " max=" + std::to_string(max_size);
        raise_logged(DM_SYS_FAILED_READING_PIPE, "pipe string too long: ", facts);
    }
    std::string bytes;
    std::size_t have = 0;
    // A length of 2.5 MiB is read in steps of 1, 1 and 0.5 MiB; a length of 0 skips the loop and
    // gives an empty string.
    while (have < length) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - have, growth_step));
        bytes.resize(have + want);
        const std::size_t n = read_fully(source, bytes.data() + have, want);
        have += n;
        if (n < want) raise_broken_pipe();
    }
    // Cut only after all announced bytes are consumed, so the stream stands at the next header.
    // The seven bytes "abc", zero, "def" yield "abc".
    const std::size_t zero = bytes.find('\0');
    if (zero != std::string::npos) bytes.resize(zero);
    out = std::move(bytes);
    return true;
}

}  // namespace qel::dm::util
