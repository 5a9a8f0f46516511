// The result pages a check keeps: what the scans capture, what the store writes beside the
// ranks, and ranks computed from kept pages agreeing with the scan's own.

#include "records/kept_pages.h"

#include <gtest/gtest.h>

#include <ctime>

#include "core/database.h"
#include "core/kept_entry_list.h"
#include "engine/natural_scan.h"
#include "engine/paid_scan.h"
#include "engine_test_support.h"
#include "keyword_rows.h"
#include "records/rank_history.h"
#include "records/result_store.h"

namespace velquist {
namespace {

using testing::Count;
using testing::RecordingSleeper;
using testing::StandinFixture;
using testing::TempDatabase;

constexpr const char* kWorld = R"({
  "planted_sites": [],
  "keywords": {
    "kw0": {"pages": [["<b>www.a.com</b>/x", "m.b.com", " shop.example.com.cn "],
                      ["www.a.com/y", "127.0.0.1/z", "<b>Mine.cn</b>/p"]],
            "ads": {"top": ["t1.com", "<b>www.t2.com</b>"], "bottom": ["www.mine.cn"],
                    "right": ["r1.com", "mine.cn/r"]}},
    "kw1": {"pages": [["www.a.com/x"]], "fail_status": 503, "fail_times": 1000},
    "kw2": {"pages": [[], []]},
    "kw3": {"pages": [["www.a.com/x", "x.cn"]], "address_tag": "span"}
  }
})";

class KeptPagesTest : public ::testing::Test {
  protected:
    KeptPagesTest() : standin(kWorld) {
        env.endpoints = standin.endpoints();
        env.pageCount = &pages;
        env.running = &running;
        env.sleep = sleeper.sleeper();
        client.timeoutSeconds = 10;
        client.connectTimeoutSeconds = 10;
        client.caFile = standin.caFile();
    }

    static std::vector<STRUCT_SITE> Sites(std::initializer_list<const char*> urls) {
        std::vector<STRUCT_SITE> sites;
        for (const char* url : urls) {
            STRUCT_SITE s;
            // Each site's index is its position in the list, and every site is selected.
            s.index = static_cast<int>(sites.size());
            s.url = url;
            s.selected = 1;
            sites.push_back(s);
        }
        return sites;
    }

    // A check as a run makes it: scanned, then stored.
    STRUCT_WORD Check(const std::string& keyword, RankKind kind,
                      std::initializer_list<const char*> urls) {
        STRUCT_WORD item;
        // The keyword id comes from the digits after "kw", so "kw0" becomes 1, matching the Items
        // helper. A keyword without that prefix and digits makes stoi throw.
        item.id = std::stoi(keyword.substr(2)) + 1;
        item.keyword = keyword;
        item.unit = "u";
        item.plan = "p";
        item.sites = Sites(urls);
        // Cleared so that a failure left by an earlier Check in the same test is never copied onto
        // this item.
        env.lastFailure = CheckFailure::None;
        bool found;
        if (kind == RankKind::Paid) {
            // The paid scan reads only the first page and does not report a count, so pagesRead is
            // set here. The natural scan writes its own count.
            item.pagesRead = 1;
            found = ScanPaid(&client, keyword, item.sites, env, &item.keptPage);
        } else {
            found = ScanNatural(&client, keyword, item.sites, env, &item.pagesRead, &item.keptPage);
        }
        // An unfinished scan marks the sites it did not find as failed. Only then does the item
        // take its failure reason from the environment.
        if (!found) MarkUnfoundSitesFailed(item.sites);
        if (item.checkFailed()) item.failure = env.lastFailure;
        return item;
    }

    StandinFixture standin;
    std::atomic<int> pages{2};
    std::atomic<bool> running{true};
    RecordingSleeper sleeper;
    ScanEnvironment env;
    CHttpClient client;
};

