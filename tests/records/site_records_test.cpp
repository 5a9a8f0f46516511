/*
 * Tests the promotion-site list: CheckNewSite's address checks, cleaning and duplicate refusal,
 * FindSite's lookup by address or one-based number, and the database edits that save, load, add,
 * enable, modify and remove sites. Sites are stored in the website table in the order given, while
 * every load lists them sorted by address, and one-based numbers in edits count in that sorted
 * order. Each saved edit also refreshes the process-wide site list and siteColumnCount. Later
 * tests check that a failed save keeps the old rows and that rank rows of edited or removed sites
 * do not appear under the current site columns.
 */
#include "records/site_records.h"

#include "core/process_state.h"
#include "records/natural_records.h"
#include "records/paid_records.h"
#include "records_test_support.h"

namespace velquist {

// Lets gtest print a PromotionSite as {url, selected} in failure output; it sits in namespace
// velquist so argument-dependent lookup finds it.
void PrintTo(const PromotionSite& site, std::ostream* out) {
    *out << '{' << site.url << ", " << site.selected << '}';
}

namespace {

using testing::RecordingNotifier;
using testing::RecordsTest;

// From these cases, each dot-separated part holds letters, digits or inner hyphens and none is
// empty, at least two parts are needed, the last part must be a known ending, and a path after the
// host may hold anything.
TEST(SiteAddress, AcceptsHostsWithKnownOrCountryEndingsInAnyCase) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"www.example.com", true},
        {"example.COM", true},
        {"Shop.Example.Info", true},
        {"example.cn", true},
        {"example.CN", true},  // upper-case letters count in every part of the host
        {"Shop.Example-Flowers.Cn", true},
        {"a-b.example.org/path/x?q=1", true},
        {"example.com/first\nsecond", true},  // the path may span lines
        {"example", false},                   // a single word
        {"example.c", false},
        {"-bad.com", false},
        {"bad-.com", false},
        {"a..com", false},
        {"exa mple.com", false},
        {"例子.com", false},
        {"http://example.com", false},  // the prefix is removed before the check
        {"", false},
        {std::string(5000, 'a') + "!", false},  // long, failing text ends in time
    };
    // Failure output shows at most 40 characters, so the 5000-character case stays readable.
    for (const auto& c : cases)
        EXPECT_EQ(IsValidSiteAddress(c.text), c.valid) << c.text.substr(0, 40);
}

TEST(SiteCheck, CleansValidatesAndRefusesTheSameSiteInAnyCase) {
    // "WWW.Old.com/" stands for a variant an earlier version stored as typed.
    const std::vector<PromotionSite> current = {
        {"www.a.com", 1}, {"b.cn", 0}, {"shop.c.net/Spring", 1}, {"WWW.Old.com/", 1}};
    const struct {
        std::string typed;
        bool accepted;
        std::string urlOrMessage;
    } cases[] = {
        {"  Http://www.new.com \t", true, "www.new.com"},
        {"HTTP://http://c.net", true, "c.net"},
        {"hTTp://a.com", true, "a.com"},
        {"HTTP://Shop.Example-Flowers.CN/", true, "shop.example-flowers.cn"},
        {"Shop.Example.cn/Path/", true, "shop.example.cn/Path"},  // a path keeps its case
        {"shop.c.net/spring", true, "shop.c.net/spring"},
        {"d.com//", true, "d.com"},
        {"", false, "网址为空，请输入正确的网址！"},
        {" \t ", false, "网址为空，请输入正确的网址！"},
        {" localhost ", false, "您输入的 【 localhost 】 不是正确的网址 ！"},
        {"http://例子.COM", false, "您输入的 【 例子.com 】 不是正确的网址 ！"},
        {" http:// ", false, "您输入的 【 http:// 】 不是正确的网址 ！"},
        {" http://www.a.com", false, "您输入的 【 www.a.com 】 已经存在表中 ！"},
        {"HTTP://WWW.A.COM/", false, "您输入的 【 www.a.com 】 已经存在表中 ！"},
        {"b.cn", false, "您输入的 【 b.cn 】 已经存在表中 ！"},
        {"SHOP.C.NET/Spring/", false, "您输入的 【 shop.c.net/Spring 】 已经存在表中 ！"},
        {"www.old.com", false, "您输入的 【 www.old.com 】 已经存在表中 ！"},
    };
    for (const auto& c : cases) {
        // On acceptance the cleaned url is compared, on refusal the message text.
        const auto result = CheckNewSite(c.typed, current);
        EXPECT_EQ(result.accepted, c.accepted) << c.typed;
        EXPECT_EQ(c.accepted ? result.url : result.message, c.urlOrMessage) << c.typed;
    }
}

