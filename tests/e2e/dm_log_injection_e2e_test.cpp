// Client texts cannot forge log records: every request type is sent with a line break ("\n" and
// "\r") and a marker in each of its text parameters, in the session id and in the request id of
// the envelope, to a real dm_server (standalone, and a master with its workers) logging at trace
// level. Every line of every log file must then begin as the logger begins a record; a text that
// reached a log line unescaped starts a line of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qel/dm/rpcf/dm_rpc_function_table.h"
#include "support/dm_kcf_test_bytes.h"
#include "support/dm_test_server.h"

namespace qel::dm::test {
namespace {

using client::dm_wire_client;

// One request type with valid parameters ("$name" stands for a value made in set-up) and the
// paths of the texts in them that are sent with a line break ("a/0/b": member a, element 0,
// member b). Several rows may name one type, for parameters that exclude each other.
struct injection_case {
    // Besides naming the request, this goes into the marker, so that a line that fails the check
    // shows which request caused it.
    const char* request_type;
    // Passed through param_of before it is parsed, so the names must already have their values
    // from set-up.
    const char* param;
    // One request is sent for each path, with all other texts left valid, so a bad value in one
    // parameter does not hide how another is handled.
    std::vector<const char*> text_paths;
};

// clang-format off
const std::vector<injection_case> cases = {
    {"sync_echo", R"({"message":"m"})", {"message"}},
    {"async_echo", R"({"message":"m"})", {"message"}},
    {"calc_boxplot_data_by", R"({"proxy_id":"$p","column_name":"r"})", {"proxy_id", "column_name"}},
    {"calc_histogram_data_by",
     R"({"proxy_ids":["$p"],"column_names":["r"],"division":{"div_type_id":"by_number"}})",
     {"proxy_ids/0", "column_names/0", "division/div_type_id"}},
    {"calc_min_max_by", R"({"proxy_id":"$p","column_name":"r"})", {"proxy_id", "column_name"}},
    {"clear_filter", R"({"proxy_id":"$p"})", {"proxy_id"}},
    {"clear_select", R"({"proxy_id":"$p"})", {"proxy_id"}},
    {"clear_sort", R"({"proxy_id":"$p"})", {"proxy_id"}},
    {"create_proxy", R"({"ref_id":"$t"})", {"ref_id"}},
    {"delete_proxy", R"({"proxy_id":"$doomed_proxy"})", {"proxy_id"}},
    {"filter_data_by",
     R"({"proxy_id":"$p","conditions":[{"column_name":"c","condition_type_id":"==","condition":"a"}]})",
     {"proxy_id", "conditions/0/column_name", "conditions/0/condition_type_id",
      "conditions/0/condition"}},
    {"filter_data_by",
     R"({"proxy_id":"$p","conditions":[{"column_name":"c","condition_type_id":"regex","condition":["a"]}]})",
     {"conditions/0/condition/0"}},
    {"get_column_names", R"({"proxy_id":"$p"})", {"proxy_id"}},
    {"get_column_types", R"({"proxy_id":"$p"})", {"proxy_id"}},
    {"get_column_types_by_names", R"({"proxy_id":"$p","column_names":["k"]})",
     {"proxy_id", "column_names/0"}},
    {"get_data", R"({"proxy_id":"$p","column_names":["k","c"]})", {"proxy_id", "column_names/1"}},
    {"get_filter_count", R"({"proxy_id":"$p"})", {"proxy_id"}},
    {"get_assoc_data", R"({"assoc_data_id":"$d"})", {"assoc_data_id"}},
    {"get_select_data", R"({"proxy_id":"$p","column_names":["k"],"condition_column_names":["c"]})",
     {"proxy_id", "column_names/0", "condition_column_names/0"}},
    {"get_select_data_as_table", R"({"proxy_id":"$p","condition_column_names":["c"]})",
     {"proxy_id", "condition_column_names/0"}},
    {"get_select_data_count", R"({"proxy_id":"$p","condition_column_names":["c"]})",
     {"proxy_id", "condition_column_names/0"}},
    {"get_select_data_state", R"({"proxy_id":"$p","condition_column_names":["c"]})",
     {"proxy_id", "condition_column_names/0"}},
    {"get_table_id", R"({"resource_url":"$tmp/t.kcf"})", {"resource_url"}},
    {"get_table_info", R"({"proxy_id":"$p"})", {"proxy_id"}},
    {"hit_test_async", R"({"proxy_id":"$p","conditions":[{"column_name":"r","value":1.5,"scale":"log"}]})",
     {"proxy_id", "conditions/0/column_name", "conditions/0/scale"}},
    {"hit_test_async", R"({"proxy_id":"$p","conditions":[{"column_name":"c","value":"a"}]})",
     {"conditions/0/value"}},
    {"hit_test_sync", R"({"proxy_id":"$p","conditions":[{"column_name":"r","value":1.5,"scale":"log"}]})",
     {"proxy_id", "conditions/0/column_name", "conditions/0/scale"}},
    {"hit_test_sync", R"({"proxy_id":"$p","conditions":[{"column_name":"c","value":"a"}]})",
     {"conditions/0/value"}},
    {"make_sub_data_proxy_by_key", R"({"proxy_id":"$p","column_names":["c"]})",
     {"proxy_id", "column_names/0"}},
    {"register_assoc_data", R"({"assoc_data":{"s":"v","o":{"t":"w"}}})",
     {"assoc_data/s", "assoc_data/o/t"}},
    {"register_table", R"({"resource_url":"$tmp/t.kcf"})", {"resource_url"}},
    {"select_data_by", R"({"proxy_id":"$p","conditions":[{"column_name":"c","values":["a"]}]})",
     {"proxy_id", "conditions/0/column_name", "conditions/0/values/0"}},
    {"sort_data_by", R"({"proxy_id":"$p","conditions":[{"column_name":"k","sort_type_id":"dsc"}]})",
     {"proxy_id", "conditions/0/column_name", "conditions/0/sort_type_id"}},
    {"unregister_assoc_data", R"({"assoc_data_id":"$doomed_assoc_data"})", {"assoc_data_id"}},
    {"unregister_table", R"({"table_id":"$doomed_table"})", {"table_id"}},
    {"update_assoc_data", R"({"assoc_data_id":"$d","assoc_data":{"s":"v"}})",
     {"assoc_data_id", "assoc_data/s"}},
    {"calc_summary_data_by_key", R"({"proxy_id":"$p","key_column_names":["c"],"target_column_name":"r"})",
     {"proxy_id", "key_column_names/0", "target_column_name"}},
    {"make_brush_index",
     R"({"proxy_id":"$p","active":{"column_name":"r","edges":[0,1]},"brushes":[{"column_name":"c","values":["a"]}],)"
     R"("views":[{"column_name":"c","keys":["a"],"target_column_name":"r"}]})",
     {"proxy_id", "active/column_name", "brushes/0/column_name", "brushes/0/values/0",
      "views/0/column_name", "views/0/keys/0", "views/0/target_column_name"}},
    {"get_brush_counts",
     R"({"proxy_id":"$p","active":{"column_name":"r","edges":[0,1]},"brushes":[{"column_name":"c","values":["a"]}],)"
     R"("views":[{"column_name":"c","keys":["a"]}],"first_bin":0,"last_bin":0})",
     {"proxy_id", "active/column_name", "brushes/0/values/0", "views/0/keys/0"}},
    {"calc_statistics_by",
     R"({"proxy_id":"$p","statistics":[{"kind":"key_counts","column_name":"c","keys":["a"],"target_column_name":"r"},)"
     R"({"kind":"boxplot","column_name":"r"}]})",
     {"proxy_id", "statistics/0/kind", "statistics/0/column_name", "statistics/0/keys/0",
      "statistics/0/target_column_name", "statistics/1/column_name"}},
    {"get_column_metadata", R"({"proxy_id":"$p"})", {"proxy_id"}},
    {"delete_session", R"({"session_id":"doomed_session"})", {"session_id"}},
    {"get_proxy_table_id", R"({"proxy_id":"$p"})", {"proxy_id"}},
    {"make_merged_proxy_by_key",
     R"({"target_tables":[{"proxy_id":"$p","key_column_names":["c"],"target_column_names":["r"],"result_column_names":["x"]},)"
     R"({"proxy_id":"$q","key_column_names":["c"],"target_column_names":["k"],"result_column_names":["y"]}]})",
     {"target_tables/0/proxy_id", "target_tables/0/key_column_names/0",
      "target_tables/0/target_column_names/0", "target_tables/1/result_column_names/0"}},
    {"make_stacked_proxy_by_key",
     R"({"proxy_id":"$p","method":"","key_column_names":["c"],"target_column_names":["r"]})",
     {"proxy_id", "method", "key_column_names/0", "target_column_names/0"}},
    {"set_cell_property_data",
     R"({"proxy_id":"$p","fire_events":false,"type_name":"color","properties":[{"column_name":"k","row_pos":0,"property":{"bg":"red"}}]})",
     {"proxy_id", "type_name", "properties/0/column_name", "properties/0/property/bg"}},
    {"get_cell_property_data", R"({"proxy_id":"$p","type_name":"color","column_names":["k"]})",
     {"proxy_id", "type_name", "column_names/0"}},
    {"delete_cell_property_data", R"({"proxy_id":"$p","type_name":"color","column_names":["k"]})",
     {"proxy_id", "type_name", "column_names/0"}},
    {"get_category_value_nums", R"({"proxy_id":"$p","column_names":["c"]})",
     {"proxy_id", "column_names/0"}},
    {"get_table_type", R"({"table_id":"$t"})", {"table_id"}},
    {"start_session", R"({"session_id":"s1"})", {"session_id"}},
    {"register_at_session", R"({"session_id":"s1"})", {"session_id"}},
    {"unregister_at_session", R"({"session_id":"s1"})", {"session_id"}},
};
// clang-format on

// How the logger begins a record: "[<time stamp>][<severity>]: ".
const std::regex record_start(R"(^\[[^\]\n\r]+\]\[(trace|debug|info|warning|error|fatal)\]: )");

// The members named by `path` ("a/0/b") set to `text`; the value there must exist.
void set_at(Json::Value& root, const std::string& path, const std::string& text) {
    // Points into `root` and moves one level down with each step, so the assignment at the end
    // changes the caller's document in place.
    Json::Value* at = &root;
    std::istringstream steps(path);
    // The path is split at each slash: "conditions/0/column_name" gives the steps "conditions",
    // "0" and "column_name".
    for (std::string step; std::getline(steps, step, '/');) {
        // The value reached so far decides how a step is read: as an index inside an array, as a
        // member name otherwise. An index step must be a number, or std::stoul throws.
        if (at->isArray()) {
            at = &(*at)[static_cast<Json::ArrayIndex>(std::stoul(step))];
        } else {
            // Indexing a name that does not exist would create it, and a mistyped path would then
            // add a new member without touching the parameter it was meant for. The assertion
            // leaves only this function, which it can do because the return type is void.
            ASSERT_TRUE(at->isMember(step)) << path;
            at = &(*at)[step];
        }
    }
    *at = text;
}

// The parameter picks the mode: false runs one standalone server, true a master with workers.
// GoogleTest builds a new object for each test, so both modes start with a server and set-up
// values of their own.
class dm_log_injection_e2e : public ::testing::TestWithParam<bool> {
  protected:
    // The order matters, because each step uses what earlier ones stored: the folder for the table
    // file, the table for the proxies. Rows that delete something use the "$doomed_" values, so
    // the rows after them still find "$p", "$t" and "$d".
    void SetUp() override {
        const bool master = GetParam();
        server_ = std::make_unique<dm_test_server>([master](Json::Value& ini) {
            ini["log"]["level"] = "trace";
            if (master) make_master(ini, 2, "", "trace");
        });
        ASSERT_TRUE(server_->start()) << server_->stderr_text();
        client_ = server_->connect();
        ASSERT_TRUE(client_->is_connected());
        // Three columns with three rows each. The rows of `cases` refer to them by the names "k",
        // "r" and "c", and to the texts "a" and "b" of the last one, so a change here has to be
        // carried over there.
        const std::string kcf = make_kcf_file({
            {"k", 2, {1, 2, 3}, {}, {}},
            {"r", 3, {}, {0.5, 1.5, 2.5}, {}},
            {"c", 1, {0, 1, 0}, {}, {"a", "b"}},
        });
        // Needed before the first call of param_of below, which would otherwise leave "$tmp"
        // standing in the path.
        values_["$tmp"] = server_->folder().path().string();
        // The file has to be in place before register_table names it.
        server_->folder().write("t.kcf", kcf);
        values_["$t"] =
            answer("register_table", param_of(R"({"resource_url":"$tmp/t.kcf"})"), "table_id");
        // Another spelling of the same file is another table, one that may be unregistered.
        values_["$doomed_table"] = answer(
            "register_table", param_of(R"({"resource_url":"file://$tmp/t.kcf"})"), "table_id");
        values_["$p"] = answer("create_proxy", param_of(R"({"ref_id":"$t"})"), "proxy_id");
        // A second proxy of the same table, for the row that merges two proxies.
        values_["$q"] = answer("create_proxy", param_of(R"({"ref_id":"$t"})"), "proxy_id");
        values_["$doomed_proxy"] =
            answer("create_proxy", param_of(R"({"ref_id":"$t"})"), "proxy_id");
        values_["$d"] =
            answer("register_assoc_data", R"({"assoc_data":{"s":"v"}})", "assoc_data_id");
        values_["$doomed_assoc_data"] =
            answer("register_assoc_data", R"({"assoc_data":{}})", "assoc_data_id");
    }

    // Works on its own copy of the text and replaces every name stored so far; a name not yet in
    // values_ stays as it is. Values are inserted without JSON escaping, so they must not hold
    // quotes or backslashes.
    std::string param_of(std::string text) const {
        for (const auto& [name, value] : values_) {
            std::size_t at = 0;
            while ((at = text.find(name, at)) != std::string::npos) {
                // "$d" must not replace the start of "$doomed_table": names end at '"' or '/'.
                const char after = text[at + name.size()];
                // In "$tmp/t.kcf" the name "$t" is followed by "m" and is skipped, while "$tmp" is
                // followed by "/" and is replaced. A name at the very end of the text is skipped
                // too: reading a string at its size gives a null character.
                if (after != '"' && after != '/') {
                    at += name.size();
                    continue;
                }
                text.replace(at, name.size(), value);
                // The search goes on behind the inserted value, so a value that happened to
                // contain a name is not expanded again.
                at += value.size();
            }
        }
        return text;
    }

    // Sends a request and waits for its response (events to the client are skipped).
    Json::Value call(const std::string& request_json, const std::string& request_id) {
        // A function that returns a value cannot use the ASSERT macros, so failures are recorded
        // here and the loop ends by returning a null value.
        EXPECT_TRUE(send(*client_, request_json));
        for (;;) {
            auto reply = next_reply(*client_);
            EXPECT_TRUE(reply.has_value()) << "no response to " << request_json;
            if (!reply) return Json::Value();
            // Both the kind and the id must match. An id sent with a line break has to come back
            // unchanged, or the loop would go on until next_reply gives nothing.
            if (reply->kind == 'R' && reply->request_id == request_id)
                return parse_json(reply->json);
        }
    }

    // Sends one set-up request under a fresh id and returns the member `key` of its response_param
    // as text.
    std::string answer(const std::string& type, const std::string& param, const char* key) {
        const std::string id = "setup-" + std::to_string(++counter_);
        Json::Value response = call(make_request(type, id, "s1", param), id);
        // When no reply came, the response is null and its members read as empty text. That case
        // therefore ends in the check below, which prints the request, and not in an exception.
        const std::string value = response["response_param"][key].asString();
        EXPECT_FALSE(value.empty()) << type << " " << param << ": " << response;
        return value;
    }

    // Every line of every log file in the server's folder that does not begin a record, with the
    // line before it.
    std::vector<std::string> lines_not_beginning_a_record() const {
        std::vector<std::string> found;
        // Only the folder itself is searched, not its subfolders, and every file ending in ".log"
        // counts, whichever process wrote it.
        for (const auto& entry : std::filesystem::directory_iterator(server_->folder().path())) {
            if (entry.path().extension() != ".log") continue;
            // Binary mode keeps each "\r" as it was written, which the check depends on.
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            std::string previous;
            std::string line;
            // Both characters end a line here, so a lone "\r" counts just as "\n" does. A record
            // holding "x", a raw break and "FORGED sync_echo" is split in two, and the second
            // piece fails the pattern. Text behind the last break is not judged, as a running
            // server may be partway through a record.
            for (const char ch : text.str()) {
                if (ch != '\n' && ch != '\r') {
                    line += ch;
                    continue;
                }
                if (!std::regex_search(line, record_start)) {
                    // The line before is reported as well, because it is the record that was
                    // broken apart.
                    found.push_back(entry.path().filename().string() + ": after [" + previous +
                                    "]: [" + line + "]");
                }
                previous = line;
                line.clear();
            }
        }
        return found;
    }

    // Declared before the client, so it is destroyed after it: the client disconnects while the
    // server object still exists.
    std::unique_ptr<dm_test_server> server_;
    std::unique_ptr<dm_wire_client> client_;
    // Maps each "$name" used in `cases` to the value the server gave for it, or to the folder path
    // for "$tmp".
    std::map<std::string, std::string> values_;
    // Numbers the set-up requests so that each has an id of its own.
    int counter_ = 0;
};

// Runs every row once per kind of line break: one request for each text path, one for the session
// id and one for the request id. It then reads the logs. The last check looks for a backslash and
// "n" before "FORGED", since clean line starts would prove nothing if the texts had never been
// logged.
TEST_P(dm_log_injection_e2e, line_breaks_in_client_texts_never_start_a_log_line) {
    // Every request type of the dispatch table has its row (besides "shutdown_server").
    std::set<std::string> covered;
    // A set, because several rows may name the same type.
    for (const auto& c : cases) covered.insert(c.request_type);
    for (const auto& row : rpcf::dm_rpc_function_table::rows())
        EXPECT_TRUE(covered.contains(row.request_type)) << row.request_type;
    for (const auto& row : rpcf::dm_rpc_function_table::builtin_rows()) {
        // Sending this type would end the server under test, so it has no row.
        if (row.request_type == std::string("shutdown_server")) continue;
        EXPECT_TRUE(covered.contains(row.request_type)) << row.request_type;
    }

    // Part of every request id. The id is built before send_one raises the count, so the first
    // request is "r0" and the next "r1".
    int sent = 0;
    for (const char* line_break : {"\n", "\r"}) {
        for (const auto& c : cases) {
            const std::string param = param_of(c.param);
            // The break comes first, so an unescaped marker puts "FORGED" at the start of a line,
            // where the check finds it.
            const std::string marker = std::string(line_break) + "FORGED " + c.request_type;
            // Waits for each response before the next request goes out, and ignores its content: a
            // request refused for its altered text is as useful here as one that succeeds, as long
            // as it is answered.
            const auto send_one = [&](const std::string& session_id, const std::string& id,
                                      const std::string& param_json) {
                ++sent;
                call(make_request(c.request_type, id, session_id, param_json), id);
            };
            for (const char* path : c.text_paths) {
                // Parsed afresh for every path, so that only one text at a time carries a line
                // break.
                Json::Value doc = parse_json(param);
                ASSERT_TRUE(doc.isObject()) << param;
                // For the first row this gives "x", the break, and "FORGED sync_echo message". The
                // path at the end names the parameter in a failure report.
                set_at(doc, path, "x" + marker + " " + path);
                // The writer escapes the break, so the request stays valid JSON and the server
                // gets the real character back when it parses the text.
                send_one("s1", "r" + std::to_string(sent), Json::FastWriter().write(doc));
            }
            send_one("s" + marker + " session_id", "r" + std::to_string(sent), param);
            // The count stands before the marker, so the ids stay distinct even with the break in
            // them.
            send_one("s1", "r" + std::to_string(sent) + marker + " request_id", param);
        }
    }
    // The last request's trace lines are written before its response is sent, but a master's
    // workers may still be writing: the final echo is answered after all of them.
    call(make_request("sync_echo", "last", "s1", R"({"message":"end"})"), "last");
    // The files are read only after this record has appeared, so the trace of the final request is
    // already written.
    ASSERT_TRUE(server_->wait_for_log("SEND RES: request_id=last"));

    const std::vector<std::string> bad = lines_not_beginning_a_record();
    // The message is built only when the check fails, and is cut at 40 lines because a single
    // unescaped text can repeat across many records.
    EXPECT_TRUE(bad.empty()) << bad.size() << " lines do not begin a log record, the first:\n"
                             << [&] {
                                    std::string text;
                                    for (std::size_t i = 0; i < bad.size() && i < 40; ++i)
                                        text += bad[i] + "\n";
                                    return text;
                                }();
    // The markers did reach the logs, escaped.
    EXPECT_NE(server_->log_text().find("\\nFORGED "), std::string::npos);
}

// The suffix replaces a bare parameter index in the test name, so a report says which of the two
// modes failed.
INSTANTIATE_TEST_SUITE_P(modes, dm_log_injection_e2e, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "master" : "standalone"; });

}  // namespace
}  // namespace qel::dm::test
