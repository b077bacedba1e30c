// The answers of "get_data" and "get_select_data", written as text straight from the table,
// against the same answers built as documents, cell by cell in row order, as they were built
// before: on random tables (missing cells, NaN and infinite reals, category texts with quotes,
// control characters (a line feed cannot be stored in a dictionary) and Japanese), random windows
// and column lists (names asked twice, unknown names), over root, sorted, filtered and selected
// proxies. The response texts must be equal byte for byte; and under a "response_max_size", an
// answer is sent whole exactly when its text fits, else refused with the limit and the row count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "processor/dm_engine_test_table.h"
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/processor/dm_proxy_rows.h"
#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/processor/dm_row_translation.h"
#include "qel/dm/rpcf/dm_rpc_function_table.h"
#include "qel/dm/rpcf/dm_rpc_helpers.h"
#include "qel/dm/rpcf/dm_rpc_parameter.h"
#include "qel/dm/rpcf/dm_selection_helpers.h"
#include "qel/dm/table/dm_column_type.h"
#include "qel/dm/util/dm_error_messages.h"
#include "support/dm_log_capture.h"
#include "util/dm_test_temp_dir.h"

namespace qel::dm::test {
namespace {

using manager = persistent::dm_persistent_data_manager;

// ---- the answers as documents, cell by cell in row order ----

struct document_column {
    // Index of the column in the table, from get_column_index; the cell getters take it in place
    // of the name.
    size_t position;
    table::dm_column_type_t type;
    // Points to the array that add_array made under the answer's "data" node, so a document_column
    // may be used only while that answer document is alive.
    util::dm_assoc_array* values;
};

// Makes one entry for each requested name, in request order, and adds the name's array to `data`
// as it goes. The table is asked for the position first because the type lookup needs it. An empty
// name list gives no entries and leaves `data` without arrays.
std::vector<document_column> resolve(processor::dm_ref_table& table,
                                     util::dm_assoc_array& column_names,
                                     util::dm_assoc_node& data) {
    std::vector<document_column> columns;
    for (uint32_t i = 0; i < column_names.size(); ++i) {
        const std::string name = column_names.get_string(i);
        document_column column;
        column.position = table.get_column_index(name);
        column.type = table.get_column_type(column.position);
        column.values = data.add_array(name);
        columns.push_back(column);
    }
    return columns;
}

// Walks rows outside and columns inside: rows {4, 2} with columns a and b append a4, b4, a2, b2.
// Each of the four handled types appends exactly one value per row, null included, so those arrays
// stay parallel to `rows` and index k means the same row in all of them.
void append_cells(processor::dm_ref_table& table, const std::vector<size_t>& rows,
                  const std::vector<document_column>& columns) {
    std::string text;
    for (size_t row : rows) {
        for (const document_column& column : columns) {
            util::dm_assoc_array& values = *column.values;
            switch (column.type) {
                case table::int_t: {
                    int64_t value = 0;
                    if (table.get_int(row, column.position, value)) {
                        values.append_int(value);
                    } else {
                        values.append_null();
                    }
                    break;
                }
                case table::double_t: {
                    double value = 0.0;
                    // Two separate reasons lead to null here: the getter reports the cell missing,
                    // or the cell is present but is NaN or infinite, for which JSON has no number.
                    if (table.get_double(row, column.position, value) && std::isfinite(value)) {
                        values.append_real(value);
                    } else {
                        values.append_null();
                    }
                    break;
                }
                // A string column gets nulls without reading the table; the append is still needed
                // to keep the array as long as the others.
                case table::string_t:
                    values.append_null();
                    break;
                case table::category_t:
                    if (table.get_category_value(row, column.position, text)) {
                        values.append_string(text);
                    } else {
                        values.append_null();
                    }
                    break;
                default:
                    break;
            }
        }
    }
}

// The table is opened first, then the column names are resolved, and only then are rows fetched.
// This order decides which failure is reported when a request has several faults, and the failure
// text is part of what the tests compare.
void document_get_data(util::dm_assoc_node& request, util::dm_assoc_node& response) {
    const std::string proxy_id = request.get_string("proxy_id");
    util::dm_assoc_array& column_names = *request.get_array("column_names");
    // A missing start means 0 and a missing maximum means -1, which stands for all rows.
    const int64_t start = request.has_key("start_row_pos") ? request.get_int("start_row_pos") : 0;
    const int64_t max = request.has_key("max_row_num") ? request.get_int("max_row_num") : -1;
    util::dm_assoc_data answer;
    util::dm_assoc_node& data = *answer.get_root()->add_node("data");
    processor::dm_ref_table table(rpcf::proxy_table_id(proxy_id));
    const std::vector<document_column> columns = resolve(table, column_names, data);
    persistent::dm_result_range window;
    // A negative maximum becomes the table's row count, which bounds any window: -1 on a 200-row
    // table gives 200. Zero is kept as it is and asks for no rows.
    window.set_max_row_num(
        static_cast<size_t>(max < 0 ? table.get_row_num() : static_cast<uint64_t>(max)));
    // Start 0 leaves the window's own start untouched. A start of -1 is not stopped here: the cast
    // turns it into the largest size_t, and get_proxy_rows has to deal with that.
    if (start != 0) window.set_start_row_seq(static_cast<size_t>(start));
    std::vector<size_t> rows;
    // `rows` receives row numbers of the table in the proxy's order; the cells and the parent rows
    // below are both looked up by these numbers.
    processor::get_proxy_rows(proxy_id, window, rows);
    append_cells(table, rows, columns);
    std::vector<size_t> parent_rows;
    processor::get_parent_row_indexes(proxy_id, rows, parent_rows, &processor::get_all_proxy_rows);
    util::dm_assoc_node& param = *response.add_node("response_param");
    param.set_node("data", &data);
    util::dm_assoc_array& row_indexes = *param.add_array("row_indexes");
    // The window is one unbroken run of the proxy's rows, so positions are counted up from the
    // start instead of looked up: start 7 with three rows gives 7, 8, 9.
    for (size_t i = 0; i < rows.size(); ++i)
        row_indexes.append_int(start + static_cast<int64_t>(i));
    util::dm_assoc_array& parents = *param.add_array("parent_row_indexes");
    for (size_t row : parent_rows) parents.append_int(static_cast<int64_t>(row));
    // Counts rows and not cells, so it is right even when no columns were asked for.
    param.set_int("length", static_cast<int64_t>(rows.size()));
}

// Differs from document_get_data in the order of its steps: the condition columns and the selected
// rows are worked out before the column names are resolved. A request with both a bad window and
// an unknown column therefore fails on the rows first, if the window is refused at all.
void document_get_select_data(util::dm_assoc_node& request, util::dm_assoc_node& response) {
    const std::string proxy_id = request.get_string("proxy_id");
    util::dm_assoc_array& column_names = *request.get_array("column_names");
    std::vector<size_t> condition_columns;
    rpcf::condition_columns(proxy_id, request, condition_columns);
    std::vector<size_t> rows;
    processor::get_selected_rows(proxy_id, rpcf::request_window(request), condition_columns, rows);
    util::dm_assoc_data answer;
    util::dm_assoc_node& data = *answer.get_root()->add_node("data");
    processor::dm_ref_table table(rpcf::proxy_table_id(proxy_id));
    append_cells(table, rows, resolve(table, column_names, data));
    std::vector<size_t> parent_rows;
    processor::get_parent_row_indexes(proxy_id, rows, parent_rows, &processor::get_all_proxy_rows);
    std::vector<size_t> positions;
    // Selected rows may lie apart from each other in the proxy, so their positions cannot be
    // counted up from the start as in document_get_data; they are looked up in the proxy's full
    // row list.
    processor::get_row_positions(proxy_id, rows, positions, &processor::get_all_proxy_rows);
    util::dm_assoc_node& param = *response.add_node("response_param");
    param.set_node("data", &data);
    util::dm_assoc_array& parents = *param.add_array("parent_row_indexes");
    for (size_t row : parent_rows) parents.append_int(static_cast<int64_t>(row));
    util::dm_assoc_array& row_indexes = *param.add_array("row_indexes");
    for (size_t p : positions) row_indexes.append_int(static_cast<int64_t>(p));
    param.set_int("length", static_cast<int64_t>(rows.size()));
}

// The document answer's response text: the answer, or its failure.
std::string document_answer(const std::string& type, const std::string& request_param) {
    // `request_param` is the bare parameter object, without the envelope that run() puts around
    // it. It is parsed outside the try block, so an exception from parsing would end the test
    // rather than become an answer.
    util::dm_assoc_data request;
    request.parse(request_param);
    util::dm_assoc_data response;
    util::dm_assoc_data event;
    try {
        if (type == "get_data") {
            document_get_data(*request.get_root(), *response.get_root());
        } else {
            document_get_select_data(*request.get_root(), *response.get_root());
        }
    } catch (const std::exception& e) {
        // A new document is used because `response` may already be partly filled when the
        // exception arrives. `event` is only there to satisfy the call and is dropped.
        util::dm_assoc_data failed;
        util::append_error_messages(failed, event, e);
        return failed.to_string();
    }
    return response.to_string();
}

// ---- random tables and requests ----

const char* const column_names[] = {"i", "d", "c", "n\"q", "\xe6\x97\xa5\xe4\xbb\x98", "e"};
// Paired with column_names by index, so the two arrays must change together. The columns "i" and
// "d" are also named literally in the sort, filter, selection and condition requests below and
// must keep their number types.
const int column_types[] = {table::int_t, table::double_t,   table::category_t,
                            table::int_t, table::category_t, table::double_t};

// Joins zero to four pieces, so about one text in five is empty. Each piece is complete UTF-8 by
// itself, which keeps every combination valid.
std::string random_text(std::mt19937_64& rng) {
    static const char* const pieces[] = {"a",
                                         "Zz",
                                         " ",
                                         "\"",
                                         "\\",
                                         "/",
                                         "\t",
                                         "\r",
                                         "\b",
                                         "\f",
                                         "\x01",
                                         "\x1f",
                                         "\x7f",
                                         "{}",
                                         "[,]",
                                         "\xe6\x97\xa5\xe6\x9c\xac",
                                         "\xef\xbd\xb6",
                                         "\xe3\x81\x82"};
    std::string text;
    for (size_t n = rng() % 5; n > 0; --n) text += pieces[rng() % std::size(pieces)];
    return text;
}

double random_real(std::mt19937_64& rng) {
    switch (rng() % 5) {
        case 0: {
            // Any 64-bit pattern can come up; memcpy reinterprets the bits without breaking the
            // aliasing rules.
            const uint64_t bits = rng();
            double value;
            std::memcpy(&value, &bits, sizeof value);
            return value;  // NaNs, infinities (missing cells) and subnormals among them
        }
        case 1:
            return std::numeric_limits<double>::quiet_NaN();
        case 2:
            return rng() % 2 == 0 ? missing_real : -missing_real;
        case 3:
            // Powers from 10^-20 to 10^20 times 0 to 99. The remainder is cast to int before 20 is
            // taken off, since in unsigned arithmetic a remainder of 3 would wrap to a huge number
            // instead of giving -17.
            return std::pow(10.0, static_cast<double>(static_cast<int>(rng() % 41) - 20)) *
                   static_cast<double>(rng() % 100);
        default:
            // Multiples of one eighth from -12500 to 12500, all of them exact in binary.
            return static_cast<double>(static_cast<int64_t>(rng() % 200001) - 100000) / 8.0;
    }
}

std::vector<engine_column> random_columns(std::mt19937_64& rng, size_t rows) {
    std::vector<engine_column> columns;
    std::vector<std::string> dictionary;
    // The bound is at least 1 at the first pass, so the dictionary is never empty and the
    // remainder by its size below is defined. It holds at most 12 texts, and equal ones may
    // repeat.
    for (size_t k = 0; k < 1 + rng() % 12; ++k) dictionary.push_back(random_text(rng));
    for (size_t c = 0; c < std::size(column_names); ++c) {
        // The three empty lists are ints, reals and texts; only the one that matches the type is
        // filled, with one entry per row.
        engine_column column{column_names[c], column_types[c], {}, {}, {}};
        for (size_t r = 0; r < rows; ++r) {
            if (column.type == table::int_t) {
                const int64_t choices[] = {0, -1, 2147483647, -2147483647,
                                           static_cast<int64_t>(rng() % 2000001) - 1000000};
                // About one int cell in five is missing, as nullopt. Category cells are always
                // present here, though their text may be empty.
                column.ints.push_back(rng() % 5 == 0 ? std::nullopt
                                                     : std::optional<int64_t>(choices[rng() % 5]));
            } else if (column.type == table::double_t) {
                column.reals.push_back(random_real(rng));
            } else {
                column.texts.push_back(dictionary[rng() % dictionary.size()]);
            }
        }
        columns.push_back(std::move(column));
    }
    return columns;
}

// Returns the text as a quoted, escaped JSON literal by writing {"t":...} and cutting off the five
// characters before the value and the closing brace and line feed after it. For ab the document is
// 11 characters long, and substr(5, 4) leaves "ab" with its quotes. This relies on to_string()
// writing no spaces.
std::string json_text(const std::string& text) {
    util::dm_assoc_data document;
    document.get_root()->set_string("t", text);
    const std::string written = document.to_string();
    return written.substr(5, written.size() - 7);
}

// The names are inserted already escaped by json_text, because two of the columns have a quote or
// Japanese characters in their names. Zero to four names are asked, so an empty list occurs too.
std::string random_request(std::mt19937_64& rng, const std::string& proxy, bool selected) {
    std::string names;
    for (size_t n = rng() % 5; n > 0; --n) {
        if (!names.empty()) names += ",";
        // Now and then a name the table does not have.
        names += json_text(rng() % 25 == 0 ? "zz" : column_names[rng() % std::size(column_names)]);
    }
    std::string request = R"({"proxy_id":")" + proxy + R"(","column_names":[)" + names + "]";
    const int64_t starts[] = {0, 0, 1, 7, static_cast<int64_t>(rng() % 300), -1};
    const int64_t start = starts[rng() % std::size(starts)];
    // A start of 0 is written out about half the time and left out otherwise, so the default and
    // the explicit zero are both exercised. The maximum below is likewise left out in about one
    // request of four.
    if (start != 0 || rng() % 2 == 0) request += R"(,"start_row_pos":)" + std::to_string(start);
    const int64_t maxima[] = {-1, 0, 1, 5, static_cast<int64_t>(rng() % 300)};
    if (rng() % 4 != 0) request += R"(,"max_row_num":)" + std::to_string(maxima[rng() % 5]);
    if (selected && rng() % 3 == 0) request += R"(,"condition_column_names":["i"])";
    return request + "}";
}

class dm_row_answers_differential_test : public ::testing::Test {
  protected:
    void SetUp() override {
        rpcf::dm_rpc_function_table::build();
        manager::initialize(dir_.file("persistent_data.db"));
    }
    // The limit is static and outlives the test object. Clearing it here also covers a test that
    // stops early on a failed assertion, so that no later test runs under it.
    void TearDown() override { rpcf::dm_rpc_parameter::set_response_max_size(std::nullopt); }

