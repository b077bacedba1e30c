// Operations run in process through the request processor over a store of their own: each test
// gets a fresh database, the dispatch table and a server id; run() processes one request and
// returns its response and event texts. "$1", "$2", ... in a request or an expected text stand
// for the values remembered with remember(). Events are compared without the header members
// ("data_manager_server_id", "request_id", "request_type", "session_id").
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/rpcf/dm_rpc_function_table.h"
#include "qel/dm/server/dm_request_processor.h"
#include "qel/dm/util/dm_assoc_data.h"
#include "qel/dm/util/dm_server_state.h"
#include "support/dm_log_capture.h"
#include "util/dm_test_temp_dir.h"

namespace qel::dm::test {

struct dm_rpcf_step {
    std::string request_type;
    std::string param;     // the "request_param" object's text
    std::string response;  // expected response text without its final line feed
    std::string event;     // expected event text without its final line feed; "" = no event
};

class dm_rpcf_fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        persistent::dm_persistent_data_manager::initialize(dir_.file("persistent_data.db"));
        rpcf::dm_rpc_function_table::build();
        util::dm_server_state::set_server_id("srv");
    }
    void TearDown() override { util::dm_server_state::clear(); }

    std::string substitute(std::string text) const {
        for (size_t i = values_.size(); i > 0; --i) {
            const std::string mark = "$" + std::to_string(i);
            for (size_t at = text.find(mark); at != std::string::npos;
                 at = text.find(mark, at + values_[i - 1].size())) {
                text.replace(at, mark.size(), values_[i - 1]);
            }
        }
        return text;
    }

    server::dm_request_outcome run(const std::string& type, const std::string& param) {
        const std::string text = R"({"session_id":"S","request_type":")" + type +
                                 R"(","request_id":"R1","request_param":)" + substitute(param) +
                                 "}";
        server::dm_request_outcome outcome;
        server::dm_request_processor().process("client-1", text, outcome);
        return outcome;
    }

    // An event text without the header members the processor adds to every event.
    static std::string without_header(const std::string& event) {
        if (event.empty()) return event;
        util::dm_assoc_data document;
        document.parse(event);
        for (const char* key :
             {"data_manager_server_id", "request_id", "request_type", "session_id"}) {
            document.get_root()->remove(key);
        }
        return document.to_string();
    }

    // Runs the steps in order and compares both texts of each.
    void run_steps(const std::vector<dm_rpcf_step>& steps) {
        for (size_t i = 0; i < steps.size(); ++i) {
            const dm_rpcf_step& step = steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + ": " + step.request_type + " " + step.param);
            const server::dm_request_outcome outcome = run(step.request_type, step.param);
            EXPECT_EQ(outcome.response, substitute(step.response) + "\n");
            EXPECT_EQ(without_header(outcome.event),
                      step.event.empty() ? "" : substitute(step.event) + "\n");
        }
    }

    void remember(const std::string& value) { values_.push_back(value); }

    dm_log_capture log_;  // also keeps the records off the console
    dm_test_temp_dir dir_;
    std::vector<std::string> values_;
};

}  // namespace qel::dm::test
