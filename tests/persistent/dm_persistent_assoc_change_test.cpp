// change_assoc_data (read, change and write of one document in one transaction),
// delete_assoc_data_if_present, and the deletion of cell properties with optional restrictions.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "persistent/dm_persistent_fixture.h"
#include "qel/dm/persistent/dm_persistent_data_manager.h"
#include "qel/dm/util/dm_assoc_data.h"

namespace qel::dm::test {
namespace {

using manager = persistent::dm_persistent_data_manager;
using util::dm_assoc_data;
using util::dm_assoc_node;

// Documents go in through the manager and are checked with plain SQL, so the comparisons do not
// depend on the manager's own way of reading.
class dm_persistent_assoc_change_test : public dm_persistent_fixture {
  protected:
    std::string store(const std::string& text) {
        dm_assoc_data document;
        document.parse(text);
        std::string id;
        // The manager chooses the id and hands it back through the second argument.
        manager::store_assoc_data(*document.get_root(), id);
        return id;
    }
    std::string stored(const std::string& id) {
        return query_text(path_, "SELECT json FROM assoc_tbl WHERE assoc_id = '" + id + "'");
    }
};

TEST_F(dm_persistent_assoc_change_test, change_sees_the_stored_document_and_is_written) {
    const std::string id = store(R"({"a":1})");
    const std::string other = store(R"({"b":2})");
    std::string seen;
    EXPECT_TRUE(manager::change_assoc_data(id, [&](dm_assoc_node& document) {
        // The text is taken before the edit, so it shows what was loaded. to_string ends it with a
        // newline, which the stored text has too.
        seen = document.to_string();
        document.set_int("c", 3);
    }));
    EXPECT_EQ(seen, "{\"a\":1}\n");
    EXPECT_EQ(stored(id), "{\"a\":1,\"c\":3}\n");
    // The update must touch only the row of the given id.
    EXPECT_EQ(stored(other), "{\"b\":2}\n");
}

TEST_F(dm_persistent_assoc_change_test, unknown_id_is_not_changed) {
    bool called = false;
    // Without a row there is nothing to hand to the callback: it is not run, and no row is created
    // for the id.
    EXPECT_FALSE(manager::change_assoc_data("nope", [&](dm_assoc_node&) { called = true; }));
    EXPECT_FALSE(called);
    EXPECT_EQ(count("assoc_tbl"), 0);
}

TEST_F(dm_persistent_assoc_change_test, delete_if_present_tells_whether_it_deleted) {
    const std::string id = store(R"({"a":1})");
    const std::string other = store("{}");
    EXPECT_TRUE(manager::delete_assoc_data_if_present(id));
    // Deleting again is an ordinary false, not an exception.
    EXPECT_FALSE(manager::delete_assoc_data_if_present(id));
    EXPECT_FALSE(manager::has_assoc_data(id));
    EXPECT_TRUE(manager::has_assoc_data(other));
}

TEST_F(dm_persistent_assoc_change_test, failed_change_writes_nothing_and_the_store_goes_on) {
    const std::string id = store(R"({"a":1})");
    // The document is edited before the throw, so a write of the half-done change would show as
    // "a":2. The exception reaches the caller with its own type.
    EXPECT_THROW(manager::change_assoc_data(id,
                                            [](dm_assoc_node& document) {
                                                document.set_int("a", 2);
                                                throw std::runtime_error("refused");
                                            }),
                 std::runtime_error);
    EXPECT_EQ(stored(id), "{\"a\":1}\n");
    // The transaction was rolled back: the next change and other writes work.
    EXPECT_TRUE(manager::change_assoc_data(
        id, [](dm_assoc_node& document) { document.set_string("d", "x"); }));
    // "a" is still 1 beside the new "d": the refused edit did not survive in memory either.
    EXPECT_EQ(stored(id), "{\"a\":1,\"d\":\"x\"}\n");
    EXPECT_EQ(store("{}").size(), 36u);
}

TEST_F(dm_persistent_assoc_change_test, cell_property_deletion_restrictions_may_be_empty_names) {
    dm_assoc_data property;
    // The empty string is a real column and type name here. P and Q each get four rows: two
    // columns times two types.
    for (const char* column : {"a", ""}) {
        for (const char* type : {"t", ""}) {
            manager::store_cell_property_data("P", column, 1, type, *property.get_root());
            manager::store_cell_property_data("Q", column, 1, type, *property.get_root());
        }
    }
    const std::string empty;
    const std::vector<std::string> empty_column{""};
    const std::vector<std::string> a{"a"};
    // A null pointer means no restriction, while a pointer to an empty string selects the rows
    // with the empty name. Here that is one row, leaving 3.
    manager::delete_cell_property_data("P", &empty_column, &empty);
    EXPECT_EQ(count("cell_property_tbl", "proxy_id = 'P'"), 3);
    // Of the two rows with the empty type only the one of column "a" is left, so the count falls
    // from 3 to 2.
    manager::delete_cell_property_data("P", nullptr, &empty);
    EXPECT_EQ(count("cell_property_tbl", "proxy_id = 'P'"), 2);
    // Both remaining rows have type "t"; the one of the unnamed column stays.
    manager::delete_cell_property_data("P", &a, nullptr);
    EXPECT_EQ(count("cell_property_tbl", "proxy_id = 'P'"), 1);
    manager::delete_cell_property_data("P", nullptr, nullptr);
    EXPECT_EQ(count("cell_property_tbl", "proxy_id = 'P'"), 0);
    EXPECT_EQ(count("cell_property_tbl", "proxy_id = 'Q'"), 4);

    // Several columns go in one call; an empty list deletes nothing.
    const std::vector<std::string> none;
    const std::string type_t = "t";
    // An empty list is not the same as null: null selects every column, an empty list none.
    manager::delete_cell_property_data("Q", &none, nullptr);
    EXPECT_EQ(count("cell_property_tbl", "proxy_id = 'Q'"), 4);
    const std::vector<std::string> both{"a", ""};
    // The restrictions combine: both columns, but only type "t", so the two rows with the empty
    // type remain.
    manager::delete_cell_property_data("Q", &both, &type_t);
    EXPECT_EQ(count("cell_property_tbl", "proxy_id = 'Q'"), 2);
}

}  // namespace
}  // namespace qel::dm::test
