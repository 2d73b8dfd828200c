// Connections: per thread, across processes, and behaviour under a lock held elsewhere.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "database/connection.hpp"
#include "database/db_test_support.hpp"
#include "database/init_db.hpp"
#include "database/sql.hpp"
#include "database/subnetworks_repository.hpp"
#include "support/services.hpp"

namespace kelvan::database {
namespace {

// Each test runs against its own temporary home, so rows written by one test never reach another.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // init_db prepares the schema and close_connection then drops the cached connection, so
        // the test starts without one.
        init_db();
        close_connection();
    }
    // The locked-database test lowers the busy time-out to 200 ms; restoring the default here
    // keeps that setting from reaching later tests.
    void TearDown() override { set_busy_timeout(DEFAULT_BUSY_TIMEOUT); }
    // As a member, home_ is constructed before SetUp runs and destroyed after TearDown, so init_db
    // works inside this temporary home.
    test::TempHome home_;
};

TEST_F(ConnectionTest, EachThreadHasItsOwnConnection) {
    SQLite::Database* mine = &connection();
    // Repeated calls on one thread return the same object.
    EXPECT_EQ(mine, &connection());
    SQLite::Database* other = nullptr;
    std::thread([&] {
        other = &connection();
        EXPECT_EQ(query_one(connection(), "PRAGMA foreign_keys")->integer("foreign_keys"), 1);
    }).join();
    EXPECT_NE(mine, other);
}

TEST_F(ConnectionTest, ConnectionFollowsTheHomeFolder) {
    SubnetworksRepository::create(true, std::nullopt, "127.0.5.0/24", std::nullopt);
    test::TempHome second;
    init_db();
    // The subnet was created under the first home, so an empty list shows the connection now
    // points at the second home's database.
    EXPECT_TRUE(SubnetworksRepository::list_all().empty());
}

// Two processes each hold the write lock for a while and insert; the second waits for the
// first under the busy time-out and both succeed.
TEST_F(ConnectionTest, TwoProcessesWritingAtOnceBothSucceed) {
    // The pipe is a start gate: each child blocks in read until the parent writes one byte for it.
    int ready_pipe[2];
    ASSERT_EQ(::pipe(ready_pipe), 0);
    std::vector<pid_t> children;
    for (int n = 0; n < 2; ++n) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready_pipe[1]);
            char go = 0;
            // A failed read, for example end of file if the parent closed the pipe without
            // writing, exits with status 3.
            if (::read(ready_pipe[0], &go, 1) != 1) ::_exit(3);
            try {
                SQLite::Database& db = connection();
                WriteTransaction transaction(db);
                for (int i = 0; i < 20; ++i)
                    insert(db, "INSERT INTO subnetworks (enable, name, ip, password, timestamp) VALUES (1, ?, ?, NULL, ?)",
                           {"p" + std::to_string(n), "127.0.5." + std::to_string(i), now_timestamp()});
                // Holding the open transaction for 300 ms after the 20 inserts makes the two
                // children's write windows overlap.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                transaction.commit();
                ::_exit(0);
            } catch (...) {
                ::_exit(1);
            }
        }
        children.push_back(child);
    }
    ::close(ready_pipe[0]);
    // Two bytes release both children, one byte each.
    ASSERT_EQ(::write(ready_pipe[1], "gg", 2), 2);
    ::close(ready_pipe[1]);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Status 0 means the commit succeeded, 1 means an exception and 3 means the gate read
        // failed.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    // Two children times 20 rows gives 40.
    EXPECT_EQ(test::count_rows("subnetworks"), 40);
}

TEST_F(ConnectionTest, LockedDatabaseFailsAfterTheBusyTimeoutWithTheOperationsMessage) {
    set_busy_timeout(std::chrono::milliseconds(200));
    // A second connection, opened straight on the database file, takes the write lock.
    SQLite::Database holder = open_database(home_.database_path());
    WriteTransaction lock(holder);
    try {
        SubnetworksRepository::create(true, std::nullopt, "127.0.5.0/24", std::nullopt);
        FAIL() << "the insert must fail while another connection writes";
    } catch (const RepositoryError& e) {
        // The message is the repository's prefix followed by SQLite's own error text.
        EXPECT_EQ(std::string(e.what()), "Ошибка при создании Subnetworks: database is locked");
    }
    // Readers are not blocked by the writer in WAL mode.
    EXPECT_TRUE(SubnetworksRepository::list_all().empty());
    lock.commit();
    EXPECT_GT(SubnetworksRepository::create(true, std::nullopt, "127.0.5.0/24", std::nullopt), 0);
}

TEST_F(ConnectionTest, ConnectionInheritedOverForkIsReplaced) {
    // Opening the connection before fork means the child inherits a cached one; the child's insert
    // must still succeed and be visible to the parent.
    connection();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            SubnetworksRepository::create(true, std::nullopt, "127.0.5.0/24", std::nullopt);
            ::_exit(0);
        } catch (...) {
            ::_exit(1);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(SubnetworksRepository::list_all().size(), 1u);
}

}  // namespace
}  // namespace kelvan::database
