// Large answers against a real dm_server, standalone and through a master of one worker: a page
// of rows comes byte for byte as the document of its cells is written (missing cells, NaN,
// category texts with quotes, control characters and Japanese), and "response_max_size" refuses
// a page whose answer would be longer with a normal error answer, after which the same client is
// served as before.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "processor/dm_engine_test_table.h"
#include "qel/dm/util/dm_assoc_data.h"
#include "support/dm_test_server.h"

namespace qel::dm::test {
namespace {

using client::dm_wire_client;

constexpr size_t k_rows = 20000;
constexpr int64_t k_limit = 100000;

// The table: i (ints, every 7th missing), d (reals: eighths, every 5th NaN, every 11th missing)
// and c (texts that need escaping, and Japanese).
std::vector<engine_column> columns() {
    const char* const texts[] = {"plain", "quote \" and \\ backslash", "tab\tand\x01control",
                                 "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", ""};
    engine_column i{"i", table::int_t, {}, {}, {}};
    engine_column d{"d", table::double_t, {}, {}, {}};
    engine_column c{"c", table::category_t, {}, {}, {}};
    for (size_t r = 0; r < k_rows; ++r) {
        i.ints.push_back(
            r % 7 == 0 ? std::nullopt
                       : std::optional<int64_t>(static_cast<int64_t>(r * 7919 % 100003) - 50000));
        d.reals.push_back(r % 11 == 0  ? missing_real
                          : r % 5 == 0 ? std::numeric_limits<double>::quiet_NaN()
                                       : static_cast<double>(r % 1000) / 8.0 - 60.0);
        c.texts.push_back(texts[r % std::size(texts)]);
    }
    return {i, d, c};
}

// The answer to a page of the root proxy over rows [start, start + count), as the document of its
// cells is written.
std::string expected_page(const std::vector<engine_column>& table, size_t start, size_t count) {
    util::dm_assoc_data document;
    util::dm_assoc_node& param = *document.get_root()->add_node("response_param");
    util::dm_assoc_node& data = *param.add_node("data");
    util::dm_assoc_array& indexes = *param.add_array("row_indexes");
    util::dm_assoc_array& parents = *param.add_array("parent_row_indexes");
    for (const engine_column& column : table) {
        util::dm_assoc_array& values = *data.add_array(column.name);
        for (size_t r = start; r < start + count; ++r) {
            if (column.type == table::int_t) {
                if (column.ints[r]) {
                    values.append_int(*column.ints[r]);
                } else {
                    values.append_null();
                }
            } else if (column.type == table::double_t) {
                if (std::isfinite(column.reals[r])) {
                    values.append_real(column.reals[r]);
                } else {
                    values.append_null();
                }
            } else {
                values.append_string(column.texts[r]);
            }
        }
    }
    for (size_t r = start; r < start + count; ++r) {
        indexes.append_int(static_cast<int64_t>(r));
        parents.append_int(static_cast<int64_t>(r));
    }
    param.set_int("length", static_cast<int64_t>(count));
    return document.to_string();
}

std::string call(dm_wire_client& client, const std::string& type, const std::string& id,
                 const std::string& param) {
    EXPECT_TRUE(send(client, make_request(type, id, "s1", param)));
    const auto reply = next_reply(client, std::chrono::seconds(120));
    EXPECT_TRUE(reply.has_value()) << type << " " << id << " got no answer";
    if (!reply) return "";
    EXPECT_EQ(reply->kind, 'R');
    EXPECT_EQ(reply->request_id, id);
    return reply->json;
}

std::string page(const std::string& proxy, const std::string& window) {
    return R"({"proxy_id":")" + proxy + R"(","column_names":["i","d","c"])" + window + "}";
}

TEST(dm_answer_size_e2e, pages_come_whole_up_to_the_limit_and_are_refused_past_it) {
    const std::vector<engine_column> table = columns();
    const dm_engine_test_table file(table);
    for (const bool master : {false, true}) {
        SCOPED_TRACE(master ? "master" : "standalone");
        dm_test_server server([&](Json::Value& ini) {
            ini["response_max_size"] = Json::Int64(k_limit);
            ini["log"]["level"] = "info";  // the pages stay out of the log
            if (master) make_master(ini, 1, "", "info");
        });
        ASSERT_TRUE(server.start()) << server.stderr_text();
        auto client = server.connect();
        ASSERT_TRUE(client->is_connected());
        const Json::Value registered = parse_json(
            call(*client, "register_table", "r", R"({"resource_url":")" + file.path() + R"("})"));
        const Json::Value created = parse_json(
            call(*client, "create_proxy", "p",
                 R"({"ref_id":")" + registered["response_param"]["table_id"].asString() + R"("})"));
        const std::string proxy = created["response_param"]["proxy_id"].asString();
        ASSERT_FALSE(proxy.empty()) << created;

        // Pages under the limit, byte for byte.
        const struct {
            size_t start;
            size_t count;
        } pages[] = {{0, 10}, {1234, 700}, {k_rows - 3, 3}};
        for (const auto& p : pages) {
            const std::string expected = expected_page(table, p.start, p.count);
            ASSERT_LE(expected.size(), static_cast<size_t>(k_limit));
            EXPECT_EQ(call(*client, "get_data", "page",
                           page(proxy, R"(,"start_row_pos":)" + std::to_string(p.start) +
                                           R"(,"max_row_num":)" + std::to_string(p.count))),
                      expected)
                << p.start;
        }

        // Every row: far past the limit. Refused with the limit and the rows asked for; nothing of
        // the page comes.
        ASSERT_GT(expected_page(table, 0, k_rows).size(), static_cast<size_t>(k_limit));
        EXPECT_EQ(call(*client, "get_data", "all", page(proxy, R"(,"max_row_num":-1)")),
                  R"({"error_messages":[["DM_SYS_FAILED_SENDING_RESULT","response_max_size=)" +
                      std::to_string(k_limit) + " rows=" + std::to_string(k_rows) + "\"]]}\n");
        // The same client goes on: a small page comes as before.
        EXPECT_EQ(call(*client, "get_data", "after", page(proxy, R"(,"max_row_num":10)")),
                  expected_page(table, 0, 10));
        EXPECT_EQ(parse_json(call(*client, "sync_echo", "echo",
                                  R"({"message":"alive"})"))["response_param"]["message"]
                      .asString(),
                  "alive");
    }
}

// A limit out of its range stops the start with exit code 1.
TEST(dm_answer_size_e2e, a_limit_outside_its_range_stops_the_start) {
    for (const int64_t limit : {int64_t{1023}, (int64_t{1} << 40) + 1}) {
        dm_test_server server(
            [&](Json::Value& ini) { ini["response_max_size"] = Json::Int64(limit); });
        ASSERT_TRUE(server.spawn());
        EXPECT_EQ(server.wait_exit(), std::optional<int>(1)) << limit;
        EXPECT_NE(server.log_text().find("response_max_size must be from 1024 to 1099511627776: " +
                                         std::to_string(limit)),
                  std::string::npos)
            << limit;
    }
}

}  // namespace
}  // namespace qel::dm::test
