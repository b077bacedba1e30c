// Fuzz target: arbitrary "request_param" values for the paging, filter and sort operations
// ("get_data", "get_column_names", "get_column_types", "get_column_types_by_names",
// "get_category_value_nums", "filter_data_by", "clear_filter", "get_filter_count",
// "sort_data_by", "clear_sort"), run through the dispatch table on a temporary store with a small
// table and a root proxy with one child. Inputs accumulate state (conditions, cached lists) from
// one to the next, as a client's requests do.
//
// Input: a JSON object {"request_type": one of the ten (any other value picks one by the
// input's first byte), "request_param": anything}. An object request_param without "proxy_id"
// gets the root proxy's id; "proxy_id":"child" names the child.
//
// Every input must end in an answer (a response_param or error_messages), never a crash, whose
// text is the document's text of what it reads back as; afterwards a row list cached for either
// proxy must equal the list computed afresh.
//
// The statistics, the selection, the derived-table and the brush index requests have their own
// blocks below (chosen by name only).
#include <json/json.h>

#include <boost/log/core.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/processor/dm_proxy_rows.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/rpcf/dm_rpc_function_table.h"
#include "qel/dm/rpcf/dm_rpc_parameter.h"
#include "qel/dm/util/dm_assoc_data.h"
#include "qel/dm/util/dm_server_state.h"

