// The statement texts of the generators and the pieces of dm_sqldb_param, byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qel/dm/util/dm_exception.h"
#include "qel/dm/util/dm_sqldb_param.h"
#include "qel/dm/util/dm_sqldb_sg.h"
#include "support/dm_log_capture.h"

namespace {

using qel::dm::util::dm_exception;
using qel::dm::util::dm_sqldb_param;
using qel::dm::util::dm_sqldb_sg_count;
using qel::dm::util::dm_sqldb_sg_delete;
using qel::dm::util::dm_sqldb_sg_insert;
using qel::dm::util::dm_sqldb_sg_select;
using qel::dm::util::dm_sqldb_sg_update;

// Fields and conditions keep the order of their lists, and that order decides the order of the
// placeholders in the text. With {"json"} and {"assoc_id"} an UPDATE has json as its first '?' and
// assoc_id as its second.
dm_sqldb_param param_of(const char* table, std::initializer_list<const char*> fields,
                        std::initializer_list<const char*> conditions) {
    dm_sqldb_param param(table);
    for (const char* field : fields) param.add_field_name(field);
    // The operator is fixed to "=", so cases with IN or LIKE add their conditions themselves.
    for (const char* condition : conditions) param.add_condition(condition, "=");
    return param;
}

// One expected statement. The text is built through a function so that build_sql() runs inside the
// test body and an exception counts against that one case, not against the registration of the
// suite.
struct text_case {
    // Becomes part of the test name, so it must be unique within the table and hold only letters,
    // digits and underscores.
    const char* name;
    std::function<std::string()> build;
    // Compared exactly, including the two blanks before the table name and the blank that ends
    // some of the statements.
    const char* expected;
};

class dm_sql_generator_text : public ::testing::TestWithParam<text_case> {};

TEST_P(dm_sql_generator_text, builds_exact_text) {
    EXPECT_EQ(GetParam().build(), GetParam().expected);
}

// Adds row limits to a copy of the param. A value of -1 leaves that part out, while 0 is a real
// limit and gives "LIMIT 0". With both set, the offset comes first: limit 10 and offset 20 give
// "LIMIT 20,10". An offset alone still needs a count, so it gives "LIMIT 20,-1", where SQLite
// reads the negative count as no upper bound.
dm_sqldb_param limited(dm_sqldb_param param, int64_t limit, int64_t offset) {
    param.set_row_limit(limit);
    param.set_row_offset(offset);
    return param;
}

INSTANTIATE_TEST_SUITE_P(
    statements, dm_sql_generator_text,
    ::testing::Values(
        text_case{"select_version",
                  [] {
                      return dm_sqldb_sg_select::build_sql(
                          param_of("dm_version_tbl", {"version"}, {"type"}));
                  },
                  "SELECT version FROM  dm_version_tbl WHERE (type = ?) "},
        text_case{"select_without_conditions",
                  [] { return dm_sqldb_sg_select::build_sql(param_of("table_tbl", {"url"}, {})); },
                  "SELECT url FROM  table_tbl "},
        text_case{"select_two_fields_two_conditions",
                  [] {
                      // Fields are joined by a comma without a blank; conditions are each put in
                      // parentheses and joined by AND.
                      return dm_sqldb_sg_select::build_sql(param_of(
                          "proxy_index_tbl", {"index_array", "index_num"}, {"proxy_id", "type"}));
                  },
                  "SELECT index_array,index_num FROM  proxy_index_tbl WHERE (proxy_id = ?) AND "
                  "(type = ?) "},
        text_case{"insert_version",
                  [] {
                      // One '?' is written per field, so the bind order is the order of the field
                      // list.
                      return dm_sqldb_sg_insert::build_sql(
                          param_of("dm_version_tbl", {"type", "version"}, {}));
                  },
                  "INSERT INTO  dm_version_tbl ( type,version) VALUES (?,?)"},
        text_case{"update_assoc",
                  [] {
                      // The SET placeholder precedes the one in WHERE: index 0 binds json and
                      // index 1 binds assoc_id.
                      return dm_sqldb_sg_update::build_sql(
                          param_of("assoc_tbl", {"json"}, {"assoc_id"}));
                  },
                  "UPDATE  assoc_tbl SET json = ? WHERE (assoc_id = ?) "},
        text_case{"update_two_fields",
                  [] {
                      // Without conditions the WHERE keyword is left out altogether, and the
                      // update applies to the whole table.
                      return dm_sqldb_sg_update::build_sql(param_of("t", {"a", "b"}, {}));
                  },
                  "UPDATE  t SET a = ?,b = ? "},
        text_case{
            "delete_with_condition",
            [] { return dm_sqldb_sg_delete::build_sql(param_of("proxy_tbl", {}, {"proxy_id"})); },
            "DELETE FROM  proxy_tbl WHERE (proxy_id = ?) "},
        text_case{"delete_all",
                  [] { return dm_sqldb_sg_delete::build_sql(param_of("condition_tbl", {}, {})); },
                  "DELETE FROM  condition_tbl "},
        text_case{
            "count_assoc",
            [] { return dm_sqldb_sg_count::build_sql(param_of("assoc_tbl", {}, {"assoc_id"})); },
            "SELECT COUNT(*) FROM  assoc_tbl WHERE (assoc_id = ?)"},
        text_case{"count_never_has_limit",
                  [] { return dm_sqldb_sg_count::build_sql(limited(param_of("t", {}, {}), 5, 7)); },
                  "SELECT COUNT(*) FROM  t"},
        text_case{"in_condition",
                  [] {
                      dm_sqldb_param param =
                          param_of("condition_tbl", {"condition_exp"}, {"proxy_id"});
                      // The number is the count of placeholders, not a value: 2 gives "(?,?)".
                      // Together with proxy_id before it, the statement takes three binds.
                      param.add_in_condition("condition_type_id", 2);
                      return dm_sqldb_sg_select::build_sql(param);
                  },
                  "SELECT condition_exp FROM  condition_tbl WHERE (proxy_id = ?) AND "
                  "(condition_type_id in (?,?)) "},
        text_case{"empty_in_condition",
                  [] {
                      dm_sqldb_param param = param_of("t", {"a"}, {});
                      // A count of zero keeps the condition and writes an empty list. SQLite
                      // accepts "in ()" and matches no row with it, whereas dropping the condition
                      // would match every row.
                      param.add_in_condition("b", 0);
                      return dm_sqldb_sg_select::build_sql(param);
                  },
                  "SELECT a FROM  t WHERE (b in ()) "},
        text_case{"like_condition",
                  [] {
                      // Built by hand because param_of() cannot set an operator. The operator goes
                      // into the text as given, here in lower case.
                      dm_sqldb_param param("sqlite_master");
                      param.add_condition("name", "=");
                      param.add_condition("sql", "like");
                      return dm_sqldb_sg_count::build_sql(param);
                  },
                  "SELECT COUNT(*) FROM  sqlite_master WHERE (name = ?) AND (sql like ?)"},
        text_case{
            "limit_only",
            [] { return dm_sqldb_sg_select::build_sql(limited(param_of("t", {"a"}, {}), 10, -1)); },
            "SELECT a FROM  t  LIMIT 10 "},
        text_case{
            "offset_only",
            [] { return dm_sqldb_sg_select::build_sql(limited(param_of("t", {"a"}, {}), -1, 20)); },
            "SELECT a FROM  t  LIMIT 20,-1 "},
        text_case{
            "limit_and_offset",
            [] { return dm_sqldb_sg_delete::build_sql(limited(param_of("t", {}, {"a"}), 10, 20)); },
            "DELETE FROM  t WHERE (a = ?)  LIMIT 20,10 "},
        text_case{
            "update_limit",
            [] { return dm_sqldb_sg_update::build_sql(limited(param_of("t", {"a"}, {}), 0, -1)); },
            "UPDATE  t SET a = ?  LIMIT 0 "}),
    [](const ::testing::TestParamInfo<text_case>& info) { return std::string(info.param.name); });

// One call that must throw, with what it has to leave in the exception and in the log.
struct failure_case {
    const char* name;
    std::function<void()> run;
    const char* code;
    const char* detail;    // second text of the exception; "" = none
    const char* log_line;  // error line; "" = none
};

class dm_sql_generator_failure : public ::testing::TestWithParam<failure_case> {};

TEST_P(dm_sql_generator_failure, raises_code_detail_and_log) {
    const failure_case& c = GetParam();
    // Created before the call, so that the error line is written while the capture exists.
    qel::dm::test::dm_log_capture log;
    try {
        c.run();
        // Returns from the test at once, so the log is not examined when nothing was thrown.
        FAIL() << "no exception";
    } catch (const dm_exception& e) {
        EXPECT_EQ(e.last_code(), c.code);
        // An empty detail still means that the exception carries an entry, whose text is "".
        EXPECT_EQ(e.messages().back(), c.detail);
    }
    // An empty log_line is a check of its own: it demands that no error line was written, instead
    // of skipping the log.
    if (*c.log_line != '\0') {
        EXPECT_TRUE(log.has("error", c.log_line)) << log.text();
    } else {
        EXPECT_EQ(log.text().find("error|"), std::string::npos) << log.text();
    }
}

// The first four rows fail while the param is being filled. The others go on to a generator, and
// their log lines name the append step that found the table name or the fields missing. The update
// row has a condition, which shows that a condition does not make up for a missing field list.
INSTANTIATE_TEST_SUITE_P(
    param_failures, dm_sql_generator_failure,
    ::testing::Values(
        failure_case{"null_field_name", [] { dm_sqldb_param("t").add_field_name(nullptr); },
                     "DM_DB_FIELD_NAME_IS_INVALID", "fieldname is null", "p_field_name is null"},
        failure_case{"null_condition_name", [] { dm_sqldb_param("t").add_condition(nullptr, "="); },
                     "DM_DB_FIELD_NAME_IS_INVALID", "fieldname is null", "p_field_name is null"},
        failure_case{"null_in_condition_name",
                     [] { dm_sqldb_param("t").add_in_condition(nullptr, 2); },
                     "DM_DB_FIELD_NAME_IS_INVALID", "fieldname is null", "p_field_name is null"},
        failure_case{"null_operator", [] { dm_sqldb_param("t").add_condition("a", nullptr); },
                     "DM_DB_REQUEST_IS_EMPTY", "", "p_op_exp is null"},
        failure_case{"empty_table_name",
                     [] { dm_sqldb_sg_select::build_sql(param_of("", {"a"}, {})); },
                     "DM_DB_TABLE_NAME_IS_INVALID", "no table name",
                     "no table name for append_table_name()"},
        failure_case{"select_without_fields",
                     [] { dm_sqldb_sg_select::build_sql(param_of("t", {}, {})); },
                     "DM_DB_NO_FIELD_NAME", "", "no field names for append_select_field_names()"},
        failure_case{"update_without_fields",
                     [] { dm_sqldb_sg_update::build_sql(param_of("t", {}, {"a"})); },
                     "DM_DB_NO_FIELD_NAME", "", "no field names for append_update_field_names()"},
        failure_case{"insert_without_fields",
                     [] { dm_sqldb_sg_insert::build_sql(param_of("t", {}, {})); },
                     "DM_DB_NO_FIELD_NAME", "", "no field names for append_insert_field_names()"}),
    [](const ::testing::TestParamInfo<failure_case>& info) {
        // Serves as the test name suffix, so two rows must not share a name.
        return std::string(info.param.name);
    });

}  // namespace