TEST_F(KeptPagesTest, ScansKeepEveryAddressOfThePagesReadInOrder) {
    // other.com is on no page: the walk reads both pages.
    const STRUCT_WORD natural = Check("kw0", RankKind::Natural, {"other.com"});
    EXPECT_EQ(natural.pagesRead, 2);
    // Natural positions run on across pages, so page 2 continues at 4. Tags and surrounding spaces
    // are gone, while letter case is kept, as in "Mine.cn/p".
    EXPECT_EQ(natural.keptPage, (std::vector<KeptEntry>{{1, 1, "www.a.com/x"},
                                                        {1, 2, "m.b.com"},
                                                        {1, 3, "shop.example.com.cn"},
                                                        {2, 4, "www.a.com/y"},
                                                        {2, 5, "127.0.0.1/z"},
                                                        {2, 6, "Mine.cn/p"}}));
    // Found on page 1: the walk stops there, and so do the kept entries.
    const STRUCT_WORD early = Check("kw0", RankKind::Natural, {"m.b.com"});
    EXPECT_EQ(early.pagesRead, 1);
    EXPECT_EQ(early.keptPage.size(), 3u);

    const STRUCT_WORD paid = Check("kw0", RankKind::Paid, {"other.com"});
    // Top and bottom ads share the left column, with the bottom ad continuing at 3 after the two
    // top ads. The right column counts from 1.
    EXPECT_EQ(paid.keptPage, (std::vector<KeptEntry>{{kLeftAdColumn, 1, "t1.com"},
                                                     {kLeftAdColumn, 2, "www.t2.com"},
                                                     {kLeftAdColumn, 3, "www.mine.cn"},
                                                     {kRightAdColumn, 1, "r1.com"},
                                                     {kRightAdColumn, 2, "mine.cn/r"}}));

    // A failed fetch and a changed layout keep nothing.
    for (const char* keyword : {"kw1", "kw3"}) {
        // kw1 never gets a page and kw3's addresses cannot be read. Both checks fail and keep no
        // entries.
        const STRUCT_WORD failed = Check(keyword, RankKind::Natural, {"other.com"});
        EXPECT_TRUE(failed.checkFailed()) << keyword;
        EXPECT_TRUE(failed.keptPage.empty()) << keyword;
    }
}

TEST_F(KeptPagesTest, ComputedRanksAgreeWithTheScans) {
    // For every kind and address, a rank computed from a kept page of another site's check must
    // equal the scan's direct result. The addresses cover www prefixes, a scheme with a path, an
    // IP, ad-only sites and an absent site.
    for (const RankKind kind : {RankKind::Natural, RankKind::Paid})
        for (const char* url :
             {"www.a.com", "m.b.com", "shop.example.com.cn", "mine.cn", "www.mine.cn",
              "http://www.mine.cn/p", "127.0.0.1", "t2.com", "r1.com", "other.com"}) {
            // The page as the check of another site kept it; the site's own check as the scan
            // makes it.
            const STRUCT_WORD kept = Check("kw0", kind, {"other.com"});
            const STRUCT_WORD own = Check("kw0", kind, {url});
            // The kept check's pagesRead goes along because an unfound natural rank depends on the
            // pages read. The scan tests show 10 for one page and 30 for three.
            const KeptRank rank = RankInKeptCheck(kept.keptPage, kept.pagesRead, url, kind);
            const STRUCT_SITE& site = own.sites.front();
            EXPECT_EQ(rank.rankText, site.resultText()) << url << " " << static_cast<int>(kind);
            EXPECT_EQ(rank.rankNum, site.rankNum) << url << " " << static_cast<int>(kind);
            // Ranked must mean the site was found or carries a rank text.
            EXPECT_EQ(rank.state == RankState::Ranked, site.found || !site.rankText.empty()) << url;
        }
}

// Reads back every kept check of a keyword and kind, oldest first, as "page position address
// domain". The blob is unpacked with entryCount from column 0. A blob that fails to unpack yields
// the single row "damaged list", and an address id without a row is named "?".
std::vector<std::string> KeptRows(const std::string& db, const std::string& keyword, int kind) {
    DbConnection c(db);
    DbStatement s(c,
                  "SELECT c.entryCount, c.entries FROM serpcheck c JOIN historykeyword k ON "
                  "k.id=c.historyKeywordId WHERE k.keyword=? AND k.kind=? ORDER BY c.time");
    s.bindText(1, keyword);
    s.bindInt(2, kind);
    DbStatement address(c,
                        "SELECT a.address || ' ' || d.domain FROM serpaddress a JOIN serpdomain d "
                        "ON d.id=a.domainId WHERE a.id=?");
    std::vector<std::string> rows;
    while (s.step() == kSqliteRow) {
        const auto entries = UnpackKeptEntries(s.columnBlob(1), s.columnInt64(0));
        if (!entries) return {"damaged list"};
        for (const PackedKeptEntry& entry : *entries) {
            address.bindInt64(1, entry.addressId);
            const std::string named = address.step() == kSqliteRow ? address.columnText(0) : "?";
            // The reset lets the prepared lookup run again for the next entry's id.
            address.reset();
            rows.push_back(std::to_string(entry.page) + " " + std::to_string(entry.position) + " " +
                           named);
        }
    }
    return rows;
}

