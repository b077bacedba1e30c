// Fuzz target: a client's regex filter pattern read by translate_ecma_regex. Any input must end
// in a translation or a boost::regex_error, never a crash; Boost must accept every translation
// (a pattern the grammar accepts is never refused by Boost afterwards), and matching it on a
// short text ends in a result or Boost's own limit error.
//
// Input: the first byte gives the length of the text (up to 31 bytes) taken from the input's end;
// the rest is the pattern.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "qel/dm/processor/filter/dm_ecma_regex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t text_size = std::min<size_t>(data[0] % 32, size - 1);
    const std::string pattern(reinterpret_cast<const char*>(data) + 1, size - 1 - text_size);
    const std::string text(reinterpret_cast<const char*>(data) + size - text_size, text_size);
    boost::regex compiled;
    try {
        qel::dm::processor::filter::translate_ecma_regex(pattern);
    } catch (const boost::regex_error&) {
        return 0;  // refused: the error every caller reports
    }
    try {
        compiled = qel::dm::processor::filter::compile_ecma_regex(pattern);
    } catch (const std::exception&) {
        std::abort();  // Boost refused a translation
    }
    try {
        (void)boost::regex_match(text, compiled);
    } catch (const std::runtime_error&) {
        // Boost's complexity or memory limit
    }
    return 0;
}
