// Helpers of the data retrieval operations ("get_data", "get_column_names", ...), shared with the
// selection operations.
//
// dm_column_cells(proxy, column_names): opens the proxy's table (its own or its nearest
//   ancestor's) and finds each requested column, in request order (unknown name:
//   DM_RPC_COLUMN_NAME_IS_INVALID "column name=<name>").
// window_rows(proxy, cells, start_row_pos, max_row_num, rows): the window of the proxy's row list
//   that starts at start_row_pos (taken as unsigned: a negative start is beyond any list) and
//   holds at most max_row_num rows (negative: the table's row count).
// answer_rows(param, cells, rows, parent_rows, start_row_pos, positions): the answer of
//   "get_data" and "get_select_data" as the response's "response_param", written as text
//   straight from the table (util::dm_json_writer), never as a document:
//     {"data":{<name>:[...],...},"length":<n>,"parent_row_indexes":[...],"row_indexes":[...]}
//   "data" holds one array per requested name (a name requested twice shares one array, which
//   gets a value per request of it per row, in request order; names in key order), with per row
//   int_t and double_t cells as numbers, category_t cells as their text, null for a missing cell
//   (and for a real that JSON cannot hold, NaN and the infinities) and for string_t columns, and
//   nothing for other types. row_indexes are the rows' positions: `positions` when given, else
//   start_row_pos, start_row_pos + 1, ...
//   With "response_max_size" set, an answer that would be longer fails with
//   DM_SYS_FAILED_SENDING_RESULT "response_max_size=<limit> rows=<n>": before anything is written
//   when even the shortest cell texts would pass it (the index arrays are counted exactly), else as
//   soon as the text written passes it, so that an answer held is never longer than the limit. The
//   answer is set only when complete, so a failure sends nothing of it.
// answer_column_entries(param, key, names): the answer of "get_column_names" (names = true; an
//   empty text for a column without a name) and "get_column_types": for the request's proxy, the
//   names or type names of columns start_column_pos, start_column_pos + 1, ... while fewer than
//   max_column_num were written and the column exists, as the array `key` of the response.
//
// Thread safety: as the request's thread; the store locks itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qel/dm/processor/dm_ref_table.h"
#include "qel/dm/rpcf/dm_rpc_parameter.h"
#include "qel/dm/table/dm_table.h"
#include "qel/dm/util/dm_assoc_data.h"
#include "qel/dm/util/dm_json_writer.h"

namespace qel::dm::rpcf {

class dm_column_cells {
  public:
    dm_column_cells(const std::string& proxy_id, util::dm_assoc_array& column_names);

    processor::dm_ref_table& table() { return m_table; }

    // Bounds of the text of the "data" object over `rows` rows: the shortest cell texts, and the
    // longest (category texts as long as the column's longest text fully escaped).
    uint64_t min_data_size(uint64_t rows) const;
    uint64_t max_data_size(uint64_t rows);
    // Writes the "data" object. Stops and returns false as soon as the writer's text is longer
    // than `max_size`.
    bool write_data(util::dm_json_writer& writer, const std::vector<size_t>& rows,
                    uint64_t max_size);

  private:
    // One array of "data": its key, and each request of it in request order (a name requested
    // twice, or names that differ only after a zero byte, give it several).
    struct source_column {
        size_t position;
        table::dm_column_type_t type;
        const std::vector<std::string>* texts;  // a category column's dictionary, once loaded
    };
    struct array_column {
        std::string key;
        std::vector<source_column> sources;
    };

    bool write_cells(util::dm_json_writer& writer, array_column& array,
                     const std::vector<size_t>& rows, uint64_t max_size);
    const std::vector<std::string>& dictionary(source_column& source);

    processor::dm_ref_table m_table;
    std::vector<array_column> m_arrays;  // in key order
};

void window_rows(const std::string& proxy_id, dm_column_cells& cells, int64_t start_row_pos,
                 int64_t max_row_num, std::vector<size_t>& rows);

// Fails as answer_rows does when even the shortest answer of `count` rows would pass the limit:
// before the rows' other lists are made.
void check_rows_fit(dm_column_cells& cells, size_t count);

void answer_rows(dm_rpc_parameter& param, dm_column_cells& cells, const std::vector<size_t>& rows,
                 const std::vector<size_t>& parent_rows, int64_t start_row_pos,
                 const std::vector<size_t>* positions);

void answer_column_entries(dm_rpc_parameter& param, const char* key, bool names);

}  // namespace qel::dm::rpcf