TEST(SiteLookup, FindsBySiteOrOneBasedPosition) {
    const std::vector<PromotionSite> sites = {{"A.com", 1}, {"a.com", 1}, {"b.com", 1}};
    const struct {
        std::string ref;
        std::optional<std::size_t> index;
    } cases[] = {{"A.com", 0},
                 {"a.com", 1},  // the stored spelling first
                 {"HTTP://B.COM/", 2},
                 {"b.com", 2},
                 {"1", 0},
                 {"3", 2},
                 {"0", {}},
                 {"4", {}},
                 {"1a", {}},
                 {"-1", {}},
                 {"", {}},
                 {"c.com", {}},
                 {"99999999999999999999", {}}};
    for (const auto& c : cases) EXPECT_EQ(FindSite(sites, c.ref), c.index) << c.ref;
}

using SiteRecords = RecordsTest;

TEST_F(SiteRecords, SaveKeepsTheOrderGivenAndEveryLoadListsByAddress) {
    // urlid counts 0, 1, 2 in the order passed, not in sorted order.
    ASSERT_TRUE(SaveSites(dbPath(), {{"z.com", 1}, {"a.com", 0}, {"m.com", 1}}));
    EXPECT_EQ(rows("SELECT urlid,url,selected FROM website ORDER BY urlid"),
              (std::vector<std::vector<std::string>>{
                  {"0", "z.com", "1"}, {"1", "a.com", "0"}, {"2", "m.com", "1"}}));

    // The settings page, "sites list" and the site columns share one order.
    const auto listed = LoadSitesForSettings(dbPath());
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed, (std::vector<PromotionSite>{{"a.com", 0}, {"m.com", 1}, {"z.com", 1}}));
    // ReloadSiteList returns the number of website rows and fills Process().promotionSites() in
    // the same sorted order.
    EXPECT_EQ(ReloadSiteList(dbPath()), 3);
    EXPECT_EQ(Process().promotionSites(), *listed);

    // A row with a NULL url raises the count to 4 but is left out of the list.
    exec("INSERT INTO website (urlid,url,selected) VALUES (3,NULL,1)");
    EXPECT_EQ(ReloadSiteList(dbPath()), 4);  // counted, but not listed
    EXPECT_EQ(Process().promotionSites(), *listed);
}

// Rows an earlier version stored as typed stay listed as they are, each with its own number
// and its own history; the list takes no further variant.
TEST_F(SiteRecords, CaseVariantsStoredEarlierStayListedAndRefuseAnother) {
    // SaveSites takes case variants as given; only additions through the list check refuse them.
    ASSERT_TRUE(SaveSites(dbPath(), {{"www.demo.com", 1}, {"WWW.Demo.com/", 1}, {"b.cn", 1}}));
    const auto listed = LoadSitesForSettings(dbPath());
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed, (std::vector<PromotionSite>{
                           {"WWW.Demo.com/", 1}, {"b.cn", 1}, {"www.demo.com", 1}}));

    RecordingNotifier notifier;
    EXPECT_EQ(AddSite(dbPath(), "Www.Demo.Com", notifier), SiteEditStatus::Refused);
    EXPECT_EQ(notifier.messages,
              std::vector<std::string>{"您输入的 【 www.demo.com 】 已经存在表中 ！"});
    // Either row can still be named exactly; the upper-case one goes.
    EXPECT_EQ(RemoveSite(dbPath(), "WWW.Demo.com/", notifier), SiteEditStatus::Saved);
    EXPECT_EQ(LoadSitesForSettings(dbPath()),
              (std::vector<PromotionSite>{{"b.cn", 1}, {"www.demo.com", 1}}));
}