    // The response text of the operation as the request processor writes it.
    std::string run(const std::string& type, const std::string& request_param) {
        // Calls the operation directly through the function table, which SetUp must have built.
        // The type appears both in the envelope and in the create_function call, and the response
        // text is taken only after rpc_process has filled the parameter.
        rpcf::dm_rpc_parameter param("client");
        param.get_request().parse(R"({"request_type":")" + type +
                                  R"(","request_id":"r1","session_id":"s1","request_param":)" +
                                  request_param + "}");
        rpcf::dm_rpc_function_table::create_function(type)->rpc_process(param);
        std::string text;
        param.get_response_text(text);
        return text;
    }

    // A table of `rows` rows with a root proxy, a sorted and filtered child and a selection on
    // both; returns the proxies.
    std::vector<std::string> open_table(std::mt19937_64& rng, size_t rows, int n) {
        // The table object stays in tables_ until the test ends, because the store is given its
        // path and later requests read from it.
        tables_.push_back(std::make_unique<dm_engine_test_table>(random_columns(rng, rows)));
        // `n` makes the table's id, so each call within one test needs a different number.
        const std::string table = "table-" + std::to_string(n);
        manager::store_table_data(table, tables_.back()->path(), persistent::DM_DATASOURCE_TYPE_KCF,
                                  true);
        std::string root;
        std::string child;
        manager::store_table_data_proxy("s1", "client", table, root);
        manager::store_child_proxy("s1", "client", root, child);
        // The child is made from the root, then sorted, then filtered, and selected last, so the
        // selection is requested on the proxy in its final order. The response texts of these
        // set-up requests are not checked.
        run("sort_data_by",
            R"({"proxy_id":")" + child +
                R"(","conditions":[{"column_name":"d","sort_type_id":"dsc"},{"column_name":"i","sort_type_id":"asc"}]})");
        run("filter_data_by",
            R"({"proxy_id":")" + child +
                R"(","conditions":[{"column_name":"i","condition_type_id":"!=","condition":0}]})");
        // The guard avoids a remainder by zero for the empty table. With a = 10 the root is asked
        // for the range [5,10] and the child for [0,10] together with i at least 0.
        const size_t a = rows > 0 ? rng() % rows : 0;
        run("select_data_by", R"({"proxy_id":")" + root + R"(","conditions":[{"row_ranges":[[)" +
                                  std::to_string(a / 2) + "," + std::to_string(a) + "]]}]}");
        run("select_data_by",
            R"({"proxy_id":")" + child +
                R"(","conditions":[{"column_name":"i","lower_bound":0},{"row_ranges":[[0,)" +
                std::to_string(a) + "]]}]}");
        return {root, child};
    }

    dm_log_capture log_;  // the refused requests log their failures
    dm_test_temp_dir dir_;
    // Members are destroyed in reverse order: the tables go first, then the directory, and the log
    // capture last.
    std::vector<std::unique_ptr<dm_engine_test_table>> tables_;
};