TEST_F(KeptPagesTest, TheStoreKeepsSucceededChecksWithTheirRanksAndDictionaries) {
    TempDatabase db;
    testing::InsertKeywords(db.path(), 4, false);
    testing::InsertKeywords(db.path(), 1, true);
    // kw0 succeeds without finding the site, kw1 fails, and kw2 succeeds with empty pages. Each
    // check is stored as a natural check.
    for (const char* keyword : {"kw0", "kw1", "kw2"})
        ASSERT_TRUE(StoreCheckedKeyword(db.path(), RankKind::Natural,
                                        Check(keyword, RankKind::Natural, {"other.com"})));
    ASSERT_TRUE(StoreCheckedKeyword(db.path(), RankKind::Paid,
                                    Check("kw0", RankKind::Paid, {"other.com"})));
    // Kind 0 is natural. Each address is stored with a domain: www and m. are dropped,
    // shop.example.com.cn becomes example.com.cn, the IP stays, and Mine.cn is lowered to mine.cn.
    EXPECT_EQ(
        KeptRows(db.path(), "kw0", 0),
        (std::vector<std::string>{"1 1 www.a.com/x a.com", "1 2 m.b.com b.com",
                                  "1 3 shop.example.com.cn example.com.cn", "2 4 www.a.com/y a.com",
                                  "2 5 127.0.0.1/z 127.0.0.1", "2 6 Mine.cn/p mine.cn"}));
    // For paid checks the left ad column is stored as page 1 and the right as page 2. In the right
    // column, r1.com is "2 1".
    EXPECT_EQ(KeptRows(db.path(), "kw0", 1),
              (std::vector<std::string>{"1 1 t1.com t1.com", "1 2 www.t2.com t2.com",
                                        "1 3 www.mine.cn mine.cn", "2 1 r1.com r1.com",
                                        "2 2 mine.cn/r mine.cn"}));
    // The failed check keeps no check row; the succeeded empty one keeps a row without entries.
    EXPECT_EQ(Count(db.path(),
                    "SELECT COUNT(*) FROM serpcheck c JOIN historykeyword k ON "
                    "k.id=c.historyKeywordId WHERE k.keyword='kw1'"),
              0);
    // kw2 read both of its pages and found no address. Its row exists with pagesRead 2 and, as the
    // next line shows, holds no entries.
    EXPECT_EQ(Count(db.path(),
                    "SELECT COUNT(*) FROM serpcheck c JOIN historykeyword k ON "
                    "k.id=c.historyKeywordId WHERE k.keyword='kw2' AND c.pagesRead=2"),
              1);
    EXPECT_EQ(KeptRows(db.path(), "kw2", 0).size(), 0u);
    // Each kept check is the one its rank history rows name.
    EXPECT_EQ(Count(db.path(),
                    "SELECT COUNT(*) FROM serpcheck c WHERE NOT EXISTS (SELECT 1 FROM rankhistory "
                    "h WHERE h.historyKeywordId=c.historyKeywordId AND h.time=c.time)"),
              0);

    // A later check lists the same addresses again: each is stored once, and so is each domain.
    const std::time_t first = std::time(nullptr);
    // Waits for the clock second to change so that the second kw0 check gets its own time. A check
    // in the same second would instead replace the first one's kept page.
    ASSERT_TRUE(testing::WaitUntil([first] { return std::time(nullptr) != first; }));
    ASSERT_TRUE(StoreCheckedKeyword(db.path(), RankKind::Natural,
                                    Check("kw0", RankKind::Natural, {"other.com"})));
    EXPECT_EQ(KeptRows(db.path(), "kw0", 0).size(), 12u);
    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM serpaddress"), 11);
    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM serpaddress WHERE address='www.a.com/x'"), 1);
    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM serpdomain"), 8);
    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM serpdomain WHERE domain='a.com'"), 1);
}

TEST_F(KeptPagesTest, AFailedCheckInTheSameSecondTakesTheKeptPageWithIt) {
    TempDatabase db;
    testing::InsertKeywords(db.path(), 1, false);
    DbConnection c(db.path());
    const HistoryKey key{RankKind::Natural, "kw0", "", ""};
    const std::vector<KeptEntry> entries{{1, 1, "www.a.com"}, {1, 2, "b.com"}};
    // One transaction writes a rank history row for x.com at time 100 and the kept page for the
    // same keyword id and time. A success records "无"/NotFound and a failure records
    // "查询失败"/Failed.
    const auto store = [&](bool succeeded) {
        WriteTransaction tx(c);
        ASSERT_TRUE(tx.begun());
        RankHistoryAppender history(c);
        const std::string state = succeeded ? "无" : "查询失败";
        ASSERT_TRUE(history.append(
            key, 100, {{"x.com", state, 0, succeeded ? RankState::NotFound : RankState::Failed}},
            1));
        ASSERT_TRUE(KeptPageWriter(c).write(*history.keywordId(key), 100, 1, entries, succeeded));
        ASSERT_TRUE(tx.commit());
    };
    store(true);
    store(true);  // the later check of the same second replaces the kept page
    // Two successes at time 100 leave one row of two entries, not four.
    EXPECT_EQ(Count(db.path(), "SELECT SUM(entryCount) FROM serpcheck"), 2);
    store(false);
    // A failed check at the same time removes the kept page along with the success.
    EXPECT_EQ(Count(db.path(), "SELECT COUNT(*) FROM serpcheck"), 0);
    // IFNULL is needed because SUM over no rows gives NULL.
    EXPECT_EQ(Count(db.path(), "SELECT IFNULL(SUM(entryCount), 0) FROM serpcheck"), 0);
}

}  // namespace
}  // namespace velquist
