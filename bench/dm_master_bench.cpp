// What the master's extra hop costs: "sync_echo" and "get_table_info" (on a proxy of a small
// registered table) through a master with 1, 2 and 4 worker processes, against a standalone server
// of 4 request threads in the same run, with 1, 8 and 64 clients sending one request at a time
// each (closed loop), over loopback. Reports requests per second and the 50th and 99th percentile
// latency; "vs_standalone" is a master's rate over the standalone server's for the same request
// and client count (the standalone cases are registered first, so they run first).
//
// A master forwards each request to a worker over a local socket (two strings out, seven back)
// and the worker runs it as the standalone server would: the difference of p50 latencies at one
// client is the cost of that hop. DM_BENCH_REQUESTS (default 2000) sets the requests per
// measurement, whatever the client count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dm_bench_clients.h"
#include "dm_client/dm_wire_client.h"
#include "qel/dm/kcf/dm_kcf_csv_import.h"
#include "qel/dm/platform/dm_process.h"
#include "qel/dm/platform/dm_socket.h"

namespace {

using qel::dm::bench::free_port;
using qel::dm::bench::percentile;
using qel::dm::bench::rate;
using qel::dm::bench::request_id;
using qel::dm::bench::run_result;

using namespace std::chrono_literals;
using qel::dm::client::dm_read_status;
using qel::dm::client::dm_reply;
using qel::dm::client::dm_wire_client;
namespace platform = qel::dm::platform;

constexpr int table_rows = 1000;

std::string envelope(const std::string& type, const std::string& id, const std::string& param) {
    return R"({"request_id":")" + id + R"(","request_param":)" + param + R"(,"request_type":")" +
           type + R"(","session_id":"bench"})";
}

// The value of `key` in a one-line JSON reply ("" when absent).
std::string string_member(const std::string& json, const std::string& key) {
    const std::string marker = "\"" + key + "\":\"";
    const auto at = json.find(marker);
    if (at == std::string::npos) return "";
    const auto start = at + marker.size();
    return json.substr(start, json.find('"', start) - start);
}

// A server under test: standalone (workers 0) or a master of `workers` workers, with a proxy on
// a registered table of `table_rows` rows. Started on first use, kept for the run.
class bench_server {
  public:
    explicit bench_server(int workers) {
        std::string pattern = (std::filesystem::temp_directory_path() / "dm_bench_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
        std::filesystem::create_directories(dir_ / "repository");
        port_ = free_port();
        const std::string common =
            R"("server_id":"bench","bind_address":"127.0.0.1","repository":{"persisitent_data_url":")" +
            (dir_ / "repository").string() + R"(","table_data_url":")" + dir_.string() + R"("})";
        const std::string ini = dir_ / "dm_server.ini.json";
        if (workers == 0) {
            std::ofstream(ini) << R"({"server_mode":"standalone","port":)" << port_
                               << R"(,"request_parallel_max_num":4,)" << common
                               << R"(,"log":{"level":"info","file_url":")"
                               << (dir_ / "dm_server").string() << R"("}})";
        } else {
            const std::string worker_ini = dir_ / "worker.ini.json";
            std::ofstream(worker_ini) << R"({"server_mode":"worker",)" << common
                                      << R"(,"log":{"level":"info","file_url":")"
                                      << (dir_ / "worker").string() << R"("}})";
            std::ofstream(ini) << R"({"server_mode":"master","port":)" << port_
                               << R"(,"request_parallel_max_num":)" << workers << "," << common
                               << R"(,"worker":{"pipe_name":")" << (dir_ / "pipe").string()
                               << R"(","worker_execfile_path_url":")" << DM_SERVER_BINARY
                               << R"(","worker_initfile_path_url":")" << worker_ini
                               << R"("},"log":{"level":"info","file_url":")"
                               << (dir_ / "dm_server").string() << R"("}})";
        }
        {
            std::ofstream csv(dir_ / "t.csv");
            csv << "n,r,c\n";
            for (int i = 0; i < table_rows; ++i)
                csv << i << "," << i * 0.5 << ","
                    << "abcd"[i % 4] << "\n";
        }
        qel::dm::kcf::import_csv((dir_ / "t.csv").string(), (dir_ / "t.kcf").string());
        platform::dm_process::options opts;
        opts.stdout_path = (dir_ / "stdout.txt").string();
        opts.stderr_path = (dir_ / "stderr.txt").string();
        int error = 0;
        if (!process_.start(DM_SERVER_BINARY, {"-i", ini}, opts, error)) std::abort();
        // The proxy lives as long as the connection that made it.
        dm_wire_client& setup = owner_;
        if (!setup.connect_with_retry("127.0.0.1", port_, 60s)) std::abort();
        const std::string table = ask(setup, "register_table",
                                      R"({"resource_url":")" + (dir_ / "t.kcf").string() + R"("})");
        const std::string table_id = string_member(table, "table_id");
        proxy_id_ = string_member(ask(setup, "create_proxy", R"({"ref_id":")" + table_id + "\"}"),
                                  "proxy_id");
        if (table_id.empty() || proxy_id_.empty()) std::abort();
    }
    ~bench_server() {
        process_.send_signal(SIGTERM);
        if (!process_.wait_for(10s)) process_.kill();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::uint16_t port() const { return port_; }
    const std::string& proxy_id() const { return proxy_id_; }

  private:
    static std::string ask(dm_wire_client& c, const std::string& type, const std::string& param) {
        const std::string id = request_id(99999, 0);
        dm_reply reply;
        if (!c.send_request(envelope(type, id, param)) ||
            c.read_reply(reply, 60s) != dm_read_status::reply)
            std::abort();
        return reply.json;
    }

    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    std::string proxy_id_;
    platform::dm_process process_;
    dm_wire_client owner_;
};

