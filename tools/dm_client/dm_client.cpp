// dm_client: sends requests to a dm_server and prints every response and event as one JSON line.
//
//   dm_client [options] [REQUEST_JSON ...]
//
// Requests come from the arguments, or, when there are none, from standard input, one per line.
// Missing "session_id", "request_id" and "request_param" are filled in (see dm_client_session.h).
// The client waits for the response of every request it sent ("shutdown_server" has none: the
// client waits instead until the server closes the connection, since a request still queued when
// its client goes away is dropped), then,
// when registered at the session, prints further events for --wait milliseconds.
// Exit code: 0 every response arrived; 1 connection failed, closed or timed out; 2 usage or a
// request that is not a JSON object.
#include <atomic>
#include <boost/log/core.hpp>
#include <boost/program_options.hpp>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dm_client/dm_client_session.h"
#include "dm_client/dm_wire_client.h"
#include "qel/dm/util/dm_uuid.h"

namespace po = boost::program_options;
using namespace qel::dm::client;

namespace {

struct options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 27100;
    std::string session_id;
    bool register_at_session = false;
    bool listen = false;
    int wait_ms = 500;
    int timeout_ms = 30000;
    std::vector<std::string> requests;
};

// Replies are read on their own thread and matched to the outstanding requests here.
class reply_tracker {
  public:
    void expect(const std::string& id) {
        std::lock_guard<std::mutex> guard(lock_);
        outstanding_.insert(id);
    }
    void on_response(const std::string& id) {
        std::lock_guard<std::mutex> guard(lock_);
        outstanding_.erase(id);
        changed_.notify_all();
    }
    void on_closed() {
        std::lock_guard<std::mutex> guard(lock_);
        closed_ = true;
        changed_.notify_all();
    }
    // True when nothing is outstanding; false on time-out or a closed connection.
    bool wait_all(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait_for(guard, timeout, [&] { return outstanding_.empty() || closed_; });
        return outstanding_.empty();
    }
    bool closed() {
        std::lock_guard<std::mutex> guard(lock_);
        return closed_;
    }
    void wait_closed(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait_for(guard, timeout, [&] { return closed_; });
    }
    // The registration's own answer is not worth a line of output.
    void set_quiet(const std::string& id) {
        std::lock_guard<std::mutex> guard(lock_);
        quiet_id_ = id;
    }
    bool is_quiet(const dm_reply& reply) {
        std::lock_guard<std::mutex> guard(lock_);
        return reply.kind == 'R' && reply.request_id == quiet_id_;
    }
    std::size_t outstanding() {
        std::lock_guard<std::mutex> guard(lock_);
        return outstanding_.size();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::set<std::string> outstanding_;
    bool closed_ = false;
    std::string quiet_id_;
};

int parse_options(int argc, char** argv, options& opts) {
    po::options_description described("dm_client options");
    int port = opts.port;
    described.add_options()("help,h", "show help")("host,H", po::value(&opts.host),
                                                   "server host (default 127.0.0.1)")(
        "port,P", po::value(&port), "server port (default 27100)")(
        "session,s", po::value(&opts.session_id),
        "session id filled into requests without one (default: a new id)")(
        "register,r", "register at the session first, so that its events are printed")(
        "wait,w", po::value(&opts.wait_ms),
        "when registered, keep printing events this many ms after the last response "
        "(default 500)")("listen,l", "keep printing events until the server closes the connection")(
        "timeout,t", po::value(&opts.timeout_ms),
        "give up waiting for responses after this many ms (default 30000)")(
        "request", po::value(&opts.requests), "request JSON (or one per line on stdin)");
    po::positional_options_description positional;
    positional.add("request", -1);
    po::variables_map vm;
    try {
        po::store(
            po::command_line_parser(argc, argv).options(described).positional(positional).run(),
            vm);
        po::notify(vm);
    } catch (const std::exception& e) {
        std::cerr << "dm_client: " << e.what() << "\n" << described << std::endl;
        return 2;
    }
    if (vm.count("help")) {
        std::cout << "usage: dm_client [options] [REQUEST_JSON ...]\n" << described << std::endl;
        return 0;
    }
    if (port < 1 || port > 65535) {
        std::cerr << "dm_client: port out of range: " << port << std::endl;
        return 2;
    }
    opts.port = static_cast<std::uint16_t>(port);
    opts.register_at_session = vm.count("register") != 0;
    opts.listen = vm.count("listen") != 0;
    if (opts.session_id.empty()) opts.session_id = qel::dm::util::generate_uuid();
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    // The wire helpers log through the server's logger; a client has no use for those lines.
    boost::log::core::get()->set_logging_enabled(false);
    options opts;
    if (int code = parse_options(argc, argv, opts); code >= 0) return code;

    dm_wire_client client;
    if (!client.connect(opts.host, opts.port)) {
        std::cerr << "dm_client: cannot connect to " << opts.host << ":" << opts.port << std::endl;
        return 1;
    }

    reply_tracker tracker;
    std::mutex output_lock;
    std::thread reader([&] {
        for (;;) {
            dm_reply reply;
            dm_read_status status = client.read_reply(reply, std::chrono::milliseconds(200));
            if (status == dm_read_status::timeout) continue;
            if (status == dm_read_status::reply) {
                if (!tracker.is_quiet(reply)) {
                    std::lock_guard<std::mutex> guard(output_lock);
                    std::cout << reply_line(reply) << std::endl;
                }
                if (reply.kind == 'R') tracker.on_response(reply.request_id);
                continue;
            }
            if (status == dm_read_status::error) {
                std::lock_guard<std::mutex> guard(output_lock);
                std::cerr << "dm_client: " << client.error_text() << std::endl;
            }
            tracker.on_closed();
            return;
        }
    });

    int exit_code = 0;
    bool shutdown_sent = false;
    auto send = [&](const dm_prepared_request& request) {
        client.expect_request_id(request.request_id);
        if (request.request_type == "shutdown_server") {
            shutdown_sent = true;
        } else {
            tracker.expect(request.request_id);
        }
        if (!client.send_request(request.text)) {
            std::lock_guard<std::mutex> guard(output_lock);
            std::cerr << "dm_client: connection lost while sending" << std::endl;
            exit_code = 1;
            return false;
        }
        return true;
    };
    auto send_text = [&](const std::string& text) {
        dm_prepared_request request;
        std::string error;
        if (!complete_request(text, opts.session_id, request, error)) {
            std::lock_guard<std::mutex> guard(output_lock);
            std::cerr << "dm_client: " << error << ": " << text << std::endl;
            exit_code = 2;
            return true;  // skip it, go on with the next
        }
        return send(request);
    };

    bool sending = true;
    if (opts.register_at_session) {
        const dm_prepared_request registration = register_request(opts.session_id);
        tracker.set_quiet(registration.request_id);
        sending =
            send(registration) && tracker.wait_all(std::chrono::milliseconds(opts.timeout_ms));
    }
    if (sending && !opts.requests.empty()) {
        for (const auto& text : opts.requests) {
            if (!send_text(text)) break;
        }
    } else if (sending) {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            if (!send_text(line)) break;
        }
    }

    if (!tracker.wait_all(std::chrono::milliseconds(opts.timeout_ms))) {
        if (exit_code == 0) exit_code = 1;
        std::lock_guard<std::mutex> guard(output_lock);
        std::cerr << "dm_client: " << tracker.outstanding() << " request(s) without response"
                  << (tracker.closed() ? " (connection closed)" : " (time-out)") << std::endl;
    }
    if (opts.listen) {
        tracker.wait_closed(std::chrono::hours(24 * 365));
    } else if (shutdown_sent) {
        tracker.wait_closed(std::chrono::milliseconds(opts.timeout_ms));
    } else if (opts.register_at_session && !tracker.closed()) {
        tracker.wait_closed(std::chrono::milliseconds(opts.wait_ms));
    }
    qel::dm::platform::shutdown_socket(client.socket());
    reader.join();
    return exit_code;
}
