/*
 * Wraps JsonCpp documents in views that report failures of their own checks as dm_exception codes.
 * A dm_assoc_data owns the root value; dm_assoc_node and dm_assoc_array hold plain pointers into
 * it and own the child views they hand out, so a returned pointer is good only while its parent
 * view and the viewed value both live. Changes made through a view go straight into the shared
 * document, whereas set_node, set_array and the append calls for nodes and arrays store copies.
 * Text output goes through one compact writer per thread.
 */
#include "qel/dm/util/dm_assoc_data.h"

#include <json/json.h>

#include <iterator>
#include <memory>
#include <sstream>
#include <string_view>
#include <utility>

#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_json_writer.h"
#include "qel/dm/util/dm_log.h"

namespace qel::dm::util {

namespace {

// A null key gives just "key=", because appending a null char pointer to a string is undefined;
// the key "name" gives "key=name".
std::string key_detail(dm_assoc_key key) {
    return key.is_null() ? std::string("key=") : std::string("key=") + key.c_str();
}

std::string index_detail(uint32_t index) {
    return "index=" + std::to_string(index);
}

// Being noreturn, it lets the array getters go on after their type check without a return path for
// the failed case.
[[noreturn]] void raise_array_error(const char* code, uint32_t index, const char* log_text) {
    DM_LOG(error) << log_text;
    throw dm_exception(code, index_detail(index));
}

std::unique_ptr<Json::StreamWriter> make_compact_writer() {
    // The compact form (no spaces, one line), with UTF-8 texts written as they are: only quotes,
    // backslashes and control characters are escaped.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    builder["emitUTF8"] = true;
    builder["enableYAMLCompatibility"] = false;
    builder["dropNullPlaceholders"] = false;
    // With special floats off, NaN is written as null, which keeps the output valid JSON.
    builder["useSpecialFloats"] = false;
    // Seventeen significant digits are enough for a finite double to be read back as exactly the
    // same value.
    builder["precision"] = 17;
    builder["precisionType"] = "significant";
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

// Replaces the content of out and ends it with one line feed, so an object with a single member
// gives {"a":1} and a line feed. append_compact relies on that last character being there.
void write_compact(const Json::Value& value, std::string& out) {
    // A stream writer keeps per-call state, so each thread has its own.
    thread_local const std::unique_ptr<Json::StreamWriter> writer = make_compact_writer();
    std::ostringstream text;
    writer->write(value, &text);
    out = std::move(text).str();
    out.push_back('\n');
}

// The compact form of one value, without the final line feed.
void append_compact(const Json::Value& value, std::string& out) {
    std::string text;
    write_compact(value, text);
    // Cuts off exactly the one line feed that write_compact added, so the value can stand inside a
    // larger text.
    out.append(text, 0, text.size() - 1);
}

// Comments in the text are accepted but not collected. The lenient features also allow a root that
// is not an object, so "5" parses here and is refused later, when a node view of it is built.
void parse_into(const char* text, size_t size, Json::Value& value) {
    // The classic reader with its default (lenient) features; its stack guard throws a standard
    // exception on very deep nesting, which is just another text that is not JSON to us.
    Json::Reader reader(Json::Features::all());
    bool ok = false;
    try {
        ok = reader.parse(text, text + size, value, false);
    } catch (const std::exception&) {
        ok = false;
    }
    // A syntax error and an exception from the reader end in the same code, so callers have one
    // failure to handle.
    if (!ok) throw dm_exception(DM_JSON_EXPRESSION_IS_INVALID);
}

// A null key and a value that is not an object both count as "not found". The object test must
// come first, since JsonCpp's find() raises its own exception on, say, an array. The key's length
// is taken up to its first zero byte.
const Json::Value* find_member(const Json::Value& object, dm_assoc_key key) {
    if (key.is_null() || !object.isObject()) return nullptr;
    const char* k = key.c_str();
    return object.find(k, k + std::char_traits<char>::length(k));
}

// The dm_assoc_type_t of a value; raises for the unsigned kind, which has none.
dm_assoc_type_t type_of(const Json::Value& value, bool from_array) {
    // JsonCpp keeps a positive integer too large for int64, such as 9223372036854775808, as
    // uintValue. That kind leaves the switch and raises with "type=2".
    switch (value.type()) {
        case Json::nullValue:
            return null_value;
        case Json::intValue:
            return int_value;
        case Json::realValue:
            return real_value;
        case Json::stringValue:
            return string_value;
        case Json::booleanValue:
            return bool_value;
        case Json::arrayValue:
            return array_value;
        case Json::objectValue:
            return node_value;
        case Json::uintValue:
            break;
    }
    const int kind = static_cast<int>(value.type());
    if (from_array) {
        DM_LOG(error) << "dm_assoc_array error(dm_assoc_type_t(" << kind << ") is not supported)";
    } else {
        DM_LOG(error) << "unknown value type:" << kind;
    }
    throw dm_exception(DM_JSON_HAS_UNKNOWN_TYPE_VALUE, "type=" + std::to_string(kind));
}

}  // namespace

// ---- dm_assoc_data ----

dm_assoc_data::dm_assoc_data() : value_(std::make_unique<Json::Value>(Json::objectValue)) {}

dm_assoc_data::~dm_assoc_data() {
    // Views go before the value they point into.
    root_.reset();
}

void dm_assoc_data::parse(std::istream& in) {
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    parse(text.data(), text.size());
}

void dm_assoc_data::parse(const std::string& text) {
    parse(text.data(), text.size());
}

// The old document is cleared before the new text is read, so after a failed parse the earlier
// content is gone. Use a second dm_assoc_data, as from_string does, when the old content must
// survive.
void dm_assoc_data::parse(const char* text, size_t size) {
    // The root view keeps viewing *value_; only the views below it become invalid.
    *value_ = Json::Value();
    parse_into(text, size, *value_);
}

void dm_assoc_data::write(std::ostream& out) const {
    std::string text;
    to_string(text);
    out << text;
}

void dm_assoc_data::to_string(std::string& out) const {
    write_compact(*value_, out);
}

std::string dm_assoc_data::to_string() const {
    std::string out;
    to_string(out);
    return out;
}

// The view is built on the first call, and its constructor refuses a root that is not an object.
// Later calls return the same pointer, which this object owns.
dm_assoc_node* dm_assoc_data::get_root() {
    if (!root_) root_ = std::make_unique<dm_assoc_node>(value_.get());
    return root_.get();
}

// Gives out the live value, not a copy. Replacing or removing a member through it destroys the
// value that an existing view of that member points to.
Json::Value& dm_assoc_data::json() {
    return *value_;
}
const Json::Value& dm_assoc_data::json() const {
    return *value_;
}

// ---- dm_assoc_node ----

dm_assoc_node::dm_assoc_node(Json::Value* value) : value_(value) {
    if (value_ == nullptr || !value_->isObject()) throw dm_exception(DM_JSON_NO_REQUIRED_NODE);
}

dm_assoc_node::~dm_assoc_node() = default;

// Each call adds a new view, so asking twice for one key gives two views of the same value. They
// are held by unique_ptr, so pointers handed out earlier stay good as the container grows. They
// are released with this node or by from_string.
dm_assoc_node* dm_assoc_node::make_node(Json::Value* value) {
    child_nodes_.push_back(std::make_unique<dm_assoc_node>(value));
    return child_nodes_.back().get();
}

dm_assoc_array* dm_assoc_node::make_array(Json::Value* value) {
    child_arrays_.push_back(std::make_unique<dm_assoc_array>(value));
    return child_arrays_.back().get();
}

bool dm_assoc_node::has_key(dm_assoc_key key) const {
    return find_member(*value_, key) != nullptr;
}

dm_assoc_type_t dm_assoc_node::get_type(dm_assoc_key key) const {
    const Json::Value* member = find_member(*value_, key);
    if (member == nullptr) throw dm_exception(DM_JSON_NO_REQUIRED_NODE, key_detail(key));
    return type_of(*member, false);
}

// Appends to keys without clearing it, so a caller that reuses a vector must empty it first.
void dm_assoc_node::get_keys(std::vector<std::string>& keys) const {
    for (auto it = value_->begin(); it != value_->end(); ++it) keys.push_back(it.name());
}

size_t dm_assoc_node::size() const {
    return value_->size();
}

// Integers are true unless zero and a null member is false. A string, array or object is not
// converted: JsonCpp raises its own exception.
bool dm_assoc_node::get_bool(dm_assoc_key key) const {
    const Json::Value* member = find_member(*value_, key);
    if (member == nullptr) throw dm_exception(DM_JSON_NO_REQUIRED_BOOL, key_detail(key));
    // A real counts as true unless it equals zero, so NaN is true.
    if (member->type() == Json::realValue) return !(member->asDouble() == 0.0);
    return member->asBool();
}

// Converts rather than checks the kind: 3.7 gives 3, true gives 1 and null gives 0. A string makes
// JsonCpp raise its own exception. The array version is stricter.
int64_t dm_assoc_node::get_int(dm_assoc_key key) const {
    const Json::Value* member = find_member(*value_, key);
    if (member == nullptr) throw dm_exception(DM_JSON_NO_REQUIRED_INTEGER, key_detail(key));
    return member->asInt64();
}

double dm_assoc_node::get_real(dm_assoc_key key) const {
    const Json::Value* member = find_member(*value_, key);
    if (member == nullptr) throw dm_exception(DM_JSON_NO_REQUIRED_REAL, key_detail(key));
    return member->asDouble();
}

// The strict counterpart of get_real, which would turn null into 0.0 and true into 1.0. A missing
// member is treated as null, so one test refuses both.
double dm_assoc_node::get_number(dm_assoc_key key) const {
    const Json::Value* member = find_member(*value_, key);
    const Json::ValueType kind = member != nullptr ? member->type() : Json::nullValue;
    if (kind != Json::intValue && kind != Json::uintValue && kind != Json::realValue) {
        throw dm_exception(DM_JSON_NO_REQUIRED_REAL, key_detail(key));
    }
    return member->asDouble();
}

void dm_assoc_node::get_string(dm_assoc_key key, std::string& out) const {
    if (key.is_null()) throw dm_exception(DM_JSON_NO_REQUIRED_STRING, "key is nullptr");
    const Json::Value* member = find_member(*value_, key);
    if (member == nullptr || !member->isString()) {
        throw dm_exception(DM_JSON_NO_REQUIRED_STRING, key_detail(key));
    }
    const char* begin = nullptr;
    const char* end = nullptr;
    // Reading by begin and end keeps zero bytes inside the text; a plain C string would stop at
    // the first one.
    member->getString(&begin, &end);
    out.assign(begin, end);
}

std::string dm_assoc_node::get_string(dm_assoc_key key) const {
    std::string out;
    get_string(key, out);
    return out;
}

dm_assoc_node* dm_assoc_node::get_node(dm_assoc_key key) {
    const Json::Value* member = find_member(*value_, key);
    if (member == nullptr) throw dm_exception(DM_JSON_NO_REQUIRED_NODE, key_detail(key));
    // The view's constructor refuses a member that is not an object. It raises the same code as a
    // missing member, but without the key text.
    return make_node(const_cast<Json::Value*>(member));
}

dm_assoc_array* dm_assoc_node::get_array(dm_assoc_key key) {
    const Json::Value* member = find_member(*value_, key);
    if (member == nullptr) throw dm_exception(DM_JSON_NO_REQUIRED_ARRAY, key_detail(key));
    return make_array(const_cast<Json::Value*>(member));
}

// Returns a view of the object already under the key, with its content kept. When the member is
// missing or of another kind, an empty object takes its place, so a former number or array there
// is lost.
dm_assoc_node* dm_assoc_node::add_node(dm_assoc_key key) {
    if (key.is_null() || !value_->isObject()) {
        throw dm_exception(DM_JSON_NO_REQUIRED_NODE, key_detail(key));
    }
    if (const Json::Value* member = find_member(*value_, key);
        member != nullptr && member->type() == Json::objectValue) {
        return make_node(const_cast<Json::Value*>(member));
    }
    // operator[] creates the member when it is missing and returns the stored slot, so the view
    // made from its address sees the document itself.
    Json::Value& slot = (*value_)[key.c_str()];
    slot = Json::Value(Json::objectValue);
    return make_node(&slot);
}

// Works as add_node does, for arrays: an existing array is kept and can be extended, anything else
// is replaced by an empty one.
dm_assoc_array* dm_assoc_node::add_array(dm_assoc_key key) {
    if (key.is_null() || !value_->isObject()) {
        throw dm_exception(DM_JSON_NO_REQUIRED_ARRAY, key_detail(key));
    }
    if (const Json::Value* member = find_member(*value_, key);
        member != nullptr && member->type() == Json::arrayValue) {
        return make_array(const_cast<Json::Value*>(member));
    }
    Json::Value& slot = (*value_)[key.c_str()];
    slot = Json::Value(Json::arrayValue);
    return make_array(&slot);
}

// Finds or creates the member and returns its slot for the caller to assign, so the setters
// overwrite an existing value whatever its kind. The code is passed in so that a null key is
// reported with the error of the type being set.
Json::Value& dm_assoc_node::set_member(dm_assoc_key key, const char* code) {
    if (key.is_null()) throw dm_exception(code, key_detail(key));
    const char* k = key.c_str();
    return *value_->demand(k, k + std::char_traits<char>::length(k));
}

void dm_assoc_node::set_bool(dm_assoc_key key, bool value) {
    set_member(key, DM_JSON_NO_REQUIRED_BOOL) = Json::Value(value);
}

// The cast selects the signed 64-bit constructor, so the member is stored as intValue and get_type
// answers int_value, not the unsupported unsigned kind.
void dm_assoc_node::set_int(dm_assoc_key key, int64_t value) {
    set_member(key, DM_JSON_NO_REQUIRED_INTEGER) = Json::Value(static_cast<Json::Int64>(value));
}

void dm_assoc_node::set_real(dm_assoc_key key, double value) {
    set_member(key, DM_JSON_NO_REQUIRED_REAL) = Json::Value(value);
}

// The pointer pair carries the full length, so zero bytes inside value are stored too. The const
// char* overload stops at the first one.
void dm_assoc_node::set_string(dm_assoc_key key, const std::string& value) {
    set_member(key, DM_JSON_NO_REQUIRED_STRING) =
        Json::Value(value.data(), value.data() + value.size());
}

void dm_assoc_node::set_string(dm_assoc_key key, const char* value) {
    // Checked before set_member, which would otherwise have created an empty member by the time
    // the failure was noticed.
    if (value == nullptr) throw dm_exception(DM_JSON_NO_REQUIRED_STRING, key_detail(key));
    set_member(key, DM_JSON_NO_REQUIRED_STRING) = Json::Value(value);
}

void dm_assoc_node::set_null(dm_assoc_key key) {
    set_member(key, DM_JSON_NO_REQUIRED_NODE) = Json::Value(Json::nullValue);
}

// Adds a new member only: a key already in use is refused, unlike in the scalar setters. Later
// changes to the source node do not show in the stored copy.
void dm_assoc_node::set_node(dm_assoc_key key, const dm_assoc_node* node) {
    if (key.is_null() || node == nullptr || !value_->isObject() || has_key(key)) {
        throw dm_exception(DM_JSON_NO_REQUIRED_NODE, key_detail(key));
    }
    // The copy must be complete before the member is created, because node may be this very node.
    // Setting {"a":1} into itself under "b" then gives {"a":1,"b":{"a":1}}, with no trace of the
    // new member in the inner object.
    Json::Value copy(*node->value_);
    set_member(key, DM_JSON_NO_REQUIRED_NODE) = std::move(copy);
}

void dm_assoc_node::set_array(dm_assoc_key key, const dm_assoc_array* array) {
    if (key.is_null() || array == nullptr || !value_->isObject() || has_key(key)) {
        throw dm_exception(DM_JSON_NO_REQUIRED_ARRAY, key_detail(key));
    }
    Json::Value copy(array->json());
    set_member(key, DM_JSON_NO_REQUIRED_ARRAY) = std::move(copy);
}

// Unlike set_array, this accepts a key in use. A missing key is fine as well, since the result of
// remove() is ignored.
void dm_assoc_node::replace_array(dm_assoc_key key, const dm_assoc_array* array) {
    if (key.is_null() || array == nullptr || !value_->isObject()) {
        throw dm_exception(DM_JSON_NO_REQUIRED_ARRAY, key_detail(key));
    }
    // Copy first: the source may live inside the member that is about to go.
    Json::Value copy(array->json());
    remove(key);
    set_member(key, DM_JSON_NO_REQUIRED_ARRAY) = std::move(copy);
}

// Returns false when there was nothing to remove. The removed value is destroyed, so views
// obtained for it earlier must not be used afterwards.
bool dm_assoc_node::remove(dm_assoc_key key) {
    if (key.is_null() || !value_->isObject()) return false;
    const char* k = key.c_str();
    return value_->removeMember(k, k + std::char_traits<char>::length(k), nullptr);
}

void dm_assoc_node::to_string(std::string& out) const {
    write_compact(*value_, out);
}

std::string dm_assoc_node::to_string() const {
    std::string out;
    to_string(out);
    return out;
}

// Writes this node as if key held value_json, without parsing that text or changing the node. With
// {"a":1,"c":3}, key "b" and value [2], before becomes {"a":1,"b": and after becomes ,"c":3} so
// the result is {"a":1,"b":[2],"c":3} and a line feed. The text of value_json goes in unchecked,
// so it must be valid JSON already.
void dm_assoc_node::to_string_with(dm_assoc_key key, std::string&& value_json,
                                   std::string& out) const {
    if (key.is_null()) throw dm_exception(DM_JSON_NO_REQUIRED_NODE, key_detail(key));
    const std::string_view name(key.c_str());
    // Members are written in the document's order, ascending by key bytes: those before `key`
    // in front of the value, those after it behind.
    std::string before = "{";
    std::string after;
    for (auto member = value_->begin(); member != value_->end(); ++member) {
        const std::string member_name = member.name();
        // A member that already has this name is left out; value_json stands in its place, and the
        // name appears once.
        if (member_name == name) continue;
        std::string& part = std::string_view(member_name) < name ? before : after;
        // The part behind the value needs a comma before each member, its first included. The part
        // in front needs one only when it holds more than the opening brace.
        if (&part == &after || part.size() > 1) part.push_back(',');
        append_json_text(part, member_name);
        part.push_back(':');
        append_compact(*member, part);
    }
    if (before.size() > 1) before.push_back(',');
    append_json_text(before, name);
    before.push_back(':');
    after.append("}\n");
    // The surroundings are added to the caller's buffer, which is then moved into out, so a large
    // value is not held in a second full copy of the result.
    value_json.insert(0, before);
    value_json.append(after);
    out = std::move(value_json);
}

void dm_assoc_node::from_string(const std::string& text) {
    // Parsing into a separate document means that a bad text throws before this node or its
    // children have been touched.
    dm_assoc_data parsed;
    parsed.parse(text);
    parsed.get_root();  // refuses a text that does not hold an object
    Json::Value copy(parsed.json());
    // The children view members of the object being replaced; drop them before they dangle.
    child_nodes_.clear();
    child_arrays_.clear();
    // Swapping contents keeps the address of *value_, so this view and the parent document stay
    // connected. The old content leaves in copy and is destroyed on return.
    value_->swap(copy);
}

// ---- dm_assoc_array ----

dm_assoc_array::dm_assoc_array(Json::Value* value) : value_(value) {
    if (value_ == nullptr || !value_->isArray()) {
        DM_LOG(error) << "dm_assoc_array error(target is not array)";
        throw dm_exception(DM_JSON_NO_REQUIRED_ARRAY);
    }
}

dm_assoc_array::~dm_assoc_array() = default;

dm_assoc_node* dm_assoc_array::make_node(Json::Value* value) {
    child_nodes_.push_back(std::make_unique<dm_assoc_node>(value));
    return child_nodes_.back().get();
}

dm_assoc_array* dm_assoc_array::make_array(Json::Value* value) {
    child_arrays_.push_back(std::make_unique<dm_assoc_array>(value));
    return child_arrays_.back().get();
}

uint32_t dm_assoc_array::size() const {
    return static_cast<uint32_t>(value_->size());
}

// With three elements, indexes 0 to 2 pass and 3 raises. The test must precede operator[], which
// does not report an index beyond the end as an error. The what text goes to the log only, not
// into the exception.
const Json::Value& dm_assoc_array::element(uint32_t index, const char* what) const {
    if (index >= value_->size()) {
        DM_LOG(error) << "dm_assoc_array error(index(" << index << ") is " << what << ")";
        throw dm_exception(DM_JSON_ARRAY_INDEX_IS_INVALID, index_detail(index));
    }
    return (*value_)[static_cast<Json::ArrayIndex>(index)];
}

Json::Value& dm_assoc_array::element(uint32_t index, const char* what) {
    // Reuses the const version and its range check. Casting const away is allowed because value_
    // points to a value that is not const.
    return const_cast<Json::Value&>(std::as_const(*this).element(index, what));
}

dm_assoc_type_t dm_assoc_array::get_type(uint32_t index) const {
    return type_of(element(index, "not valid"), true);
}

int64_t dm_assoc_array::get_int(uint32_t index) const {
    const Json::Value& value = element(index, "out of range");
    const Json::ValueType kind = value.type();
    const bool number =
        kind == Json::intValue || kind == Json::uintValue || kind == Json::realValue;
    // isInt() asks for a whole number within 32 bits: 3 and 3.0 pass, while 3.5 and 3000000000 are
    // refused. Booleans and nulls already fail the kind test.
    if (!number || !value.isInt()) {
        raise_array_error(DM_JSON_NO_REQUIRED_INTEGER, index,
                          "dm_assoc_array error(target is not int)");
    }
    return value.asInt64();
}

double dm_assoc_array::get_real(uint32_t index) const {
    const Json::Value& value = element(index, "out of range");
    const Json::ValueType kind = value.type();
    // Integers are accepted and widened to double; null and booleans are refused instead of
    // becoming 0 or 1.
    if (kind != Json::intValue && kind != Json::uintValue && kind != Json::realValue) {
        raise_array_error(DM_JSON_NO_REQUIRED_REAL, index,
                          "dm_assoc_array error(target is not double)");
    }
    return value.asDouble();
}

void dm_assoc_array::get_string(uint32_t index, std::string& out) const {
    const Json::Value& value = element(index, "out of range");
    if (!value.isString()) {
        raise_array_error(DM_JSON_NO_REQUIRED_STRING, index,
                          "dm_assoc_array error(target is not string)");
    }
    const char* begin = nullptr;
    const char* end = nullptr;
    value.getString(&begin, &end);
    out.assign(begin, end);
}

std::string dm_assoc_array::get_string(uint32_t index) const {
    std::string out;
    get_string(index, out);
    return out;
}

dm_assoc_node* dm_assoc_array::get_node(uint32_t index) {
    Json::Value& value = element(index, "out of range");
    // Tested here although the view's constructor tests it too, because this failure carries the
    // index and the constructor's does not.
    if (!value.isObject()) {
        raise_array_error(DM_JSON_NO_REQUIRED_NODE, index,
                          "dm_assoc_array error(target is not node)");
    }
    return make_node(&value);
}

dm_assoc_array* dm_assoc_array::get_array(uint32_t index) {
    Json::Value& value = element(index, "out of range");
    if (!value.isArray()) {
        raise_array_error(DM_JSON_NO_REQUIRED_ARRAY, index,
                          "dm_assoc_array error(target is not array)");
    }
    return make_array(&value);
}

void dm_assoc_array::append_null() {
    value_->append(Json::Value(Json::nullValue));
}
void dm_assoc_array::append_bool(bool value) {
    value_->append(Json::Value(value));
}
void dm_assoc_array::append_int(int64_t value) {
    value_->append(Json::Value(static_cast<Json::Int64>(value)));
}
void dm_assoc_array::append_real(double value) {
    value_->append(Json::Value(value));
}
void dm_assoc_array::append_string(const std::string& value) {
    value_->append(Json::Value(value.data(), value.data() + value.size()));
}

// Stores a copy, so the array does not follow later changes to node. A null pointer is refused
// before the array is touched.
void dm_assoc_array::append_node(const dm_assoc_node* node) {
    if (node == nullptr) throw dm_exception(DM_JSON_NO_REQUIRED_NODE);
    Json::Value copy(node->json());
    value_->append(std::move(copy));
}

void dm_assoc_array::append_array(const dm_assoc_array* array) {
    if (array == nullptr) throw dm_exception(DM_JSON_NO_REQUIRED_ARRAY);
    // The source may be this same array, so it is copied before the append: [1] appended to itself
    // gives [1,[1]].
    Json::Value copy(*array->value_);
    value_->append(std::move(copy));
}

dm_assoc_node* dm_assoc_array::add_node() {
    // append() returns the element as stored in the array, not the temporary passed in, so the
    // view stays connected to the document and can be filled in afterwards.
    return make_node(&value_->append(Json::Value(Json::objectValue)));
}

dm_assoc_array* dm_assoc_array::add_array() {
    return make_array(&value_->append(Json::Value(Json::arrayValue)));
}

void dm_assoc_array::to_string(std::string& out) const {
    write_compact(*value_, out);
}

std::string dm_assoc_array::to_string() const {
    std::string out;
    to_string(out);
    return out;
}

}  // namespace qel::dm::util