TEST_F(SiteRecords, FailedSaveKeepsTheOldListWhole) {
    ASSERT_TRUE(SaveSites(dbPath(), {{"old1.com", 1}, {"old2.com", 0}}));
    // The trigger aborts only the insert of bad.com, the second row, after new.com went in. The
    // expected rows show the old list back whole, so the removal and the inserts are undone
    // together.
    exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON website WHEN NEW.url='bad.com' "
        "BEGIN SELECT RAISE(ABORT,'refused'); END");
    EXPECT_FALSE(SaveSites(dbPath(), {{"new.com", 1}, {"bad.com", 1}}));
    EXPECT_EQ(
        rows("SELECT urlid,url,selected FROM website ORDER BY urlid"),
        (std::vector<std::vector<std::string>>{{"0", "old1.com", "1"}, {"1", "old2.com", "0"}}));
}

TEST_F(SiteRecords, AddEnableModifyAndRemoveSaveTheList) {
    RecordingNotifier notifier;
    // Blanks and the prefix are stripped before storing; each success notifies 添加成功！ with an empty
    // caption.
    EXPECT_EQ(AddSite(dbPath(), " Http://www.first.com ", notifier), SiteEditStatus::Saved);
    EXPECT_EQ(AddSite(dbPath(), "second.cn", notifier), SiteEditStatus::Saved);
    EXPECT_EQ(notifier.messages, (std::vector<std::string>{"添加成功！", "添加成功！"}));
    EXPECT_EQ(notifier.captions, (std::vector<std::string>{"", ""}));
    // After each saved edit the column count and the process-wide list follow the stored list.
    EXPECT_EQ(Process().siteColumnCount.load(), 2);
    EXPECT_EQ(Process().promotionSites().size(), 2u);

    notifier.messages.clear();
    // The same host in another case, with a prefix and a slash, so it is refused as already
    // listed.
    EXPECT_EQ(AddSite(dbPath(), "HTTP://WWW.First.com/", notifier), SiteEditStatus::Refused);
    // Numbers count in list order: second.cn is 1, www.first.com 2.
    EXPECT_EQ(SetSiteEnabled(dbPath(), "2", false, notifier), SiteEditStatus::Saved);
    EXPECT_EQ(ModifySite(dbPath(), "second.cn", "http://third.net", notifier),
              SiteEditStatus::Saved);
    EXPECT_EQ(notifier.messages,
              std::vector<std::string>{"您输入的 【 www.first.com 】 已经存在表中 ！"});
    EXPECT_EQ(LoadSitesForSettings(dbPath()),
              (std::vector<PromotionSite>{{"third.net", 1}, {"www.first.com", 0}}));
    EXPECT_EQ(Process().promotionSites().at(0).url, "third.net");

    notifier.messages.clear();
    EXPECT_EQ(ModifySite(dbPath(), "2", " ", notifier), SiteEditStatus::Refused);
    EXPECT_EQ(ModifySite(dbPath(), "2", "Third.NET", notifier), SiteEditStatus::Refused);
    EXPECT_EQ(ModifySite(dbPath(), "2", "oops", notifier), SiteEditStatus::Refused);
    EXPECT_EQ(ModifySite(dbPath(), "2", "www.first.com", notifier), SiteEditStatus::Saved);
    EXPECT_EQ(notifier.messages, (std::vector<std::string>{
                                     "网址为空，请输入正确的网址！",
                                     "您输入的 【 third.net 】 已经存在表中 ！",
                                     "您输入的 【 oops 】 不是正确的网址 ！",
                                 }));

    // Only two sites exist, so number 3 is NotFound; NotFound and the next one send no message.
    EXPECT_EQ(SetSiteEnabled(dbPath(), "3", true, notifier), SiteEditStatus::NotFound);
    EXPECT_EQ(RemoveSite(dbPath(), "nosuch.com", notifier), SiteEditStatus::NotFound);
    // Removal finds the site by its address in any case.
    EXPECT_EQ(RemoveSite(dbPath(), "WWW.FIRST.COM", notifier), SiteEditStatus::Saved);
    // The one row left is third.net, stored with urlid 0.
    EXPECT_EQ(rows("SELECT urlid,url,selected FROM website"),
              (std::vector<std::vector<std::string>>{{"0", "third.net", "1"}}));
    EXPECT_EQ(Process().siteColumnCount.load(), 1);
    EXPECT_EQ(notifier.messages.size(), 3u);  // nothing new after the refusals
}

