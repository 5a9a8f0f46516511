// The store's behaviour, the same for the SQLite file and for a PostgreSQL database: one table
// of cases run over both. This program starts one PostgreSQL cluster for all its tests.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/database.h"
#include "postgres_cluster.h"
#include "server/service_store.h"
#include "server/store.h"
#include "services/envelope.h"
#include "temp_folder.h"

namespace velquist::service {
namespace {

using velquist::testing::PostgresCluster;
using velquist::testing::TempFolder;

}  // namespace

// The program's one cluster, started by the first test that needs it.
PostgresCluster& Cluster() {
    static PostgresCluster cluster;
    return cluster;
}

namespace {

// The SQLite file in the data folder.
class SqliteKind {
  public:
    static constexpr const char* kName = "sqlite";
    bool ready() const { return true; }
    std::string database() const { return ""; }
    // Runs SQL straight on the stored tables, as an operator might.
    bool execute(const std::string& folder, const std::string& sql) const {
        DbConnection db(folder + "/service.db");
        return db.execute(sql.c_str()) == kSqliteOk;
    }
    long long count(const std::string& folder, const std::string& sql) const {
        DbConnection db(folder + "/service.db");
        return ReadSingleInt(db, sql);
    }
};

// A database of its own in the program's cluster.
class PostgresKind {
  public:
    static constexpr const char* kName = "postgresql";
    PostgresKind() {
        if (Cluster().running()) m_name = Cluster().freshDatabase();
    }
    bool ready() const { return !m_name.empty(); }
    std::string database() const { return Cluster().url(m_name); }
    bool execute(const std::string&, const std::string& sql) const {
        return Cluster().execute(m_name, sql);
    }
    long long count(const std::string&, const std::string& sql) const {
        return Cluster().count(m_name, sql);
    }

  private:
    std::string m_name;
};

template <typename Kind>
class StoreContract : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_kind.ready()) << "no PostgreSQL cluster: " << Cluster().error();
        m_store = open();
        ASSERT_NE(m_store, nullptr);
    }

    // Another store object over the same data, as another process or a restarted one has.
    std::unique_ptr<Store> open() const {
        std::string error;
        auto store = OpenStore(m_folder.path(), m_kind.database(), error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }
    bool execute(const std::string& sql) const { return m_kind.execute(m_folder.path(), sql); }
    long long count(const std::string& sql) const { return m_kind.count(m_folder.path(), sql); }

    TempFolder m_folder;
    Kind m_kind;
    std::unique_ptr<Store> m_store;
};

struct KindName {
    template <typename Kind>
    static std::string GetName(int) {
        return Kind::kName;
    }
};

using Kinds = ::testing::Types<SqliteKind, PostgresKind>;
TYPED_TEST_SUITE(StoreContract, Kinds, KindName);

TYPED_TEST(StoreContract, AccountsAreAddedFoundAndGivenNewPasswords) {
    Store& store = *this->m_store;
    AccountProfile profile;
    profile.trueName = "张三";
    profile.companyName = "某公司";
    ASSERT_EQ(store.addAccount("zhang", "s3cret-pass", profile), Store::Write::Done);
    ASSERT_EQ(store.addAccount("li", "s3cret-pass", {}), Store::Write::Done);
    EXPECT_EQ(store.addAccount("zhang", "other-pass", {}), Store::Write::Exists);
    EXPECT_EQ(store.addAccount(" x", "secret1", {}), Store::Write::Refused);
    EXPECT_EQ(store.addAccount("x", "short", {}), Store::Write::Refused);

    const auto zhang = store.findAccount("zhang");
    ASSERT_TRUE(zhang.has_value());
    EXPECT_EQ(zhang->protocolHash, Md5HexUpper("s3cret-pass"));
    EXPECT_EQ(zhang->profile.trueName, "张三");
    EXPECT_EQ(zhang->profile.companyName, "某公司");
    EXPECT_EQ(zhang->profile.score, "0");
    EXPECT_EQ(zhang->profile.joinTime.size(), 19u);
    EXPECT_FALSE(store.findAccount("nobody").has_value());

    const auto accounts = store.listAccounts();
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].name, "zhang");  // in the order they were made
    EXPECT_EQ(accounts[1].name, "li");
    EXPECT_EQ(accounts[0].protocolHash, "");  // lists never carry the hash

    // A sealed hash moved to another account does not open there.
    ASSERT_TRUE(this->execute(
        "UPDATE account SET salt=(SELECT salt FROM account WHERE name='li'),"
        " sealed=(SELECT sealed FROM account WHERE name='li') WHERE name='zhang'"));
    EXPECT_FALSE(store.findAccount("zhang").has_value());
    EXPECT_TRUE(store.findAccount("li").has_value());

    EXPECT_EQ(store.setPassword("zhang", "new-password"), Store::Write::Done);
    EXPECT_EQ(store.findAccount("zhang")->protocolHash, Md5HexUpper("new-password"));
    EXPECT_EQ(store.setPassword("nobody", "new-password"), Store::Write::Missing);
    EXPECT_EQ(store.setPassword("zhang", "short"), Store::Write::Refused);
    // Seen the same by another store object over the same data.
    EXPECT_EQ(this->open()->findAccount("zhang")->protocolHash, Md5HexUpper("new-password"));
    EXPECT_TRUE(store.ping());
    // A store whose tables are gone does not pass for healthy.
    ASSERT_TRUE(this->execute("DROP TABLE account"));
    EXPECT_FALSE(store.ping());
}

