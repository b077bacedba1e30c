#include "qel/dm/server/dm_server_parameter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qel/dm/util/dm_exception.h"
#include "util/dm_test_temp_dir.h"

namespace qel::dm::server {
namespace {

using question = std::function<std::string(dm_server_parameter&)>;

// Loads `content` from a file and asks one question; the answer is the value, the bracketed text
// of a dm_exception, or "lib" for the JSON library's conversion error.
std::string ask(const std::string& content, const question& q) {
    // Lives until the answer is returned, so the file is there for the whole load.
    test::dm_test_temp_dir dir;
    const std::string path = dir.write("init.json", content);
    // Both the load and the question run inside the try, so broken JSON is reported in the same
    // way as a missing or unusable value.
    try {
        dm_server_parameter parameter;
        parameter.load("file://" + path);
        return q(parameter);
    } catch (const util::dm_exception& e) {
        // Stands ahead of the general handler so that a dm_exception answers with its own text and
        // not with "lib".
        return e.what();
    } catch (const std::exception&) {
        return "lib";
    }
}

// Builds the text of an initialization error around `message`, which is inserted without escaping.
// For example, "no port in initfile" gives [["DM_SYS_FAILED_INITIALIZATION_REQUEST_HANDLING","no
// port in initfile"]].
std::string init_error(const std::string& message) {
    return "[[\"DM_SYS_FAILED_INITIALIZATION_REQUEST_HANDLING\",\"" + message + "\"]]";
}

// Answers with the number of the mode; the cases below expect 1 for standalone, 2 for master and 3
// for worker.
const question mode = [](dm_server_parameter& p) { return std::to_string(p.get_server_mode()); };
const question server_id = [](dm_server_parameter& p) {
    std::string out;
    p.get_server_id(out);
    return out;
};
const question port = [](dm_server_parameter& p) { return std::to_string(p.get_port()); };
const question database = [](dm_server_parameter& p) { return p.get_persistent_data_path(); };
// Unlike the database path, this value comes back as the url written in the file.
const question table_data = [](dm_server_parameter& p) {
    std::string out;
    p.get_table_data_url(out);
    return out;
};

// Each of these values raises an error when it is absent, and the error names the missing key.
TEST(DmServerParameter, RequiredValues) {
    struct required_case {
        std::string content;
        question q;
        std::string expected;
    };
    // The key persisitent_data_url is matched letter for letter. A case below uses
    // persistent_data_url and expects it to count as missing.
    const std::string repo =
        R"("repository":{"persisitent_data_url":"file:///srv/store","table_data_url":"file:///srv/tables"})";
    const required_case cases[] = {
        {R"({"server_mode":"standalone"})", mode, "1"},
        {R"({"server_mode":"master"})", mode, "2"},
        {R"({"server_mode":"worker"})", mode, "3"},
        {"\xEF\xBB\xBF{\"server_mode\":\"master\"}", mode, "2"},
        {R"({"server_mode":"Standalone"})", mode,
         init_error("unknown server_mode: mode=Standalone")},
        {R"({"server_mode":""})", mode, init_error("unknown server_mode: mode=")},
        {R"({"server_id":"a"})", mode, init_error("no server_mode in initfile")},
        {R"({"server_mode":1})", mode, R"([["DM_JSON_NO_REQUIRED_STRING","key=server_mode"]])"},
        {R"({"server_mode":)", mode, R"([["DM_JSON_EXPRESSION_IS_INVALID"]])"},
        {"[\"standalone\"]", mode, R"([["DM_JSON_NO_REQUIRED_NODE"]])"},
        {R"({"server_id":"dm-1"})", server_id, "dm-1"},
        {R"({})", server_id, init_error("no server_id in initfile")},
        {R"({"server_id":7})", server_id, R"([["DM_JSON_NO_REQUIRED_STRING","key=server_id"]])"},
        {R"({"port":9000})", port, "9000"},
        {R"({"port":65537})", port, "1"},
        {R"({})", port, init_error("no port in initfile")},
        {R"({"port":"9000"})", port, "lib"},
        {"{" + repo + "}", database, "/srv/store/persistent_data.db"},
        {R"({"repository":{"persisitent_data_url":"/srv/store/"}})", database,
         "/srv/store//persistent_data.db"},
        {R"({"repository":{"persisitent_data_url":"D:/store"}})", database,
         "D:/store/persistent_data.db"},
        {"{" + repo + "}", table_data, "file:///srv/tables"},
        {R"({})", database, init_error("no repository in initfile")},
        {R"({"repository":5})", database, R"([["DM_JSON_NO_REQUIRED_NODE"]])"},
        {R"({"repository":{}})", database,
         init_error("no persisitent_data_url in initialize parameter")},
        {R"({"repository":{"persistent_data_url":"/x"}})", database,
         init_error("no persisitent_data_url in initialize parameter")},
        {R"({"repository":{"persisitent_data_url":"/x"}})", table_data,
         init_error("no table_data_url in initialize parameter")},
    };
    // Loads a new file for each case, so no value is carried from one to the next. The content is
    // printed on failure to identify the case.
    for (const auto& c : cases) EXPECT_EQ(ask(c.content, c.q), c.expected) << c.content;
}

TEST(DmServerParameter, MissingFile) {
    test::dm_test_temp_dir dir;
    // dir.file only names a path. Nothing is written there, so the load has to fail.
    const std::string url = "file://" + dir.file("absent.json");
    dm_server_parameter parameter;
    try {
        parameter.load(url);
        // Reached only if load returns normally. Without it the test would pass when no error is
        // raised.
        FAIL() << "loaded a missing file";
    } catch (const util::dm_exception& e) {
        EXPECT_STREQ(e.what(), ("[[\"DM_SYS_FAILED_READING_FILE\",\"url=" + url + "\"]]").c_str());
    }
}

// Covers two kinds of access: readers that report whether a value is present, and accessors that
// put a default in its place.
TEST(DmServerParameter, OptionalValuesAndDefaults) {
    struct optional_case {
        const char* content;
        question q;
        std::string expected;
    };
    // Turns a pointer to a reader method into a question, so one table can test several readers.
    // The pointer is captured by value because the question outlives this call.
    const auto int_reader = [](bool (dm_server_parameter::*reader)(int64_t&)) {
        return question([reader](dm_server_parameter& p) {
            int64_t value = 42;  // untouched when absent
            const bool present = (p.*reader)(value);
            // The bool prints as 1 or 0, so a value of 8 that is present answers "1:8", and an
            // absent one answers "0:42" with the starting value untouched.
            return std::to_string(present) + ":" + std::to_string(value);
        });
    };
    const auto string_reader = [](bool (dm_server_parameter::*reader)(std::string&)) {
        return question([reader](dm_server_parameter& p) {
            // The starting text tells two kinds of absence apart: "0:stale" means that the reader
            // left the value alone, and "0:" means that it emptied it.
            std::string value = "stale";
            const bool present = (p.*reader)(value);
            return std::to_string(present) + ":" + value;
        });
    };
    const question queue = [](dm_server_parameter& p) {
        return std::to_string(p.request_queue_max_size());
    };
    const question parallel = [](dm_server_parameter& p) {
        return std::to_string(p.request_parallel_max_num());
    };
    const question max_size = [](dm_server_parameter& p) {
        return std::to_string(p.request_max_size());
    };
    // The brackets make an empty address visible in a failure message.
    const question bind = [](dm_server_parameter& p) { return "[" + p.bind_address() + "]"; };
    const question level = [](dm_server_parameter& p) { return p.log_level(); };
    // Taken from the function itself instead of a written number. The end of the test checks
    // separately that it is at least 1.
    const std::string standalone_default =
        std::to_string(default_request_parallel_max_num_standalone());
    // A value of the wrong kind counts as absent here: a queue size of "50" gives the default
    // 1000, where a wrong kind of required value raises an error. The default for parallel
    // requests depends on the mode, but a value in the file wins in either mode. The default
    // request size is 256 * 1024 * 1024 = 268435456.
    const optional_case cases[] = {
        {R"({})", queue, "1000"},
        {R"({"request_queue_max_size":"50"})", queue, "1000"},
        {R"({"request_queue_max_size":50})", queue, "50"},
        {R"({"server_mode":"master"})", parallel, "10"},
        {R"({"server_mode":"standalone"})", parallel, standalone_default},
        {R"({"server_mode":"standalone","request_parallel_max_num":3})", parallel, "3"},
        {R"({"server_mode":"master","request_parallel_max_num":4})", parallel, "4"},
        {R"({})", max_size, "268435456"},
        {R"({"request_max_size":1024})", max_size, "1024"},
        // Loopback unless another address is named.
        {R"({})", bind, "[127.0.0.1]"},
        {R"({"bind_address":""})", bind, "[127.0.0.1]"},
        {R"({"bind_address":"0.0.0.0"})", bind, "[0.0.0.0]"},
        {R"({"bind_address":"127.0.0.1"})", bind, "[127.0.0.1]"},
        {R"({})", level, "info"},
        {R"({"log":{"level":"trace"}})", level, "trace"},
        {R"({})", int_reader(&dm_server_parameter::get_thread_parallel_max_num), "0:42"},
        {R"({"thread_parallel_max_num":8})",
         int_reader(&dm_server_parameter::get_thread_parallel_max_num), "1:8"},
        {R"({"thread_parallel_max_num":[8]})",
         int_reader(&dm_server_parameter::get_thread_parallel_max_num), "0:42"},
        {R"({"request_parallel_max_num":2})",
         int_reader(&dm_server_parameter::get_request_parallel_max_num), "1:2"},
        {R"({"request_max_size":"big"})", int_reader(&dm_server_parameter::get_request_max_size),
         "0:42"},
        {R"({})", string_reader(&dm_server_parameter::get_python_script_url), "0:stale"},
        {R"({"python":{"script_url":"file:///s.py"}})",
         string_reader(&dm_server_parameter::get_python_script_url), "1:file:///s.py"},
        {R"({"worker":{"pipe_name":"dm_pipe"}})",
         string_reader(&dm_server_parameter::get_worker_pipe_name), "1:dm_pipe"},
        {R"({"worker":{"worker_execfile_path_url":"file:///bin/dm"}})",
         string_reader(&dm_server_parameter::get_worker_execfile_path_url), "1:file:///bin/dm"},
        {R"({"worker":{"worker_initfile_path_url":"file:///w.json"}})",
         string_reader(&dm_server_parameter::get_worker_initfile_path_url), "1:file:///w.json"},
        {R"({"worker":"nope"})", string_reader(&dm_server_parameter::get_worker_pipe_name),
         "0:stale"},
        {R"({"bind_address":1})", string_reader(&dm_server_parameter::get_bind_address), "0:stale"},
        // The log readers empty their value first.
        {R"({})", string_reader(&dm_server_parameter::get_log_level), "0:"},
        {R"({"log":{"level":"debug"}})", string_reader(&dm_server_parameter::get_log_file_url),
         "0:"},
        {R"({"log":{"level":"debug"}})", string_reader(&dm_server_parameter::get_log_level),
         "1:debug"},
        {R"({"log":{"file_url":"file:///var/log/dm"}})",
         string_reader(&dm_server_parameter::get_log_file_url), "1:file:///var/log/dm"},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.content, c.q), c.expected) << c.content;
    // A default of zero would leave a standalone server with no request allowed to run.
    EXPECT_GE(default_request_parallel_max_num_standalone(), 1);
}

// The mode is read from the document once and then remembered until the next load.
TEST(DmServerParameter, ModeIsCachedAndReloadResetsIt) {
    dm_server_parameter parameter;
    parameter.load_text(R"({"server_mode":"worker"})");
    // This first question fills the cache, so it has to come before the document is changed.
    EXPECT_EQ(parameter.get_server_mode(), server_mode_worker);
    parameter.document().get_root()->set_string("server_mode", "master");
    // The document now says master, but the remembered mode still answers. Editing the document
    // does not change the mode of a loaded parameter.
    EXPECT_EQ(parameter.get_server_mode(), server_mode_worker);
    parameter.load_text(R"({"server_mode":"master"})");
    // The same object now answers master, so loading again dropped the remembered mode.
    EXPECT_EQ(parameter.get_server_mode(), server_mode_master);
}

// A limit outside its range stops the start; one of another kind counts as absent.
TEST(DmServerParameter, LimitsOutsideTheirRangeAreRefused) {
    // check_limits reports a bad limit by raising an error, so "ok" is reached only when it
    // accepts all the limits in the file.
    const question limits = [](dm_server_parameter& p) {
        p.check_limits();
        return std::string("ok");
    };
    // Both ends of a range are allowed, so the cases sit on an end or one step past it: 1024
    // threads pass and 1025 are refused. The large ends are 2^40 = 1099511627776, 2^44 =
    // 17592186044416 and 2^50 = 1125899906842624, and the longest time is 24 * 60 * 60 * 1000 =
    // 86400000 ms. 3000000000 does not fit in 32 signed bits, and its error must show it whole, so
    // values have to be compared before any narrowing. Whether 0 is allowed differs from one limit
    // to another.
    const struct {
        const char* content;
        std::string expected;
    } cases[] = {
        {R"({})", "ok"},
        {R"({"thread_parallel_max_num":0})", "ok"},  // one thread per processor
        {R"({"thread_parallel_max_num":1})", "ok"},
        {R"({"thread_parallel_max_num":1024})", "ok"},
        {R"({"thread_parallel_max_num":1025})",
         init_error("thread_parallel_max_num must be from 0 to 1024: 1025")},
        {R"({"thread_parallel_max_num":3000000000})",
         init_error("thread_parallel_max_num must be from 0 to 1024: 3000000000")},
        {R"({"thread_parallel_max_num":-1})",
         init_error("thread_parallel_max_num must be from 0 to 1024: -1")},
        {R"({"thread_parallel_max_num":"100000"})", "ok"},
        {R"({"request_parallel_max_num":1024})", "ok"},
        {R"({"request_parallel_max_num":0})",
         init_error("request_parallel_max_num must be from 1 to 1024: 0")},
        {R"({"client_output_max_bytes":1})", "ok"},
        {R"({"client_output_max_bytes":1099511627776})", "ok"},
        {R"({"client_output_max_bytes":0})",
         init_error("client_output_max_bytes must be from 1 to 1099511627776: 0")},
        {R"({"client_output_max_bytes":1099511627777})",
         init_error("client_output_max_bytes must be from 1 to 1099511627776: 1099511627777")},
        {R"({"row_list_cache_max_bytes":0})", "ok"},  // no list kept in memory
        {R"({"row_list_cache_max_bytes":17592186044416})", "ok"},
        {R"({"row_list_cache_max_bytes":-1})",
         init_error("row_list_cache_max_bytes must be from 0 to 17592186044416: -1")},
        {R"({"column_copy_cache_max_bytes":0})", "ok"},  // no column copied
        {R"({"column_copy_cache_max_bytes":17592186044417})",
         init_error("column_copy_cache_max_bytes must be from 0 to 17592186044416: "
                    "17592186044417")},
        {R"({"brush_index_max_bytes":0})", "ok"},  // every brush step builds its index
        {R"({"brush_index_max_bytes":-1})",
         init_error("brush_index_max_bytes must be from 0 to 17592186044416: -1")},
        {R"({"derived_tables_max_bytes":0})", "ok"},  // no derived table written
        {R"({"derived_tables_max_bytes":1125899906842624})", "ok"},
        {R"({"derived_tables_max_bytes":-1})",
         init_error("derived_tables_max_bytes must be from 0 to 1125899906842624: -1")},
        {R"({"sub_table_max_groups":1})", "ok"},
        {R"({"sub_table_max_groups":0})",
         init_error("sub_table_max_groups must be from 1 to 2147483647: 0")},
        {R"({"sub_table_max_groups":2147483648})",
         init_error("sub_table_max_groups must be from 1 to 2147483647: 2147483648")},
        {R"({"worker_answer_timeout_ms":1})", "ok"},
        {R"({"worker_answer_timeout_ms":86400000})", "ok"},
        {R"({"worker_answer_timeout_ms":0})",
         init_error("worker_answer_timeout_ms must be from 1 to 86400000: 0")},
        {R"({"worker_answer_timeout_ms":86400001})",
         init_error("worker_answer_timeout_ms must be from 1 to 86400000: 86400001")},
        {R"({"request_time_budget_ms":1})", "ok"},
        {R"({"request_time_budget_ms":0})",
         init_error("request_time_budget_ms must be from 1 to 86400000: 0")},
        {R"({"response_max_size":1024})", "ok"},
        {R"({"response_max_size":1099511627776})", "ok"},
        {R"({"response_max_size":1023})",
         init_error("response_max_size must be from 1024 to 1099511627776: 1023")},
        {R"({"response_max_size":1099511627777})",
         init_error("response_max_size must be from 1024 to 1099511627776: 1099511627777")},
    };
    // Each content sets at most one limit, so an error can only come from the limit under test.
    for (const auto& c : cases) EXPECT_EQ(ask(c.content, limits), c.expected) << c.content;
}

// Only the JSON value true turns the derived-table clean-up on; anything else keeps the default.
TEST(DmServerParameter, DeleteDerivedTablesWithSessionIsOnOnlyForTrue) {
    // The text "true", the number 1, null and an object all leave the flag off without raising an
    // error. 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value, and it must be
    // read as off like any other number.
    const struct {
        const char* content;
        bool expected;
    } cases[] = {
        {R"({})", false},
        {R"({"delete_derived_tables_with_session":true})", true},
        {R"({"delete_derived_tables_with_session":false})", false},
        {R"({"delete_derived_tables_with_session":"true"})", false},
        {R"({"delete_derived_tables_with_session":1})", false},
        {R"({"delete_derived_tables_with_session":18446744073709551615})", false},
        {R"({"delete_derived_tables_with_session":null})", false},
        {R"({"delete_derived_tables_with_session":{}})", false},
    };
    for (const auto& c : cases) {
        // A new object for each case, so a flag turned on by one content cannot stay on for the
        // next.
        dm_server_parameter parameter;
        parameter.load_text(c.content);
        EXPECT_EQ(parameter.delete_derived_tables_with_session(), c.expected) << c.content;
    }
}

}  // namespace
}  // namespace qel::dm::server
