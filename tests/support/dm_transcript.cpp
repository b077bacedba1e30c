/*
 * Reads a line-based script of client steps and expected answers, and plays it against a
 * dm_test_server that it creates. Parsing turns the text into steps and refuses a bad order, such
 * as a request with no answer after it, before anything runs. The runner then plays the steps in
 * turn and stops at the first failure. One map of captured values is shared by the whole run, so
 * what one answer captures can be used in later requests, patterns, file contents and log texts.
 * Events that arrive while a response is awaited are queued per client, and one that no step takes
 * fails the run.
 */
#include "support/dm_transcript.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "qel/dm/kcf/dm_kcf_csv_import.h"
#include "qel/dm/kcf/dm_kcf_sidecar.h"
#include "qel/dm/server/dm_log_setup.h"
#include "qel/dm/util/dm_assoc_data.h"
#include "support/dm_test_server.h"

namespace qel::dm::test::transcript {

namespace {

using namespace std::chrono_literals;

// The failure texts in read_response spell this out as "30 s", so the two have to change together.
constexpr auto response_wait = 30s;  // a response may take a while on a loaded machine
// Bounds both the wait for an event and the polling of the log; the failure texts of expect_event
// and expect_log say "5 s".
constexpr auto event_wait = 5s;
// A passing "no response" or "no event" step spends this whole time, so a longer value slows every
// such step.
constexpr auto quiet_wait = 300ms;  // "no response", "no event"

// The members compare() adds to a closed event pattern that does not name them; header_value()
// supplies what they must be.
const char* const header_members[] = {"data_manager_server_id", "request_id", "request_type",
                                      "session_id"};

// There is no quoting: a word written as two quote characters stays a word of two characters,
// which parse_step uses to spell an empty session.
std::vector<std::string> split_words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Text of white space alone gives "". For " a b\r\n" the first kept index is 1 and the last is 3,
// so three characters, "a b", are returned.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The first word of `s` and the rest after it (trimmed).
std::pair<std::string, std::string> first_word(const std::string& s) {
    // Trimming first means a separator cannot stand at index 0, so the first word is empty only
    // when all of `s` is blank.
    const std::string t = trim(s);
    const auto sp = t.find_first_of(" \t");
    if (sp == std::string::npos) return {t, ""};
    return {t.substr(0, sp), trim(t.substr(sp))};
}

// Open brackets of JSON text outside strings (negative when closed too often).
int bracket_depth(const std::string& text) {
    // Both bracket kinds share one counter, so "[}" counts as balanced here and is left for the
    // JSON parser to refuse.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped character, so that the quote in \" does not end the string and
                // expose later brackets to the count.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return depth;
}

// Refuses text after the value, repeated member names and comments, so a slip in a script is
// reported instead of being read in some other way. A bare scalar such as 5 is accepted; callers
// that need an object test for it themselves.
bool parse_strict(const std::string& text, Json::Value& out, std::string& error) {
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    builder["allowComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &out, &errors)) {
        error = "not valid JSON: " + trim(errors);
        return false;
    }
    return true;
}

bool is_name_start(char c) {
    // The cast is needed because isalpha is undefined for negative values, which a plain char
    // holding a UTF-8 byte can have.
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool is_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// "$name" or "$name:type" as the whole string: the name and the type ("" when none).
bool is_placeholder(const std::string& s, std::string& name, std::string& type) {
    // "$a" gives the name a and no type, "$a:uuid" gives a and uuid. "$$x", "$a-b" and "$a:"
    // return false and are treated as ordinary text by the callers. The outputs may have been
    // changed even when the result is false, so they count only after true.
    if (s.size() < 2 || s[0] != '$' || !is_name_start(s[1])) return false;
    std::size_t i = 1;
    while (i < s.size() && is_name_char(s[i])) ++i;
    name = s.substr(1, i - 1);
    type.clear();
    if (i == s.size()) return true;
    if (s[i] != ':') return false;
    type = s.substr(i + 1);
    return !type.empty() &&
           std::all_of(type.begin(), type.end(), [](char c) { return is_name_char(c); });
}

// Checks a captured value against the type written after the colon. A type word that is not known
// fails with its own message, so a misspelled type cannot pass as a match.
bool has_type(const Json::Value& v, const std::string& type, std::string& error) {
    if (type == "uuid") {
        // Static, so the expression is compiled once and not for each value checked.
        static const std::regex uuid(
            "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
        if (v.isString() && std::regex_match(v.asString(), uuid)) return true;
        error = "expected a lower-case UUID text, got " + to_text(v);
        return false;
    }
    if (type == "string" || type == "int" || type == "number" || type == "bool" ||
        type == "array" || type == "object") {
        // "int" asks for a whole number and not for a storage type, so 3.0 passes while 3.5 does
        // not; "number" takes both. Booleans are kept out of both.
        const bool ok = type == "string"   ? v.isString()
                        : type == "int"    ? v.isIntegral() && !v.isBool()
                        : type == "number" ? v.isNumeric() && !v.isBool()
                        : type == "bool"   ? v.isBool()
                        : type == "array"  ? v.isArray()
                                           : v.isObject();
        if (ok) return true;
        error = "expected a value of type " + type + ", got " + to_text(v);
        return false;
    }
    error = "unknown placeholder type \":" + type + "\"";
    return false;
}

// Whole numbers are compared as integers because a double cannot tell 9007199254740992 from
// 9007199254740993. Both must fit the same 64-bit type: -1 fits only the signed one and
// 18446744073709551615 only the unsigned one, so they are unequal without any conversion. If
// either has a fraction, both are compared as doubles.
bool numbers_equal(const Json::Value& a, const Json::Value& b) {
    if (a.isIntegral() && b.isIntegral()) {
        if (a.isInt64() && b.isInt64()) return a.asInt64() == b.asInt64();
        if (a.isUInt64() && b.isUInt64()) return a.asUInt64() == b.asUInt64();
        return false;
    }
    return a.asDouble() == b.asDouble();
}

// Used in place of Json::Value's own ==, which also compares the stored type and would call 1 and
// 1.0 different. Arrays and objects are walked here, so that the number rule holds at every depth.
bool values_equal(const Json::Value& a, const Json::Value& b) {
    const bool an = a.isNumeric() && !a.isBool();
    const bool bn = b.isNumeric() && !b.isBool();
    if (an || bn) return an && bn && numbers_equal(a, b);
    if (a.type() != b.type()) return false;
    if (a.isArray()) {
        if (a.size() != b.size()) return false;
        for (Json::ArrayIndex i = 0; i < a.size(); ++i)
            if (!values_equal(a[i], b[i])) return false;
        return true;
    }
    if (a.isObject()) {
        if (a.getMemberNames() != b.getMemberNames()) return false;
        for (const auto& key : a.getMemberNames())
            if (!values_equal(a[key], b[key])) return false;
        return true;
    }
    // Strings, booleans and null are what is left; their types are known to be equal.
    return a == b;
}

// Declared ahead because match_at and match_any_order call each other.
bool match_at(const Json::Value& pattern, const Json::Value& actual, bindings& values,
              const std::string& where, std::string& error);

// Every pattern element from `i` on matched by a distinct unused actual element (backtracking,
// since captures made for one pairing may decide the next).
bool match_any_order(const Json::Value& pattern, Json::ArrayIndex i, const Json::Value& actual,
                     std::vector<bool>& used, bindings& values, const std::string& where) {
    // Every pattern element has found its partner; `values` then holds the captures of the whole
    // pairing.
    if (i == pattern.size()) return true;
    for (Json::ArrayIndex j = 0; j < actual.size(); ++j) {
        if (used[j]) continue;
        // Each attempt works on its own copy, so captures of a failed pairing vanish. With the
        // patterns "$a" and {"k": "$a"} and the actual list [{"k": 1}, 1], "$a" first takes
        // element 0, which leaves 1 for the object pattern and fails. The next attempt binds a to
        // 1, and the object pattern then matches element 0.
        bindings trial = values;
        // Why one pairing failed says little about the list, so the text is dropped and match_at
        // reports the list as a whole.
        std::string ignored;
        if (!match_at(pattern[i], actual[j], trial, where, ignored)) continue;
        used[j] = true;
        if (match_any_order(pattern, i + 1, actual, used, trial, where)) {
            values = std::move(trial);
            return true;
        }
        // Gives the element back, so that the next attempt at this level can leave it for another
        // pattern element.
        used[j] = false;
    }
    return false;
}

// Walks pattern and actual value together and stops at the first difference, with its path in
// `error`, such as ".items[2].id". Captures go into `values` during the walk and stay there on
// failure, which is why match_json and match_any_order pass in a copy.
bool match_at(const Json::Value& pattern, const Json::Value& actual, bindings& values,
              const std::string& where, std::string& error) {
    const std::string at = where.empty() ? "." : where;
    if (pattern.isString()) {
        const std::string& p = pattern.asString();
        std::string name, type;
        if (is_placeholder(p, name, type)) {
            // The type is tested before the name is looked at, so "$_:uuid" checks the form of a
            // value without capturing it.
            if (!type.empty() && !has_type(actual, type, error)) {
                error = "at " + at + ": " + error;
                return false;
            }
            // "_" is a wildcard: it is not bound, so it may stand for a different value at each
            // place.
            if (name == "_") return true;
            const auto bound = values.find(name);
            // The first use of a name captures, and each later one must equal the captured value.
            // The same pattern text therefore means "anything" or "exactly this", depending on
            // what earlier steps bound.
            if (bound == values.end()) {
                values[name] = actual;
                return true;
            }
            if (values_equal(bound->second, actual)) return true;
            error = "at " + at + ": expected $" + name + " = " + to_text(bound->second) + ", got " +
                    to_text(actual);
            return false;
        }
        // Any other string is expected text in which captured names are filled in: with n = 5,
        // "job-$n" matches only the string "job-5". The names in it must be bound already, as
        // nothing is captured from within a longer text.
        std::string text;
        if (!substitute_text(p, values, text, error)) {
            error = "at " + at + ": " + error;
            return false;
        }
        if (actual.isString() && actual.asString() == text) return true;
        error =
            "at " + at + ": expected " + to_text(Json::Value(text)) + ", got " + to_text(actual);
        return false;
    }
    if (pattern.isArray()) {
        // The marker counts only as the first element of an array. It is taken off the expected
        // size, so ["$any_order", 1, 2] wants an array of two elements.
        const bool any_order =
            pattern.size() > 0 && pattern[0].isString() && pattern[0].asString() == "$any_order";
        if (!actual.isArray()) {
            error = "at " + at + ": expected an array, got " + to_text(actual);
            return false;
        }
        const Json::ArrayIndex expected_size = pattern.size() - (any_order ? 1 : 0);
        if (actual.size() != expected_size) {
            error = "at " + at + ": expected " + std::to_string(expected_size) + " elements, got " +
                    std::to_string(actual.size());
            return false;
        }
        if (any_order) {
            // A copy without the marker lets match_any_order count from 0. The sizes are equal by
            // now, so pairing off every pattern element also uses up every actual one.
            Json::Value rest(Json::arrayValue);
            for (Json::ArrayIndex i = 1; i < pattern.size(); ++i) rest.append(pattern[i]);
            std::vector<bool> used(actual.size(), false);
            if (match_any_order(rest, 0, actual, used, values, at)) return true;
            error = "at " + at + ": the elements do not match in any order";
            return false;
        }
        for (Json::ArrayIndex i = 0; i < pattern.size(); ++i)
            if (!match_at(pattern[i], actual[i], values, where + "[" + std::to_string(i) + "]",
                          error))
                return false;
        return true;
    }
    if (pattern.isObject()) {
        if (!actual.isObject()) {
            error = "at " + at + ": expected an object, got " + to_text(actual);
            return false;
        }
        // A member named "..." lets the actual object have further members; its value is not
        // looked at. It holds for this object alone, and nested objects need their own.
        const bool open = pattern.isMember("...");
        // Members are visited in the sorted order of their names, not as written. A value captured
        // under "b" is therefore not yet there for a longer text such as "x$v" under "a", unless
        // an earlier step bound it.
        for (const auto& key : pattern.getMemberNames()) {
            if (key == "...") continue;
            if (!actual.isMember(key)) {
                error = "at " + at + ": member \"" + key + "\" is missing";
                return false;
            }
            if (!match_at(pattern[key], actual[key], values, where + "." + key, error))
                return false;
        }
        // The loop above found every pattern member in the actual object, so what remains is to
        // look for names the pattern lacks.
        if (!open) {
            for (const auto& key : actual.getMemberNames()) {
                if (!pattern.isMember(key)) {
                    error = "at " + at + ": member \"" + key + "\" is not expected";
                    return false;
                }
            }
        }
        return true;
    }
    // Numbers, booleans and null; by values_equal a pattern of 1 also accepts 1.0.
    if (values_equal(pattern, actual)) return true;
    error = "at " + at + ": expected " + to_text(pattern) + ", got " + to_text(actual);
    return false;
}

// The codes of an "error_messages" list, or false when there is none.
bool error_codes(const Json::Value& doc, std::vector<std::string>& codes) {
    // Takes the first element of each entry: [["A", "text"], ["B"]] gives A and B, in that order.
    // `doc` is const, so a missing member reads as null and gives false. An entry of another form
    // also gives false, possibly after some codes were added.
    if (!doc.isObject() || !doc["error_messages"].isArray()) return false;
    for (const auto& entry : doc["error_messages"]) {
        if (!entry.isArray() || entry.size() == 0 || !entry[0].isString()) return false;
        codes.push_back(entry[0].asString());
    }
    return true;
}

std::string join(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Parsing.

class parser {
  public:
    parser(const std::string& path, const std::string& text) : path_(path) {
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) {
            // Drops the carriage return that getline leaves, so a script with CRLF line ends gives
            // the same file contents as one with LF.
            if (!l.empty() && l.back() == '\r') l.pop_back();
            lines_.push_back(l);
        }
    }

    // Parses step by step and checks the order of steps that the runner relies on. On failure
    // `error` begins with path and line, and `out` keeps the steps before the bad one.
    bool parse(transcript& out, std::string& error) {
        out.path = path_;
        bool expect_answer = false;  // the step after a request must say what it answers
        std::set<std::string> clients;
        for (next_ = 0; next_ < lines_.size();) {
            const int line = static_cast<int>(next_) + 1;
            // Moves past the line before parse_step runs, because json_from and block go on
            // reading from next_.
            const std::string content = trim(lines_[next_++]);
            // Blank and "#" lines are skipped between steps only; within a block they are content,
            // and within continued JSON they are part of its text.
            if (content.empty() || content[0] == '#') continue;
            step s;
            s.line = line;
            if (!parse_step(content, s)) {
                error =
                    path_ + ":" + std::to_string(fail_line_ ? fail_line_ : line) + ": " + error_;
                return false;
            }
            // A request must be followed directly by one of these three, and none of them may
            // stand elsewhere. Each request thus has exactly one answer step, and events are
            // expected after it.
            const bool answer = s.kind == step_kind::response || s.kind == step_kind::error ||
                                s.kind == step_kind::no_response;
            // "server" must come first because a client, csv or file step creates the server when
            // there is none, and options given later would have no effect. Client names are
            // checked here as well, so a misspelled one fails before anything runs.
            std::string problem;
            if (expect_answer && !answer)
                problem = "the request above needs \"response\", \"error\" or \"no response\"";
            else if (!expect_answer && answer)
                problem = "\"" + first_word(content).first + "\" must follow a request";
            else if (s.kind == step_kind::server && !out.steps.empty())
                problem = "\"server\" must be the first step";
            else if ((s.kind == step_kind::request || s.kind == step_kind::event ||
                      s.kind == step_kind::event_error || s.kind == step_kind::no_event ||
                      s.kind == step_kind::close) &&
                     !clients.count(s.client))
                problem = "unknown client \"" + s.client + "\" (declare it with \"client\")";
            if (!problem.empty()) {
                error = path_ + ":" + std::to_string(line) + ": " + problem;
                return false;
            }
            // A name may be declared again, which is how a script reconnects after "close".
            // Whether the client is connected at that moment is for the runner to check.
            if (s.kind == step_kind::client) {
                clients.insert(s.client);
            }
            expect_answer = s.kind == step_kind::request;
            out.steps.push_back(std::move(s));
        }
        // The loop reports a missing answer at the step after the request, so a request that ends
        // the script needs this test.
        if (expect_answer) {
            error = path_ + ": the last request needs \"response\", \"error\" or \"no response\"";
            return false;
        }
        return true;
    }

  private:
    // Returns false so that callers can write "return fail(...)" in one statement.
    bool fail(const std::string& message) {
        error_ = message;
        return false;
    }

    // JSON starting on the current line's rest and continued on the following lines while
    // brackets are open.
    bool json_from(const std::string& first, std::string& text) {
        // The depth is counted over all text so far, since a bracket inside a string can be told
        // only from the string's start. For {"a": [ the depth is 2, so lines are added until ]}
        // brings it to 0. A bracket left open takes in the rest of the script, and the strict
        // parse then fails.
        text = first;
        while (bracket_depth(text) > 0 && next_ < lines_.size()) text += "\n" + lines_[next_++];
        // The value is dropped: parsing here serves to report bad JSON with its line before the
        // run. The text is kept and parsed again when the step is played.
        Json::Value ignored;
        std::string problem;
        if (!parse_strict(text, ignored, problem)) return fail(problem + " in " + text);
        return true;
    }

    // Lines up to a line "end".
    bool block(std::string& text) {
        // Collects the lines untrimmed, each with a line feed. "end" is recognised with white
        // space around it, so content cannot hold a line with that word alone.
        const std::size_t start = next_;
        for (; next_ < lines_.size(); ++next_) {
            if (trim(lines_[next_]) == "end") {
                ++next_;
                return true;
            }
            text += lines_[next_] + "\n";
        }
        fail_line_ = static_cast<int>(start);
        return fail("block without its \"end\" line");
    }

    // Chooses the step's form by its first word and fills in the fields that kind uses. JSON and
    // blocks move next_ on past the lines they take.
    bool parse_step(const std::string& content, step& s) {
        auto [word, rest] = first_word(content);
        if (word == "server") {
            s.kind = step_kind::server;
            return json_from(rest, s.text);
        }
        if (word == "client") {
            s.kind = step_kind::client;
            const auto w = split_words(rest);
            if (w.empty()) return fail("usage: client NAME [session S | register S]");
            s.client = w[0];
            // The session when the step names none; send_request puts it into requests that have
            // no session_id of their own.
            s.session = "s1";
            if (w.size() == 3 && (w[1] == "session" || w[1] == "register")) {
                s.mode = w[1];
                // Two quote characters stand for the empty session, since split_words cannot
                // produce an empty word.
                s.session = w[2] == "\"\"" ? "" : w[2];
            } else if (w.size() != 1) {
                return fail("usage: client NAME [session S | register S]");
            }
            return true;
        }
        if (word == "csv" || word == "file") {
            s.kind = word == "csv" ? step_kind::csv : step_kind::file;
            auto w = split_words(rest);
            if (w.empty()) return fail("usage: " + word + " NAME");
            s.name = w[0];
            // Index of the first word after the fixed part: "csv t from d.csv x=T" sets `from` to
            // d.csv and goes on at index 3 with x=T, while "csv t x=T" goes on at index 1.
            std::size_t i = 1;
            if (s.kind == step_kind::csv && w.size() >= 3 && w[1] == "from") {
                s.from = w[2];
                i = 3;
            }
            for (; i < w.size(); ++i) {
                // A "file" takes no further words. For a "csv" the "=" is required here, and
                // write_file splits at it without another test.
                if (s.kind != step_kind::csv || w[i].find('=') == std::string::npos)
                    return fail("unexpected \"" + w[i] + "\"");
                s.words.push_back(w[i]);
            }
            // With a source file named there is no block, so the next line is already a new step.
            if (!s.from.empty()) return true;
            return block(s.text);
        }
        if (word == "request") {
            s.kind = step_kind::request;
            auto [client, after] = first_word(rest);
            s.client = client;
            if (client.empty() || after.empty())
                return fail("usage: request CLIENT TYPE [PARAM] or request CLIENT {ENVELOPE}");
            // A "{" in place of the type means that the script gives the whole request object, not
            // just its parameter.
            if (after[0] == '{') {
                s.envelope = true;
                return json_from(after, s.text);
            }
            auto [type, param] = first_word(after);
            s.name = type;
            // A request written without a parameter sends an empty object.
            if (param.empty()) param = "{}";
            return json_from(param, s.text);
        }
        if (word == "response") {
            s.kind = step_kind::response;
            if (rest.empty()) return fail("usage: response PATTERN");
            return json_from(rest, s.text);
        }
        if (word == "error") {
            s.kind = step_kind::error;
            s.words = split_words(rest);
            if (s.words.empty()) return fail("usage: error CODE...");
            return true;
        }
        if (word == "no") {
            const auto w = split_words(rest);
            if (w.size() == 1 && w[0] == "response") {
                s.kind = step_kind::no_response;
                return true;
            }
            if (w.size() == 2 && w[0] == "event") {
                s.kind = step_kind::no_event;
                s.client = w[1];
                return true;
            }
            return fail("usage: no response | no event CLIENT");
        }
        if (word == "event") {
            auto [client, after] = first_word(rest);
            s.client = client;
            if (client.empty() || after.empty())
                return fail("usage: event CLIENT PATTERN | event CLIENT error CODE...");
            // No JSON value begins with the bare word error, so the word is enough to tell the two
            // forms apart.
            auto [second, codes] = first_word(after);
            if (second == "error") {
                s.kind = step_kind::event_error;
                s.words = split_words(codes);
                if (s.words.empty()) return fail("usage: event CLIENT error CODE...");
                return true;
            }
            s.kind = step_kind::event;
            return json_from(after, s.text);
        }
        if (word == "check") {
            s.kind = step_kind::check;
            s.words = split_words(rest);
            // Both operands must be placeholders; `n` and `t` only satisfy the call. The words are
            // split at white space, so the operator needs a space on both sides.
            std::string n, t;
            if (s.words.size() != 3 || (s.words[1] != "==" && s.words[1] != "!=") ||
                !is_placeholder(s.words[0], n, t) || !is_placeholder(s.words[2], n, t))
                return fail("usage: check $a == $b | check $a != $b");
            return true;
        }
        if (word == "log") {
            s.kind = step_kind::log;
            // The rest of the line is taken as it stands, without quotes; it may contain spaces
            // and captured names.
            s.text = rest;
            if (rest.empty()) return fail("usage: log TEXT");
            return true;
        }
        if (word == "close") {
            s.kind = step_kind::close;
            s.client = rest;
            if (rest.empty() || rest.find(' ') != std::string::npos)
                return fail("usage: close CLIENT");
            return true;
        }
        return fail("unknown step \"" + word + "\"");
    }

    std::string path_;
    std::vector<std::string> lines_;
    // The first line not taken yet, shared by parse, json_from and block, each of which moves it
    // on.
    std::size_t next_ = 0;
    std::string error_;
    // Replaces the step's own line in the message when it is not 0.
    int fail_line_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Running.

struct client_state {
    // Null before the first connection and after "close"; the entry itself stays in the map.
    std::unique_ptr<client::dm_wire_client> wire;
    std::string session;
    std::deque<client::dm_reply> events;  // read while waiting for a response
};

class runner {
  public:
    // Keeps a reference to the transcript, which must therefore outlive the runner. The other
    // arguments are copied.
    runner(const transcript& t, const std::string& source_dir, int master_workers,
           const Json::Value& settings)
        : t_(t), source_dir_(source_dir), master_workers_(master_workers), settings_(settings) {}

    // Plays the steps until one fails. line_ stays at the last step when all have passed, so a
    // leftover event is reported at that line.
    std::optional<failure> run() {
        for (const step& s : t_.steps) {
            line_ = s.line;
            if (!play(s)) return failure{line_, message_};
        }
        // Every event must be expected: nothing may be left over, nor come a moment later.
        if (!check_nothing_left(quiet_wait)) return failure{line_, message_};
        return std::nullopt;
    }

  private:
    bool fail(const std::string& message) {
        message_ = message;
        return false;
    }

    // Creates the server on first need without starting it, so that csv and file steps can fill
    // its folder beforehand. Once it exists, later calls do nothing.
    void ensure_server(const Json::Value* options) {
        if (server_) return;
        server_ = std::make_unique<dm_test_server>([&](Json::Value& ini) {
            // The caller's settings go in first and the transcript's options second, so the
            // transcript wins where both set a value.
            if (settings_.isObject()) merge(ini, settings_);
            if (options) merge(ini, *options);
            // A master runs the same conversation through its workers.
            if (master_workers_ > 0) {
                // A positive worker count from the caller decides alone; otherwise a transcript
                // that sets "server_mode" to master gets as many workers as its
                // "request_parallel_max_num".
                make_master(ini, master_workers_);
            } else if (ini["server_mode"].asString() == "master") {
                make_master(ini, ini["request_parallel_max_num"].asInt());
            }
            // Read after make_master, so the final configuration decides. Without a master the
            // path stays empty, and expect_log then looks at the server's own log alone.
            if (ini["server_mode"].asString() == "master")
                worker_log_path_ = server::log_file_path_for_today(folder_of(ini) + "/worker");
            // Scripts can write $server_id, and header_value takes the expected server id of an
            // event from here.
            values_["server_id"] = ini["server_id"];
        });
        // Set after the constructor has returned, because server_ is still null while the callback
        // runs.
        values_["tmp"] = server_->folder().path().string();
    }

    static void merge(Json::Value& into, const Json::Value& from) {
        // Goes deeper only where both sides are objects: {"a": {"x": 1, "y": 2}} with {"a": {"y":
        // 3}} becomes {"a": {"x": 1, "y": 3}}. Anything else is replaced, an array as a whole.
        for (const auto& key : from.getMemberNames()) {
            if (into[key].isObject() && from[key].isObject()) {
                merge(into[key], from[key]);
            } else {
                into[key] = from[key];
            }
        }
    }

    // Plays one step; on false, message_ says why and run() adds the line.
    bool play(const step& s) {
        switch (s.kind) {
            case step_kind::server: {
                Json::Value options;
                std::string error;
                if (!parse_strict(s.text, options, error) || !options.isObject())
                    return fail("server options must be a JSON object");
                ensure_server(&options);
                return true;
            }
            case step_kind::client:
                return connect(s);
            case step_kind::csv:
            case step_kind::file:
                return write_file(s);
            case step_kind::request:
                return send_request(s);
            case step_kind::response:
            case step_kind::error:
                return expect_response(s);
            case step_kind::no_response:
                // The step names no client; the parser has made sure that it follows a request, so
                // the last client is the one asked.
                return expect_quiet(last_client_, "a response");
            case step_kind::event:
            case step_kind::event_error:
                return expect_event(s);
            case step_kind::no_event:
                return expect_quiet(s.client, "an event");
            case step_kind::check:
                return check(s);
            case step_kind::log:
                return expect_log(s);
            case step_kind::close: {
                auto& c = clients_[s.client];
                // Dropping the connection would leave queued events unreported, so they fail the
                // step first.
                if (!check_no_pending(s.client, c)) return false;
                if (c.wire) c.wire->close();
                // connect() refuses a name whose wire is still set, so this is what lets the
                // client connect again.
                c.wire.reset();
                return true;
            }
        }
        return fail("unknown step");
    }

    bool connect(const step& s) {
        ensure_server(nullptr);
        // The server starts with the first client, after the files written by the steps before it.
        if (!started_) {
            if (!server_->start())
                return fail("the server did not start: " + server_->stderr_text());
            started_ = true;
        }
        auto& c = clients_[s.client];
        if (c.wire) return fail("client \"" + s.client + "\" is already connected");
        c.wire = server_->connect();
        // A name used again after "close" finds its old entry, whose events belong to the former
        // connection.
        c.events.clear();
        if (!c.wire->is_connected()) return fail("client \"" + s.client + "\" cannot connect");
        // Hands over the ids issued before this client joined; tell_request_id adds the later
        // ones. Each connection thus knows the same ids whenever it was opened.
        for (const auto& id : request_ids_) c.wire->expect_request_id(id);
        c.session = s.session;
        // With "session" or no mode the session is only remembered for later requests. "register"
        // also sends a request here and reads its answer, so the script needs no response step for
        // it.
        if (s.mode != "register") return true;
        const std::string id = new_request_id();
        Json::Value request(Json::objectValue);
        request["request_type"] = "register_at_session";
        request["request_id"] = id;
        request["session_id"] = s.session;
        request["request_param"]["session_id"] = s.session;
        if (!c.wire->send_request(to_text(request)))
            return fail("cannot send register_at_session for \"" + s.client + "\"");
        client::dm_reply reply;
        if (!read_response(s.client, id, "register_at_session of \"" + s.client + "\"", reply))
            return false;
        // The reply ends with a line feed, so it is trimmed before the comparison.
        if (trim(reply.json) != "{}")
            return fail("register_at_session for \"" + s.client + "\" answered " + reply.json);
        return true;
    }

    std::string new_request_id() {
        char id[16];
        // Gives req-0001, req-0002 and so on; above 9999 the number just grows longer. The longest
        // int has ten digits, which makes 14 characters and the final zero, within the 16.
        std::snprintf(id, sizeof id, "req-%04d", ++request_count_);
        tell_request_id(id);
        return id;
    }
    // Called before the request is sent, and for every connected client, because an event carrying
    // this id may reach clients other than the sender.
    void tell_request_id(const std::string& id) {
        request_ids_.push_back(id);
        for (auto& [name, c] : clients_)
            if (c.wire) c.wire->expect_request_id(id);
    }

    bool write_file(const step& s) {
        ensure_server(nullptr);
        std::string name;
        std::string error;
        if (!substitute_text(s.name, values_, name, error)) return fail(error);
        const std::string target = server_->folder().file(name);
        // The name may contain folders, which have to exist before the file is written.
        std::filesystem::create_directories(std::filesystem::path(target).parent_path());
        // Captured names are filled into the content as well, so a literal "$" in a block must be
        // written "$$".
        std::string content;
        if (!substitute_text(s.text, values_, content, error)) return fail(error);
        if (s.kind == step_kind::file) {
            server_->folder().write(name, content);
            return true;
        }
        // import_csv reads from a path. Text given in the script is therefore first written beside
        // the target as NAME.source.csv, while a "from" file is taken from source_dir.
        std::string source = s.from.empty() ? "" : source_dir_ + "/" + s.from;
        if (s.from.empty()) source = server_->folder().write(name + ".source.csv", content);
        kcf::dm_csv_import_options options;
        for (const auto& w : s.words) {
            // Splits at the first "=", which the parser has made sure is there; the column name
            // stands before it and the type word after it.
            const auto eq = w.find('=');
            const auto type = kcf::parse_csv_type_word(w.substr(eq + 1));
            if (!type) return fail("unknown column type in \"" + w + "\"");
            options.forced_types[w.substr(0, eq)] = *type;
        }
        try {
            // As dm_kcf import does: the time columns' metadata goes beside the column file.
            const kcf::dm_csv_import_result result = kcf::import_csv(source, target, options);
            if (!result.sidecar.time_columns.empty()) {
                kcf::write_kcf_sidecar(kcf::kcf_sidecar_path(target), result.sidecar);
            }
        } catch (const std::exception& e) {
            return fail("cannot make " + name + " from CSV: " + e.what());
        }
        return true;
    }

    bool send_request(const step& s) {
        auto it = clients_.find(s.client);
        if (it == clients_.end() || !it->second.wire)
            return fail("client \"" + s.client + "\" is not connected");
        // Events of earlier requests must have been taken by now. One that has arrived and was not
        // expected fails at this request, before the new one can blur where it came from.
        if (!check_nothing_left()) return false;
        Json::Value parsed;
        std::string error;
        if (!parse_strict(s.text, parsed, error)) return fail(error);
        Json::Value request(Json::objectValue);
        if (s.envelope) {
            if (!substitute(parsed, values_, request, error)) return fail(error);
        } else {
            // The short form gives only type and parameter; the members the server needs besides
            // are filled in below.
            request["request_type"] = s.name;
            if (!substitute(parsed, values_, request["request_param"], error)) return fail(error);
        }
        if (!request.isObject()) return fail("a request must be a JSON object");
        // These defaults fill gaps only, so an envelope can set its own session, parameter or id
        // to any value, odd ones included.
        if (!request.isMember("session_id")) request["session_id"] = it->second.session;
        if (!request.isMember("request_param")) request["request_param"] = Json::objectValue;
        if (!request.isMember("request_id")) {
            request["request_id"] = new_request_id();
        } else if (request["request_id"].isString()) {
            // An id chosen by the script is announced just like a generated one. An id that is not
            // a string goes out as it is, without being announced.
            tell_request_id(request["request_id"].asString());
        }
        // Kept before sending, since failure texts, the expected response id and the expected
        // event header are all taken from it.
        last_request_ = request;
        last_client_ = s.client;
        std::error_code ec;
        // Marks where the logs end before the request goes out, so that a "log" step finds only
        // what was written since. A file that cannot be measured, or an empty worker path, sets
        // `ec`, and the search then begins at 0.
        log_mark_ = std::filesystem::file_size(server_->log_file_path(), ec);
        if (ec) log_mark_ = 0;
        worker_log_mark_ = std::filesystem::file_size(worker_log_path_, ec);
        if (ec) worker_log_mark_ = 0;
        // Set after the substitution above, so $request_id inside a request still means the id of
        // the request before it.
        values_["request_id"] = request["request_id"];
        if (!it->second.wire->send_request(to_text(request)))
            return fail("cannot send the request: " + to_text(request));
        return true;
    }

    std::string request_text() const {
        return "request " + to_text(last_request_) + " from client \"" + last_client_ + "\"";
    }

    // Reads the client's replies until the response to `id`; events on the way are kept.
    bool read_response(const std::string& name, const std::string& id, const std::string& what,
                       client::dm_reply& out) {
        auto& c = clients_[name];
        // One deadline covers the whole wait, so a stream of events cannot prolong it.
        const auto deadline = std::chrono::steady_clock::now() + response_wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return fail("no response within 30 s to " + what);
            const auto status = c.wire->read_reply(out, left);
            if (status == client::dm_read_status::timeout)
                return fail("no response within 30 s to " + what);
            if (status != client::dm_read_status::reply)
                return fail("connection of \"" + name + "\" ended (" + c.wire->error_text() +
                            ") while waiting for the response to " + what);
            // Events may overtake the response. They are queued in their order of arrival for the
            // event steps that follow.
            if (out.kind == 'E') {
                c.events.push_back(out);
                continue;
            }
            // A response to any other request means that the conversation has gone out of step, so
            // it is not skipped.
            if (out.request_id != id)
                return fail("response to request id \"" + out.request_id +
                            "\" while waiting for the response to " + what + ": " + trim(out.json));
            return true;
        }
    }

    // Every reply is one line of compact JSON ending with a line feed, as the server's writer
    // makes it.
    bool parse_reply(const client::dm_reply& reply, Json::Value& doc) {
        std::string error;
        if (!parse_strict(reply.json, doc, error))
            return fail("the reply is not JSON (" + error + "): " + reply.json);
        // The strict parse accepts extra spaces and a missing line feed, so only a comparison with
        // the rewritten text shows them.
        util::dm_assoc_data written;
        written.parse(reply.json);
        const std::string compact = written.to_string();
        if (reply.json != compact)
            return fail("the reply is not written as compact JSON with one final line feed:\n  " +
                        reply.json + "\n  compact: " + compact);
        return true;
    }

    bool expect_log(const step& s) {
        std::string text, error;
        if (!substitute_text(s.text, values_, text, error)) return fail(error);
        const auto deadline = std::chrono::steady_clock::now() + event_wait;
        for (;;) {
            // The log is written while this thread runs, so it is read anew in each round until
            // the text appears or the time is up.
            const std::string log = server_->log_text();
            if (log.size() >= log_mark_ && log.find(text, log_mark_) != std::string::npos)
                return true;
            // A master's workers log what happens inside the requests.
            if (!worker_log_path_.empty()) {
                std::ifstream in(worker_log_path_, std::ios::binary);
                const std::string worker_log(std::istreambuf_iterator<char>(in), {});
                if (worker_log.size() >= worker_log_mark_ &&
                    worker_log.find(text, worker_log_mark_) != std::string::npos)
                    return true;
            }
            // Tested after the search, so the log is looked at once more even when the time has
            // just run out. The size test in the message is needed because substr throws when its
            // start lies beyond the end.
            if (std::chrono::steady_clock::now() >= deadline)
                return fail("the server's log since " + request_text() +
                            " does not hold within 5 s: " + text +
                            "\n  log: " + (log.size() >= log_mark_ ? log.substr(log_mark_) : log));
            std::this_thread::sleep_for(20ms);
        }
    }

    // Error steps compare only the codes of the reply, the others its whole JSON. `what` opens the
    // failure text.
    bool compare(const step& s, const Json::Value& actual, const std::string& what) {
        if (s.kind == step_kind::error || s.kind == step_kind::event_error) {
            std::vector<std::string> codes;
            if (!error_codes(actual, codes))
                return fail(what + " has no \"error_messages\"\n  request: " + request_text() +
                            "\n  expected codes: " + join(s.words) +
                            "\n  actual: " + to_text(actual));
            // The lists must agree in number and order; the message texts beside the codes are not
            // compared.
            if (codes != s.words)
                return fail(what + " has other error codes\n  request: " + request_text() +
                            "\n  expected codes: " + join(s.words) + "\n  actual codes:   " +
                            join(codes) + "\n  actual: " + to_text(actual));
            return true;
        }
        Json::Value pattern;
        std::string error;
        if (!parse_strict(s.text, pattern, error)) return fail(error);
        // An open pattern is left as it is, so there only the header members it names are
        // compared.
        if (s.kind == step_kind::event && pattern.isObject() && !pattern.isMember("...")) {
            // The header is checked for every event, whether the pattern names it or not.
            for (const char* key : header_members)
                if (!pattern.isMember(key)) pattern[key] = header_value(key);
        }
        // Captures reach values_ only if the whole pattern matches.
        if (!match_json(pattern, actual, values_, error))
            return fail(what + " does not match: " + error + "\n  request:  " +
                        to_text(last_request_) + " (client \"" + last_client_ + "\")" +
                        "\n  expected: " + to_text(pattern) + "\n  actual:   " + to_text(actual));
        return true;
    }

    Json::Value header_value(const std::string& key) const {
        if (key == "data_manager_server_id") {
            const auto it = values_.find("server_id");
            // A missing value becomes null, so the event must then carry null in that member.
            return it == values_.end() ? Json::Value() : it->second;
        }
        return last_request_[key];
    }

    // Reads the answer to the last request from the client that sent it. Events met on the way
    // stay queued for later steps.
    bool expect_response(const step& s) {
        client::dm_reply reply;
        if (!read_response(last_client_, last_request_["request_id"].asString(), request_text(),
                           reply))
            return false;
        Json::Value doc;
        if (!parse_reply(reply, doc)) return false;
        return compare(s, doc, "the response");
    }

    bool expect_event(const step& s) {
        auto& c = clients_[s.client];
        if (!c.wire) return fail("client \"" + s.client + "\" is not connected");
        client::dm_reply reply;
        // Queued events come before the connection, which keeps the order in which they arrived.
        if (!c.events.empty()) {
            reply = c.events.front();
            c.events.pop_front();
        } else {
            const auto status = c.wire->read_reply(reply, event_wait);
            if (status == client::dm_read_status::timeout)
                return fail("client \"" + s.client + "\" got no event within 5 s after " +
                            request_text());
            if (status != client::dm_read_status::reply)
                return fail("connection of \"" + s.client + "\" ended (" + c.wire->error_text() +
                            ") while waiting for an event");
            // The answer step has already taken the last request's response, so any further one is
            // out of place.
            if (reply.kind != 'E')
                return fail("client \"" + s.client +
                            "\" got a response instead of an event: " + trim(reply.json));
        }
        // An event belongs to the latest request, so a script must expect the events of one
        // request before it sends the next.
        const std::string id = last_request_["request_id"].asString();
        if (reply.request_id != id)
            return fail("client \"" + s.client + "\" got an event of request id \"" +
                        reply.request_id + "\" instead of \"" + id + "\": " + trim(reply.json));
        Json::Value doc;
        if (!parse_reply(reply, doc)) return false;
        return compare(s, doc, "the event at client \"" + s.client + "\"");
    }

    // Takes what arrives at every client until `quiet` has passed (what has already arrived when
    // it is 0) and fails on any event not expected so far.
    bool check_nothing_left(std::chrono::milliseconds quiet = 0ms) {
        // The deadline is shared by all clients, so the final check takes about one quiet time
        // however many are connected.
        const auto deadline = std::chrono::steady_clock::now() + quiet;
        for (auto& [name, c] : clients_) {
            if (!c.wire) continue;
            client::dm_reply reply;
            const auto left = [&] {
                // Once the deadline has passed the wait is 0 and not negative; the remaining
                // clients are then still asked for what has already arrived.
                return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                         deadline - std::chrono::steady_clock::now()));
            };
            // Ends on a time-out and also when the connection has ended; neither is a failure
            // here.
            while (c.wire->read_reply(reply, left()) == client::dm_read_status::reply) {
                if (reply.kind != 'E')
                    return fail("client \"" + name + "\" got a response the transcript does not " +
                                "expect (request id \"" + reply.request_id +
                                "\"): " + trim(reply.json));
                c.events.push_back(reply);
            }
            if (!check_no_pending(name, c)) return false;
        }
        return true;
    }

    // Reports the oldest queued event, including those read_response put aside.
    bool check_no_pending(const std::string& name, client_state& c) {
        if (c.events.empty()) return true;
        return fail("client \"" + name + "\" got an event the transcript does not expect: " +
                    trim(c.events.front().json));
    }

    // Passes only if the full quiet time goes by with nothing at all: an event also fails "no
    // response", and a response also fails "no event". Events queued earlier fail the step without
    // any wait.
    bool expect_quiet(const std::string& name, const std::string& what) {
        auto& c = clients_[name];
        if (!c.wire) return fail("client \"" + name + "\" is not connected");
        if (!check_no_pending(name, c)) return false;
        client::dm_reply reply;
        // A connection that ends is a failure too, so silence counts only while the client is
        // still connected.
        const auto status = c.wire->read_reply(reply, quiet_wait);
        if (status == client::dm_read_status::timeout) return true;
        if (status != client::dm_read_status::reply)
            return fail("connection of \"" + name + "\" ended (" + c.wire->error_text() +
                        ") where " + what + " was not expected");
        return fail("client \"" + name + "\" got " +
                    (reply.kind == 'E' ? "an event" : "a response") + " where " + what +
                    " was not expected: " + trim(reply.json));
    }

    bool check(const step& s) {
        Json::Value a, b;
        std::string error;
        if (!substitute(Json::Value(s.words[0]), values_, a, error) ||
            !substitute(Json::Value(s.words[2]), values_, b, error))
            return fail(error);
        const bool equal = values_equal(a, b);
        // Passes when the comparison and the operator agree: equal values with "==", or different
        // ones with "!=". By values_equal, 1 and 1.0 are equal.
        if (equal == (s.words[1] == "==")) return true;
        return fail("check failed: " + s.words[0] + " = " + to_text(a) + ", " + s.words[2] + " = " +
                    to_text(b));
    }

    const transcript& t_;
    std::string source_dir_;
    // Above 0, the transcript is played against a master with this many workers, whatever mode it
    // asks for.
    int master_workers_ = 0;
    Json::Value settings_;
    std::unique_ptr<dm_test_server> server_;
    bool started_ = false;
    std::map<std::string, client_state> clients_;
    // Every string id used so far, kept to be handed to clients that connect later.
    std::vector<std::string> request_ids_;
    int request_count_ = 0;
    // What the answers captured, together with the preset server_id, tmp and request_id. A preset
    // name in a pattern is compared, not captured.
    bindings values_;
    Json::Value last_request_;
    std::string last_client_;
    // Stays 0 until the first request, so a "log" step before that searches the whole log.
    std::size_t log_mark_ = 0;
    std::string worker_log_path_;  // a master's: the log its workers share
    std::size_t worker_log_mark_ = 0;
    int line_ = 0;
    std::string message_;
};

}  // namespace

// Works on text already in memory; `path` only labels the messages and the transcript.
bool parse_transcript(const std::string& path, const std::string& text, transcript& out,
                      std::string& error) {
    return parser(path, text).parse(out, error);
}

bool substitute_text(const std::string& in, const bindings& values, std::string& out,
                     std::string& error) {
    // `out` is cleared first, so it must not be the same string as `in`. With a = "x", "$a-1 costs
    // $$5" becomes "x-1 costs $5". An inserted value is not scanned again, so a "$" inside it
    // stays as it is.
    out.clear();
    for (std::size_t i = 0; i < in.size();) {
        if (in[i] != '$') {
            out += in[i++];
            continue;
        }
        if (i + 1 < in.size() && in[i + 1] == '$') {
            out += '$';
            i += 2;
            continue;
        }
        std::size_t j = i + 1;
        while (j < in.size() && is_name_char(in[j])) ++j;
        // The longest run of name characters is the name: "$ab" looks for ab even if only a is
        // captured.
        const std::string name = in.substr(i + 1, j - i - 1);
        // Also refuses a "$" at the end of the text and one before a digit, such as "$5".
        if (name.empty() || !is_name_start(name[0])) {
            error = "a \"$\" must begin a name (write \"$$\" for the character) in \"" + in + "\"";
            return false;
        }
        const auto it = values.find(name);
        if (it == values.end()) {
            error = "$" + name + " is not captured yet (in \"" + in + "\")";
            return false;
        }
        // A captured string goes in without quotes, any other value as its compact JSON.
        out += it->second.isString() ? it->second.asString() : to_text(it->second);
        i = j;
    }
    return true;
}

// Fills captured values into a JSON tree of any depth. Only values are replaced; member names stay
// as written.
bool substitute(const Json::Value& in, const bindings& values, Json::Value& out,
                std::string& error) {
    if (in.isString()) {
        std::string name, type;
        if (is_placeholder(in.asString(), name, type)) {
            // Types and the wildcard describe what may be received and give no value to send.
            if (!type.empty() || name == "_") {
                error = "\"" + in.asString() + "\" can only be used in expected answers";
                return false;
            }
            const auto it = values.find(name);
            if (it == values.end()) {
                error = "$" + name + " is not captured yet";
                return false;
            }
            // A string that is only a placeholder takes over the captured value with its JSON
            // type: with n = 5, "$n" becomes the number 5, while "n$n" becomes the string "n5".
            out = it->second;
            return true;
        }
        std::string text;
        if (!substitute_text(in.asString(), values, text, error)) return false;
        out = text;
        return true;
    }
    if (in.isArray()) {
        out = Json::Value(Json::arrayValue);
        for (const auto& e : in) {
            Json::Value v;
            if (!substitute(e, values, v, error)) return false;
            out.append(v);
        }
        return true;
    }
    if (in.isObject()) {
        out = Json::Value(Json::objectValue);
        for (const auto& key : in.getMemberNames())
            if (!substitute(in[key], values, out[key], error)) return false;
        return true;
    }
    out = in;
    return true;
}

bool match_json(const Json::Value& pattern, const Json::Value& actual, bindings& values,
                std::string& error) {
    // Matching on a copy keeps a failed match from leaving half of its captures in `values`.
    bindings trial = values;
    if (!match_at(pattern, actual, trial, "", error)) return false;
    values = std::move(trial);
    return true;
}

std::optional<failure> run_transcript(const transcript& t, const std::string& source_dir,
                                      int master_workers, const Json::Value& settings) {
    // Each call has a runner of its own, so server, clients and captured values are not carried
    // from one transcript to the next.
    return runner(t, source_dir, master_workers, settings).run();
}

// Writes one line without indentation and leaves non-ASCII characters unescaped. It also forms the
// requests that are sent, so a change here alters what the server receives and not just the
// failure texts.
std::string to_text(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

}  // namespace qel::dm::test::transcript
