// The JSON document model: dm_assoc_data owns one JSON document; dm_assoc_node and dm_assoc_array
// are views of an object and of an array inside a document. Every request, response, event,
// stored condition, assoc data document and cell property is read and written through them.
//
// Contract:
// - Parsing is jsoncpp's classic reader with its lenient defaults: comments allowed, any kind of
//   root value, only the first value of the text read. Writing is the compact form: no blanks or
//   line breaks, members ordered by key bytes, one "\n" at the end.
// - Integer literals parse as signed 64-bit, except non-negative ones above 2147483647, which
//   parse as unsigned (and have no dm_assoc_type_t); literals beyond 64 bits become reals.
// - Views enforce the kind they expect and raise dm_exception with a DM_JSON_ code and a detail
//   naming the key ("key=...") or index ("index=..."). The node getters convert between kinds as
//   jsoncpp does; a conversion that jsoncpp refuses raises jsoncpp's own std::exception
//   (Json::LogicError, e.g. "Value is not convertible to Int64."), not a dm_exception.
// - Every call that returns a view makes a new view object (except get_root after its first
//   call), owned by the object that handed it out and destroyed with it; callers never delete
//   views. A view is invalid once the value it shows is replaced or removed (parse, from_string,
//   add_node/add_array over another kind, replace_array). Views never free JSON values.
// - Keys are zero-terminated byte strings compared exactly; a null key is an error (has_key:
//   false). Pass std::string keys directly (dm_assoc_key converts).
// - After an exception the document is unchanged, except after a failed parse (content
//   unspecified; discard the document).
//
// Thread safety: none. A document and its views belong to one thread at a time.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace Json {
class Value;
}

namespace qel::dm::util {

// Kind of a member or element as the views report it.
enum dm_assoc_type_t : int {
    null_value = 0,
    bool_value = 1,
    int_value = 2,
    real_value = 3,
    string_value = 4,
    array_value = 5,
    node_value = 6,
};

class dm_assoc_node;
class dm_assoc_array;

// A member key: a zero-terminated byte string, possibly null. Built implicitly from a C string or
// a std::string (which must outlive the call).
class dm_assoc_key {
  public:
    dm_assoc_key(const char* key) : key_(key) {}  // NOLINT(google-explicit-constructor)
    dm_assoc_key(const std::string& key) : key_(key.c_str()) {}  // NOLINT
    const char* c_str() const { return key_; }
    bool is_null() const { return key_ == nullptr; }

  private:
    const char* key_;
};

class dm_assoc_data {
  public:
    dm_assoc_data();  // holds an empty object
    virtual ~dm_assoc_data();
    dm_assoc_data(const dm_assoc_data&) = delete;
    dm_assoc_data& operator=(const dm_assoc_data&) = delete;

    // Empties the document, then reads one JSON value from the whole stream (read to its end).
    // Raises DM_JSON_EXPRESSION_IS_INVALID (no detail) when the text is not JSON.
    virtual void parse(std::istream& in);
    void parse(const std::string& text);
    void parse(const char* text, size_t size);

    void write(std::ostream& out) const;  // compact form with final "\n"
    void to_string(std::string& out) const;
    std::string to_string() const;

    // The root view, made on first call. Raises DM_JSON_NO_REQUIRED_NODE (no detail) when the
    // root value is not an object.
    dm_assoc_node* get_root();

    // The underlying jsoncpp value, for the wire and storage layers that move whole documents.
    Json::Value& json();
    const Json::Value& json() const;

  private:
    std::unique_ptr<Json::Value> value_;
    std::unique_ptr<dm_assoc_node> root_;
};

class dm_assoc_node {
  public:
    // A view of `value`, which must be a JSON object (else DM_JSON_NO_REQUIRED_NODE, no detail).
    explicit dm_assoc_node(Json::Value* value);
    virtual ~dm_assoc_node();
    dm_assoc_node(const dm_assoc_node&) = delete;
    dm_assoc_node& operator=(const dm_assoc_node&) = delete;

    bool has_key(dm_assoc_key key) const;
    // Absent: DM_JSON_NO_REQUIRED_NODE "key=<key>". Unsigned integer member:
    // DM_JSON_HAS_UNKNOWN_TYPE_VALUE "type=2".
    dm_assoc_type_t get_type(dm_assoc_key key) const;
    // Appends every member name, in member order (ascending by key bytes).
    void get_keys(std::vector<std::string>& keys) const;
    size_t size() const;  // number of members

    // Getters convert as jsoncpp does (see the file comment); absent members raise
    // DM_JSON_NO_REQUIRED_BOOL / _INTEGER / _REAL / _STRING with "key=<key>".
    bool get_bool(dm_assoc_key key) const;
    int64_t get_int(dm_assoc_key key) const;
    double get_real(dm_assoc_key key) const;
    // A real parameter: a number of any kind (signed, unsigned or real: a whole number above
    // 2147483647 parses as unsigned) as a double; absent or of another kind (boolean, null,
    // text, array, object): DM_JSON_NO_REQUIRED_REAL "key=<key>". Every real that a request
    // carries is read through this.
    double get_number(dm_assoc_key key) const;
    // No conversion: anything but a string raises DM_JSON_NO_REQUIRED_STRING "key=<key>".
    void get_string(dm_assoc_key key, std::string& out) const;
    std::string get_string(dm_assoc_key key) const;

