// Reading, checking and writing the metadata file beside a column file (see dm_kcf_sidecar.h for
// its form).
#include "qel/dm/kcf/dm_kcf_sidecar.h"

#include <json/json.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "qel/dm/kcf/dm_kcf_file.h"
#include "qel/dm/platform/dm_regular_file.h"
#include "qel/dm/table/dm_column_type.h"

namespace qel::dm::kcf {

namespace {

// Indexed by the value of dm_time_of_day, for writing as well as for reading. The order must
// follow the enum, and a further value also needs the loop bound in parse_form raised.
const char* const kTimeOfDayWords[] = {"none", "minutes", "seconds"};

[[noreturn]] void fail(const std::string& what) {
    throw dm_kcf_sidecar_error(what);
}

// A member that is present but null is returned like any other and then fails the caller's type
// check. The reference points into object, so it must not outlive the parsed document.
const Json::Value& member(const Json::Value& object, const char* name, const std::string& where) {
    const Json::Value* found = object.find(name, name + std::strlen(name));
    if (found == nullptr) fail(where + ": no \"" + name + "\"");
    return *found;
}

// The number is judged by its value, not its spelling: 300 and 300.0 pass, -1 and 1.5 do not.
uint64_t unsigned_member(const Json::Value& object, const char* name, const std::string& where) {
    const Json::Value& value = member(object, name, where);
    if (!value.isIntegral() || !value.isUInt64()) {
        fail(where + ": \"" + name + "\" is not a whole number >= 0");
    }
    return value.asUInt64();
}

std::string string_member(const Json::Value& object, const char* name, const std::string& where) {
    const Json::Value& value = member(object, name, where);
    if (!value.isString()) fail(where + ": \"" + name + "\" is not a string");
    return value.asString();
}

dm_iso_time_form parse_form(const Json::Value& value, const std::string& where) {
    if (!value.isObject()) fail(where + ": not an object");
    dm_iso_time_form form;
    const std::string time_of_day = string_member(value, "time_of_day", where);
    bool known = false;
    for (int i = 0; i < 3; ++i) {
        if (time_of_day == kTimeOfDayWords[i]) {
            form.time_of_day = static_cast<dm_time_of_day>(i);
            known = true;
        }
    }
    if (!known) fail(where + ": unknown time_of_day \"" + time_of_day + "\"");
    const uint64_t digits = unsigned_member(value, "fraction_digits", where);
    // Compared while still 64 bits wide: 4294967299 cast to int first would usually become 3 and
    // pass.
    if (digits > kMaxFractionDigits) fail(where + ": fraction_digits over 9");
    form.fraction_digits = static_cast<int>(digits);
    const std::string separator = string_member(value, "separator", where);
    if (separator.size() != 1) fail(where + ": separator is not \"T\" or \" \"");
    form.separator = separator[0];
    form.zone = string_member(value, "zone", where);
    // The checks above look at one member at a time. Combinations, such as fraction digits
    // together with "minutes", and the actual separator character and zone text are left to this
    // call.
    if (!is_valid_form(form)) fail(where + ": not a form of time texts");
    return form;
}

}  // namespace

// The pointer leads into time_columns, so it is good only until that vector changes or the sidecar
// goes away.
const dm_kcf_time_column* dm_kcf_sidecar::time_column(size_t index) const {
    for (const dm_kcf_time_column& column : time_columns) {
        if (column.index == index) return &column;
    }
    return nullptr;
}

// Names may repeat, because parse_kcf_sidecar insists only on distinct indexes; use the index
// where the exact column matters.
const dm_kcf_time_column* dm_kcf_sidecar::time_column(std::string_view name) const {
    for (const dm_kcf_time_column& column : time_columns) {
        if (column.name == name) return &column;
    }
    return nullptr;
}

std::string kcf_sidecar_path(const std::string& kcf_path) {
    return kcf_path + ".meta.json";
}

std::string kcf_sidecar_json(const dm_kcf_sidecar& sidecar) {
    Json::Value root(Json::objectValue);
    root["version"] = kKcfSidecarVersion;
    root["column_file"]["rows"] = Json::UInt64(sidecar.rows);
    root["column_file"]["bytes"] = Json::UInt64(sidecar.bytes);
    // Set to an array before the loop, so that a sidecar without time columns is written with an
    // empty list. A member left untouched would come out as null, which parse_kcf_sidecar refuses.
    Json::Value& columns = root["columns"] = Json::Value(Json::arrayValue);
    for (const dm_kcf_time_column& column : sidecar.time_columns) {
        Json::Value entry(Json::objectValue);
        entry["index"] = Json::UInt64(column.index);
        entry["name"] = column.name;
        entry["kind"] = "time";
        entry["unit"] = "s";
        Json::Value& form = entry["form"];
        form["time_of_day"] = kTimeOfDayWords[static_cast<int>(column.form.time_of_day)];
        form["fraction_digits"] = column.form.fraction_digits;
        // Made a string because a bare char would be stored as a number, 84 for 'T'.
        form["separator"] = std::string(1, column.form.separator);
        form["zone"] = column.form.zone;
        columns.append(std::move(entry));
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, root) + "\n";
}

dm_kcf_sidecar parse_kcf_sidecar(std::string_view json) {
    Json::CharReaderBuilder builder;
    // Strict mode refuses comments, repeated keys and text after the object. It also sets a
    // stackLimit of its own, so the limit of 64 has to be set after it.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["stackLimit"] = 64;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(json.data(), json.data() + json.size(), &root, &errors);
    } catch (const std::exception&) {
        // The reader's stack guard throws on nesting beyond stackLimit.
        fail("not JSON: nested deeper than 64 levels");
    }
    // Keeps the message to one line; when the report has no line break, find gives npos and substr
    // takes all of it.
    if (!parsed) fail("not JSON: " + errors.substr(0, errors.find('\n')));
    if (!root.isObject()) fail("not a JSON object");
    // Checked ahead of the other members, so that a file with another layout is reported by its
    // version and not by some member it lacks. The version may be any JSON value, hence the cut to
    // 40 characters in the message.
    const Json::Value& version = member(root, "version", "the file");
    if (!version.isIntegral() || !version.isInt() || version.asInt() != kKcfSidecarVersion) {
        fail("unknown version " + version.toStyledString().substr(0, 40) +
             " (this program reads version 1)");
    }
    dm_kcf_sidecar sidecar;
    const Json::Value& column_file = member(root, "column_file", "the file");
    if (!column_file.isObject()) fail("\"column_file\" is not an object");
    sidecar.rows = unsigned_member(column_file, "rows", "column_file");
    sidecar.bytes = unsigned_member(column_file, "bytes", "column_file");
    const Json::Value& columns = member(root, "columns", "the file");
    if (!columns.isArray()) fail("\"columns\" is not an array");
    // Catches an index given twice. The entries themselves keep the order of the file: indexes 2,
    // 0 stay in that order, while 2, 0, 2 fails at columns[2].
    std::set<uint64_t> seen;
    for (Json::ArrayIndex i = 0; i < columns.size(); ++i) {
        const std::string where = "columns[" + std::to_string(i) + "]";
        const Json::Value& entry = columns[i];
        if (!entry.isObject()) fail(where + ": not an object");
        dm_kcf_time_column column;
        const uint64_t index = unsigned_member(entry, "index", where);
        if (!seen.insert(index).second)
            fail(where + ": column " + std::to_string(index) + " twice");
        column.index = static_cast<size_t>(index);
        column.name = string_member(entry, "name", where);
        const std::string kind = string_member(entry, "kind", where);
        if (kind != "time") fail(where + ": unknown kind \"" + kind + "\"");
        const std::string unit = string_member(entry, "unit", where);
        if (unit != "s") fail(where + ": unknown unit \"" + unit + "\"");
        column.form = parse_form(member(entry, "form", where), where + ".form");
        sidecar.time_columns.push_back(std::move(column));
    }
    return sidecar;
}

