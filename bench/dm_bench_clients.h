// Many clients driving a server over loopback, one request at a time each, for the request-path
// benchmarks: throughput, latencies and answers that never came.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dm_client/dm_wire_client.h"
#include "qel/dm/platform/dm_socket.h"

namespace qel::dm::bench {

// A loopback port free at the time of the call.
inline std::uint16_t free_port() {
    std::string failed;
    platform::socket_handle s = platform::open_listener("127.0.0.1", 0, 1, failed);
    const std::uint16_t port = platform::local_port(s);
    platform::close_socket(s);
    return port;
}

// A 36-character request id, distinct per client and request (the client splits replies at that
// length).
inline std::string request_id(int client, int n) {
    char id[37];
    std::snprintf(id, sizeof(id), "c%05d-r%028d", client, n);
    return id;
}

struct run_result {
    std::vector<double> latencies_us;  // sorted
    double seconds = 0;
    std::size_t missing = 0;
};

// `clients` threads, all starting together, each make their round trip with make(client) (before
// the start, so that preparing requests is not timed) and then run it for n = 0..per_client-1,
// one at a time; a round trip that returns false ends that client, and its remaining requests
// count as missing.
inline run_result drive_round_trips(
    int clients, int per_client,
    const std::function<std::function<bool(int n)>(int client)>& make) {
    std::vector<std::vector<double>> latencies(clients);
    std::atomic<std::size_t> answered{0};
    std::latch ready(clients + 1);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            const std::function<bool(int)> round_trip = make(c);
            latencies[c].reserve(per_client);
            ready.arrive_and_wait();
            for (int n = 0; n < per_client; ++n) {
                const auto sent = std::chrono::steady_clock::now();
                if (!round_trip(n)) return;
                latencies[c].push_back(std::chrono::duration<double, std::micro>(
                                           std::chrono::steady_clock::now() - sent)
                                           .count());
                answered.fetch_add(1);
            }
        });
    }
    ready.arrive_and_wait();
    const auto start = std::chrono::steady_clock::now();
    for (auto& t : threads) t.join();
    run_result result;
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& l : latencies) {
        result.latencies_us.insert(result.latencies_us.end(), l.begin(), l.end());
    }
    std::sort(result.latencies_us.begin(), result.latencies_us.end());
    result.missing = static_cast<std::size_t>(clients) * per_client - answered.load();
    return result;
}

// drive_round_trips over TCP connections to `port`: request n of a client is text(client, n). A
// reply that is not the request's response, or that carries "error_messages", ends that client.
inline run_result drive_clients(std::uint16_t port, int clients, int per_client,
                                const std::function<std::string(int, int)>& text) {
    using namespace std::chrono_literals;
    std::vector<std::unique_ptr<client::dm_wire_client>> connections;
    for (int c = 0; c < clients; ++c) {
        connections.push_back(std::make_unique<client::dm_wire_client>());
        if (!connections.back()->connect_with_retry("127.0.0.1", port, 10s)) std::abort();
    }
    return drive_round_trips(clients, per_client, [&](int c) -> std::function<bool(int)> {
        auto texts = std::make_shared<std::vector<std::string>>();
        for (int n = 0; n < per_client; ++n) texts->push_back(text(c, n));
        client::dm_wire_client* connection = connections[c].get();
        return [texts, connection](int n) {
            const std::string& request = (*texts)[n];
            if (!connection->send_request(request)) return false;
            client::dm_reply reply;
            if (connection->read_reply(reply, 30s) != client::dm_read_status::reply) return false;
            return reply.kind == 'R' && request.find(reply.request_id) != std::string::npos &&
                   reply.json.find("error_messages") == std::string::npos;
        };
    });
}

// The p-quantile (0..1) of sorted latencies.
inline double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

// Answers per second.
inline double rate(const run_result& r) {
    return static_cast<double>(r.latencies_us.size()) / r.seconds;
}

}  // namespace qel::dm::bench
