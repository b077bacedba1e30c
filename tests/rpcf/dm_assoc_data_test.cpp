// Assoc data: the merge of updates, the four operations with their events and failures, and
// concurrent updates of one document from many threads.
#include "qel/dm/util/dm_assoc_data.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "persistent/dm_persistent_fixture.h"
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/rpcf/dm_update_assoc_data.h"
#include "qel/dm/util/dm_exception.h"
#include "rpcf/dm_rpcf_fixture.h"

namespace qel::dm::test {
namespace {

using persistent::dm_persistent_data_manager;
using util::dm_assoc_data;

// The merge of `update` into `stored` as compact text (without the line feed), or the failure's
// text.
std::string merged(const std::string& stored, const std::string& update) {
    dm_assoc_data s;
    dm_assoc_data u;
    // Parsing stands outside the try block: a mistyped document in a case surfaces as an exception
    // instead of passing for a merge failure.
    s.parse(stored);
    u.parse(update);
    try {
        // The update comes first and is the source; the stored document comes second and is
        // changed in place. That is why the result is read from s.
        rpcf::merge_assoc_data(*u.get_root(), *s.get_root());
    } catch (const util::dm_exception& e) {
        return e.what();
    }
    std::string text = s.to_string();
    // The document's text ends with a line feed; dropping it lets the cases state their results as
    // plain JSON.
    text.pop_back();
    return text;
}

TEST(dm_assoc_data_merge, members_by_kind) {
    struct merge_case {
        const char* stored;
        const char* update;
        // Either the merged document or the text of the exception, so successes and failures share
        // one table.
        const char* result;
    };
    // The check for number kinds follows the path of the merge. With b.c stored as an object, the
    // merge descends to d and refuses 4000000000. With b absent, the whole object is copied and
    // the same number passes. Size alone is not the criterion: -3000000000 is accepted as a
    // scalar.
    const merge_case cases[] = {
        // Objects merge member by member; other members stay.
        {R"({"m1":1,"m2":{"m3":2}})", R"({"m2":{"m4":3},"m5":"x"})",
         R"({"m1":1,"m2":{"m3":2,"m4":3},"m5":"x"})"},
        {R"({"a":{"b":{"c":1,"d":2}}})", R"({"a":{"b":{"d":3}}})", R"({"a":{"b":{"c":1,"d":3}}})"},
        {R"({"a":{"x":1}})", R"({"a":{}})", R"({"a":{"x":1}})"},
        {R"({})", R"({"a":{"b":{"c":1}}})", R"({"a":{"b":{"c":1}}})"},
        {R"({"a":1})", R"({})", R"({"a":1})"},
        // Null and booleans change nothing, also where the member is absent.
        {R"({"a":1,"b":"s"})", R"({"a":true,"b":null,"c":false,"d":null})", R"({"a":1,"b":"s"})"},
        // Scalars replace whatever was there.
        {R"({"a":{"x":1},"b":[1],"c":"s"})", R"({"a":5,"b":2.5,"c":-7})",
         R"({"a":5,"b":2.5,"c":-7})"},
        {R"({"a":1})", R"({"a":"text","b":-3000000000,"c":2147483647})",
         R"({"a":"text","b":-3000000000,"c":2147483647})"},
        // Arrays replace whole, never element by element, also objects.
        {R"({"a":[1,2,3]})", R"({"a":[9]})", R"({"a":[9]})"},
        {R"({"a":[1,{"x":1}]})", R"({"a":[]})", R"({"a":[]})"},
        {R"({"a":{"x":1}})", R"({"a":[{"y":2}]})", R"({"a":[{"y":2}]})"},
        // Keys are byte strings: empty keys, and keys holding a zero byte.
        {R"({"":{"j":1}})", R"({"":{"k":2}})", R"({"":{"j":1,"k":2}})"},
        {R"({"a":1})", R"({"a\u0000b":2})", R"({"a":1,"a\u0000b":2})"},
        // An update object over a stored member of another kind fails, without detail.
        {R"({"a":5})", R"({"a":{"b":1}})", R"([["DM_JSON_NO_REQUIRED_NODE"]])"},
        {R"({"a":{"b":[1]}})", R"({"a":{"b":{"c":1}}})", R"([["DM_JSON_NO_REQUIRED_NODE"]])"},
        // Unsigned integers (non-negative, above 2147483647) have no kind: the update fails.
        {R"({"a":1})", R"({"a":2147483648})", R"([["DM_JSON_HAS_UNKNOWN_TYPE_VALUE","type=2"]])"},
        {R"({"b":{"c":{}}})", R"({"b":{"c":{"d":4000000000}}})",
         R"([["DM_JSON_HAS_UNKNOWN_TYPE_VALUE","type=2"]])"},
        // Only the members the merge looks at are checked: objects copied whole and arrays keep
        // such numbers as they are.
        {R"({"a":1})", R"({"b":{"c":{"d":4000000000}},"e":[3000000000]})",
         R"({"a":1,"b":{"c":{"d":4000000000}},"e":[3000000000]})"},
    };
    for (const merge_case& c : cases) {
        // The comparison is on the complete text, so a stray extra member fails a case just as a
        // wrong value does.
        EXPECT_EQ(merged(c.stored, c.update), c.result) << c.stored << " <- " << c.update;
    }
}

// Wraps the leaf in the given number of objects, each with the single key k: nested("1", 2) is
// {"k":{"k":1}}, and depth 0 returns the leaf alone. The depth must not be negative, since it is
// converted to an unsigned count for the closing braces.
std::string nested(const std::string& leaf, int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += R"({"k":)";
    text += leaf;
    text += std::string(static_cast<size_t>(depth), '}');
    return text;
}

TEST(dm_assoc_data_merge, deep_documents) {
    // The deepest documents the reader takes merge member by member down to the bottom.
    const int depth = 900;
    // The two documents differ just in the innermost object. If the merge replaced an object at
    // some level instead of descending into it, the stored member a would be lost.
    EXPECT_EQ(merged(nested(R"({"a":1})", depth), nested(R"({"b":2})", depth)),
              nested(R"({"a":1,"b":2})", depth));
    // Deeper texts are refused by the reader itself, before any merge could see them.
    dm_assoc_data too_deep;
    // The refusal has to arrive as an exception. The second text is nothing but opening brackets,
    // the case in which a reader recursing without a limit would run out of stack.
    EXPECT_THROW(too_deep.parse(nested("1", 5000)), util::dm_exception);
    EXPECT_THROW(too_deep.parse(std::string(200000, '[')), util::dm_exception);
}

// --- the operations ----------------------------------------------------------------------------

class dm_assoc_data_ops : public dm_rpcf_fixture {
  protected:
    // Registers a document and remembers its id as the next $n.
    std::string register_document(const std::string& document) {
        const server::dm_request_outcome outcome =
            run("register_assoc_data", R"({"assoc_data":)" + document + "}");
        // Registering raises no event, unlike updating and unregistering.
        EXPECT_EQ(outcome.event, "");
        Json::Value response;
        Json::Reader().parse(outcome.response, response);
        const std::string id = response["response_param"]["assoc_data_id"].asString();
        // If registration failed, the lookup above yields an empty string, so this check fails and
        // prints the response that explains why.
        EXPECT_EQ(id.size(), 36u) << outcome.response;
        // The placeholders are numbered by registration order, so the first document of a test
        // becomes $1 and the next one $2.
        remember(id);
        return id;
    }