TYPED_TEST(StoreContract, TimeHashesAreClaimedOncePerScopeAndName) {
    Store& store = *this->m_store;
    const std::string hash = Md5HexUpper("2015-03-01 08:05:09");
    EXPECT_EQ(store.claimTimeHash("login", "zhang", hash), Store::Claim::Fresh);
    EXPECT_EQ(store.claimTimeHash("login", "zhang", hash), Store::Claim::Replayed);
    EXPECT_EQ(store.claimTimeHash("login", "li", hash), Store::Claim::Fresh);
    EXPECT_EQ(store.claimTimeHash("feedback", "zhang", hash), Store::Claim::Fresh);
    // Remembered by another store object (a restart, another process).
    EXPECT_EQ(this->open()->claimTimeHash("login", "zhang", hash), Store::Claim::Replayed);
}

// Claims of one hash at the same moment through several store objects: exactly one is fresh.
TYPED_TEST(StoreContract, AHashClaimedAtOnceThroughSeveralStoresIsFreshOnce) {
    constexpr int kStores = 4;
    constexpr int kRounds = 20;
    std::vector<std::unique_ptr<Store>> stores;
    for (int i = 0; i < kStores; ++i) stores.push_back(this->open());
    for (int round = 0; round < kRounds; ++round) {
        const std::string hash = Md5HexUpper("round " + std::to_string(round));
        std::atomic<int> fresh{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (auto& store : stores)
            threads.emplace_back([&store, &hash, &fresh, &failed] {
                const auto claim = store->claimTimeHash("login", "zhang", hash);
                if (claim == Store::Claim::Fresh) ++fresh;
                if (claim == Store::Claim::Failed) ++failed;
            });
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(fresh.load(), 1) << "round " << round;
        EXPECT_EQ(failed.load(), 0) << "round " << round;
    }
}

TYPED_TEST(StoreContract, TimeHashesOlderThanTheirLifeAreForgottenAFewAtEachClaim) {
    Store& store = *this->m_store;
    std::string insert = "INSERT INTO seen_time(scope,name,timehash,seen) VALUES";
    for (int i = 0; i < 200; ++i)
        insert += std::string(i ? "," : "") + "('login','zhang','" +
                  Md5HexUpper("old " + std::to_string(i)) + "','2015-03-01 08:05:09')";
    ASSERT_TRUE(this->execute(insert));
    const auto oldRows = [this] {
        return this->count("SELECT count(*) FROM seen_time WHERE seen<'2016'");
    };
    const std::string recent = Md5HexUpper("recent");
    EXPECT_EQ(store.claimTimeHash("login", "zhang", recent), Store::Claim::Fresh);
    // One claim does a bounded part of the work...
    EXPECT_LT(oldRows(), 200);
    EXPECT_GT(oldRows(), 0);
    // ...and a few more finish it.
    for (int i = 0; i < 10 && oldRows() > 0; ++i)
        store.claimTimeHash("login", "li", Md5HexUpper("next " + std::to_string(i)));
    EXPECT_EQ(oldRows(), 0);
    EXPECT_EQ(store.claimTimeHash("login", "zhang", recent), Store::Claim::Replayed);
    EXPECT_EQ(store.claimTimeHash("login", "zhang", Md5HexUpper("old 0")), Store::Claim::Fresh);
}

TYPED_TEST(StoreContract, FeedbackIsLimitedPerAddressAndDay) {
    Store& store = *this->m_store;
    FeedbackRecord first;
    first.address = "10.0.0.1";
    first.content = "慢";
    first.contact = "qq 12345";
    FeedbackRecord second = first;
    second.address = "10.0.0.2";
    using F = Store::Feedback;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(store.addFeedback(first, 3), F::Stored);
    EXPECT_EQ(store.addFeedback(first, 3), F::OverLimit);
    EXPECT_EQ(store.addFeedback(second, 3), F::Stored);  // another address has its own share
    EXPECT_EQ(store.addFeedback(first, 0), F::Stored);   // 0: no limit
    EXPECT_EQ(store.feedbackToday("10.0.0.1"), 4);
    // The count is of stored rows, so another store object keeps it...
    EXPECT_EQ(this->open()->addFeedback(first, 4), F::OverLimit);
    // ...and an earlier day's feedback does not count.
    ASSERT_TRUE(this->execute("UPDATE feedback SET received='2015-03-01 23:59:59'"));
    EXPECT_EQ(store.feedbackToday("10.0.0.1"), 0);
    EXPECT_EQ(store.addFeedback(first, 1), F::Stored);
    EXPECT_EQ(store.addFeedback(first, 1), F::OverLimit);
    const auto records = store.listFeedback();
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[0].content, "慢");
    EXPECT_EQ(records[0].contact, "qq 12345");
    EXPECT_LT(records[0].id, records[5].id);
}

