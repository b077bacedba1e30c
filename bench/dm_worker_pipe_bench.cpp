// What the master-worker pipe costs. BM_echo_in_process runs "sync_echo" through the request
// processor in this process (the standalone path, the baseline); BM_echo_through_worker sends the
// same request through a worker pool to a real worker process (dm_server in worker mode) and
// reads its seven outputs back. BM_string_through_pipe sends a 1 MiB pipe string to a peer thread
// and back; its baseline BM_bytes_through_socket moves the same bytes over a bare local socket
// pair, with no framing.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/log/core.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "qel/dm/rpcf/dm_rpc_function_table.h"
#include "qel/dm/server/dm_request_processor.h"
#include "qel/dm/server/dm_worker_pool.h"
#include "qel/dm/util/dm_pipe.h"

namespace {

namespace server = qel::dm::server;
namespace util = qel::dm::util;

const std::string echo_request =
    R"({"request_type":"sync_echo","request_id":"r1","session_id":"s1","request_param":{"message":"hello"}})";

// Each call makes a new folder with an empty repository inside, which the worker's settings point
// to. The caller has to remove it.
std::filesystem::path make_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dm_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::filesystem::create_directories(std::filesystem::path(pattern) / "repository");
    return pattern;
}

void BM_echo_in_process(benchmark::State& state) {
    boost::log::core::get()->set_logging_enabled(false);
    // The function table is filled before the first request is processed, and outside the timed
    // loop.
    qel::dm::rpcf::dm_rpc_function_table::build();
    server::dm_request_processor processor;
    server::dm_request_outcome outcome;
    for (auto _ : state) {
        processor.process("client", echo_request, outcome);
        benchmark::DoNotOptimize(outcome.response);
    }
}
BENCHMARK(BM_echo_in_process);

void BM_echo_through_worker(benchmark::State& state) {
    boost::log::core::get()->set_logging_enabled(false);
    const std::filesystem::path dir = make_folder();
    const std::string ini = (dir / "worker.ini.json").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the worker can read it.
    std::ofstream(ini) << R"({"server_mode":"worker","server_id":"bench","repository":{)"
                       << R"("persisitent_data_url":")" << (dir / "repository").string()
                       << R"(","table_data_url":")" << dir.string() << R"("},)"
                       << R"("log":{"level":"error"}})";
    server::dm_worker_pool_settings settings;
    settings.program_url = DM_SERVER_BINARY;
    settings.init_file_url = ini;
    settings.pipe_name = (dir / "pipe").string();
    settings.worker_count = 1;
    {
        // The inner scope destroys the pool before the folder with its pipe and settings is
        // removed.
        server::dm_worker_pool pool(settings);
        server::dm_request_outcome outcome;
        // This first request keeps the start of the process out of the measured iterations.
        pool.forward("client", echo_request, outcome);  // starts the worker
        for (auto _ : state) {
            pool.forward("client", echo_request, outcome);
            benchmark::DoNotOptimize(outcome.response);
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_echo_through_worker);

constexpr std::size_t big_size = std::size_t{1} << 20;

void BM_string_through_pipe(benchmark::State& state) {
    boost::log::core::get()->set_logging_enabled(false);
    const std::filesystem::path dir = make_folder();
    {
        util::dm_pipe server_end;
        util::dm_pipe client_end;
        // The server end starts before the connecting thread exists, so there is something to
        // connect to. Connecting needs its own thread because this one waits in accept_from.
        server_end.dm_start((dir / "pipe").string());
        std::thread connector([&] { client_end.connect((dir / "pipe").string()); });
        // The peer is a thread of this process, so the expected process id is our own.
        if (!server_end.accept_from(::getpid(), std::chrono::seconds(10))) std::abort();
        // After this join the connector is done with client_end, and the echo thread can take it
        // over.
        connector.join();
        // Echoes each string until a read fails or an empty string arrives.
        std::thread peer([&] {
            std::string text;
            while (client_end.read_string(text) && !text.empty()) client_end.write_string(text);
        });
        const std::string big(big_size, 'b');
        std::string back;
        for (auto _ : state) {
            // The two sides take turns: the peer reads the whole string before it answers, so they
            // never both block while writing 1 MiB to each other.
            server_end.write_string(big);
            server_end.read_string(back);
        }
        // The empty string is the stop signal. Without it the peer would keep waiting for input
        // and the join would not return.
        server_end.write_string("");
        peer.join();
        // The factor 2 counts both directions, 2 MiB per iteration.
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * big_size * 2));
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_string_through_pipe);

void BM_bytes_through_socket(benchmark::State& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    // A stream socket may move fewer bytes than asked, so this repeats from where it stopped: if
    // 200,000 of 1,048,576 bytes arrive, the next call asks for 848,576. It returns false on an
    // error or when the other side has shut down.
    auto move_all = [](int fd, char* data, std::size_t size, bool sending) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = sending ? ::send(fd, data + done, size - done, 0)
                                      : ::recv(fd, data + done, size - done, 0);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    };
    std::thread peer([&] {
        std::string buffer(big_size, '\0');
        // No length is sent; both sides rely on the same fixed size to know where a message ends.
        while (move_all(fds[1], buffer.data(), big_size, false))
            move_all(fds[1], buffer.data(), big_size, true);
    });
    std::string big(big_size, 'b');
    std::string back(big_size, '\0');
    for (auto _ : state) {
        move_all(fds[0], big.data(), big_size, true);
        move_all(fds[0], back.data(), big_size, false);
    }
    ::shutdown(fds[0], SHUT_RDWR);
    // The shutdown makes the peer's pending receive return 0, which ends its loop. The descriptors
    // are closed only after the join, so the peer never uses a closed one.
    peer.join();
    ::close(fds[0]);
    ::close(fds[1]);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * big_size * 2));
}
BENCHMARK(BM_bytes_through_socket);

}  // namespace