void write_kcf_sidecar(const std::string& path, const dm_kcf_sidecar& sidecar) {
    const std::string text = kcf_sidecar_json(sidecar);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    // A stream's error state stays set once an operation fails, so this one test after close()
    // covers opening, writing and the final flush.
    if (!out) fail("cannot write " + path);
}

std::optional<dm_kcf_sidecar> read_kcf_sidecar(const std::string& kcf_path) {
    const std::string path = kcf_sidecar_path(kcf_path);
    std::string content;
    int error = 0;
    if (!platform::read_regular_file(path, kMaxKcfSidecarBytes, content, error)) {
        // Only a missing file means "no metadata". Any other failure to read is an error, so that
        // metadata which exists is not silently passed over.
        if (error == ENOENT) return std::nullopt;
        const std::string reason =
            error == EINVAL  ? "not a regular file"
            : error == EFBIG ? "larger than " + std::to_string(kMaxKcfSidecarBytes) + " bytes"
                             : std::strerror(error);
        fail(path + ": " + reason);
    }
    try {
        // The parser's messages give only the place inside the JSON, so they are thrown again with
        // the path in front.
        return parse_kcf_sidecar(content);
    } catch (const dm_kcf_sidecar_error& e) {
        fail(path + ": " + e.what());
    }
}

