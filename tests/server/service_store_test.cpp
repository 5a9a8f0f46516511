#include "server/service_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "core/database.h"
#include "core/text.h"
#include "server/account_pages.h"
#include "server/login_throttle.h"
#include "service_process.h"
#include "services/envelope.h"
#include "temp_folder.h"

namespace velquist::service {
namespace {

namespace fs = std::filesystem;
using velquist::testing::TempFolder;

ServiceStore OpenStore(const std::string& folder) {
    std::string error;
    auto store = ServiceStore::Open(folder, error);
    EXPECT_TRUE(store.has_value()) << error;
    return std::move(*store);
}

// Every byte the service keeps on disk for its data.
std::string StoredBytes(const std::string& folder) {
    std::string bytes;
    for (const char* name : {"service.db", "service.db-wal", "service.db-shm"})
        bytes += velquist::testing::ReadFileText(folder + "/" + name);
    return bytes;
}

TEST(ServiceStore, AccountsKeepTheProtocolHashSealedNeverThePassword) {
    TempFolder folder;
    ServiceStore store = OpenStore(folder.path());
    AccountProfile profile;
    profile.trueName = "张三";
    ASSERT_EQ(store.addAccount("zhang", "s3cret-pass", profile), ServiceStore::Write::Done);
    ASSERT_EQ(store.addAccount("li", "s3cret-pass", {}), ServiceStore::Write::Done);
    EXPECT_EQ(store.addAccount("zhang", "other-pass", {}), ServiceStore::Write::Exists);

    const auto zhang = store.findAccount("zhang");
    ASSERT_TRUE(zhang.has_value());
    EXPECT_EQ(zhang->protocolHash, Md5HexUpper("s3cret-pass"));
    EXPECT_EQ(zhang->profile.trueName, "张三");
    EXPECT_EQ(zhang->profile.score, "0");
    EXPECT_EQ(zhang->profile.joinTime.size(), 19u);
    EXPECT_FALSE(store.findAccount("nobody").has_value());

    const std::string bytes = StoredBytes(folder.path());
    ASSERT_NE(bytes.find("zhang"), std::string::npos);  // the scan does see the data
    EXPECT_EQ(bytes.find("s3cret-pass"), std::string::npos);
    EXPECT_EQ(bytes.find(Md5HexUpper("s3cret-pass")), std::string::npos);
    {
        // Same password, different salts: nothing tells that two accounts share it.
        DbConnection db(store.databasePath());
        DbStatement rows(db, "SELECT sealed FROM account ORDER BY name");
        ASSERT_EQ(rows.step(), kSqliteRow);
        const std::string first = rows.columnText(0);
        ASSERT_EQ(rows.step(), kSqliteRow);
        EXPECT_NE(first, rows.columnText(0));
        // A sealed hash moved to another account does not open there.
        ASSERT_EQ(db.execute("UPDATE account SET salt=(SELECT salt FROM account WHERE name='li'),"
                             " sealed=(SELECT sealed FROM account WHERE name='li')"
                             " WHERE name='zhang'"),
                  kSqliteOk);
    }
    EXPECT_FALSE(store.findAccount("zhang").has_value());
    EXPECT_TRUE(store.findAccount("li").has_value());

    EXPECT_EQ(store.setPassword("zhang", "new-password"), ServiceStore::Write::Done);
    EXPECT_EQ(store.findAccount("zhang")->protocolHash, Md5HexUpper("new-password"));
    EXPECT_EQ(store.setPassword("nobody", "new-password"), ServiceStore::Write::Missing);

    // Without its own key file the database opens nothing.
    TempFolder other;
    fs::copy_file(store.databasePath(), other.file("service.db"));
    EXPECT_FALSE(OpenStore(other.path()).findAccount("li").has_value());
    fs::create_directories(other.file("bad"));
    std::ofstream(other.file("bad/service.key")) << "short";
    std::string error;
    EXPECT_FALSE(ServiceStore::Open(other.file("bad"), error).has_value());
    EXPECT_NE(error.find("service.key"), std::string::npos) << error;
}

mode_t ModeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 07777;
}

// Accounts, profiles and feedback contacts are the owner's only, as the key is.
TEST(ServiceStore, TheDatabaseAndItsSideFilesAreTheOwnersOnly) {
    TempFolder fresh;
    {
        // Whatever the umask.
        const mode_t umask = ::umask(0);
        ServiceStore store = OpenStore(fresh.path());
        ::umask(umask);
        ASSERT_EQ(store.addAccount("zhang", "s3cret-pass", {}), ServiceStore::Write::Done);
        // A reader keeps the -wal and -shm files there to look at.
        DbConnection reader(store.databasePath());
        ASSERT_EQ(ReadSingleInt(reader, "SELECT count(*) FROM account"), 1);
        for (const char* name : {"service.db", "service.db-wal", "service.db-shm", "service.key"})
            EXPECT_EQ(ModeOf(fresh.file(name)), 0600u) << name;
    }

    // A folder from before: looser modes are narrowed at open, and no right is ever added.
    TempFolder old;
    OpenStore(old.path());
    DbConnection reader(old.file("service.db"));
    ASSERT_EQ(ReadSingleInt(reader, "SELECT count(*) FROM account"), 0);
    std::ofstream(old.file("service.db-journal")).flush();  // empty: SQLite leaves it be
    const std::pair<const char*, mode_t> modes[] = {{"service.db", 0644},
                                                    {"service.db-wal", 0664},
                                                    {"service.db-shm", 0755},
                                                    {"service.db-journal", 0444}};
    for (const auto& [name, mode] : modes) ASSERT_EQ(::chmod(old.file(name).c_str(), mode), 0);
    ServiceStore store = OpenStore(old.path());
    ASSERT_EQ(store.addAccount("li", "s3cret-pass", {}), ServiceStore::Write::Done);
    const std::pair<const char*, mode_t> narrowed[] = {{"service.db", 0600},
                                                       {"service.db-wal", 0600},
                                                       {"service.db-shm", 0600},
                                                       {"service.db-journal", 0400}};
    for (const auto& [name, mode] : narrowed) EXPECT_EQ(ModeOf(old.file(name)), mode) << name;
}

TEST(ServiceStore, NamesAndPasswordsAreChecked) {
    struct Case {
        std::string text;
        AccountTextProblem asName;
        AccountTextProblem asPassword;
    };
    using P = AccountTextProblem;
    std::string chinese64;
    for (int i = 0; i < 64; ++i) chinese64 += "名";
    const Case cases[] = {
        {"", P::Empty, P::Empty},
        {"abc", P::None, P::TooShort},
        {"abcdef", P::None, P::None},
        {chinese64, P::None, P::None},
        {chinese64 + "x", P::TooLong, P::TooLong},
        {" padded ", P::EdgeBlanks, P::None},
        {"tab\there", P::NotText, P::NotText},
        {"bad\xFFutf8", P::NotText, P::NotText},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckAccountName(c.text), c.asName) << c.text;
        EXPECT_EQ(CheckPassword(c.text), c.asPassword) << c.text;
    }
    TempFolder folder;
    ServiceStore store = OpenStore(folder.path());
    EXPECT_EQ(store.addAccount(" x", "secret1", {}), ServiceStore::Write::Refused);
    EXPECT_EQ(store.addAccount("x", "short", {}), ServiceStore::Write::Refused);
    EXPECT_TRUE(store.listAccounts().empty());
}

