/*
 * Echoes the request's message, with a forced failure or a delay chosen by its text. The work sits
 * in a static function that throws on failure, so another operation can run it under its own error
 * handling; here guarded_rpc_process encloses it, and the response is filled only after it
 * returns.
 */
#include "qel/dm/rpcf/dm_sync_echo.h"

#include <algorithm>
#include <boost/chrono.hpp>
#include <boost/thread/thread.hpp>

#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_request_stop.h"

namespace qel::dm::rpcf {

std::string dm_sync_echo::take_message(dm_rpc_parameter& param) {
    util::dm_assoc_node* request = param.get_request_node();
    const std::string message = request->get_node("request_param")->get_string("message");
    const std::string request_id = request->get_string("request_id");
    static_cast<void>(request_id);  // read for the envelope check only
    if (message == "make error") {
        // Thrown and caught at once so that the second exception can carry the first as its cause;
        // the text has 10 characters, hence 10 and 10 + 10.
        try {
            const std::size_t length = message.size();
            throw util::dm_exception(util::DM_ERROR_1,
                                     std::to_string(length) + "!=" + std::to_string(length + 10));
        } catch (const util::dm_exception& e) {
            throw util::dm_exception(util::DM_ERROR_2, e, std::to_string(20) + "abc");
        }
    }
    if (message == "wait") {
        // Three seconds, in slices that look at the request's stop as an engine does.
        const auto end = boost::chrono::steady_clock::now() + boost::chrono::milliseconds(3000);
        for (auto now = boost::chrono::steady_clock::now(); now < end;
             now = boost::chrono::steady_clock::now()) {
            util::check_request_stop();
            // The sleep is cut to the time left: with 4 ms to go it asks for 4, not 10.
            boost::this_thread::sleep_for(std::min<boost::chrono::steady_clock::duration>(
                end - now, boost::chrono::milliseconds(10)));
        }
    }
    // A finished wait also ends here, so its answer is "wait".
    return message;
}

void dm_sync_echo::rpc_process(dm_rpc_parameter& param) {
    guarded_rpc_process(param, [&] {
        const std::string message = take_message(param);
        param.get_response_param()->set_string("message", message);
    });
}

DM_RPC_FUNCTION_FACTORY(dm_sync_echo)

}  // namespace qel::dm::rpcf