// Results stay stored after their site is edited away; shown in the first column they would
// pass for the rank of a site that was never checked.
TEST_F(SiteRecords, ResultsOfAnEditedOrRemovedSiteAreNotShown) {
    RecordingNotifier notifier;
    ASSERT_TRUE(SaveSites(dbPath(), {{"x.com", 1}, {"y.com", 1}, {"z.com", 1}}));
    exec("INSERT INTO seokeyword (keyword,keywordId,time) VALUES ('n',1,'2024-05-01 10:00:00')");
    exec("INSERT INTO plan (plan,planid) VALUES ('p',1)");
    exec("INSERT INTO unit (unit,unitid,planid) VALUES ('u',1,1)");
    exec("INSERT INTO keyword (keyword,unit,plan,keywordId,unitid) VALUES ('k','u','p',1,1)");
    // Both rank tables get ranks 2, 5 and 9 for x.com, y.com and z.com under keyword id 1, which
    // seokeyword and keyword both use.
    for (const char* table : {"seorank", "semrank"})
        exec(std::string("INSERT INTO ") + table +
             " (rank,rankNum,url,keywordId) VALUES ('第2名，第1页',2,'x.com',1),"
             "('第5名，第1页',5,'y.com',1),('第9名，第1页',9,'z.com',1)");
    // y.com becomes a.com, which sorts first; z.com goes.
    ASSERT_EQ(ModifySite(dbPath(), "y.com", "a.com", notifier), SiteEditStatus::Saved);
    ASSERT_EQ(RemoveSite(dbPath(), "z.com", notifier), SiteEditStatus::Saved);
    std::vector<std::string> columns;
    for (const auto& site : Process().promotionSites()) columns.push_back(site.url);
    ASSERT_EQ(columns, (std::vector<std::string>{"a.com", "x.com"}));

    // Both lists are asked for the current columns, a.com then x.com.
    const auto natural = loadNaturalList(dbPath(), columns);
    const auto paid = listPaidKeywords(dbPath(), {1}, {}, {}, columns);
    ASSERT_TRUE(natural && paid);
    ASSERT_EQ(natural->rows.size(), 1u);
    ASSERT_EQ(paid->rows.size(), 1u);
    // a.com's column stays empty although y.com's rank row is still stored, while x.com's column
    // keeps its stored rank text and number.
    for (const auto* sites : {&natural->rows[0].sites, &paid->rows[0].sites}) {
        ASSERT_EQ(sites->size(), 2u);
        EXPECT_EQ((*sites)[0].url, "");
        EXPECT_EQ((*sites)[0].rankText, "");
        EXPECT_EQ((*sites)[0].rankNum, 0);
        EXPECT_EQ((*sites)[1].url, "x.com");
        EXPECT_EQ((*sites)[1].rankText, "第2名，第1页");
        EXPECT_EQ((*sites)[1].rankNum, 2);
    }
}

TEST_F(SiteRecords, FailedAddSaveReportsFailureNotSuccess) {
    // The trigger refuses every insert into website.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON website BEGIN SELECT RAISE(ABORT,'refused'); END");
    RecordingNotifier notifier;
    // The failed write is reported as SaveFailed with its own message rather than as success, and
    // no row is left.
    EXPECT_EQ(AddSite(dbPath(), "www.new.com", notifier), SiteEditStatus::SaveFailed);
    EXPECT_EQ(notifier.messages, std::vector<std::string>{"网址设置失败，请重试！"});
    EXPECT_EQ(count("website"), 0);
}

}  // namespace
}  // namespace velquist