void check_kcf_sidecar(const dm_kcf_sidecar& sidecar, const dm_kcf_file& file) {
    // The size tells apart two column files that happen to have the same number of rows. It is
    // compared with what the writer recorded after closing its file, so any later change of length
    // makes the metadata unusable.
    if (sidecar.rows != file.get_row_num() ||
        sidecar.bytes != file.get_meta_info().get_file_size()) {
        fail("written for another column file (" + std::to_string(sidecar.rows) + " rows, " +
             std::to_string(sidecar.bytes) + " bytes; this one has " +
             std::to_string(file.get_row_num()) + " rows, " +
             std::to_string(file.get_meta_info().get_file_size()) + " bytes)");
    }
    for (const dm_kcf_time_column& column : sidecar.time_columns) {
        const std::string where = "column " + std::to_string(column.index);
        std::string name;
        // Must come before the name and type are asked for, since the index comes from the
        // metadata and may lie beyond the last column.
        if (column.index >= file.get_column_num()) fail(where + ": no such column");
        file.get_column_name(column.index, name);
        if (name != column.name)
            fail(where + ": named \"" + name + "\", not \"" + column.name + "\"");
        if (file.get_column_type(column.index) != table::double_t) {
            fail(where + " (" + name + "): a time column must be double_t");
        }
    }
}

// An empty warning together with nullopt means that there was no metadata file. Only
// dm_kcf_sidecar_error is turned into a warning; other exceptions, such as running out of memory,
// pass through to the caller.
std::optional<dm_kcf_sidecar> load_kcf_sidecar(const std::string& kcf_path, const dm_kcf_file& file,
                                               std::string& warning) {
    warning.clear();
    std::optional<dm_kcf_sidecar> sidecar;
    try {
        sidecar = read_kcf_sidecar(kcf_path);
    } catch (const dm_kcf_sidecar_error& e) {
        warning = e.what();
        return std::nullopt;
    }
    try {
        if (sidecar) check_kcf_sidecar(*sidecar, file);
    } catch (const dm_kcf_sidecar_error& e) {
        // check_kcf_sidecar does not know the path, so it is added here; messages from
        // read_kcf_sidecar already carry it.
        warning = kcf_sidecar_path(kcf_path) + ": " + e.what();
        return std::nullopt;
    }
    return sidecar;
}

}  // namespace qel::dm::kcf