// Claims made at the same moment share commits: each thread claims tokens of its own and, in
// every round, one token that all threads claim together; the store, reopened, holds them all.
TEST(ServiceStore, TimeHashesClaimedByManyThreadsAtOnceAreFreshExactlyOnce) {
    constexpr int kThreads = 16;
    constexpr int kRounds = 25;
    using C = ServiceStore::Claim;
    TempFolder folder;
    std::vector<std::vector<C>> own(kThreads);
    std::vector<std::vector<C>> shared(kThreads);
    {
        ServiceStore store = OpenStore(folder.path());
        std::barrier round(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int r = 0; r < kRounds; ++r) {
                    round.arrive_and_wait();
                    shared[t].push_back(store.claimTimeHash(
                        "login", "zhang", Md5HexUpper("shared " + std::to_string(r))));
                    own[t].push_back(store.claimTimeHash(
                        "login", "zhang",
                        Md5HexUpper(std::to_string(t) + "/" + std::to_string(r))));
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(std::count(own[t].begin(), own[t].end(), C::Fresh), kRounds) << t;
    for (int r = 0; r < kRounds; ++r) {
        int fresh = 0;
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_NE(shared[t][r], C::Failed) << r;
            fresh += shared[t][r] == C::Fresh;
        }
        EXPECT_EQ(fresh, 1) << "round " << r;
    }

    // What was answered Fresh is on disk: the reopened store refuses every token again.
    ServiceStore reopened = OpenStore(folder.path());
    for (int r = 0; r < kRounds; ++r) {
        EXPECT_EQ(
            reopened.claimTimeHash("login", "zhang", Md5HexUpper("shared " + std::to_string(r))),
            C::Replayed);
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(
                reopened.claimTimeHash("login", "zhang",
                                       Md5HexUpper(std::to_string(t) + "/" + std::to_string(r))),
                C::Replayed);
    }
    DbConnection db(reopened.databasePath());
    EXPECT_EQ(ReadSingleInt(db, "SELECT count(*) FROM seen_time"), kRounds * (kThreads + 1));
}

// Another process (here another connection) may hold the write lock while claims arrive: they
// wait for it, then answer by what it left, never Fresh for a token it stored.
TEST(ServiceStore, ClaimsWaitingForAnotherWriterAnswerByWhatItLeft) {
    constexpr int kThreads = 8;
    using C = ServiceStore::Claim;
    struct Case {
        const char* end;      // how the other writer ends its transaction
        int freshOfItsToken;  // how many of the threads get Fresh for the token it inserted
    };
    const Case cases[] = {{"COMMIT", 0}, {"ROLLBACK", 1}};
    for (const Case& c : cases) {
        TempFolder folder;
        ServiceStore store = OpenStore(folder.path());
        const std::string itsToken = Md5HexUpper("the other writer's");
        DbConnection other(store.databasePath());
        ASSERT_EQ(other.execute("BEGIN IMMEDIATE"), kSqliteOk);
        {
            DbStatement insert(other, "INSERT INTO seen_time VALUES('login','zhang',?,?)");
            insert.bindText(1, itsToken);
            insert.bindText(2, LocalTimeText());
            ASSERT_EQ(insert.step(), kSqliteDone);
        }
        std::vector<C> its(kThreads, C::Failed);
        std::vector<C> own(kThreads, C::Failed);
        std::latch started(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                started.count_down();
                its[t] = store.claimTimeHash("login", "zhang", itsToken);
                own[t] = store.claimTimeHash("login", "zhang", Md5HexUpper(std::to_string(t)));
            });
        }
        started.wait();
        // Time for the claims to reach the lock; the answers below hold whatever the timing.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(other.execute(c.end), kSqliteOk);
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(std::count(its.begin(), its.end(), C::Fresh), c.freshOfItsToken) << c.end;
        EXPECT_EQ(std::count(its.begin(), its.end(), C::Replayed), kThreads - c.freshOfItsToken)
            << c.end;
        EXPECT_EQ(std::count(own.begin(), own.end(), C::Fresh), kThreads) << c.end;
    }
}

