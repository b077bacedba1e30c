// A fresh store per test: a temporary folder with "persistent_data.db", the manager initialized
// on it, and small helpers to look at the file through a second connection.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/util/dm_exception.h"
#include "util/dm_test_temp_dir.h"

namespace qel::dm::test {

// Runs `sql` on its own connection and returns column 0 of the first row as text ("" for none).
inline std::string query_text(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);  // other processes may be writing
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
            value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        } else if (stmt == nullptr) {
            ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return value;
}

inline int64_t query_int(const std::string& path, const std::string& sql) {
    const std::string text = query_text(path, sql);
    return text.empty() ? -1 : std::stoll(text);
}

inline int exec_sql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open(path.c_str(), &db);
    if (rc == SQLITE_OK) sqlite3_busy_timeout(db, 10000);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc;
}

template <class F>
util::dm_exception capture_dm_exception(F&& f) {
    try {
        f();
    } catch (const util::dm_exception& e) {
        return e;
    }
    ADD_FAILURE() << "no dm_exception";
    return util::dm_exception("NONE");
}

class dm_persistent_fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.file("persistent_data.db");
        persistent::dm_persistent_data_manager::initialize(path_);
    }

    int64_t count(const std::string& table, const std::string& where = "") {
        return query_int(
            path_, "SELECT COUNT(*) FROM " + table + (where.empty() ? "" : " WHERE " + where));
    }

    dm_test_temp_dir dir_;
    std::string path_;
};

}  // namespace qel::dm::test
