// Captures the records of the process-wide logger while it lives, so that tests can check the
// exact log lines a failure writes. Each record becomes one line "<severity>|<message>".
//
// Thread safety: records may arrive from any thread; read text() after the work is done.
#pragma once

#include <memory>
#include <string>

namespace qel::dm::test {

class dm_log_capture {
  public:
    dm_log_capture();
    ~dm_log_capture();
    dm_log_capture(const dm_log_capture&) = delete;
    dm_log_capture& operator=(const dm_log_capture&) = delete;

    // Every captured line, each ending with "\n".
    std::string text() const;
    // True when some captured record of that severity ("error", "trace", ...) is exactly
    // `message`.
    bool has(const std::string& severity, const std::string& message) const;

  private:
    struct state;
    std::unique_ptr<state> state_;
};

}  // namespace qel::dm::test