TEST(LoginThrottle, WaitsGrowAfterTheFreeFailuresAndSuccessForgets) {
    using namespace std::chrono_literals;
    LoginThrottle::Clock::time_point now{};
    LoginThrottle::Settings settings;
    settings.freeFailures = 3;
    settings.firstDelay = 1s;
    settings.maxDelay = 4s;
    settings.forgetAfter = 60s;
    settings.maxAddresses = 3;
    LoginThrottle throttle(settings, [&now] { return now; });

    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(throttle.mayTry("10.0.0.1"));
        throttle.recordFailure("10.0.0.1");
    }
    // After the free failures each attempt waits: 1 s, then 2 s, 4 s, and never more than 4 s.
    for (const auto wait : {1s, 2s, 4s, 4s}) {
        EXPECT_FALSE(throttle.mayTry("10.0.0.1"));
        EXPECT_TRUE(throttle.mayTry("10.0.0.2"));  // other addresses are not held up
        now += wait - 1ms;
        EXPECT_FALSE(throttle.mayTry("10.0.0.1"));
        now += 1ms;
        EXPECT_TRUE(throttle.mayTry("10.0.0.1"));
        throttle.recordFailure("10.0.0.1");
    }
    throttle.recordSuccess("10.0.0.1");
    EXPECT_TRUE(throttle.mayTry("10.0.0.1"));

    for (int i = 0; i < 4; ++i) throttle.recordFailure("10.0.0.3");
    EXPECT_FALSE(throttle.mayTry("10.0.0.3"));
    now += 60s;  // a quiet spell forgets
    EXPECT_TRUE(throttle.mayTry("10.0.0.3"));

    // Only so many addresses are kept: the longest quiet one goes first.
    for (int i = 0; i < 4; ++i) throttle.recordFailure("10.0.1.1");
    now += 1ms;
    for (const char* address : {"10.0.1.2", "10.0.1.3", "10.0.1.4"})
        throttle.recordFailure(address);
    EXPECT_TRUE(throttle.mayTry("10.0.1.1"));
}

TEST(AccountPages, FormFieldsDecodeAndPagesEscape) {
    const FormFields fields = ParseFormFields(
        "accname=%E5%BC%A0+%E4%B8%89&password=a%26b%3Dc&bad=%G1&accname=second&"
        "&empty=&flag");
    EXPECT_EQ(fields.at("accname"), "张 三");
    EXPECT_EQ(fields.at("password"), "a&b=c");
    EXPECT_FALSE(fields.count("bad"));
    EXPECT_EQ(fields.at("empty"), "");
    EXPECT_EQ(fields.at("flag"), "");
    EXPECT_EQ(UrlDecodeForm("%7c%7C+"), std::optional<std::string>("|| "));
    for (const char* broken : {"%", "%4", "abc%"}) EXPECT_EQ(UrlDecodeForm(broken), std::nullopt);

    const std::string page = RegisterPage({{"accname", "<script>\"x'&"}}, "<b>");
    EXPECT_NE(page.find("value=\"&lt;script&gt;&quot;x&#39;&amp;\""), std::string::npos);
    EXPECT_NE(page.find("&lt;b&gt;"), std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
}

}  // namespace
}  // namespace velquist::service