// Feedback sent at the same moment through several store objects passes the limit only as
// often as the limit says.
TYPED_TEST(StoreContract, FeedbackAtOnceThroughSeveralStoresKeepsTheLimit) {
    constexpr int kSenders = 8;
    constexpr int kLimit = 3;
    std::vector<std::unique_ptr<Store>> stores;
    for (int i = 0; i < kSenders; ++i) stores.push_back(this->open());
    FeedbackRecord record;
    record.address = "10.0.0.9";
    record.content = "x";
    std::atomic<int> stored{0};
    std::vector<std::thread> threads;
    for (auto& store : stores)
        threads.emplace_back([&store, &record, &stored] {
            if (store->addFeedback(record, kLimit) == Store::Feedback::Stored) ++stored;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(stored.load(), kLimit);
    EXPECT_EQ(this->m_store->feedbackToday("10.0.0.9"), kLimit);
}

TYPED_TEST(StoreContract, AnExitReportIsTiedToItsStartOnlyByBothIds) {
    Store& store = *this->m_store;
    const auto start = store.addLoginReport("127.0.0.1", "001A2B3C4D5E", "Debian 12 64");
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start->ranklogid, std::to_string(start->id));
    EXPECT_EQ(start->accinfo.size(), 32u);
    EXPECT_NE(store.addLoginReport("127.0.0.1", "X", "Y")->accinfo, start->accinfo);

    struct Case {
        std::string ranklogid;
        std::string accinfo;
        std::int64_t loginId;
    };
    const Case cases[] = {
        {start->ranklogid, start->accinfo, start->id},
        {start->ranklogid, "", 0},
        {start->ranklogid, "0123456789ABCDEF0123456789ABCDEF", 0},
        {"", "", 0},
        {"1 OR 1=1", start->accinfo, 0},
        {"99999999999999999999", start->accinfo, 0},
    };
    for (const Case& c : cases) {
        const auto exit = store.addExitReport("127.0.0.1", "Debian 12 64", c.ranklogid, c.accinfo);
        ASSERT_TRUE(exit.has_value()) << c.ranklogid;
        EXPECT_EQ(exit->loginId, c.loginId) << c.ranklogid << "/" << c.accinfo;
        EXPECT_EQ(exit->machine, c.loginId ? "001A2B3C4D5E" : "");
    }
    const auto usage = store.listUsage();
    ASSERT_EQ(usage.size(), 8u);
    EXPECT_EQ(usage[0].kind, "login");
    EXPECT_EQ(usage[0].ranklogid, start->ranklogid);
    EXPECT_EQ(usage[0].machine, "001A2B3C4D5E");
    EXPECT_EQ(usage[2].kind, "exit");
    EXPECT_EQ(usage[2].loginId, start->id);
    EXPECT_EQ(usage[3].loginId, 0);
}

// What clients and operators send is kept as sent, also bytes that are not UTF-8 and NUL: the
// listings escape them, they are not to be refused or changed on the way in.
TYPED_TEST(StoreContract, TextsAreKeptByteForByte) {
    Store& store = *this->m_store;
    static constexpr char kBytes[] = "\x1b]0;x\x07\0nul\xc2\x9b\xff end";
    const std::string bytes(kBytes, sizeof kBytes - 1);
    AccountProfile profile;
    profile.trueName = bytes;
    profile.companyName = bytes;
    ASSERT_EQ(store.addAccount("zhang", "s3cret-pass", profile), Store::Write::Done);
    EXPECT_EQ(store.findAccount("zhang")->profile.trueName, bytes);
    EXPECT_EQ(store.listAccounts().at(0).profile.companyName, bytes);

    FeedbackRecord feedback;
    feedback.address = "10.0.0.1";
    feedback.machine = bytes;
    feedback.content = bytes;
    feedback.os = bytes;
    ASSERT_EQ(store.addFeedback(feedback, 5), Store::Feedback::Stored);
    const auto feedbackRows = store.listFeedback();
    ASSERT_EQ(feedbackRows.size(), 1u);
    EXPECT_EQ(feedbackRows[0].machine, bytes);
    EXPECT_EQ(feedbackRows[0].content, bytes);
    EXPECT_EQ(feedbackRows[0].os, bytes);
    EXPECT_EQ(store.claimTimeHash("feedback", bytes, "A:" + bytes), Store::Claim::Fresh);
    EXPECT_EQ(store.claimTimeHash("feedback", bytes, "A:" + bytes), Store::Claim::Replayed);

    const auto start = store.addLoginReport("10.0.0.1", bytes, bytes);
    ASSERT_TRUE(start.has_value());
    const auto exit = store.addExitReport("10.0.0.1", bytes, start->ranklogid, start->accinfo);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->machine, bytes);
    ASSERT_TRUE(store.addExitReport("10.0.0.1", bytes, bytes, bytes).has_value());
    const auto usage = store.listUsage();
    ASSERT_EQ(usage.size(), 3u);
    EXPECT_EQ(usage[0].machine, bytes);
    EXPECT_EQ(usage[0].ranklogid, start->ranklogid);
    EXPECT_EQ(usage[1].os, bytes);
    EXPECT_EQ(usage[1].loginId, start->id);
    EXPECT_EQ(usage[2].ranklogid, bytes);
    EXPECT_EQ(usage[2].accinfo, bytes);
}

// Sessions the server ends (a restart, an operator, a failover) cost no request: a connection
// kept for reuse that the server closed meanwhile is put aside, not used.
TEST(PostgresStore, ConnectionsTheServerClosedAreNotReused) {
    PostgresKind kind;
    ASSERT_TRUE(kind.ready()) << Cluster().error();
    TempFolder folder;
    std::string error;
    const auto store = OpenStore(folder.path(), kind.database(), error);
    ASSERT_NE(store, nullptr) << error;
    ASSERT_EQ(store->addAccount("zhang", "s3cret-pass", {}), Store::Write::Done);
    ASSERT_TRUE(kind.execute("", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                                 "datname=current_database() AND pid<>pg_backend_pid()"));
    // The server's goodbye reaches the idle socket soon, not at once: wait for that state.
    for (int i = 0; i < 500 && kind.count("", "SELECT count(*) FROM pg_stat_activity WHERE "
                                              "datname=current_database()") > 1;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(store->findAccount("zhang").has_value());
    EXPECT_EQ(store->claimTimeHash("login", "zhang", Md5HexUpper("after")), Store::Claim::Fresh);
}

}  // namespace
}  // namespace velquist::service
