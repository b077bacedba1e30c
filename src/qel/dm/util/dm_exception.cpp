/*
 * Builds the code chain of an exception and its text form. Each constructor fills codes_ and
 * messages_ in step, one message per code, and calls build_text last, because the text is made
 * from the finished vectors. The base class receives only the new code, but what() is overridden
 * to return the whole chain.
 */
#include "qel/dm/util/dm_exception.h"

#include <typeinfo>

#include "qel/dm/util/dm_log.h"

namespace qel::dm::util {

namespace {

const dm_exception* as_exact_dm_exception(const std::exception& cause) {
    // Compares the dynamic type exactly: an object of a class derived from dm_exception yields
    // null and is treated like any foreign exception, contributing only its what() text.
    if (typeid(cause) != typeid(dm_exception)) return nullptr;
    return static_cast<const dm_exception*>(&cause);
}

}  // namespace

dm_exception::dm_exception(const std::string& code) : dm_exception(code, std::string()) {}

dm_exception::dm_exception(const std::string& code, const std::string& message)
    : std::runtime_error(code), codes_{code}, messages_{message} {
    text_ = build_text(codes_, messages_);
}

dm_exception::dm_exception(const std::string& code, const std::exception& cause)
    : std::runtime_error(code) {
    if (const dm_exception* inner = as_exact_dm_exception(cause)) {
        codes_ = inner->codes_;
        messages_ = inner->messages_;
        codes_.push_back(code);
        // The empty entry keeps messages_ as long as codes_; build_text indexes both with the same
        // i.
        messages_.emplace_back();
    } else {
        codes_ = {code};
        messages_ = {cause.what()};
    }
    text_ = build_text(codes_, messages_);
}

dm_exception::dm_exception(const std::string& code, const std::exception& cause,
                           const std::string& message)
    : std::runtime_error(code) {
    if (const dm_exception* inner = as_exact_dm_exception(cause)) {
        codes_ = inner->codes_;
        messages_ = inner->messages_;
        codes_.push_back(code);
        messages_.push_back(message);
    } else {
        codes_ = {code};
        // For example, message "id=7" and a cause saying "bad" give "id=7(bad)".
        messages_ = {message + "(" + cause.what() + ")"};
    }
    text_ = build_text(codes_, messages_);
}

dm_exception::~dm_exception() = default;

const char* dm_exception::what() const noexcept {
    return text_.c_str();
}

std::string dm_exception::build_text(const std::vector<std::string>& codes,
                                     const std::vector<std::string>& messages) {
    std::string text = "[";
    for (size_t i = 0; i < codes.size(); ++i) {
        if (i != 0) text += ',';
        text += "[\"";
        text += codes[i];
        // Codes A and B with messages "" and "m" give [["A"],["B","m"]].
        if (!messages[i].empty()) {
            text += "\",\"";
            text += messages[i];
        }
        text += "\"]";
    }
    text += ']';
    return text;
}

void raise_logged(const std::string& code, std::string_view context, const std::string& message) {
    DM_LOG(error) << context << message;
    // The context goes to the log only; the exception carries just the message.
    throw dm_exception(code, message);
}

std::string log_location(const char* folder, const char* file, int line) {
    return std::string(" (at ..\\..\\src\\qel\\dm\\") + folder + "\\" + file + ":" +
           std::to_string(line) + ") ";
}

}  // namespace qel::dm::util
