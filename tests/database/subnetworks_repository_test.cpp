/*
 * Tests SubnetworksRepository on the subnetworks table. create returns the new id; get_by_id,
 * get_by_ip and get_by_name return empty on no match; list_all returns rows in id order. update
 * takes a column-to-value map and writes only ip, name and enable; remove reports whether a row
 * went away. SQLite failures come back as RepositoryError, prefixed with the failing operation.
 */
#include "database/subnetworks_repository.hpp"

#include <gtest/gtest.h>

#include "database/connection.hpp"
#include "database/init_db.hpp"
#include "support/services.hpp"

namespace kelvan::database {
namespace {

class SubnetworksRepositoryTest : public ::testing::Test {
protected:
    // SetUp runs after home_ has been constructed, so init_db works inside this test's home.
    void SetUp() override { init_db(); }
    test::TempHome home_;
};

TEST_F(SubnetworksRepositoryTest, EmptyTable) {
    EXPECT_TRUE(SubnetworksRepository::list_all().empty());
    EXPECT_FALSE(SubnetworksRepository::get_by_id(1));
    EXPECT_FALSE(SubnetworksRepository::get_by_ip("127.0.5.0/24"));
    EXPECT_FALSE(SubnetworksRepository::get_by_name("a"));
}

TEST_F(SubnetworksRepositoryTest, CreateStoresValuesUnchangedAndReadsThemBack) {
    // Arguments are enable, optional name, ip and optional password.
    const auto id = SubnetworksRepository::create(false, std::string("Ряд 1"), "127.0.5.7/24", std::string("pw"));
    auto s = SubnetworksRepository::get_by_id(id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id, id);
    EXPECT_FALSE(s->enable);
    EXPECT_EQ(s->name, "Ряд 1");
    EXPECT_EQ(s->ip, "127.0.5.7/24");  // not normalised
    EXPECT_EQ(s->password, "pw");
    // At least the 19 characters of "YYYY-MM-DD HH:MM:SS"; the fractional part appears only for
    // non-zero microseconds.
    EXPECT_EQ(s->timestamp.size() >= 19, true);
    // ip is stored without validation; a nullopt name or password is read back as an empty
    // optional.
    const auto bare = SubnetworksRepository::create(true, std::nullopt, "not an address", std::nullopt);
    EXPECT_FALSE(SubnetworksRepository::get_by_id(bare)->name);
    EXPECT_FALSE(SubnetworksRepository::get_by_id(bare)->password);
}

TEST_F(SubnetworksRepositoryTest, LookupsCompareTextAndPreferTheLowestId) {
    const auto first = SubnetworksRepository::create(true, std::string("a"), "127.0.5.0/24", std::nullopt);
    // Duplicate ip and name are both accepted, since subnetworks has no unique index.
    const auto second = SubnetworksRepository::create(true, std::string("a"), "127.0.5.0/24", std::nullopt);
    EXPECT_EQ(SubnetworksRepository::get_by_ip("127.0.5.0/24")->id, first);
    EXPECT_EQ(SubnetworksRepository::get_by_name("a")->id, first);
    EXPECT_FALSE(SubnetworksRepository::get_by_ip("127.0.5.1/24"));
    // Matching is on the exact text, so neither another host in the same /24 nor the address
    // without the prefix length is found.
    EXPECT_FALSE(SubnetworksRepository::get_by_ip("127.0.5.0"));
    // Text that would be an SQL pattern or fragment is only ever a value.
    EXPECT_FALSE(SubnetworksRepository::get_by_ip("' OR '1'='1"));
    EXPECT_FALSE(SubnetworksRepository::get_by_name("%"));
    const auto all = SubnetworksRepository::list_all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, first);
    EXPECT_EQ(all[1].id, second);
}

TEST_F(SubnetworksRepositoryTest, UpdateWritesOnlyIpNameAndEnable) {
    const auto id = SubnetworksRepository::create(true, std::string("a"), "127.0.5.0/24", std::string("pw"));
    struct Case {
        const char* what;
        std::map<std::string, DbValue> fields;
        bool result;
    };
    // Cases run in order against the same row, and the final state is checked after the loop. Maps
    // naming no allowed column, including a key shaped like an injected SQL fragment, return false
    // and write nothing.
    const std::vector<Case> cases = {
        {"only a password", {{"password", std::string("new")}}, false},
        {"nothing", {}, false},
        {"unknown column", {{"timestamp\" = 'x', \"ip", std::string("bad")}}, false},
        {"enable off", {{"enable", db_bool(false)}}, true},
        {"name null keeps ip", {{"name", nullptr}, {"ip", std::string("127.0.5.0/24")}}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(SubnetworksRepository::update(id, c.fields), c.result) << c.what;
    auto s = SubnetworksRepository::get_by_id(id);
    EXPECT_FALSE(s->enable);
    EXPECT_FALSE(s->name);
    EXPECT_EQ(s->ip, "127.0.5.0/24");
    EXPECT_EQ(s->password, "pw");
    // An id with no row returns false rather than throwing.
    EXPECT_FALSE(SubnetworksRepository::update(id + 100, {{"enable", db_bool(true)}}));
}

TEST_F(SubnetworksRepositoryTest, NullIpOrEnableFailsWithTheUpdateMessage) {
    const auto id = SubnetworksRepository::create(true, std::nullopt, "127.0.5.0/24", std::nullopt);
    for (const char* column : {"ip", "enable"}) {
        try {
            SubnetworksRepository::update(id, {{column, nullptr}});
            FAIL() << column;
        } catch (const RepositoryError& e) {
            // rfind(prefix, 0) == 0 tests whether the message starts with the update prefix plus
            // the NOT NULL error.
            EXPECT_EQ(std::string(e.what()).rfind("Ошибка при обновлении Subnetworks: NOT NULL constraint failed", 0), 0u)
                << e.what();
        }
    }
    // The failed updates leave the stored ip unchanged.
    EXPECT_EQ(SubnetworksRepository::get_by_id(id)->ip, "127.0.5.0/24");
}

TEST_F(SubnetworksRepositoryTest, DeleteTwiceThenFalse) {
    const auto id = SubnetworksRepository::create(true, std::nullopt, "127.0.5.0/24", std::nullopt);
    EXPECT_TRUE(SubnetworksRepository::remove(id));
    // The second remove finds no row and returns false.
    EXPECT_FALSE(SubnetworksRepository::remove(id));
}

TEST_F(SubnetworksRepositoryTest, MissingTableIsReportedWithEachOperationsPrefix) {
    execute(connection(), "DROP TABLE subnetworks");
    // Returns the RepositoryError text, or "no error" when the call succeeds.
    auto message = [](auto&& call) {
        try {
            call();
        } catch (const RepositoryError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([] { SubnetworksRepository::create(true, std::nullopt, "x", std::nullopt); }),
              "Ошибка при создании Subnetworks: no such table: subnetworks");
    EXPECT_EQ(message([] { SubnetworksRepository::get_by_id(1); }),
              "Ошибка при получении Subnetworks: no such table: subnetworks");
    EXPECT_EQ(message([] { SubnetworksRepository::list_all(); }),
              "Ошибка при получении списка Subnetworks: no such table: subnetworks");
    EXPECT_EQ(message([] { SubnetworksRepository::update(1, {{"ip", std::string("x")}}); }),
              "Ошибка при обновлении Subnetworks: no such table: subnetworks");
    EXPECT_EQ(message([] { SubnetworksRepository::remove(1); }),
              "Ошибка при удалении Subnetworks: no such table: subnetworks");
}

}  // namespace
}  // namespace kelvan::database
