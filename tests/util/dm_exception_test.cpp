/*
 * Checks the text that dm_exception builds from its codes and messages, and how wrapping another
 * exception affects that chain. Further tests cover the size and uniqueness of the error code
 * list, the format of a log location, and the split raise_logged makes between what it logs and
 * what it throws.
 */
#include "qel/dm/util/dm_exception.h"

#include <gtest/gtest.h>

#include <set>

#include "support/dm_log_capture.h"

namespace qel::dm::util {
namespace {

TEST(dm_exception_test, text_of_single_code) {
    EXPECT_STREQ(dm_exception(DM_RPC_NO_PROXY_ID).what(), R"([["DM_RPC_NO_PROXY_ID"]])");
    // An empty message counts as none: the entry holds the code alone, without an empty second
    // string.
    EXPECT_STREQ(dm_exception(DM_RPC_NO_PROXY_ID, "").what(), R"([["DM_RPC_NO_PROXY_ID"]])");
    EXPECT_STREQ(dm_exception(DM_SYS_UNKNOWN_ERROR, "no init_file").what(),
                 R"([["DM_SYS_UNKNOWN_ERROR","no init_file"]])");
}

TEST(dm_exception_test, wrapping_keeps_chain_innermost_first) {
    dm_exception inner(DM_SYS_FAILED_READING_PIPE);
    dm_exception outer(DM_SYS_UNKNOWN_ERROR, inner);
    EXPECT_STREQ(outer.what(), R"([["DM_SYS_FAILED_READING_PIPE"],["DM_SYS_UNKNOWN_ERROR"]])");

    // The wrapped exception is a temporary that ends with this statement, so two must keep its own
    // copy of the codes and messages for three to report them later.
    dm_exception two(DM_DB_FAILED_EXECUTING_REQUEST,
                     dm_exception(DM_DB_FAILED_OPENING_DB, "path=a"), "m2");
    dm_exception three(DM_RPC_TABLE_ID_IS_INVALID, two, "m3");
    EXPECT_EQ(three.codes(),
              (std::vector<std::string>{DM_DB_FAILED_OPENING_DB, DM_DB_FAILED_EXECUTING_REQUEST,
                                        DM_RPC_TABLE_ID_IS_INVALID}));
    EXPECT_EQ(three.messages(), (std::vector<std::string>{"path=a", "m2", "m3"}));
}

TEST(dm_exception_test, wrapping_standard_exception) {
    const std::runtime_error runtime("bad allocation");
    const dm_exception with_message(DM_SYS_UNKNOWN_ERROR, runtime, "msg");
    const dm_exception without_message(DM_SYS_UNKNOWN_ERROR, runtime);
    // The expected text contains a parenthesis followed by a quote, which would end a raw string
    // without the x delimiter.
    EXPECT_STREQ(with_message.what(), R"x([["DM_SYS_UNKNOWN_ERROR","msg(bad allocation)"]])x");
    EXPECT_STREQ(without_message.what(), R"([["DM_SYS_UNKNOWN_ERROR","bad allocation"]])");
}

TEST(dm_exception_test, derived_type_is_not_unwrapped) {
    // Only the exact type contributes its chain; a subclass counts as a foreign exception.
    struct derived : dm_exception {
        derived() : dm_exception(DM_ERROR_1, "x") {}
    };
    dm_exception outer(DM_ERROR_2, derived());
    EXPECT_EQ(outer.codes().size(), 1u);
    // The outer exception has no message of its own, so the subclass's whole what() text becomes
    // its single message.
    EXPECT_EQ(outer.messages()[0], R"([["DM_ERROR_1","x"]])");
}

TEST(dm_exception_test, quotes_stand_unescaped) {
    EXPECT_STREQ(dm_exception(DM_ERROR_1, "a\"b").what(), R"([["DM_ERROR_1","a"b"]])");
}

TEST(dm_error_codes_test, seventy_two_distinct_names) {
    // The set drops duplicates, so a size of 72 here as well as in the list proves that no name
    // occurs twice.
    std::set<std::string_view> names(all_error_codes.begin(), all_error_codes.end());
    EXPECT_EQ(all_error_codes.size(), 72u);
    EXPECT_EQ(names.size(), 72u);
    EXPECT_TRUE(names.count("DM_SYS_UNKNOWN_ERRROR"));
    for (auto name : names) EXPECT_EQ(name.substr(0, 3), "DM_");
}

TEST(dm_exception_test, log_location) {
    EXPECT_EQ(log_location("server", "dm_request_processor", 69),
              " (at ..\\..\\src\\qel\\dm\\server\\dm_request_processor:69) ");
}

TEST(dm_exception_test, raise_logged_logs_context_and_message_then_throws_the_message) {
    test::dm_log_capture log;
    try {
        // The context goes to the log only; the exception carries just the code and the last
        // argument.
        raise_logged(DM_RPC_TABLE_ID_IS_INVALID, "fail to get_table: ", "table_id=T1");
        // If raise_logged returned normally, the catch block and its check would be skipped, so
        // this line records the failure.
        ADD_FAILURE() << "no exception";
    } catch (const dm_exception& e) {
        EXPECT_STREQ(e.what(), R"([["DM_RPC_TABLE_ID_IS_INVALID","table_id=T1"]])");
    }
    EXPECT_TRUE(log.has("error", "fail to get_table: table_id=T1")) << log.text();
}

}  // namespace
}  // namespace qel::dm::util
