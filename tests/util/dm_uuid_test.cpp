/*
 * Checks generate_uuid for its textual form and for uniqueness within one thread, across threads
 * and across forked processes. Ids are gathered in a std::set, so a repeat shows as a failed
 * insert or as a set smaller than the number of ids drawn. The fork test sends the children's ids
 * back through pipes, because memory written after fork is not shared with the parent.
 */
#include "qel/dm/util/dm_uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qel::dm::util {
namespace {

// 8-4-4-4-12 lower-case hexadecimal digits, version digit 4, variant digit 8, 9, a or b.
bool is_uuid_form(const std::string& id) {
    // Checked first, so that the fixed positions 14 and 19 read below exist.
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        // Each dash follows its group: 8 digits put the first at 8, then 8+1+4 = 13, 18 and 23,
        // which leaves 12 digits up to index 35.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

TEST(DmUuid, FormAndUniquenessInOneProcess) {
    std::set<std::string> seen;
    std::string id;
    // Each refused sample has 36 characters and breaks one rule: no dashes, version 5, variant c,
    // upper-case digits.
    EXPECT_FALSE(is_uuid_form("0123456789abcdef0123456789abcdef0123"));
    EXPECT_FALSE(is_uuid_form("01234567-89ab-5def-8123-456789abcdef"));
    EXPECT_FALSE(is_uuid_form("01234567-89ab-4def-c123-456789abcdef"));
    EXPECT_FALSE(is_uuid_form("01234567-89AB-4def-8123-456789abcdef"));
    EXPECT_TRUE(is_uuid_form("01234567-89ab-4def-8123-456789abcdef"));
    for (int i = 0; i < 20000; ++i) {
        generate_uuid(id);
        ASSERT_EQ(id.size(), 36u);
        ASSERT_TRUE(is_uuid_form(id)) << id;
        ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
    }
}

TEST(DmUuid, ConcurrentCallersNeverShareIds) {
    constexpr int threads = 4;
    constexpr int per_thread = 5000;
    // Sized before the threads start, and each thread appends only to its own inner vector, so no
    // lock is needed.
    std::vector<std::vector<std::string>> ids(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&ids, t] {
            for (int i = 0; i < per_thread; ++i) ids[t].push_back(generate_uuid());
        });
    }
    for (auto& w : workers) w.join();
    std::set<std::string> all;
    for (const auto& list : ids) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), size_t(threads * per_thread));
}

// Processes started at the same moment (a master and its workers) must not draw the same ids,
// including children that inherit a generator already in use.
TEST(DmUuid, ForkedProcessesStartedAtOnceDrawDifferentIds) {
    generate_uuid();  // the parent's generator is seeded before the children exist
    constexpr int children = 6;
    constexpr int per_child = 200;
    std::vector<int> read_ends;
    std::vector<pid_t> pids;
    for (int c = 0; c < children; ++c) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            std::string all;
            for (int i = 0; i < per_child; ++i) all += generate_uuid();
            const char* p = all.data();
            size_t left = all.size();
            // write may accept only part of the buffer, so the rest is sent from where it stopped.
            while (left > 0) {
                const ssize_t n = ::write(fds[1], p, left);
                if (n <= 0) ::_exit(1);
                p += n;
                left -= static_cast<size_t>(n);
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        // The parent's write end had to be closed first: read reports the end of the data only
        // when no write end is open.
        read_ends.push_back(fds[0]);
        pids.push_back(pid);
    }
    std::set<std::string> all;
    for (int fd : read_ends) {
        std::string bytes;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, size_t(n));
        ::close(fd);
        ASSERT_EQ(bytes.size(), size_t(36 * per_child));
        for (size_t i = 0; i < bytes.size(); i += 36) all.insert(bytes.substr(i, 36));
    }
    // Reaped only after the pipes are drained, since a child blocked on a full pipe would never
    // exit.
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The parent draws again from the generator the children inherited, giving (6 + 1) * 200 =
    // 1400 distinct ids.
    for (int i = 0; i < per_child; ++i) all.insert(generate_uuid());
    EXPECT_EQ(all.size(), size_t((children + 1) * per_child));
}

}  // namespace
}  // namespace qel::dm::util