namespace {

using manager = qel::dm::persistent::dm_persistent_data_manager;

const char* const k_types[] = {"get_data",
                               "get_column_names",
                               "get_column_types",
                               "get_column_types_by_names",
                               "get_category_value_nums",
                               "filter_data_by",
                               "clear_filter",
                               "get_filter_count",
                               "sort_data_by",
                               "clear_sort"};

struct bytes {
    std::string out;
    void i32(int32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
    void f64(double v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
};

// A column file: n int_t (one missing), r double_t (one missing, one NaN), c category_t.
std::string small_table() {
    const int32_t n[] = {5, 3, 8, 1, INT32_MIN, 2, 7, 3};
    const double r[] = {0.5, 10, 12.5, 1.0 / 0.0, 9.99, 10, 0.0 / 0.0, -3};
    const int32_t c[] = {1, 0, 2, 0, 1, 2, 0, 1};
    bytes b;
    b.i32(3);
    b.i32(8);
    for (int32_t code : {2, 3, 1}) b.i32(code);
    b.out += "n\nr\nc\nzor2005rowformat";
    for (int row = 0; row < 8; ++row) {
        b.i32(n[row]);
        b.f64(r[row]);
        b.i32(c[row]);
    }
    b.out += "3\n0,a\n1,b\n2,ab\n";
    return b.out;
}

struct fixture {
    std::filesystem::path dir;
    std::string root, child;

    fixture() {
        boost::log::core::get()->set_logging_enabled(false);
        std::string pattern =
            (std::filesystem::temp_directory_path() / "dm_rpc_fuzz_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        std::ofstream(dir / "t.kcf", std::ios::binary) << small_table();
        manager::initialize((dir / "persistent_data.db").string());
        manager::store_table_data("fuzz-table", (dir / "t.kcf").string(), 10, true);
        manager::store_table_data_proxy("s", "c", "fuzz-table", root);
        manager::store_child_proxy("s", "c", root, child);
        qel::dm::rpcf::dm_rpc_function_table::build();
    }
    ~fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// The input's request_param (an empty object when absent), with the fixture's proxies: the root
// when an object names none, the child for "child".
Json::Value proxy_request_param(const fixture& f, const Json::Value& input) {
    Json::Value request_param =
        input.isMember("request_param") ? input["request_param"] : Json::Value(Json::objectValue);
    if (request_param.isObject()) {
        if (!request_param.isMember("proxy_id")) {
            request_param["proxy_id"] = f.root;
        } else if (request_param["proxy_id"] == "child") {
            request_param["proxy_id"] = f.child;
        }
    }
    return request_param;
}

// The request type that input names when it is one of types; empty otherwise.
template <size_t N>
std::string named_type(const Json::Value& input, const char* const (&types)[N]) {
    if (!input["request_type"].isString()) return "";
    const std::string type = input["request_type"].asString();
    for (const char* name : types) {
        if (type == name) return type;
    }
    return "";
}

// Points the derived tables of the requests at a folder inside the fixture's folder.
void use_table_folder(fixture& f) {
    static const bool made = [&f] {
        std::filesystem::create_directories(f.dir / "tables");
        qel::dm::util::dm_server_state::set_table_data_url("file://" + (f.dir / "tables").string());
        return true;
    }();
    (void)made;
}

// Runs one request in session "s" for client "fuzz-client"; param receives its answers.
void run_request(const std::string& type, const Json::Value& request_param,
                 qel::dm::rpcf::dm_rpc_parameter& param) {
    Json::Value envelope(Json::objectValue);
    envelope["request_type"] = type;
    envelope["request_id"] = "fuzz";
    envelope["session_id"] = "s";
    envelope["request_param"] = request_param;
    param.get_request().json() = envelope;
    qel::dm::rpcf::dm_rpc_function_table::create_function(type)->rpc_process(param);
}

void check_cache(const std::string& proxy) {
    std::vector<size_t> stored;
    if (!manager::load_proxy_index(proxy, stored)) return;
    manager::delete_proxy_index(proxy, 20);
    std::vector<size_t> fresh;
    try {
        qel::dm::processor::get_all_proxy_rows(proxy, fresh);
    } catch (const std::exception&) {
        std::abort();  // a list was computed from these conditions before
    }
    if (fresh != stored) std::abort();
}

// ---- statistics requests ----------------------------------------------------------------------
// "calc_min_max_by", "calc_histogram_data_by", "calc_boxplot_data_by", "calc_summary_data_by_key",
// "hit_test_sync", "hit_test_async", "calc_statistics_by" and "get_column_metadata", chosen only
// by name ("request_type").
// Their results are written as derived tables into a folder of the fixture's temporary folder.
// Every input must end in an answer (hit_test_async: the event carries it) and leave both proxies'
// cached lists true.

const char* const k_statistics_types[] = {
    "calc_min_max_by", "calc_histogram_data_by", "calc_boxplot_data_by", "calc_summary_data_by_key",
    "hit_test_sync",   "hit_test_async",         "calc_statistics_by",   "get_column_metadata"};

// True when input names a statistics request, which then has run.
bool run_statistics_request(fixture& f, const Json::Value& input) {
    const std::string type = named_type(input, k_statistics_types);
    if (type.empty()) return false;
    use_table_folder(f);
    Json::Value request_param =
        input.isMember("request_param") ? input["request_param"] : Json::Value(Json::objectValue);
    if (request_param.isObject()) {
        if (!request_param.isMember("proxy_id") && !request_param.isMember("proxy_ids")) {
            request_param["proxy_id"] = f.root;
        } else if (request_param["proxy_id"] == "child") {
            request_param["proxy_id"] = f.child;
        }
        if (request_param["proxy_ids"].isArray()) {
            for (Json::Value& id : request_param["proxy_ids"]) {
                if (id == "root") id = f.root;
                if (id == "child") id = f.child;
            }
        }
    }
    qel::dm::rpcf::dm_rpc_parameter param("fuzz-client");
    run_request(type, request_param, param);
    const Json::Value& answer =
        type == "hit_test_async" ? param.get_event().json() : param.get_response().json();
    if (!answer.isMember("response_param") &&
        !param.get_response().json().isMember("error_messages")) {
        std::abort();
    }
    check_cache(f.child);
    check_cache(f.root);
    return true;
}

// ---- end of statistics requests ---------------------------------------------------------------

// ---- selection requests ------------------------------------------------------------------------
// "select_data_by", "clear_select", "get_select_data", "get_select_data_count" and
// "get_select_data_state" run when the input names them. A refused "select_data_by" must store
// nothing; afterwards the selected rows of either proxy must be rows of its row list, in the
// list's order.

const char* const k_selection_types[] = {"select_data_by", "clear_select", "get_select_data",
                                         "get_select_data_count", "get_select_data_state"};

size_t stored_selections(const std::string& proxy) {
    std::vector<std::string> texts;
    manager::load_condition_texts(proxy, {qel::dm::persistent::DM_CONDITION_TYPE_SELECTION}, texts);
    return texts.size();
}

void check_selection(const std::string& proxy) {
    std::vector<size_t> all, selected;
    try {
        qel::dm::processor::get_all_proxy_rows(proxy, all);
    } catch (const std::exception&) {
        // A stored filter that fails when it runs (a regular expression refused when it is
        // compiled) fails every read of the list alike; the selection is not what fails.
        return;
    }
    try {
        qel::dm::processor::get_selected_rows(proxy, qel::dm::persistent::dm_result_range(), {},
                                              selected);
    } catch (const std::exception&) {
        std::abort();  // stored selections are always readable
    }
    size_t at = 0;
    for (size_t row : selected) {
        while (at < all.size() && all[at] != row) ++at;
        if (at == all.size()) std::abort();
        ++at;
    }
}

// ---- end of the selection requests --------------------------------------------------------------

// ---- derived-table requests ---------------------------------------------------------------------
// "get_select_data_as_table", "make_sub_data_proxy_by_key", "make_merged_proxy_by_key" and
// "make_stacked_proxy_by_key", chosen only by name. "root" and "child" as a "proxy_id" (also in
// the elements of "target_tables") name the fixture's proxies. Every input must end in an answer
// (the event carries it for the make_ requests), every table it names must open with the rows it
// must hold (sub tables: together the proxy's row list; the selection table: "length"; above and
// below: the proxy's row list each), and both proxies' cached lists must stay true.

const char* const k_derived_types[] = {"get_select_data_as_table", "make_sub_data_proxy_by_key",
                                       "make_merged_proxy_by_key", "make_stacked_proxy_by_key"};

void name_fixture_proxy(fixture& f, Json::Value& node) {
    if (!node.isObject()) return;
    if (!node.isMember("proxy_id")) {
        node["proxy_id"] = f.root;
    } else if (node["proxy_id"] == "root") {
        node["proxy_id"] = f.root;
    } else if (node["proxy_id"] == "child") {
        node["proxy_id"] = f.child;
    }
}

size_t table_rows(const Json::Value& id) {
    if (!id.isString()) std::abort();
    try {
        return qel::dm::processor::dm_ref_table(id.asString()).get_row_num();
    } catch (const std::exception&) {
        std::abort();  // a table just registered opens
    }
}

size_t list_length(const Json::Value& proxy) {
    std::vector<size_t> rows;
    if (!proxy.isString()) std::abort();
    try {
        qel::dm::processor::get_all_proxy_rows(proxy.asString(), rows);
    } catch (const std::exception&) {
        std::abort();
    }
    return rows.size();
}

bool run_derived_request(fixture& f, const Json::Value& input) {
    const std::string type = named_type(input, k_derived_types);
    if (type.empty()) return false;
    use_table_folder(f);
    Json::Value request_param =
        input.isMember("request_param") ? input["request_param"] : Json::Value(Json::objectValue);
    if (type == "make_merged_proxy_by_key") {
        if (request_param.isObject() && request_param["target_tables"].isArray()) {
            for (Json::Value& table : request_param["target_tables"]) name_fixture_proxy(f, table);
        }
    } else {
        name_fixture_proxy(f, request_param);
    }
    qel::dm::rpcf::dm_rpc_parameter param("fuzz-client");
    run_request(type, request_param, param);
    const Json::Value& response = param.get_response().json();
    const Json::Value& event = param.get_event().json();
    if (response.isMember("error_messages")) {
        check_cache(f.child);
        check_cache(f.root);
        return true;
    }
    if (type == "get_select_data_as_table") {
        const Json::Value& answer = response["response_param"];
        if (!answer["length"].isIntegral()) std::abort();
        if (answer["length"].asUInt64() != 0 &&
            table_rows(answer["data_id"]) != answer["length"].asUInt64()) {
            std::abort();
        }
    } else {
        const Json::Value& answer = event["response_param"];
        if (!answer.isObject()) std::abort();
        if (type == "make_sub_data_proxy_by_key") {
            size_t total = 0;
            for (const Json::Value& id : answer["data_ids"]) total += table_rows(id);
            if (answer["proxy_ids"].size() != answer["data_ids"].size() ||
                total != list_length(request_param["proxy_id"])) {
                std::abort();
            }
        } else if (type == "make_stacked_proxy_by_key") {
            const size_t n = list_length(request_param["proxy_id"]);
            if (table_rows(answer["above"]["data_id"]) != n ||
                table_rows(answer["below"]["data_id"]) != n) {
                std::abort();
            }
        } else {
            table_rows(answer["data_id"]);
        }
    }
    check_cache(f.child);
    check_cache(f.root);
    return true;
}

// ---- end of the derived-table requests ----------------------------------------------------------

// ---- brush index requests ----------------------------------------------------------------------
// "make_brush_index" and "get_brush_counts", chosen only by name. Every input must end in an
// answer. A step of several active bins (up to 64) must count exactly what its bins count one by
// one, and never more than the same index without a range.

const char* const k_brush_types[] = {"make_brush_index", "get_brush_counts"};

// The answer's counts, view after view, then the total; empty when the request failed.
std::vector<uint64_t> brush_counts(const Json::Value& request_param) {
    qel::dm::rpcf::dm_rpc_parameter param("fuzz-client");
    run_request("get_brush_counts", request_param, param);
    const Json::Value& response = param.get_response().json();
    if (!response.isMember("response_param")) {
        if (!response.isMember("error_messages")) std::abort();
        return {};
    }
    std::vector<uint64_t> out;
    for (const Json::Value& view : response["response_param"]["views"]) {
        for (const Json::Value& n : view["counts"]) out.push_back(n.asUInt64());
    }
    out.push_back(response["response_param"]["total"].asUInt64());
    return out;
}

// True when input names a brush index request, which then has run.
bool run_brush_request(fixture& f, const Json::Value& input) {
    const std::string type = named_type(input, k_brush_types);
    if (type.empty()) return false;
    Json::Value request_param = proxy_request_param(f, input);
    if (type == "make_brush_index") {
        qel::dm::rpcf::dm_rpc_parameter param("fuzz-client");
        run_request(type, request_param, param);
        const Json::Value& response = param.get_response().json();
        if (!response.isMember("response_param") && !response.isMember("error_messages")) {
            std::abort();
        }
        return true;
    }
    const std::vector<uint64_t> step = brush_counts(request_param);
    if (step.empty() || !request_param.isObject() || !request_param["first_bin"].isUInt() ||
        !request_param["last_bin"].isUInt()) {
        return true;
    }
    const unsigned first = request_param["first_bin"].asUInt();
    const unsigned last = request_param["last_bin"].asUInt();
    if (last - first >= 64) return true;
    std::vector<uint64_t> added(step.size(), 0);
    for (unsigned k = first; k <= last; ++k) {
        Json::Value one = request_param;
        one["first_bin"] = k;
        one["last_bin"] = k;
        const std::vector<uint64_t> bin = brush_counts(one);
        if (bin.size() != step.size()) std::abort();
        for (size_t i = 0; i < bin.size(); ++i) added[i] += bin[i];
    }
    if (added != step) std::abort();
    Json::Value everything = request_param;
    everything.removeMember("first_bin");
    everything.removeMember("last_bin");
    const std::vector<uint64_t> all = brush_counts(everything);
    if (all.size() != step.size()) std::abort();
    for (size_t i = 0; i < all.size(); ++i) {
        if (step[i] > all[i]) std::abort();
    }
    return true;
}

// ---- end of brush index requests ---------------------------------------------------------------

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fixture f;
    if (size == 0) return 0;
    Json::Value input;
    try {
        Json::Reader reader;
        const char* text = reinterpret_cast<const char*>(data);
        if (!reader.parse(text, text + size, input, false) || !input.isObject()) return 0;
    } catch (const std::exception&) {
        return 0;  // e.g. nested beyond the reader's limit
    }
    if (run_statistics_request(f, input)) return 0;
    if (run_derived_request(f, input)) return 0;
    if (run_brush_request(f, input)) return 0;
    std::string type = k_types[data[0] % (sizeof k_types / sizeof k_types[0])];
    if (input["request_type"].isString()) {
        for (const char* known : k_types) {
            if (input["request_type"].asString() == known) type = known;
        }
    }
    if (const std::string selection = named_type(input, k_selection_types); !selection.empty()) {
        type = selection;
    }
    Json::Value request_param = proxy_request_param(f, input);

    const size_t selections_before = stored_selections(f.root) + stored_selections(f.child);
    qel::dm::rpcf::dm_rpc_parameter param("fuzz-client");
    run_request(type, request_param, param);
    // The response as it is sent (pages are written as text, not into the document): the text of
    // the document it reads back as.
    std::string text;
    param.get_response_text(text);
    qel::dm::util::dm_assoc_data read_back;
    read_back.parse(text);
    if (read_back.to_string() != text) std::abort();
    const Json::Value& response = read_back.json();
    if (!response.isMember("response_param") && !response.isMember("error_messages") &&
        type.rfind("clear_", 0) != 0 && type != "filter_data_by" && type != "sort_data_by" &&
        type != "select_data_by") {
        std::abort();
    }
    if (type == "select_data_by" && response.isMember("error_messages") &&
        stored_selections(f.root) + stored_selections(f.child) != selections_before) {
        std::abort();
    }
    check_selection(f.child);
    check_selection(f.root);
    check_cache(f.child);
    check_cache(f.root);
    return 0;
}
