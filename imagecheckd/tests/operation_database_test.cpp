// The database under the store: what is written comes back whole after a
// reopen, a second service on the same file is refused, and a file with
// values this service never writes is moved aside, not read.
#include "operation_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace imagecheckd {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory with one database path in it. gtest builds a new fixture
// object per test and calls SetUp and TearDown around it, so nothing but the directory on disk
// could carry over.
struct OperationDatabaseTest : ::testing::Test {
    void SetUp() override {
        // The process id keeps test runs that go on at the same time apart. Tests in one process
        // share the name, so whatever an aborted run left there is removed first; old rows would
        // break checks such as loaded.empty().
        dir = fs::temp_directory_path() / ("imagecheckd_database_test." + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = (dir / "operations.db").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    // Calling rfind with position 0 can only match at the start of the name, so this is a prefix
    // test. "operations.db" itself does not match, and what follows the dash is left unchecked.
    std::vector<fs::path> moved_aside() const {
        std::vector<fs::path> out;
        for (const auto &entry : fs::directory_iterator(dir)) {
            if (entry.path().filename().string().rfind("operations.db.damaged-", 0) == 0) out.push_back(entry.path());
        }
        return out;
    }

    fs::path dir;
    std::string path;
};

// Works on the file through a connection of its own, so it must run while no OperationDatabase has
// the file open. sqlite3_open creates a missing file, which is how the version 1 tests get theirs.
// A failed ASSERT leaves only this helper, not the test that called it.
void run_sql(const std::string &path, const char *sql) {
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
}

// Returns the first column of the last row as text, since the callback overwrites the result for
// each row. A null value gives "NULL"; no row, or a statement that fails, gives an empty string,
// so compare with an exact expected value.
std::string query(const std::string &path, const char *sql) {
    sqlite3 *raw = nullptr;
    std::string out;
    EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    sqlite3_exec(
        raw, sql,
        [](void *text, int, char **values, char **) {
            *static_cast<std::string *>(text) = values[0] != nullptr ? values[0] : "NULL";
            // Any value other than 0 would make sqlite3_exec stop with an abort error.
            return 0;
        },
        &out, nullptr);
    sqlite3_close(raw);
    return out;
}

// A database as the service wrote it before it kept start times (schema
// version 1): one check finished with a finding, one in progress.
constexpr const char *kVersion1File =
    "CREATE TABLE operations("
    " op_index INTEGER PRIMARY KEY, generation INTEGER NOT NULL, image_name BLOB NOT NULL,"
    " entry_status INTEGER NOT NULL, status INTEGER NOT NULL, finished_ms INTEGER NOT NULL,"
    " failure BLOB NOT NULL);"
    "CREATE TABLE findings("
    " op_index INTEGER NOT NULL, feature_index INTEGER NOT NULL, cap_index INTEGER NOT NULL,"
    " feature_name BLOB NOT NULL, cap_name BLOB NOT NULL, cap_req INTEGER NOT NULL, kind INTEGER NOT NULL,"
    " PRIMARY KEY(op_index, feature_index, cap_index)) WITHOUT ROWID;"
    "INSERT INTO operations VALUES(7, 3, x'2f612e696d67', 1, 3, 1700000000123, x'');"
    "INSERT INTO operations VALUES(9, 4, x'2f622e696d67', 1, 1, 0, x'');"
    "INSERT INTO findings VALUES(7, 1001, 2, x'6f737066', x'626664', 1, 1);"
    "PRAGMA user_version = 1;";

TEST_F(OperationDatabaseTest, WhatIsRecordedComesBackAfterAReopen) {
    {
        // This handle lives only to the end of the block. If it were still open at the reopen
        // below, that open would be refused as a second service.
        OperationDatabase db;
        std::vector<LoadedOperation> loaded;
        std::string error;
        ASSERT_TRUE(open_operation_database(path, &db, &loaded, &error)) << error;
        EXPECT_TRUE(loaded.empty());
        ASSERT_TRUE(db.record_add(7, 3, "/images/a.img", 1, 1700000000001));
        ASSERT_TRUE(db.record_add(9, 4, "/images/b.img", 1, 1700000000002));
        // The explicit length of 12 covers the two raw bytes and the ten characters after them.
        // The name is not valid UTF-8 and must still come back byte for byte.
        ASSERT_TRUE(db.record_add(11, 5, std::string("\xff\x01 any bytes", 12), 1, 1700000000003));
        const std::vector<std::string_view> names = {"ospf", "bfd", "graceful-restart"};
        // The third and fourth numbers are positions in names: {1001, 5, 0, 2, 1, 2} is feature
        // 1001, capability 5, names[0] "ospf" and names[2] "graceful-restart", then requirement 1
        // and kind 2. The checks after the reopen expect just these values.
        const std::vector<StoredFinding> findings = {{1001, 2, 0, 1, 2, 1}, {1001, 5, 0, 2, 1, 2}};
        ASSERT_TRUE(db.record_outcome(7, JournalOutcome{3, 1700000000123, "", &findings, &names}));
        const std::vector<StoredFinding> failed = {{1, 1, 0, 1, 3, 3}};
        const std::vector<std::string_view> failed_names = {"imagecheckd", "image"};
        ASSERT_TRUE(db.record_outcome(9, JournalOutcome{4, 1700000000456, "cannot open x", &failed, &failed_names}));
        // An outcome replaces the findings of an earlier one.
        ASSERT_TRUE(db.record_outcome(9, JournalOutcome{4, 1700000000789, "cannot open y", &failed, &failed_names}));
    }
    OperationDatabase db;
    std::vector<LoadedOperation> loaded;
    std::string error;
    ASSERT_TRUE(open_operation_database(path, &db, &loaded, &error)) << error;
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[0].index, 7u);
    EXPECT_EQ(loaded[0].generation, 3u);
    EXPECT_EQ(loaded[0].status, 3);
    EXPECT_EQ(loaded[0].image_name, "/images/a.img");
    EXPECT_EQ(loaded[0].finished_ms, 1700000000123);
    EXPECT_EQ(loaded[0].started_ms, 1700000000001);
    ASSERT_EQ(loaded[0].findings.size(), 2u);
    EXPECT_EQ(loaded[0].findings[1].feature_index, 1001u);
    EXPECT_EQ(loaded[0].findings[1].cap_index, 5u);
    EXPECT_EQ(loaded[0].findings[1].feature_name, "ospf");
    EXPECT_EQ(loaded[0].findings[1].cap_name, "graceful-restart");
    EXPECT_EQ(loaded[0].findings[1].cap_req, 1);
    EXPECT_EQ(loaded[0].findings[1].kind, 2);
    EXPECT_EQ(loaded[1].failure, "cannot open y");
    EXPECT_EQ(loaded[1].finished_ms, 1700000000789);
    EXPECT_EQ(loaded[1].started_ms, 1700000000002) << "an outcome keeps the start time";
    // Both outcomes of operation 9 carried the same finding, so a second outcome that added to the
    // first instead of replacing it would show up here.
    EXPECT_EQ(loaded[1].findings.size(), 1u);
    EXPECT_EQ(loaded[2].status, 1) << "in progress";
    EXPECT_EQ(loaded[2].finished_ms, 0);
    EXPECT_EQ(loaded[2].started_ms, 1700000000003);
    EXPECT_EQ(loaded[2].image_name, std::string("\xff\x01 any bytes", 12));

    ASSERT_TRUE(db.record_delete({7, 11}));
    close_operation_database(&db);
    // loaded still holds the three operations of the previous open, so the size of 1 below also
    // requires that opening replaces the vector's contents. The explicit close lets the same
    // object be opened again.
    ASSERT_TRUE(open_operation_database(path, &db, &loaded, &error)) << error;
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].index, 9u);
    EXPECT_TRUE(moved_aside().empty());
}

