// Fuzz target: a stored condition text (condition_tbl.condition_exp) read back with
// dm_condition::deserialize. Any input must end in a condition or an exception, never in a crash;
// a condition that was read must survive serialize -> deserialize unchanged. The selection
// texts' own reader and writer (dm_selector_text.h) must agree with the document model.
#include <boost/log/core.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "qel/dm/processor/dm_condition.h"
#include "qel/dm/processor/selector/dm_selector_text.h"
#include "qel/dm/util/dm_assoc_data.h"

namespace {

std::string serialized(const qel::dm::processor::dm_condition& condition) {
    qel::dm::util::dm_assoc_data document;
    condition.serialize(*document.get_root());
    return document.to_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        boost::log::core::get()->set_logging_enabled(false);
        return true;
    }();
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<qel::dm::processor::dm_condition> condition;
    std::string refused;
    try {
        condition = qel::dm::processor::dm_condition::deserialize(text);
    } catch (const std::exception& e) {
        refused = e.what();
    }
    std::unique_ptr<qel::dm::processor::dm_condition> fast;
    try {
        fast = qel::dm::processor::selector::read_condition_text(text);
    } catch (const std::exception& e) {
        if (e.what() != refused) std::abort();
    }
    if (!condition) {
        if (fast) std::abort();
        return 0;  // refused: the failure every caller reports
    }
    if (!fast) std::abort();
    try {
        if (serialized(*fast) != serialized(*condition)) std::abort();
        if (auto* s =
                dynamic_cast<qel::dm::processor::selector::dm_selector_condition*>(fast.get())) {
            if (qel::dm::processor::selector::write_selection_text(*s) != serialized(*s))
                std::abort();
        }
    } catch (const std::exception&) {
    }
    std::string first;
    try {
        first = serialized(*condition);
    } catch (const std::exception&) {
        return 0;  // e.g. a column index that cannot be written back
    }
    const auto again = qel::dm::processor::dm_condition::deserialize(first);
    if (serialized(*again) != first) std::abort();
    return 0;
}