    // Reads the store directly instead of through the get operation, so a test can check what was
    // really saved. An unknown id gives the word none; a found document ends with a line feed.
    static std::string stored(const std::string& id) {
        dm_assoc_data document;
        if (!dm_persistent_data_manager::load_assoc_data(id, *document.get_root())) return "none";
        return document.to_string();
    }
};

TEST_F(dm_assoc_data_ops, register_get_update_unregister) {
    register_document(R"({"m1":1,"m2":{"m3":2}})");
    register_document("{}");
    // Each step holds the operation, its parameters, the expected response and the expected event,
    // empty if there is none. The steps build on each other: the first update adds m4 and m5 while
    // null and true leave m1 and m6 alone, and the second replaces the object m2 by an array.
    // After the unregistration the remaining steps use the same id as an unknown one.
    run_steps({
        {"get_assoc_data", R"({"assoc_data_id":"$1"})",
         R"({"response_param":{"assoc_data":{"m1":1,"m2":{"m3":2}}}})", ""},
        {"get_assoc_data", R"({"assoc_data_id":"$2"})", R"({"response_param":{"assoc_data":{}}})",
         ""},
        {"update_assoc_data",
         R"({"assoc_data_id":"$1","assoc_data":{"m2":{"m4":3},"m5":"x","m1":null,"m6":true}})",
         "{}",
         R"({"assoc_data_ids":["$1"],"event_type_id":"updated","response_param":{"assoc_data_id":"$1"}})"},
        {"get_assoc_data", R"({"assoc_data_id":"$1"})",
         R"({"response_param":{"assoc_data":{"m1":1,"m2":{"m3":2,"m4":3},"m5":"x"}}})", ""},
        {"update_assoc_data", R"({"assoc_data_id":"$1","assoc_data":{"m2":[1,2]}})", "{}",
         R"({"assoc_data_ids":["$1"],"event_type_id":"updated","response_param":{"assoc_data_id":"$1"}})"},
        {"get_assoc_data", R"({"assoc_data_id":"$1"})",
         R"({"response_param":{"assoc_data":{"m1":1,"m2":[1,2],"m5":"x"}}})", ""},
        {"unregister_assoc_data", R"({"assoc_data_id":"$1"})", "{}",
         R"({"assoc_data_ids":["$1"],"event_type_id":"unregistered"})"},
        // The second time the id is unknown: the event carries the error and no ids.
        {"unregister_assoc_data", R"({"assoc_data_id":"$1"})",
         R"({"error_messages":[["DM_RPC_PROPERTY_ID_IS_INVALID","$1"]]})",
         R"({"error_messages":[["DM_RPC_PROPERTY_ID_IS_INVALID","$1"]],"event_type_id":"unregistered"})"},
        {"get_assoc_data", R"({"assoc_data_id":"$1"})",
         R"({"error_messages":[["DM_RPC_PROPERTY_ID_IS_INVALID","$1"]],"response_param":{"assoc_data":{}}})",
         ""},
        {"update_assoc_data", R"({"assoc_data_id":"$1","assoc_data":{"a":1}})",
         R"({"error_messages":[["DM_RPC_PROPERTY_ID_IS_INVALID","$1"]]})",
         R"({"error_messages":[["DM_RPC_PROPERTY_ID_IS_INVALID","$1"]],"event_type_id":"updated"})"},
    });
    // The vector counts from zero and the placeholders from one, so this is the document called
    // $1.
    EXPECT_EQ(stored(values_[0]), "none");
    for (const char* line :
         {"fail to load_assoc_data(assoc_data_id=$1)", "assoc_data_id is invalid:$1",
          "[[\"DM_RPC_PROPERTY_ID_IS_INVALID\",\"$1\"]] (at "
          "..\\..\\src\\qel\\dm\\rpcf\\dm_update_assoc_data:51) "}) {
        // The placeholder has to be filled in before the search because the log contains the real
        // id. The last of the three texts includes a source position, which is compared literally
        // like the rest.
        EXPECT_TRUE(log_.has("error", substitute(line))) << line;
    }
    // Removing the first document must leave the second one as it was.
    EXPECT_EQ(stored(values_[1]), "{}\n");
}

TEST_F(dm_assoc_data_ops, bad_requests_change_nothing) {
    const std::string id = register_document(R"({"a":{"b":1},"n":5})");
    // Taken before the failing steps so that the stored text can be compared as a whole
    // afterwards.
    const std::string before = stored(id);
    const char* no_string =
        R"({"error_messages":[["DM_JSON_NO_REQUIRED_STRING","key=assoc_data_id"]]})";
    const char* no_node = R"({"error_messages":[["DM_JSON_NO_REQUIRED_NODE","key=assoc_data"]]})";
    const char* not_node = R"({"error_messages":[["DM_JSON_NO_REQUIRED_NODE"]]})";
    const std::string updated = R"(,"event_type_id":"updated"})";
    // Builds the event of a failed update from its response: the closing brace is cut off and the
    // event type is appended, so {"error_messages":[...]} turns into
    // {"error_messages":[...],"event_type_id":"updated"}. The response passed in must therefore
    // end with its brace, without a line feed.
    auto event_of = [&](const std::string& response) {
        return response.substr(0, response.size() - 1) + updated;
    };
    const std::string unregistered = R"(,"event_type_id":"unregistered"})";
    // Failed registrations and reads expect an empty event, while failed updates and
    // unregistrations still announce themselves with the error. In the two failing merges, member
    // a could already have taken c before n or z fails, so the stored document shows whether a
    // half-merged state was written.
    run_steps({
        {"register_assoc_data", "{}", no_node, ""},
        {"register_assoc_data", R"({"assoc_data":[1]})", not_node, ""},
        {"register_assoc_data", R"({"assoc_data":"x"})", not_node, ""},
        {"register_assoc_data", R"({"assoc_data":null})", not_node, ""},
        {"get_assoc_data", "{}",
         R"({"error_messages":[["DM_JSON_NO_REQUIRED_STRING","key=assoc_data_id"]]})", ""},
        {"get_assoc_data", R"({"assoc_data_id":7})", no_string, ""},
        // Ids that are not ids are just unknown.
        {"get_assoc_data", R"({"assoc_data_id":"x' OR '1'='1"})",
         R"({"error_messages":[["DM_RPC_PROPERTY_ID_IS_INVALID","x' OR '1'='1"]],"response_param":{"assoc_data":{}}})",
         ""},
        {"get_assoc_data", R"({"assoc_data_id":""})",
         R"({"error_messages":[["DM_RPC_PROPERTY_ID_IS_INVALID"]],"response_param":{"assoc_data":{}}})",
         ""},
        {"update_assoc_data", R"({"assoc_data":{"a":1}})", no_string, event_of(no_string)},
        {"update_assoc_data", R"({"assoc_data_id":["$1"],"assoc_data":{"a":1}})", no_string,
         event_of(no_string)},
        {"update_assoc_data", R"({"assoc_data_id":"$1"})", no_node, event_of(no_node)},
        {"update_assoc_data", R"({"assoc_data_id":"$1","assoc_data":[{"a":1}]})", not_node,
         event_of(not_node)},
        // A failing merge writes nothing, also of the members merged before the failure.
        {"update_assoc_data", R"({"assoc_data_id":"$1","assoc_data":{"a":{"c":2},"n":{"x":1}}})",
         not_node, event_of(not_node)},
        {"update_assoc_data", R"({"assoc_data_id":"$1","assoc_data":{"a":{"c":2},"z":3000000000}})",
         R"({"error_messages":[["DM_JSON_HAS_UNKNOWN_TYPE_VALUE","type=2"]]})",
         R"({"error_messages":[["DM_JSON_HAS_UNKNOWN_TYPE_VALUE","type=2"]],"event_type_id":"updated"})"},
        {"unregister_assoc_data", "{}", no_string,
         std::string(no_string).substr(0, std::string(no_string).size() - 1) + unregistered},
        {"unregister_assoc_data", R"({"assoc_data_id":{"id":"$1"}})", no_string,
         std::string(no_string).substr(0, std::string(no_string).size() - 1) + unregistered},
    });
    EXPECT_EQ(stored(id), before);
    // One row is the document registered at the start: the refused registrations added none, and
    // the refused unregistrations removed none.
    EXPECT_EQ(query_int(dir_.file("persistent_data.db"), "SELECT COUNT(*) FROM assoc_tbl"), 1);
}

TEST_F(dm_assoc_data_ops, large_and_deep_documents_round_trip) {
    // A document of some megabytes, updated with another as large.
    std::string big = R"({"list":[)";
    // The comma goes before each number except the first, which keeps the list valid JSON.
    for (int i = 0; i < 50000; ++i) big += (i ? "," : "") + std::to_string(i);
    big += R"(],"text":")" + std::string(1 << 20, 'x') + R"("})";
    const std::string id = register_document(big);
    // The update names just the new member, so the long list and the first text have to survive
    // the merge untouched.
    const std::string update = R"({"assoc_data_id":")" + id + R"(","assoc_data":{"more":")" +
                               std::string(1 << 20, 'y') + R"("}})";
    const server::dm_request_outcome outcome = run("update_assoc_data", update);
    EXPECT_EQ(outcome.response, "{}\n");
    dm_assoc_data document;
    // Fatal on failure, because the checks below would otherwise read an empty document.
    ASSERT_TRUE(dm_persistent_data_manager::load_assoc_data(id, *document.get_root()));
    EXPECT_EQ(document.get_root()->get_array("list")->size(), 50000u);
    // Built as size_t so that both sides of the comparison have the same unsigned type; the value
    // is 1,048,576 characters.
    EXPECT_EQ(document.get_root()->get_string("text").size(), size_t{1} << 20);
    EXPECT_EQ(document.get_root()->get_string("more").size(), size_t{1} << 20);

    // As deep as a request can carry it (the envelope takes two levels).
    const std::string deep_id = register_document(nested("{}", 900));
    // The stored document ends in an empty object 900 levels down, and the update carries the leaf
    // to exactly that place.
    EXPECT_EQ(run("update_assoc_data", R"({"assoc_data_id":")" + deep_id + R"(","assoc_data":)" +
                                           nested(R"({"leaf":1})", 900) + "}")
                  .response,
              "{}\n");
    EXPECT_EQ(stored(deep_id), nested(R"({"leaf":1})", 900) + "\n");
    // Deeper requests are not read at all; the document stays.
    const server::dm_request_outcome too_deep =
        run("update_assoc_data",
            R"({"assoc_data_id":")" + deep_id + R"(","assoc_data":)" + nested("{}", 3000) + "}");
    // The refusal happens before an operation runs, so there is no response text with error
    // messages; the failure is reported in the outcome's own error field.
    EXPECT_EQ(too_deep.response, "");
    EXPECT_EQ(too_deep.error, R"([["DM_JSON_EXPRESSION_IS_INVALID"]])");
    EXPECT_EQ(stored(deep_id), nested(R"({"leaf":1})", 900) + "\n");
}

