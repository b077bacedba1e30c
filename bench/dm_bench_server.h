// A dm_server process for end-to-end benchmarks: started on a free loopback port with its own
// store and table folder in a temporary folder, one connected client, and a call that sends a
// request and returns its response_param. Failures abort: a benchmark has nothing to recover.
// When it stops, it prints the server's resident peak (VmHWM). DM_BENCH_SERVER_INI, when set,
// adds members to every benchmark server's initialization document (each followed by a comma),
// e.g. DM_BENCH_SERVER_INI='"row_list_cache_max_bytes":67108864,' to run under a small bound.
#pragma once

#include <json/json.h>
#include <stdlib.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "dm_client/dm_wire_client.h"
#include "qel/dm/platform/dm_process.h"
#include "qel/dm/platform/dm_socket.h"

namespace qel::dm::bench {

class bench_server {
  public:
    // log_level: the server's log level ("trace" when the benchmark reads timings from the log).
    // extra_ini: further members of the initialization document, each followed by a comma
    // (e.g. R"("delete_derived_tables_with_session":true,)").
    explicit bench_server(const std::string& log_level = "info",
                          const std::string& extra_ini = "") {
        using namespace std::chrono_literals;
        std::string pattern = (std::filesystem::temp_directory_path() / "dm_bench_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        std::filesystem::create_directories(dir / "repository");
        std::string failed;
        platform::socket_handle s = platform::open_listener("127.0.0.1", 0, 1, failed);
        port = platform::local_port(s);
        platform::close_socket(s);
        const std::string ini = (dir / "dm_server.ini.json").string();
        const char* more = std::getenv("DM_BENCH_SERVER_INI");
        std::ofstream(ini) << "{" << extra_ini << (more ? more : "")
                           << R"("server_mode":"standalone","server_id":"bench","port":)" << port
                           << R"(,"bind_address":"127.0.0.1","thread_parallel_max_num":2,)"
                           << R"("repository":{"persisitent_data_url":")"
                           << (dir / "repository").string() << R"(","table_data_url":")"
                           << dir.string() << R"("},"log":{"level":")" << log_level
                           << R"(","file_url":")" << (dir / "dm_server").string() << R"("}})";
        platform::dm_process::options opts;
        opts.stdout_path = (dir / "stdout.txt").string();
        opts.stderr_path = (dir / "stderr.txt").string();
        int error = 0;
        if (!server.start(DM_SERVER_BINARY, {"-i", ini}, opts, error)) std::abort();
        if (!client.connect_with_retry("127.0.0.1", port, 60s)) std::abort();
    }
    ~bench_server() {
        using namespace std::chrono_literals;
        const std::int64_t peak = platform::resident_peak_kib(server.pid());
        if (peak >= 0) std::cerr << "server resident peak: " << peak / 1024 << " MiB\n";
        server.send_signal(SIGTERM);
        if (!server.wait_for(10s)) server.kill();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    bench_server(const bench_server&) = delete;
    bench_server& operator=(const bench_server&) = delete;

    // {"proxy_id":"<proxy>"[,<rest>]}
    static std::string with(const std::string& proxy, const std::string& rest = "") {
        return R"({"proxy_id":")" + proxy + "\"" + (rest.empty() ? "" : "," + rest) + "}";
    }

    // Sends a request and returns its response_param; events are skipped; errors abort.
    Json::Value call(const std::string& type, const std::string& param) {
        using namespace std::chrono_literals;
        const std::string id = "bench-" + std::to_string(++counter);
        client.expect_request_id(id);
        if (!client.send_request(R"({"request_type":")" + type + R"(","request_id":")" + id +
                                 R"(","session_id":"bench","request_param":)" + param + "}")) {
            std::abort();
        }
        for (;;) {
            client::dm_reply reply;
            if (client.read_reply(reply, 600s) != client::dm_read_status::reply) std::abort();
            if (reply.kind != 'R' || reply.request_id != id) continue;
            Json::Value doc;
            Json::Reader().parse(reply.json, doc);
            if (doc.isMember("error_messages")) {
                std::cerr << type << ": " << reply.json;
                std::abort();
            }
            client.forget_request_id(id);
            return doc["response_param"];
        }
    }

    // Registers the column file and returns its table id.
    std::string register_table(const std::string& path) {
        return call("register_table", R"({"resource_url":")" + path + R"("})")["table_id"]
            .asString();
    }
    // Opens a proxy on the table and returns its id.
    std::string create_proxy(const std::string& table) {
        return call("create_proxy", R"({"ref_id":")" + table + R"("})")["proxy_id"].asString();
    }

    std::filesystem::path dir;
    std::uint16_t port = 0;
    platform::dm_process server;
    client::dm_wire_client client;

  private:
    int counter = 0;
};

}  // namespace qel::dm::bench