bench_server& server_of(int workers) {
    static std::map<int, std::unique_ptr<bench_server>> servers;
    auto& server = servers[workers];
    if (!server) server = std::make_unique<bench_server>(workers);
    return *server;
}

// `clients` connections each send `per_client` requests of `type`, one at a time; a response with
// "error_messages" counts as missing.
run_result drive(std::uint16_t port, const std::string& type, const std::string& param, int clients,
                 int per_client) {
    return qel::dm::bench::drive_clients(port, clients, per_client, [&](int c, int n) {
        return envelope(type, request_id(c, n), param);
    });
}

int requests_per_client(int clients) {
    static const int total = [] {
        const char* text = std::getenv("DM_BENCH_REQUESTS");
        const int n = text ? std::atoi(text) : 0;
        return n > 0 ? n : 2000;
    }();
    return std::max(5, total / clients);
}

// The standalone server's rate per request kind and client count.
std::map<std::pair<int, int>, double>& standalone_rates() {
    static std::map<std::pair<int, int>, double> rates;
    return rates;
}

// Arguments: request kind (0 sync_echo, 1 get_table_info), workers (0: standalone), clients.
void BM_request(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const int workers = static_cast<int>(state.range(1));
    const int clients = static_cast<int>(state.range(2));
    bench_server& server = server_of(workers);
    const std::string type = kind == 0 ? "sync_echo" : "get_table_info";
    const std::string param = kind == 0 ? std::string(R"({"message":"hello"})")
                                        : R"({"proxy_id":")" + server.proxy_id() + "\"}";
    drive(server.port(), type, param, clients, 5);  // warm-up: connections, threads, workers
    run_result r;
    for (auto _ : state)
        r = drive(server.port(), type, param, clients, requests_per_client(clients));
    state.counters["req_per_s"] = rate(r);
    state.counters["p50_us"] = percentile(r.latencies_us, 0.50);
    state.counters["p99_us"] = percentile(r.latencies_us, 0.99);
    if (r.missing != 0) {
        state.SkipWithError("responses missing or failed");
        return;
    }
    if (workers == 0) {
        standalone_rates()[{kind, clients}] = rate(r);
    } else if (const auto it = standalone_rates().find({kind, clients});
               it != standalone_rates().end() && it->second > 0) {
        state.counters["vs_standalone"] = rate(r) / it->second;
    }
}

void arguments(benchmark::internal::Benchmark* b) {
    b->ArgNames({"get_table_info", "workers", "clients"});
    for (int kind : {0, 1})
        for (int workers : {0, 1, 2, 4})
            for (int clients : {1, 8, 64}) b->Args({kind, workers, clients});
}

}  // namespace

BENCHMARK(BM_request)
    ->Apply(arguments)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