TEST_F(dm_assoc_data_ops, concurrent_updates_of_one_document_all_apply) {
    const std::string id = register_document(R"({"keep":"me"})");
    // Six threads with 40 rounds each make 240 updates of one document.
    constexpr int k_threads = 6;
    constexpr int k_rounds = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        // The thread number is captured by value because the loop variable changes while earlier
        // threads are running.
        threads.emplace_back([this, t, id] {
            // Counting starts at 1 so that the last value a thread writes equals the number of
            // rounds.
            for (int round = 1; round <= k_rounds; ++round) {
                // Each thread owns one member of a shared object and one top-level member.
                const std::string member = "t" + std::to_string(t);
                // For thread 0 in round 1 the update is {"shared":{"t0":1},"t0":[1]}. The nested
                // member exercises merging into an object the threads share, and the array
                // exercises replacement as a whole.
                const std::string param = R"({"assoc_data_id":")" + id +
                                          R"(","assoc_data":{"shared":{")" + member + R"(":)" +
                                          std::to_string(round) + R"(},")" + member + R"(":[)" +
                                          std::to_string(round) + "]}}";
                EXPECT_EQ(run("update_assoc_data", param).response, "{}\n");
            }
        });
    }
    // Joining comes before the read so that the last writes are included; destroying a thread that
    // was not joined would end the process.
    for (std::thread& thread : threads) thread.join();
    dm_assoc_data document;
    ASSERT_TRUE(dm_persistent_data_manager::load_assoc_data(id, *document.get_root()));
    util::dm_assoc_node* root = document.get_root();
    EXPECT_EQ(root->get_string("keep"), "me");
    for (int t = 0; t < k_threads; ++t) {
        const std::string member = "t" + std::to_string(t);
        // If an update could write back a document it had read before another thread's last write,
        // that thread's member would end below 40 or be absent.
        EXPECT_EQ(root->get_node("shared")->get_int(member), k_rounds) << member;
        EXPECT_EQ(root->get_array(member)->get_int(0), k_rounds) << member;
    }
}

TEST_F(dm_assoc_data_ops, concurrent_unregistrations_of_one_document_succeed_once) {
    const std::string id = register_document("{}");
    // Atomic because several threads may add to it at the same moment.
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Capturing by reference works because the threads are joined before the id and the
        // counter go out of scope.
        threads.emplace_back([&] {
            const server::dm_request_outcome outcome =
                run("unregister_assoc_data", R"({"assoc_data_id":")" + id + R"("})");
            if (outcome.response == "{}\n") ++succeeded;
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Exactly one thread may get the empty success response. Looking up the document and deleting
    // it must act as one step, or two threads could both find it and both report success.
    EXPECT_EQ(succeeded.load(), 1);
}

}  // namespace
}  // namespace qel::dm::test
