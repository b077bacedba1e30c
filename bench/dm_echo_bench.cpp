// Round trips of "sync_echo" through a real dm_server over loopback, with 1, 8 and 64 clients
// sending one request at a time each (closed loop). Reports requests per second and the 50th and
// 99th percentile latency. The baseline is a bare framing echo on the same machine: a thread per
// connection that reads each request frame and writes back a response frame of the same size,
// with no queue, request thread, JSON or log - the transport's own cost. "vs_baseline" is the
// server's rate over the baseline's for the same client count in the same run.
//
// BM_websocket_sync_echo drives the same requests through the server's WebSocket port (one frame
// body a message); "vs_tcp" is its rate over BM_sync_echo's for the same client count in the same
// run.
//
// BM_server_memory_64x1000 checks that 64 clients x 1,000 requests all get their response and
// that the server's resident memory stays flat (VmRSS before and after, after a warm-up run).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dm_bench_clients.h"
#include "dm_client/dm_wire_client.h"
#include "qel/dm/platform/dm_process.h"
#include "qel/dm/platform/dm_socket.h"
#include "qel/dm/server/dm_base64.h"
#include "qel/dm/server/dm_wire_protocol.h"

namespace {

using qel::dm::bench::free_port;
using qel::dm::bench::percentile;
using qel::dm::bench::rate;
using qel::dm::bench::run_result;

using namespace std::chrono_literals;
using qel::dm::client::dm_read_status;
using qel::dm::client::dm_reply;
using qel::dm::client::dm_wire_client;
namespace platform = qel::dm::platform;
namespace server = qel::dm::server;

// The server under test, started once for the whole run.
class bench_server {
  public:
    bench_server() {
        std::string pattern = (std::filesystem::temp_directory_path() / "dm_bench_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
        std::filesystem::create_directories(dir_ / "repository");
        port_ = free_port();
        http_port_ = free_port();
        const std::string ini = dir_ / "dm_server.ini.json";
        std::ofstream(ini) << R"({"server_mode":"standalone","server_id":"bench","port":)" << port_
                           << R"(,"http_port":)" << http_port_
                           << R"(,"bind_address":"127.0.0.1","request_parallel_max_num":8,)"
                           << R"("repository":{"persisitent_data_url":")"
                           << (dir_ / "repository").string() << R"(","table_data_url":")"
                           << dir_.string() << R"("},"log":{"level":"info","file_url":")"
                           << (dir_ / "dm_server").string() << R"("}})";
        platform::dm_process::options opts;
        opts.stdout_path = (dir_ / "stdout.txt").string();
        opts.stderr_path = (dir_ / "stderr.txt").string();
        int error = 0;
        if (!process_.start(DM_SERVER_BINARY, {"-i", ini}, opts, error)) std::abort();
        dm_wire_client probe;
        if (!probe.connect_with_retry("127.0.0.1", port_, 60s)) std::abort();
    }
    ~bench_server() {
        process_.send_signal(SIGTERM);
        if (!process_.wait_for(10s)) process_.kill();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::uint16_t port() const { return port_; }
    std::uint16_t http_port() const { return http_port_; }
    pid_t pid() const { return process_.pid(); }

  private:
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    std::uint16_t http_port_ = 0;
    platform::dm_process process_;
};

bench_server& the_server() {
    static bench_server instance;
    return instance;
}

// The baseline: the same frames, answered straight from the connection's own thread.
class framing_echo {
  public:
    framing_echo() {
        std::string failed;
        listener_ = platform::open_listener("127.0.0.1", 0, 128, failed);
        port_ = platform::local_port(listener_);
        std::thread([this] {
            for (;;) {
                std::uint32_t peer = 0;
                platform::socket_handle s = platform::accept_connection(listener_, peer);
                if (s == platform::invalid_socket) return;
                platform::set_no_delay(s);
                std::thread([s] {
                    server::dm_socket_source source(s);
                    std::string body;
                    try {
                        while (server::receive_frame(source, 1 << 20, body)) {
                            // "R", a 36-character id, then base64 of a response of the echo's size.
                            const std::string json = server::base64_decode(body);
                            const auto id_at = json.find("\"request_id\":\"") + 14;
                            const std::string reply =
                                server::make_reply_body('R', json.substr(id_at, 36),
                                                        R"({"response_param":{"message":"hello"}})"
                                                        "\n");
                            server::send_message(s, reply);
                        }
                    } catch (const std::exception&) {
                    }
                    platform::close_socket(s);
                }).detach();
            }
        }).detach();
    }
    std::uint16_t port() const { return port_; }

  private:
    platform::socket_handle listener_ = platform::invalid_socket;
    std::uint16_t port_ = 0;
};

framing_echo& the_baseline() {
    static framing_echo instance;
    return instance;
}

std::string request_text(int client, int n) {
    return R"({"request_id":")" + qel::dm::bench::request_id(client, n) +
           R"(","request_param":{"message":"hello"},"request_type":"sync_echo","session_id":"bench"})";
}

// `clients` connections each send `per_client` requests, one at a time.
run_result drive(std::uint16_t port, int clients, int per_client) {
    return qel::dm::bench::drive_clients(port, clients, per_client, request_text);
}

