// Fuzz target for the JSON document parser: any bytes either parse or fail with a dm_exception;
// whatever parses is walked through every view and getter and written back out.
#include <boost/log/core.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qel/dm/util/dm_assoc_data.h"
#include "qel/dm/util/dm_exception.h"

namespace {

using qel::dm::util::dm_assoc_array;
using qel::dm::util::dm_assoc_data;
using qel::dm::util::dm_assoc_node;

void walk_array(dm_assoc_array* array, int depth);

void walk_node(dm_assoc_node* node, int depth) {
    if (depth > 64) return;
    std::vector<std::string> keys;
    node->get_keys(keys);
    std::string text;
    for (const std::string& key : keys) {
        try {
            node->get_type(key);
        } catch (const std::exception&) {
        }
        try {
            node->get_bool(key);
        } catch (const std::exception&) {
        }
        try {
            node->get_int(key);
        } catch (const std::exception&) {
        }
        try {
            node->get_real(key);
        } catch (const std::exception&) {
        }
        try {
            node->get_string(key, text);
        } catch (const std::exception&) {
        }
        try {
            walk_node(node->get_node(key), depth + 1);
        } catch (const std::exception&) {
        }
        try {
            walk_array(node->get_array(key), depth + 1);
        } catch (const std::exception&) {
        }
    }
    node->to_string(text);
}

void walk_array(dm_assoc_array* array, int depth) {
    if (depth > 64) return;
    std::string text;
    const uint32_t size = array->size();
    for (uint32_t i = 0; i <= size; ++i) {  // one past the end on purpose
        try {
            array->get_type(i);
        } catch (const std::exception&) {
        }
        try {
            array->get_int(i);
        } catch (const std::exception&) {
        }
        try {
            array->get_real(i);
        } catch (const std::exception&) {
        }
        try {
            array->get_string(i, text);
        } catch (const std::exception&) {
        }
        try {
            walk_node(array->get_node(i), depth + 1);
        } catch (const std::exception&) {
        }
        try {
            walk_array(array->get_array(i), depth + 1);
        } catch (const std::exception&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The views log each refusal; a fuzzer provokes millions of them.
    static const bool quiet = [] {
        boost::log::core::get()->set_logging_enabled(false);
        return true;
    }();
    (void)quiet;
    const std::string input(reinterpret_cast<const char*>(data), size);
    dm_assoc_data document;
    try {
        document.parse(input);
    } catch (const qel::dm::util::dm_exception&) {
        return 0;
    }
    const std::string written = document.to_string();
    try {
        walk_node(document.get_root(), 0);
        // The writer's text must read back. The first write may normalise bytes that are not
        // UTF-8 (they become U+FFFD, which can also reorder keys); from then on it is stable.
        dm_assoc_data again;
        again.parse(written);
        const std::string normalised = again.to_string();
        dm_assoc_data third;
        third.parse(normalised);
        if (third.to_string() != normalised) __builtin_trap();
        document.get_root()->from_string(written);
    } catch (const qel::dm::util::dm_exception&) {
    }
    return 0;
}