TEST_F(OperationDatabaseTest, ASecondServiceOnTheSameFileIsRefusedAndNothingMoves) {
    OperationDatabase first;
    std::vector<LoadedOperation> loaded;
    std::string error;
    ASSERT_TRUE(open_operation_database(path, &first, &loaded, &error)) << error;
    ASSERT_TRUE(first.record_add(1, 1, "/a", 1, 1));
    OperationDatabase second;
    EXPECT_FALSE(open_operation_database(path, &second, &loaded, &error));
    EXPECT_NE(error.find("locked"), std::string::npos) << error;
    // A locked file is not a damaged one: moving it aside would take it away from the service that
    // is using it.
    EXPECT_TRUE(moved_aside().empty());
    EXPECT_TRUE(first.record_add(2, 2, "/b", 1, 1)) << "the first one goes on";
}

// Values the service never writes: the file is not what it wrote.
TEST_F(OperationDatabaseTest, ValuesOutOfRangeMoveTheFileAside) {
    // Each statement spoils a file that holds operation 7 (status 3, started 4, finished 5) and
    // one finding. Setting op_index to 99 leaves a finding without its operation, and finished_ms
    // = 0 contradicts a finished status. SQLite keeps 'soon' as text in the column, so the type
    // has to be checked as well as the range. Versions 3 and 7 are above the current 2.
    const char *cases[] = {
        "UPDATE operations SET status = 9",
        "UPDATE operations SET op_index = 0",
        "UPDATE operations SET finished_ms = 0 WHERE status = 3",
        "UPDATE findings SET op_index = 99",
        "UPDATE operations SET image_name = zeroblob(300)",
        "UPDATE operations SET started_ms = -1",
        "UPDATE operations SET started_ms = 'soon'",
        "PRAGMA user_version = 3",
        "DROP TABLE findings",
        "PRAGMA user_version = 7",
    };
    for (const char *sql : cases) {
        SCOPED_TRACE(sql);
        // gtest runs these once per test, not per case, so they are called by hand. Without the
        // fresh directory, files moved aside by earlier cases would add up and the count of 1
        // below would fail.
        TearDown();
        SetUp();
        {
            // The block closes the database before run_sql changes it from outside.
            OperationDatabase db;
            std::vector<LoadedOperation> loaded;
            std::string error;
            ASSERT_TRUE(open_operation_database(path, &db, &loaded, &error)) << error;
            ASSERT_TRUE(db.record_add(7, 1, "/a", 1, 4));
            const std::vector<std::string_view> names = {"f", "c"};
            const std::vector<StoredFinding> findings = {{1001, 2, 0, 1, 2, 1}};
            ASSERT_TRUE(db.record_outcome(7, JournalOutcome{3, 5, "", &findings, &names}));
        }
        run_sql(path, sql);

        OperationDatabase db;
        std::vector<LoadedOperation> loaded;
        std::string error;
        // Damage does not make the open fail: the service starts with an empty database and the
        // old file stays beside it.
        ASSERT_TRUE(open_operation_database(path, &db, &loaded, &error)) << error;
        EXPECT_TRUE(loaded.empty());
        EXPECT_EQ(moved_aside().size(), 1u);
    }
}