TEST_F(dm_row_answers_differential_test, answers_are_the_documents_texts) {
    std::mt19937_64 rng(20270103);
    for (int t = 0; t < 8; ++t) {
        // The first table is always empty, so that windows, sorts and selections over no rows are
        // covered; the others have up to 399 rows.
        const size_t rows = t == 0 ? 0 : rng() % 400;
        const std::vector<std::string> proxies = open_table(rng, rows, t);
        for (int i = 0; i < 60; ++i) {
            const bool selected = i % 2 == 1;
            const std::string type = selected ? "get_select_data" : "get_data";
            const std::string request =
                random_request(rng, proxies[rng() % proxies.size()], selected);
            // The two arguments may be evaluated in either order, so neither way of answering may
            // change state that the other reads. The seed is fixed, and the message carries the
            // request, which helps to find a failing case again.
            ASSERT_EQ(run(type, request), document_answer(type, request))
                << type << " " << request << " (table " << t << ", " << rows << " rows)";
        }
    }
}

TEST_F(dm_row_answers_differential_test, an_answer_is_sent_whole_exactly_when_it_fits) {
    std::mt19937_64 rng(11);
    const std::vector<std::string> proxies = open_table(rng, 200, 0);
    for (int i = 0; i < 40; ++i) {
        const bool selected = i % 2 == 1;
        const std::string type = selected ? "get_select_data" : "get_data";
        // Windows from a random row to the end, one to three known columns.
        std::string names = json_text(column_names[rng() % std::size(column_names)]);
        for (size_t n = rng() % 3; n > 0; --n)
            names += "," + json_text(column_names[rng() % std::size(column_names)]);
        const std::string request = R"({"proxy_id":")" + proxies[rng() % proxies.size()] +
                                    R"(","column_names":[)" + names + R"(],"start_row_pos":)" +
                                    std::to_string(rng() % 50) + "}";
        // Built without dm_rpc_parameter, so the size limit plays no part in it and it can serve
        // as the full text for every limit tried below.
        const std::string whole = document_answer(type, request);
        // Answers longer than the refusal itself (limits are far longer than any refusal).
        if (whole.find("error_messages") != std::string::npos || whole.size() < 300) continue;
        // The limit at the answer's size lets it through; one byte less refuses it, and so does
        // a limit far below.
        const uint64_t size = whole.size();
        // The size counts bytes, the final line feed included. As it is at least 300 here, size -
        // 1 cannot wrap and the last limit stays below the size: 300 gives 301, 300, 299 and 200,
        // while 1000 gives 500 as the last.
        for (uint64_t limit : {size + 1, size, size - 1, std::max<uint64_t>(size / 2, 200)}) {
            rpcf::dm_rpc_parameter::set_response_max_size(limit);
            const std::string answer = run(type, request);
            if (limit >= size) {
                EXPECT_EQ(answer, whole) << request << " limit " << limit;
                continue;
            }
            util::dm_assoc_data parsed;
            parsed.parse(whole);
            // The refusal must name the rows the full answer would have had, so the expected count
            // is read from the unrefused text.
            const int64_t length = parsed.get_root()->get_node("response_param")->get_int("length");
            EXPECT_EQ(answer,
                      R"({"error_messages":[["DM_SYS_FAILED_SENDING_RESULT","response_max_size=)" +
                          std::to_string(limit) + " rows=" + std::to_string(length) + "\"]]}\n")
                << request << " limit " << limit;
        }
        rpcf::dm_rpc_parameter::set_response_max_size(std::nullopt);
    }
}

}  // namespace
}  // namespace qel::dm::test
