#include "qel/dm/util/dm_uuid.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#include "qel/dm/util/dm_thread_lock.h"

namespace qel::dm::util {

namespace {

class uuid_generator {
  public:
    void generate(std::string& out) {
        uint32_t d[8];
        {
            dm_mutex_scope guard(mutex_);
            // A child made by fork() shares the parent's state; reseed so it draws its own ids.
            const pid_t pid = ::getpid();
            if (pid != seeded_pid_) seed(pid);
            for (uint32_t& value : d) value = static_cast<uint32_t>(engine_() % 65536u);
        }
        char text[40];
        std::snprintf(text, sizeof text, "%04x%04x-%04x-%04x-%04x-%04x%04x%04x", d[7], d[6], d[5],
                      (d[4] & 0x0FFFu) | 0x4000u, (d[3] % 16383u) + 32768u, d[2], d[1], d[0]);
        out.assign(text, 36);
    }

  private:
    void seed(pid_t pid) REQUIRES(mutex_) {
        // The calendar second alone repeats across a master and the workers it starts at once.
        std::vector<uint32_t> material;
        const auto now = static_cast<uint64_t>(std::time(nullptr));
        const auto ticks =
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        material.push_back(static_cast<uint32_t>(now));
        material.push_back(static_cast<uint32_t>(now >> 32));
        material.push_back(static_cast<uint32_t>(pid));
        material.push_back(static_cast<uint32_t>(ticks));
        material.push_back(static_cast<uint32_t>(ticks >> 32));
        try {
            std::random_device device;
            for (int i = 0; i < 4; ++i) material.push_back(device());
        } catch (const std::exception&) {
            // No entropy source: time, pid and clock still separate the processes.
        }
        std::seed_seq sequence(material.begin(), material.end());
        engine_.seed(sequence);
        seeded_pid_ = pid;
    }

    dm_mutex mutex_;
    std::mt19937 engine_ GUARDED_BY(mutex_);
    pid_t seeded_pid_ GUARDED_BY(mutex_) = 0;
};

uuid_generator& generator() {
    static uuid_generator instance;
    return instance;
}

}  // namespace

void generate_uuid(std::string& out) {
    generator().generate(out);
}

std::string generate_uuid() {
    std::string out;
    generate_uuid(out);
    return out;
}

}  // namespace qel::dm::util