    // Views of an existing object / array member. Absent: DM_JSON_NO_REQUIRED_NODE /
    // DM_JSON_NO_REQUIRED_ARRAY "key=<key>"; of another kind: the same code without detail.
    dm_assoc_node* get_node(dm_assoc_key key);
    dm_assoc_array* get_array(dm_assoc_key key);

    // View of the object (array) member, creating an empty one when absent or replacing a member
    // of another kind; an existing object (array) keeps its content.
    dm_assoc_node* add_node(dm_assoc_key key);
    dm_assoc_array* add_array(dm_assoc_key key);

    // Setters overwrite an existing member of any kind.
    void set_bool(dm_assoc_key key, bool value);
    void set_int(dm_assoc_key key, int64_t value);
    void set_real(dm_assoc_key key, double value);
    void set_string(dm_assoc_key key, const std::string& value);
    void set_string(dm_assoc_key key, const char* value);  // null value: DM_JSON_NO_REQUIRED_STRING
    void set_null(dm_assoc_key key);
    // Deep copies; the key must not exist yet (else DM_JSON_NO_REQUIRED_NODE / _ARRAY
    // "key=<key>"; also for a null source).
    void set_node(dm_assoc_key key, const dm_assoc_node* node);
    void set_array(dm_assoc_key key, const dm_assoc_array* array);
    // Removes an existing member first, so never fails on an existing key.
    void replace_array(dm_assoc_key key, const dm_assoc_array* array);
    // Removes the member if present; true when it was present.
    bool remove(dm_assoc_key key);

    void to_string(std::string& out) const;  // compact form of the viewed object
    std::string to_string() const;
    // The compact form of the viewed object with the member `key` holding `value_json`, a value
    // already in compact form (dm_json_writer), instead of what the object holds under that key
    // (the member need not exist): the same bytes as setting that value and calling to_string.
    // `value_json` is taken over and becomes `out`, the other members written around it, so that a
    // large value is not copied (reserve room for them to spare a reallocation).
    void to_string_with(dm_assoc_key key, std::string&& value_json, std::string& out) const;
    // Replaces the viewed object, in place, by the object parsed from `text`. Not JSON:
    // DM_JSON_EXPRESSION_IS_INVALID; not an object: DM_JSON_NO_REQUIRED_NODE (no detail).
    void from_string(const std::string& text);

    Json::Value& json() { return *value_; }
    const Json::Value& json() const { return *value_; }

  private:
    dm_assoc_node* make_node(Json::Value* value);
    dm_assoc_array* make_array(Json::Value* value);
    Json::Value& set_member(dm_assoc_key key, const char* code);

    Json::Value* value_;
    std::vector<std::unique_ptr<dm_assoc_node>> child_nodes_;
    std::vector<std::unique_ptr<dm_assoc_array>> child_arrays_;
};

class dm_assoc_array {
  public:
    // A view of `value`, which must be a JSON array (else DM_JSON_NO_REQUIRED_ARRAY, no detail,
    // logged "dm_assoc_array error(target is not array)").
    explicit dm_assoc_array(Json::Value* value);
    virtual ~dm_assoc_array();
    dm_assoc_array(const dm_assoc_array&) = delete;
    dm_assoc_array& operator=(const dm_assoc_array&) = delete;

    uint32_t size() const;

    // Index not below size(): DM_JSON_ARRAY_INDEX_IS_INVALID "index=<i>" (logged).
    // Unsigned integer element: DM_JSON_HAS_UNKNOWN_TYPE_VALUE "type=2".
    dm_assoc_type_t get_type(uint32_t index) const;
    // A number (signed, unsigned or real) whose value is integral and within the 32-bit signed
    // range; else DM_JSON_NO_REQUIRED_INTEGER "index=<i>".
    int64_t get_int(uint32_t index) const;
    // Any number (not boolean, not null); else DM_JSON_NO_REQUIRED_REAL "index=<i>".
    double get_real(uint32_t index) const;
    void get_string(uint32_t index, std::string& out) const;  // DM_JSON_NO_REQUIRED_STRING
    std::string get_string(uint32_t index) const;
    dm_assoc_node* get_node(uint32_t index);    // DM_JSON_NO_REQUIRED_NODE "index=<i>"
    dm_assoc_array* get_array(uint32_t index);  // DM_JSON_NO_REQUIRED_ARRAY "index=<i>"

    void append_null();
    void append_bool(bool value);
    void append_int(int64_t value);
    void append_real(double value);
    void append_string(const std::string& value);
    // Deep copies; a null source raises DM_JSON_NO_REQUIRED_NODE / _ARRAY (no detail).
    void append_node(const dm_assoc_node* node);
    void append_array(const dm_assoc_array* array);
    // Append an empty object (array) and return a view of it, to build nested content in place.
    dm_assoc_node* add_node();
    dm_assoc_array* add_array();

    void to_string(std::string& out) const;  // compact form of the viewed array
    std::string to_string() const;

    Json::Value& json() { return *value_; }
    const Json::Value& json() const { return *value_; }

  private:
    const Json::Value& element(uint32_t index, const char* what) const;
    Json::Value& element(uint32_t index, const char* what);
    dm_assoc_node* make_node(Json::Value* value);
    dm_assoc_array* make_array(Json::Value* value);

    Json::Value* value_;
    std::vector<std::unique_ptr<dm_assoc_node>> child_nodes_;
    std::vector<std::unique_ptr<dm_assoc_array>> child_arrays_;
};

}  // namespace qel::dm::util