// As drive(), through WebSocket connections to the HTTP port.
run_result drive_websocket(std::uint16_t port, int clients, int per_client) {
    namespace beast = boost::beast;
    namespace websocket = boost::beast::websocket;
    namespace net = boost::asio;
    using socket_stream = websocket::stream<net::ip::tcp::socket>;
    net::io_context io;
    std::vector<std::unique_ptr<socket_stream>> connections;
    for (int c = 0; c < clients; ++c) {
        connections.push_back(std::make_unique<socket_stream>(io));
        auto& ws = *connections.back();
        ws.next_layer().connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        ws.next_layer().set_option(net::ip::tcp::no_delay(true));
        ws.handshake("127.0.0.1", "/ws");
        ws.text(true);
    }
    run_result result = qel::dm::bench::drive_round_trips(
        clients, per_client, [&](int c) -> std::function<bool(int)> {
            auto bodies = std::make_shared<std::vector<std::string>>();
            for (int n = 0; n < per_client; ++n) {
                bodies->push_back(server::base64_encode(request_text(c, n)));
            }
            auto buffer = std::make_shared<beast::flat_buffer>();
            socket_stream* ws = connections[c].get();
            return [bodies, buffer, ws, c](int n) {
                beast::error_code ec;
                ws->write(net::buffer((*bodies)[n]), ec);
                if (ec) return false;
                buffer->clear();
                ws->read(*buffer, ec);
                if (ec) return false;
                const std::string reply = beast::buffers_to_string(buffer->data());
                return reply.compare(0, 37, "R" + qel::dm::bench::request_id(c, n)) == 0;
            };
        });
    for (auto& ws : connections) {
        beast::error_code ignored;
        ws->close(websocket::close_code::normal, ignored);
    }
    return result;
}

// BM_sync_echo's rate per client count, for the WebSocket path's ratio.
std::map<int, double>& tcp_rates() {
    static std::map<int, double> rates;
    return rates;
}

// The baseline's rate per client count, for the server's ratio in the same run (the baseline is
// registered first, so it runs first).
std::map<int, double>& baseline_rates() {
    static std::map<int, double> rates;
    return rates;
}

void report(benchmark::State& state, const run_result& r) {
    state.counters["req_per_s"] = rate(r);
    state.counters["p50_us"] = percentile(r.latencies_us, 0.50);
    state.counters["p99_us"] = percentile(r.latencies_us, 0.99);
    state.counters["missing"] = static_cast<double>(r.missing);
    if (r.missing != 0) state.SkipWithError("responses missing");
}

// About 4,000 requests per measurement, whatever the client count.
int requests_per_client(int clients) {
    return std::max(50, 4000 / clients);
}

// The best of three measurements by `driver` (port, clients, requests per client): on a shared
// machine one run can lose its processors to others.
using driver_function = run_result (*)(std::uint16_t, int, int);
run_result best_run(driver_function driver, std::uint16_t port, int clients) {
    run_result best;
    for (int i = 0; i < 3; ++i) {
        run_result r = driver(port, clients, requests_per_client(clients));
        if (r.missing != 0) return r;
        if (best.latencies_us.empty() || rate(r) > rate(best)) best = std::move(r);
    }
    return best;
}

// counters[name] = rate(r) over the rate `rates` holds for the same client count, if any.
void report_ratio(benchmark::State& state, const char* name, const run_result& r,
                  const std::map<int, double>& rates, int clients) {
    const auto found = rates.find(clients);
    if (found != rates.end() && found->second > 0) state.counters[name] = rate(r) / found->second;
}

void BM_sync_echo(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    const std::uint16_t port = the_server().port();
    drive(port, clients, 20);  // warm-up: connections, threads, caches
    run_result r;
    for (auto _ : state) r = best_run(drive, port, clients);
    report(state, r);
    tcp_rates()[clients] = rate(r);
    report_ratio(state, "vs_baseline", r, baseline_rates(), clients);
}

void BM_websocket_sync_echo(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    const std::uint16_t port = the_server().http_port();
    drive_websocket(port, clients, 20);
    run_result r;
    for (auto _ : state) r = best_run(drive_websocket, port, clients);
    report(state, r);
    report_ratio(state, "vs_tcp", r, tcp_rates(), clients);
}

void BM_baseline_framing_echo(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    const std::uint16_t port = the_baseline().port();
    drive(port, clients, 20);
    run_result r;
    for (auto _ : state) r = best_run(drive, port, clients);
    report(state, r);
    baseline_rates()[clients] = rate(r);
}

void BM_server_memory_64x1000(benchmark::State& state) {
    bench_server& server = the_server();
    drive(server.port(), 64, 1000);  // warm-up at full size
    const std::int64_t before = platform::resident_memory_kib(server.pid());
    run_result r;
    for (auto _ : state) r = drive(server.port(), 64, 1000);
    const std::int64_t after = platform::resident_memory_kib(server.pid());
    report(state, r);
    state.counters["answered"] = static_cast<double>(r.latencies_us.size());
    state.counters["rss_before_kib"] = static_cast<double>(before);
    state.counters["rss_after_kib"] = static_cast<double>(after);
    state.counters["rss_growth_kib"] = static_cast<double>(after - before);
}

}  // namespace

BENCHMARK(BM_baseline_framing_echo)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sync_echo)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_websocket_sync_echo)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_server_memory_64x1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