// A device that ran the service before start times were kept keeps its
// checks: the file is migrated in place, its rows read back with start time
// 0 (not known), and what is recorded afterwards keeps its start time.
TEST_F(OperationDatabaseTest, AVersion1FileIsMigratedInPlaceWithItsRowsKept) {
    run_sql(path, kVersion1File);
    {
        OperationDatabase db;
        std::vector<LoadedOperation> loaded;
        std::string error;
        ASSERT_TRUE(open_operation_database(path, &db, &loaded, &error)) << error;
        EXPECT_TRUE(moved_aside().empty());
        ASSERT_EQ(loaded.size(), 2u);
        EXPECT_EQ(loaded[0].index, 7u);
        EXPECT_EQ(loaded[0].status, 3);
        EXPECT_EQ(loaded[0].image_name, "/a.img");
        EXPECT_EQ(loaded[0].finished_ms, 1700000000123);
        EXPECT_EQ(loaded[0].started_ms, 0);
        ASSERT_EQ(loaded[0].findings.size(), 1u);
        EXPECT_EQ(loaded[0].findings[0].cap_name, "bfd");
        EXPECT_EQ(loaded[1].index, 9u);
        EXPECT_EQ(loaded[1].finished_ms, 0);
        EXPECT_EQ(loaded[1].started_ms, 0);
        // Adding through the handle that did the migration shows that the migrated table takes a
        // start time at once, without a reopen.
        ASSERT_TRUE(db.record_add(11, 5, "/c.img", 1, 1700000000999));
    }
    // Read after the block has closed the handle. The number is compared as text because
    // sqlite3_exec hands values over as strings.
    EXPECT_EQ(query(path, "PRAGMA user_version"), "2");
    OperationDatabase db;
    std::vector<LoadedOperation> loaded;
    std::string error;
    // The second open meets a file already at version 2. The old rows must still read 0, while
    // operation 11 keeps the time it was added with.
    ASSERT_TRUE(open_operation_database(path, &db, &loaded, &error)) << error;
    EXPECT_TRUE(moved_aside().empty());
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[0].started_ms, 0);
    EXPECT_EQ(loaded[2].index, 11u);
    EXPECT_EQ(loaded[2].started_ms, 1700000000999);
}

// A version-1 file with values this service never writes is damaged like
// any other: moved aside as it was found, not migrated first.
TEST_F(OperationDatabaseTest, ADamagedVersion1FileIsMovedAsideUnmigrated) {
    run_sql(path, kVersion1File);
    // Only operation 9 is spoiled; operation 7 and its finding stay valid. The empty result below
    // shows that one bad row condemns the whole file.
    run_sql(path, "UPDATE operations SET status = 9 WHERE op_index = 9");
    OperationDatabase db;
    std::vector<LoadedOperation> loaded;
    std::string error;
    ASSERT_TRUE(open_operation_database(path, &db, &loaded, &error)) << error;
    EXPECT_TRUE(loaded.empty());
    const auto aside = moved_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(query(aside[0].string(), "PRAGMA user_version"), "1");
    EXPECT_EQ(
        query(aside[0].string(), "SELECT count(*) FROM pragma_table_info('operations') WHERE name = 'started_ms'"),
        "0");
}

}  // namespace
}  // namespace imagecheckd
