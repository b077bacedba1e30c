// dm_exception: the one error type of the server.
//
// An exception carries a chain of error-code names (see dm_error_codes.h), innermost first, each
// with an optional message (empty string = none). Wrapping an exception copies its chain and
// appends a code; the cause object itself is not kept. what() returns the text form
//   [["CODE"],["CODE","message"],...]
// built once at construction; nothing inside codes or messages is escaped there (the JSON form in
// "error_messages" is produced by the document writer, which does escape).
//
// Messages built from values follow one convention: name=value pairs separated by one blank.
//
// Thread safety: immutable after construction; safe to share between threads.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qel/dm/util/dm_error_codes.h"

namespace qel::dm::util {

class dm_exception : public std::runtime_error {
  public:
    explicit dm_exception(const std::string& code);
    dm_exception(const std::string& code, const std::string& message);
    // Wraps a cause. A dm_exception (exact dynamic type) contributes its whole chain; any other
    // standard exception contributes its what() text as the message.
    dm_exception(const std::string& code, const std::exception& cause);
    dm_exception(const std::string& code, const std::exception& cause, const std::string& message);
    dm_exception(const dm_exception&) = default;
    dm_exception& operator=(const dm_exception&) = default;
    ~dm_exception() override;

    const char* what() const noexcept override;

    const std::vector<std::string>& codes() const { return codes_; }
    const std::vector<std::string>& messages() const { return messages_; }

    // The innermost and outermost codes of the chain (never empty).
    const std::string& first_code() const { return codes_.front(); }
    const std::string& last_code() const { return codes_.back(); }

  private:
    static std::string build_text(const std::vector<std::string>& codes,
                                  const std::vector<std::string>& messages);

    std::vector<std::string> codes_;
    std::vector<std::string> messages_;
    std::string text_;
};

// Logs "<context><message>" at error level, then throws dm_exception(code, message): the one
// form for a failure whose log line states the same facts as its message.
[[noreturn]] void raise_logged(const std::string& code, std::string_view context,
                               const std::string& message);

// The location suffix appended to the log line of a caught exception:
//   " (at ..\..\src\qel\dm\<folder>\<file>:<line>) "
std::string log_location(const char* folder, const char* file, int line);

}  // namespace qel::dm::util
