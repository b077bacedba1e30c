// The pipe string, the unit of the master-worker protocol: 8 bytes of length (unsigned 64-bit,
// least significant byte first), then that many bytes (nothing when the length is 0). A reader
// keeps the bytes up to the first zero byte.
//
// The stream underneath has no message boundaries: the reader asks its source again and again
// until the announced length has arrived, and grows its buffer as bytes come in, so a lying
// length costs nothing before the bytes exist.
//
// read_pipe_string(source, max_size, out):
//   true   one string read into `out`;
//   false  the stream ended cleanly before the first byte of the string (the peer closed);
//   raises DM_SYS_FAILED_READING_PIPE (logged at error level) when the stream ends inside a
//   string ("ReadFile() error: ERROR_BROKEN_PIPE", no message) or the length exceeds `max_size`
//   ("pipe string too long: length=<n> max=<max>", message "length=<n> max=<max>"); the
//   connection must then be given up. Failures of the source itself propagate unchanged.
//
// Thread safety: stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qel::dm::util {

inline constexpr std::size_t pipe_string_header_size = 8;

// One read of at most `size` bytes into `buffer`: the count read, 0 at the end of the stream.
// Raises on failure.
using dm_pipe_source = std::function<std::size_t(char* buffer, std::size_t size)>;

// The 8 length bytes of a string of `length` bytes.
void encode_pipe_string_header(std::uint64_t length, char (&header)[pipe_string_header_size]);
std::uint64_t decode_pipe_string_header(const char (&header)[pipe_string_header_size]);

// Header and bytes in one text (what a writer sends).
std::string encode_pipe_string(const std::string& text);

bool read_pipe_string(const dm_pipe_source& source, std::uint64_t max_size, std::string& out);

}  // namespace qel::dm::util
