/*
 * Checks how append_error_messages writes exceptions into two documents at once. A table of cases
 * records one or more exceptions in a response and an event document, then compares both texts
 * with the same expected JSON. A second test starts from documents that already hold members and
 * checks what is kept and what is replaced.
 */
#include "qel/dm/util/dm_error_messages.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "qel/dm/util/dm_exception.h"

namespace qel::dm::util {
namespace {

struct documents {
    dm_assoc_data response;
    dm_assoc_data event;
};

TEST(DmErrorMessages, EntriesPerException) {
    struct error_case {
        const char* name;
        std::function<void(documents&)> raise_and_record;
        const char* expected;  // both documents
    };
    // The parameter is a plain std::exception, so the codes and chains in the expected texts have
    // to come from the object's runtime type.
    const auto record = [](documents& d, const std::exception& e) {
        append_error_messages(d.response, d.event, e);
    };
    const error_case cases[] = {
        {"code alone", [&](documents& d) { record(d, dm_exception(DM_RPC_NO_PROXY_ID)); },
         R"({"error_messages":[["DM_RPC_NO_PROXY_ID"]]})"
         "\n"},
        {"chain innermost first",
         [&](documents& d) {
             record(d, dm_exception(DM_SYS_UNKNOWN_ERROR,
                                    dm_exception(DM_SYS_FAILED_READING_PIPE, "pipe=a"), "wrap"));
         },
         R"({"error_messages":[["DM_SYS_FAILED_READING_PIPE","pipe=a"],["DM_SYS_UNKNOWN_ERROR","wrap"]]})"
         "\n"},
        {"standard exception", [&](documents& d) { record(d, std::out_of_range("bad index")); },
         R"({"error_messages":[["DM_SYS_UNKNOWN_ERRROR","bad index"]]})"
         "\n"},
        {"standard exception without text",
         [&](documents& d) { record(d, std::runtime_error("")); },
         R"({"error_messages":[["DM_SYS_UNKNOWN_ERRROR"]]})"
         "\n"},
        {"message with quote is escaped",
         [&](documents& d) { record(d, dm_exception(DM_ERROR_1, "say \"hi\"")); },
         R"({"error_messages":[["DM_ERROR_1","say \"hi\""]]})"
         "\n"},
        {"repeated calls append in order",
         [&](documents& d) {
             // Both calls share one pair of documents, so the second has to extend the array that
             // the first created.
             record(d, dm_exception(DM_ERROR_1));
             record(d, dm_exception(DM_ERROR_2, "second"));
         },
         R"({"error_messages":[["DM_ERROR_1"],["DM_ERROR_2","second"]]})"
         "\n"},
    };
    for (const auto& c : cases) {
        // Each case needs new documents, because entries are appended and would otherwise carry
        // over into the next comparison.
        documents d;
        c.raise_and_record(d);
        EXPECT_EQ(d.response.to_string(), c.expected) << c.name;
        EXPECT_EQ(d.event.to_string(), c.expected) << c.name;
    }
}

TEST(DmErrorMessages, KeepsOtherMembersAndReplacesWrongKind) {
    documents d;
    d.response.get_root()->add_node("response_param")->set_int("x", 1);
    // A string cannot take entries, so the call has to put a new array in its place.
    d.event.get_root()->set_string("error_messages", "not an array");
    append_error_messages(d.response, d.event, dm_exception(DM_RPC_NO_PROXY_ID));
    // error_messages comes out ahead of response_param although it was added later, so the text
    // does not follow insertion order.
    EXPECT_EQ(d.response.to_string(),
              R"({"error_messages":[["DM_RPC_NO_PROXY_ID"]],"response_param":{"x":1}})"
              "\n");
    EXPECT_EQ(d.event.to_string(), R"({"error_messages":[["DM_RPC_NO_PROXY_ID"]]})"
                                   "\n");
}

}  // namespace
}  // namespace qel::dm::util
