// What one large answer costs the server: "get_data" of every row ("max_row_num" -1) of a
// 3,000,000-row column file, one column, end to end against a real dm_server over loopback.
//
// The table: 3,000,000 rows of the engine benchmarks' formulas (dm_engine_bench_data.h: i int_t,
// d double_t, c category_t with 100 texts, each with missing cells), written once into the
// benchmark cache folder. Each run starts its own server, registers the table, opens a proxy and
// reads a first page of ten rows (the file is mapped, the row list computed), then resets the
// server's resident peak (/proc/<pid>/clear_refs 5) and reads the whole column, by one client or
// by `readers` clients at once (each its own connection, the requests all sent before the first
// answer is read).
//
//   BM_whole_column/column:0/readers:1   the int column, one reader
//   BM_whole_column/column:1/readers:1   the real column
//   BM_whole_column/column:2/readers:1   the category column
//   BM_whole_column/column:0/readers:4   the int column, four readers at once
//
// Counters:
//   answer_bytes           the JSON text of one answer (as the client decodes it)
//   frame_bytes            the frame of one answer on the wire (header, "R", id, base64)
//   peak_extra_bytes       the server's resident peak (VmHWM) during the reads less its resident
//                          size (VmRSS) just before them
//   extra_per_answer_byte  peak_extra_bytes / (readers * answer_bytes)
//   file_pages_bytes       of peak_extra_bytes, the pages of the column file that the reads
//                          brought into the server's mapping (RssFile after less before): page
//                          cache, not memory of the server's own
//   server_cpu_s           the CPU time the server spent over the reads (user and system)
// The time is that of the reads alone (from the first request sent to the last answer decoded).
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dm_bench_server.h"
#include "dm_engine_bench_data.h"

namespace {

namespace fs = std::filesystem;
namespace b = qel::dm::bench;
using qel::dm::client::dm_read_status;
using qel::dm::client::dm_reply;
using qel::dm::client::dm_wire_client;

constexpr size_t k_rows = 3000000;
const char* const k_columns[] = {"i", "d", "c"};

// The 3,000,000-row column file, written on first use.
const std::string& source_file() {
    static const std::string path = b::cached_engine_file(k_rows, "engines_3m_v1.kcf");
    return path;
}

// A "<name>: <n> kB" line of /proc/<pid>/status, in bytes (-1 when absent).
double status_bytes(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1)) * 1024;
    }
    return -1;
}

// The CPU time of a process so far, in seconds (user and system, /proc/<pid>/stat).
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses: utime and stime are the 12th
    // and 13th of them.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i >= 12) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string get_data(const std::string& proxy, const std::string& column, const std::string& id,
                     int64_t max_row_num) {
    return R"({"request_type":"get_data","request_id":")" + id +
           R"(","session_id":"bench","request_param":{"proxy_id":")" + proxy +
           R"(","column_names":[")" + column + R"("],"max_row_num":)" +
           std::to_string(max_row_num) + "}}";
}

// Reads the next reply of `id` on `client`; aborts on an error answer.
dm_reply read_answer(dm_wire_client& client, const std::string& id) {
    using namespace std::chrono_literals;
    for (;;) {
        dm_reply reply;
        if (client.read_reply(reply, 600s) != dm_read_status::reply) std::abort();
        if (reply.kind != 'R' || reply.request_id != id) continue;
        if (reply.json.find("\"error_messages\"") != std::string::npos) {
            std::cerr << reply.json.substr(0, 500);
            std::abort();
        }
        return reply;
    }
}

void BM_whole_column(benchmark::State& state) {
    using namespace std::chrono_literals;
    const std::string column = k_columns[state.range(0)];
    const auto readers = static_cast<size_t>(state.range(1));
    const std::string& source = source_file();
    for (auto _ : state) {
        // Enough request threads that the readers' requests run at once.
        b::bench_server server("info", R"("request_parallel_max_num":8,)");
        const std::string proxy = server.create_proxy(server.register_table(source));
        server.call("get_data", b::bench_server::with(proxy, R"("column_names":[")" + column +
                                                                 R"("],"max_row_num":10)"));
        std::vector<std::unique_ptr<dm_wire_client>> clients;
        for (size_t k = 0; k < readers; ++k) {
            clients.push_back(std::make_unique<dm_wire_client>());
            if (!clients.back()->connect_with_retry("127.0.0.1", server.port, 60s)) std::abort();
        }
        const pid_t pid = server.server.pid();
        std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5\n";
        const int64_t before_kib = qel::dm::platform::resident_memory_kib(pid);
        const double file_before = status_bytes(pid, "RssFile");
        const double cpu_before = cpu_seconds(pid);
        const auto start = std::chrono::steady_clock::now();

        for (size_t k = 0; k < readers; ++k) {
            const std::string id = "whole-" + std::to_string(k);
            clients[k]->expect_request_id(id);
            if (!clients[k]->send_request(get_data(proxy, column, id, -1))) std::abort();
        }
        size_t answer_bytes = 0;
        for (size_t k = 0; k < readers; ++k) {
            const dm_reply reply = read_answer(*clients[k], "whole-" + std::to_string(k));
            answer_bytes = reply.json.size();
        }

        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        const int64_t peak_kib = qel::dm::platform::resident_peak_kib(pid);
        const double extra = static_cast<double>(peak_kib - before_kib) * 1024.0;
        const size_t id_bytes = std::string("whole-0").size();
        state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
        state.counters["frame_bytes"] =
            static_cast<double>(10 + 1 + id_bytes + (answer_bytes + 2) / 3 * 4);
        state.counters["peak_extra_bytes"] = extra;
        state.counters["extra_per_answer_byte"] =
            extra / static_cast<double>(readers * answer_bytes);
        state.counters["file_pages_bytes"] = status_bytes(pid, "RssFile") - file_before;
        state.counters["server_cpu_s"] = cpu_seconds(pid) - cpu_before;
    }
}
BENCHMARK(BM_whole_column)
    ->ArgNames({"column", "readers"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({0, 4})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
