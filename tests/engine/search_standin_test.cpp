/*
 * Tests a local HTTPS result-page server and the functions it builds pages with. The page tests
 * call BuildResultPage with chosen addresses and ads, then cut the page with the same markers and
 * TextBetween calls a result-page reader uses, to show that each address lands in its block. The
 * world tests parse JSON worlds and ask ResultsFor for a keyword's pages and ads, by page number
 * and check number. The server tests start a SearchStandin that writes its authority certificate
 * into a temp folder, fetch over verified TLS, reduce each answer to one outcome word and compare
 * the server's request counters with what was sent.
 */
#include "tools/search_standin/search_standin.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "temp_folder.h"

namespace velquist::standin {
namespace {

using namespace std::chrono_literals;

// The markers a result-page reader cuts the page with.
constexpr const char* kPageMarker = "id=\"m-spread-left\"";
// A verification page carries this form id, and a result page never does; Outcome checks it before
// the page marker.
constexpr const char* kVerifyMarker = "id=\"verifyform\"";
// The organic block runs from the result list's opening tag to the bottom-ad list's id. The top
// ads end where the organic block starts, and the bottom ads run from the organic end to the side
// div.
constexpr const char* kOrganicStart = "<ul class=\"result\">";
constexpr const char* kOrganicEnd = "<ul id=\"e_idea_pp_vip_bottom\"";
constexpr const char* kTopStart = "<ul id=\"e_idea_pp\"";
constexpr const char* kBottomEnd = "<div id=\"side\">";
// The right ads are cut from this id to the next closing list tag.
constexpr const char* kRightStart = "id=\"rightbox\"";
// The next link's target is read from just after this opening quote up to the closing `">`.
constexpr const char* kNextStart = "id=\"snext\" href=\"";

// VELQUIST_TEST_DATA comes from the build; this world file is what Start loads when a test gives
// no world of its own.
const std::string kWorldPath = std::string(VELQUIST_TEST_DATA) + "/standin/test_world.json";

// Collects the inner text of each cite element in order, whatever attributes the opening tag
// carries. For example, `<cite>a</cite><cite class=x>b</cite>` gives {"a", "b"}. The scan stops at
// the first cite that has no closing `>` or no `</cite>`.
std::vector<std::string> CiteTexts(std::string_view block) {
    std::vector<std::string> texts;
    std::size_t at = 0;
    while ((at = block.find("<cite", at)) != std::string_view::npos) {
        const std::size_t open = block.find('>', at);
        const std::size_t close = block.find("</cite>", open);
        if (open == std::string_view::npos || close == std::string_view::npos) {
            break;
        }
        texts.emplace_back(block.substr(open + 1, close - open - 1));
        // The next search starts at the closing tag, so a cite nested in the text just read is not
        // counted twice.
        at = close;
    }
    return texts;
}

// Each search starts one byte after the last match, so overlapping matches count: "aa" occurs
// twice in "aaa".
std::size_t Occurrences(std::string_view text, std::string_view what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos;
         at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

std::string OrganicBlock(const std::string& page) {
    return TextBetween(page, kOrganicStart, kOrganicEnd);
}

// Whether a reader looking for `site` accepts this displayed address: "http://" and "www" are
// dropped from the site, and a highlighted address counts from its first <b>.
bool ReaderAccepts(const std::string& cite, const std::string& site) {
    const std::string pattern = ReplaceAll(ReplaceAll(site, "http://", ""), "www", "");
    std::string text = cite;
    // Without both tags the whole cite text is matched. "</cite>" is appended first so the cut
    // after the first <b> always has an end marker, even though the cite text holds no closing tag
    // of its own.
    if (text.find("<b>") != std::string::npos && text.find("</b>") != std::string::npos) {
        text =
            TrimWhitespace(ReplaceAll(TextBetween(text + "</cite>", "<b>", "</cite>"), "</b>", ""));
    }
    return FindNoCase(text, pattern);
}

// ---------------------------------------------------------------------------------------------
// Pages built without a server

struct LayoutCase {
    // Labels the case in SCOPED_TRACE output.
    const char* name;
    // Number of organic addresses to build. They are made in the loop below, not given.
    int organicCount;
    AdSlots ads;
    std::string nextTarget;
    // Minimum page size. BuildResultPage pads with filler up to it.
    std::size_t targetBytes;
};

// For each layout, every cite lands in exactly the block its reader cuts, and the total count of
// cites shows none stray outside the four blocks. The next link appears once, or not at all when
// there is no target. The page reaches its target size and stays valid UTF-8.
TEST(StandinPageTest, EveryAddressLandsInTheBlockItsReaderCuts) {
    const std::vector<LayoutCase> cases = {
        {"full page",
         10,
         {{"www.t1.com", "t2.cn", "www.t3.com"}, {"www.b1.com", "b2.cn"}, {"www.r 1.com", "r2.cn"}},
         "s?q=abc&pn=2&psid=00&src=srp",
         80 * 1024},
        {"no ads, no next, no results", 0, {}, "", 60 * 1024},
        {"benchmark size", 2000, {{"www.t1.com"}, {}, {"www.r1.com"}}, "s?q=x&pn=2", 300 * 1024},
    };
    for (const LayoutCase& layout : cases) {
        SCOPED_TRACE(layout.name);
        ResultPageContent content;
        content.keyword = "鲜花 速递";
        content.pageNo = 2;
        for (int i = 0; i < layout.organicCount; ++i) {
            // Mixes the display forms: plain, part highlighted, wholly highlighted.
            const std::string host = "site" + std::to_string(i) + ".example.com";
            // i % 3 cycles 0, 1, 2, so with 10 results each display form appears at least three
            // times.
            content.organic.push_back(i % 3 == 0   ? "www." + host + "/p"
                                      : i % 3 == 1 ? "www.<b>" + host + "</b>/"
                                                   : "<b>" + host + "</b>/x");
        }
        content.ads = layout.ads;
        content.nextTarget = layout.nextTarget;
        content.targetBytes = layout.targetBytes;

        const std::string page = BuildResultPage(content);

        EXPECT_NE(page.find(kPageMarker), std::string::npos);
        EXPECT_EQ(page.find(kVerifyMarker), std::string::npos);
        EXPECT_EQ(CiteTexts(OrganicBlock(page)), content.organic);
        EXPECT_EQ(CiteTexts(TextBetween(page, kTopStart, kOrganicStart)), layout.ads.top);
        EXPECT_EQ(CiteTexts(TextBetween(page, kOrganicEnd, kBottomEnd)), layout.ads.bottom);
        EXPECT_EQ(CiteTexts(TextBetween(page, kRightStart, "</ul>")), layout.ads.right);
        // No address element outside the four blocks.
        EXPECT_EQ(Occurrences(page, "<cite"), content.organic.size() + layout.ads.top.size() +
                                                  layout.ads.bottom.size() +
                                                  layout.ads.right.size());
        // An empty target means no next link at all, not a link with an empty href.
        if (layout.nextTarget.empty()) {
            EXPECT_EQ(page.find("id=\"snext\""), std::string::npos);
        } else {
            EXPECT_EQ(Occurrences(page, kNextStart), 1u);
            EXPECT_EQ(TextBetween(page, kNextStart, "\">"), layout.nextTarget);
        }
        EXPECT_GE(page.size(), layout.targetBytes);
        // The upper bound holds only for small pages. At 2000 results the addresses alone can pass
        // 300 KiB, so that case checks just the minimum.
        if (layout.organicCount <= 10) {
            // Filler stops close to the asked size; it does not run away.
            EXPECT_LT(page.size(), layout.targetBytes + 1024);
        }
        EXPECT_TRUE(IsValidUtf8(page));
    }
}

// A world's "address_tag" stands for a changed layout: the same page, its address elements
// renamed ("span" is as long as "cite", so even the filler stays the same).
TEST(StandinPageTest, ARenamedAddressElementChangesNothingElse) {
    ResultPageContent content;
    content.keyword = "鲜花";
    content.organic = {"www.a.com/1", "<b>b.cn</b>/2", "www.c.com/3", "d.cn"};
    content.ads = {{"www.t1.com"}, {"b1.cn"}, {"www.r1.com", "r2.cn"}};
    // The same content is built twice; only addressTag differs between the two builds.
    const std::string original = BuildResultPage(content);
    content.addressTag = "span";
    const std::string renamed = BuildResultPage(content);
    EXPECT_EQ(renamed.find("<cite"), std::string::npos);
    EXPECT_EQ(renamed, ReplaceAll(ReplaceAll(original, "<cite", "<span"), "</cite>", "</span>"));
    EXPECT_NE(renamed.find(kPageMarker), std::string::npos);
}

// The keyword carries markup that would close the attribute and open a cite and a script if echoed
// raw. The raw text must not appear, its escaped form must, and only the one organic cite may
// exist.
TEST(StandinPageTest, KeywordIsEscapedWhereverItIsEchoed) {
    ResultPageContent content;
    content.keyword = "\"><cite>evil.com</cite><script>alert(1)</script>";
    content.organic = {"www.a.com/"};
    const std::string page = BuildResultPage(content);
    EXPECT_EQ(page.find(content.keyword), std::string::npos);
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    EXPECT_NE(page.find("&quot;&gt;&lt;cite&gt;evil.com"), std::string::npos);
    EXPECT_EQ(Occurrences(page, "<cite"), 1u);
}

TEST(StandinPageTest, VerificationPageHasTheFormAndNoResultMarkup) {
    // The verification page has the form and neither the result-page marker nor any address
    // element, so Outcome reads it as "verification" and never as a page.
    const std::string page = BuildVerificationPage();
    EXPECT_NE(page.find(kVerifyMarker), std::string::npos);
    EXPECT_EQ(page.find(kPageMarker), std::string::npos);
    EXPECT_EQ(page.find("<cite"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// World files and generated pages

TEST(StandinWorldTest, BadWorldsAreRefusedWithTheReason) {
    // Each bad world pairs with a substring its error must contain. For "later_checks":[3] the
    // error names check 2, because later check entries are numbered from 2; check 1 is the
    // keyword's own pages.
    const struct {
        const char* json;
        const char* reason;
    } cases[] = {
        {"{", "not valid JSON"},
        {"[]", "must be a JSON object"},
        {R"({"keywords":{"k":{"fail_time":3}}})", "unknown key \"fail_time\""},
        {R"({"keywords":{"k":{"fail_status":99}}})", "fail_status"},
        {R"({"keywords":{"k":{"pages":[["a", 3]]}}})", "list of strings"},
        {R"({"keywords":{"k":{"ads":{"left":["a"]}}}})", "unknown key \"left\""},
        {R"({"keywords":{"k":{"verify":"yes"}}})", "verify"},
        {R"({"planted_sites":"www.a.com"})", "planted_sites"},
        {R"({"keywords":{"k":{"later_checks":{"pages":[1]}}}})", "must be a list"},
        {R"({"keywords":{"k":{"later_checks":[{"verify":true}]}}})", "unknown key \"verify\""},
        {R"({"keywords":{"k":{"later_checks":[3]}}})", "check 2: expected an object"},
        {R"({"keywords":{"k":{"address_tag":"a x"}}})", "address_tag"},
        {R"({"keywords":{"k":{"address_tag":""}}})", "address_tag"},
    };
    // The error string is fresh for each case, so a match cannot come from an earlier case.
    for (const auto& [json, reason] : cases) {
        SCOPED_TRACE(json);
        std::string error;
        EXPECT_FALSE(ParseWorld(json, error).has_value());
        EXPECT_NE(error.find(reason), std::string::npos) << error;
    }
    std::string error;
    // Keys starting with an underscore are skipped, both at the top level and inside keywords, so
    // "_skip" is no keyword and the count is 1. A number in place of a page's list gives that many
    // results: [2] yields two organic results on page 1.
    const auto world =
        ParseWorld(R"({"_note":"x","keywords":{"_skip":{},"k":{"_why":"y","pages":[2]}}})", error);
    ASSERT_TRUE(world.has_value()) << error;
    EXPECT_EQ(world->keywords.size(), 1u);
    EXPECT_EQ(ResultsFor(*world, "k", 1).organic.size(), 2u);
}

TEST(StandinWorldTest, PlantedSitesAreSpreadOverKeywordsAndFindable) {
    World world;
    world.plantedSites = {"www.planted-one.com", "planted-two.cn"};
    constexpr int kKeywords = 400;
    for (const std::string& site : world.plantedSites) {
        SCOPED_TRACE(site);
        const std::string host = ReplaceAll(site, "www.", "");
        int absent = 0;
        int inAds = 0;
        std::set<int> pagesSeen;
        for (int k = 0; k < kKeywords; ++k) {
            const std::string keyword = "关键词 " + std::to_string(k);
            int shown = 0;
            // Every page up to kLastPage has exactly kResultsPerPage results, and only the last
            // page lacks a next link.
            for (int pageNo = 1; pageNo <= kLastPage; ++pageNo) {
                const PageResults results = ResultsFor(world, keyword, pageNo);
                ASSERT_EQ(results.organic.size(), static_cast<std::size_t>(kResultsPerPage));
                EXPECT_EQ(results.hasNext, pageNo < kLastPage);
                for (const std::string& cite : results.organic) {
                    if (cite.find(host) != std::string::npos) {
                        ++shown;
                        pagesSeen.insert(pageNo);
                        EXPECT_TRUE(ReaderAccepts(cite, site)) << cite;
                    }
                }
            }
            // A planted site shows at most once across all of a keyword's pages.
            EXPECT_LE(shown, 1) << keyword;
            absent += shown == 0 ? 1 : 0;
            const AdSlots ads = ResultsFor(world, keyword, 1).ads;
            for (const auto* block : {&ads.top, &ads.bottom, &ads.right}) {
                for (const std::string& ad : *block) {
                    inAds += ad == site ? 1 : 0;
                }
            }
        }
        // A demo needs both outcomes: found on one of the first five pages, and not found.
        EXPECT_EQ(pagesSeen, (std::set<int>{1, 2, 3, 4, 5}));
        // Out of 400 keywords the site is absent from more than 40 and fewer than 120, so between
        // 10% and 30%. It is in the ads of more than 80 and fewer than 200.
        EXPECT_GT(absent, kKeywords / 10);
        EXPECT_LT(absent, kKeywords * 3 / 10);
        EXPECT_GT(inAds, kKeywords / 5);
        EXPECT_LT(inAds, kKeywords / 2);
    }
}

// ---------------------------------------------------------------------------------------------
// The server

class StandinServerTest : public ::testing::Test {
  protected:
    // Defaults to the shared world file unless the options name a path or carry inline JSON.
    // caFile is always set, so the server writes its authority certificate where Fetch reads it.
    void Start(StandinOptions options = {}) {
        if (options.worldPath.empty() && options.worldJson.empty()) {
            options.worldPath = kWorldPath;
        }
        options.caFile = caFile();
        ASSERT_TRUE(m_standin.start(options)) << m_standin.lastError();
    }

    std::string caFile() const { return m_folder.file("ca.pem"); }

    // Each call opens a new client that verifies the server against the written CA file. The
    // connection timeout is 5 seconds and the read timeout 10, so a dropped request returns an
    // empty Result instead of hanging.
    httplib::Result Fetch(const std::string& target, const httplib::Headers& headers = {}) const {
        httplib::SSLClient client("127.0.0.1", m_standin.port());
        client.set_ca_cert_path(caFile().c_str());
        client.enable_server_certificate_verification(true);
        client.set_url_encode(
            false);  // the targets are already encoded, as a real client sends them
        client.set_connection_timeout(5);
        client.set_read_timeout(10);
        return client.Get(target.c_str(), headers);
    }

    static std::string FirstPage(const std::string& keyword) {
        // The keyword is form-encoded, so a space goes out as "+", as GeneratedPagesAreStable
        // relies on.
        return "/s?ie=utf-8&shb=1&src=home_example.com&q=" + UrlEncodeForm(keyword);
    }

    // What a client makes of an answer.
    static std::string Outcome(const httplib::Result& result) {
        // Outcome words are checked in this order: no answer, then a non-200 status, then the
        // verification form, then the result-page marker; anything else is "other".
        if (!result) {
            return "no answer";
        }
        if (result->status != 200) {
            return "status " + std::to_string(result->status);
        }
        if (result->body.find(kVerifyMarker) != std::string::npos) {
            return "verification";
        }
        return result->body.find(kPageMarker) != std::string::npos ? "page" : "other";
    }

    velquist::testing::TempFolder m_folder;
    SearchStandin m_standin;
};

// Ranks move between runs: each check of the keyword shows its round's pages and ads, the
// later pages of a check belong to it, and after the last round the first comes again.
TEST_F(StandinServerTest, LaterChecksShowTheirOwnPagesInTurn) {
    // Keyword "k" has a base check and three later checks. An empty object repeats the check
    // before it, and ads given in a later check replace the earlier ones, so check 4 has right ads
    // and no top ads. With four checks in the cycle, check 5 wraps back to check 1.
    const std::string json = R"({"keywords":{"k":{
        "pages":[["a.com","www.mine.com"],["p2.com"]], "ads":{"top":["mine.com"]},
        "later_checks":[{"pages":[["www.mine.com"],["q2.com"]]}, {},
                        {"pages":[[],["r2.com"]], "ads":{"right":["mine.com"]}}]}}})";
    std::string error;
    const auto world = ParseWorld(json, error);
    ASSERT_TRUE(world.has_value()) << error;
    using Pages = std::vector<std::string>;
    const struct {
        int check;
        Pages first;
        Pages second;
        Pages topAds;
        Pages rightAds;
    } cases[] = {
        {1, {"a.com", "www.mine.com"}, {"p2.com"}, {"mine.com"}, {}},
        // Check 2 gives new pages and keeps the ads; check 3 repeats check 2.
        {2, {"www.mine.com"}, {"q2.com"}, {"mine.com"}, {}},
        {3, {"www.mine.com"}, {"q2.com"}, {"mine.com"}, {}},
        {4, {}, {"r2.com"}, {}, {"mine.com"}},
        {5, {"a.com", "www.mine.com"}, {"p2.com"}, {"mine.com"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.check);
        // ResultsFor takes the check number as its fourth argument, here from 1 to 5.
        EXPECT_EQ(ResultsFor(*world, "k", 1, c.check).organic, c.first);
        EXPECT_EQ(ResultsFor(*world, "k", 1, c.check).ads.top, c.topAds);
        EXPECT_EQ(ResultsFor(*world, "k", 1, c.check).ads.right, c.rightAds);
        EXPECT_EQ(ResultsFor(*world, "k", 2, c.check).organic, c.second);
    }

    // The server counts the checks by their first pages.
    StandinOptions options;
    options.worldJson = json;
    Start(options);
    // Each first-page fetch starts a new check. The second page follows the next link of the same
    // answer, so it belongs to that check and does not advance the count.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.check);
        const auto first = Fetch(FirstPage("k"));
        ASSERT_EQ(Outcome(first), "page");
        EXPECT_EQ(CiteTexts(OrganicBlock(first->body)), c.first);
        // The next target is relative, starting "s?q=", so a slash is prepended to make a request
        // path.
        const auto second = Fetch("/" + TextBetween(first->body, kNextStart, "\">"));
        ASSERT_EQ(Outcome(second), "page");
        EXPECT_EQ(CiteTexts(OrganicBlock(second->body)), c.second);
    }
}

TEST_F(StandinServerTest, WorldKeywordPagesFollowTheNextLink) {
    Start();
    const std::string keyword = "鲜花速递";
    std::string error;
    const std::optional<World> world = LoadWorldFile(kWorldPath, error);
    ASSERT_TRUE(world.has_value()) << error;
    // at throws if the world file lacks the keyword, which fails the test.
    const KeywordWorld& expected = world->keywords.at(keyword);

    const auto first = Fetch(FirstPage(keyword));
    ASSERT_EQ(Outcome(first), "page");
    const std::string& page = first->body;
    EXPECT_EQ(CiteTexts(OrganicBlock(page)), expected.pages[0]);
    EXPECT_EQ(CiteTexts(TextBetween(page, kTopStart, kOrganicStart)), expected.ads.top);
    EXPECT_EQ(CiteTexts(TextBetween(page, kOrganicEnd, kBottomEnd)), expected.ads.bottom);
    EXPECT_EQ(CiteTexts(TextBetween(page, kRightStart, "</ul>")), expected.ads.right);
    // World pages are padded to between 50 and 300 KiB.
    EXPECT_GE(page.size(), 50u * 1024);
    EXPECT_LE(page.size(), 300u * 1024);

    // The reader appends the target to "https://HOST/" as it stands.
    const std::string next = TextBetween(page, kNextStart, "\">");
    ASSERT_EQ(next.rfind("s?q=", 0), 0u) << next;
    EXPECT_EQ(TextBetween(next, "q=", "&"), UrlEncodeForm(keyword));
    // A reader that appends the target to a base ending in "/" may send a doubled slash; both path
    // forms must serve page 2.
    for (const std::string& base : {std::string("/"), std::string("//")}) {
        SCOPED_TRACE(base);
        const auto second = Fetch(base + next);
        ASSERT_EQ(Outcome(second), "page");
        EXPECT_EQ(CiteTexts(OrganicBlock(second->body)), expected.pages[1]);
        // Ads are a first-page affair.
        EXPECT_TRUE(CiteTexts(TextBetween(second->body, kTopStart, kOrganicStart)).empty());
        // The next link of page 2 points to page 3.
        EXPECT_NE(TextBetween(second->body, kNextStart, "\">").find("&pn=3&"), std::string::npos);
    }
    // Past the world's pages: generated results, and the last page has no next link.
    const auto ninth = Fetch("/s?q=" + UrlEncodeForm(keyword) + "&pn=9");
    ASSERT_EQ(Outcome(ninth), "page");
    // Pages past those the world lists are generated with 10 results; page 9 still has a next link
    // and page 10 has none.
    EXPECT_EQ(CiteTexts(OrganicBlock(ninth->body)).size(), 10u);
    EXPECT_NE(ninth->body.find(kNextStart), std::string::npos);
    const auto tenth = Fetch("/s?q=" + UrlEncodeForm(keyword) + "&pn=10");
    ASSERT_EQ(Outcome(tenth), "page");
    EXPECT_EQ(tenth->body.find("id=\"snext\""), std::string::npos);

    // Five requests were made for the keyword: page 1, page 2 twice, page 9 and page 10. Two of
    // them asked for page 2. Only four count for path "/s", because the request sent with "//" has
    // a different path.
    EXPECT_EQ(m_standin.requestCountFor(keyword), 5);
    EXPECT_EQ(m_standin.requestCountFor(keyword, 1), 1);
    EXPECT_EQ(m_standin.requestCountFor(keyword, 2), 2);
    EXPECT_EQ(m_standin.requestCountForPath("/s"), 4);
    EXPECT_EQ(m_standin.requestCount(), 5);
}

TEST_F(StandinServerTest, GeneratedPagesAreStablePerKeywordAndDifferBetweenKeywords) {
    Start();
    // The same keyword fetched twice must give identical bodies; a keyword differing in one word
    // must give different addresses.
    const auto once = Fetch(FirstPage("玫瑰 花"));
    const auto again = Fetch(FirstPage("玫瑰 花"));
    const auto other = Fetch(FirstPage("玫瑰 草"));
    ASSERT_EQ(Outcome(once), "page");
    ASSERT_EQ(Outcome(again), "page");
    ASSERT_EQ(Outcome(other), "page");
    EXPECT_EQ(once->body, again->body);
    EXPECT_EQ(CiteTexts(OrganicBlock(once->body)).size(), 10u);
    EXPECT_NE(CiteTexts(OrganicBlock(once->body)), CiteTexts(OrganicBlock(other->body)));
    // The keyword was decoded from "+" and "%XX".
    EXPECT_EQ(m_standin.requestCountFor("玫瑰 花"), 2);
    EXPECT_NE(once->body.find("value=\"玫瑰 花\""), std::string::npos);
}

// The demo's competitors move between checks, and only with the world's option: every other
// world's generated pages stay as they are.
TEST(StandinWorldTest, MovingCompetitorsRotateTheFirstFillersOfPageOne) {
    std::string error;
    // move_competitors must be a JSON boolean; the number 1 is refused.
    auto world =
        ParseWorld(R"({"move_competitors": true, "planted_sites": ["www.mine.com"]})", error);
    ASSERT_TRUE(world.has_value()) << error;
    EXPECT_FALSE(ParseWorld(R"({"move_competitors": 1})", error).has_value());
    // A keyword that shows the planted site among the first five results of page 1.
    std::string keyword;
    std::size_t plantedSlot = 0;
    // Searches up to 200 candidates for a keyword whose page 1 shows the planted site in one of
    // its first five slots, and records that slot.
    for (int k = 0; k < 200 && keyword.empty(); ++k) {
        const std::string candidate = "词" + std::to_string(k);
        const auto organic = ResultsFor(*world, candidate, 1, 1).organic;
        for (std::size_t slot = 0; slot < 5; ++slot)
            if (organic[slot].find("mine.com") != std::string::npos) {
                keyword = candidate;
                plantedSlot = slot;
            }
    }
    ASSERT_FALSE(keyword.empty());
    World still = *world;
    still.moveCompetitors = false;
    // On check 1 the option changes nothing: the pages match those of the same world with the
    // option off.
    const auto first = ResultsFor(*world, keyword, 1, 1).organic;
    EXPECT_EQ(first, ResultsFor(still, keyword, 1, 1).organic);
    std::vector<std::string> fillers;
    for (std::size_t slot = 0; slot < 5; ++slot)
        if (slot != plantedSlot) fillers.push_back(first[slot]);
    for (const int check : {2, 3, 4, 5, 6}) {
        SCOPED_TRACE(check);
        const auto organic = ResultsFor(*world, keyword, 1, check).organic;
        EXPECT_EQ(organic[plantedSlot], first[plantedSlot]);
        std::vector<std::string> moved;
        for (std::size_t slot = 0; slot < 5; ++slot)
            if (slot != plantedSlot) moved.push_back(organic[slot]);
        std::vector<std::string> expected = fillers;
        // The four fillers around the planted slot rotate left by (check - 1) % 4. Check 2 shifts
        // them by one and check 5 by four, which brings back the check 1 order. The planted slot,
        // slots after the fifth and all of page 2 stay fixed, and with the option off every check
        // equals check 1.
        std::rotate(expected.begin(), expected.begin() + (check - 1) % 4, expected.end());
        EXPECT_EQ(moved, expected);
        EXPECT_EQ(std::vector<std::string>(organic.begin() + 5, organic.end()),
                  std::vector<std::string>(first.begin() + 5, first.end()));
        EXPECT_EQ(ResultsFor(*world, keyword, 2, check).organic,
                  ResultsFor(*world, keyword, 2, 1).organic);
        EXPECT_EQ(ResultsFor(still, keyword, 1, check).organic, first);
    }
}

// The world file gives these keywords scripted answers, played out in order on successive
// requests. The last outcome shown repeats for later requests only as far as each list goes.
TEST_F(StandinServerTest, KeywordBehavioursPlayOutInRequestOrder) {
    Start();
    const struct {
        const char* keyword;
        std::vector<std::string> outcomes;
    } cases[] = {
        {"fail then serve", {"status 503", "status 503", "page", "page"}},
        {"drop then serve", {"no answer", "page"}},
        {"drop then fail", {"no answer", "status 502", "page"}},
        {"always verify", {"verification", "verification"}},
    };
    for (const auto& [keyword, outcomes] : cases) {
        SCOPED_TRACE(keyword);
        std::vector<std::string> seen;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            seen.push_back(Outcome(Fetch(FirstPage(keyword))));
        }
        EXPECT_EQ(seen, outcomes);
        // Every attempt counts for the keyword, dropped and failed ones included.
        EXPECT_EQ(m_standin.requestCountFor(keyword), static_cast<int>(outcomes.size()));
    }
    // Two verification answers came from "always verify"; no other keyword here produced one.
    EXPECT_EQ(m_standin.verificationCount(), 2);
}

TEST_F(StandinServerTest, PageShapingBehaviours) {
    Start();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Outcome(Fetch(FirstPage("slow"))), "page");
    // The "slow" keyword is answered only after at least 400 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);

    const auto last = Fetch(FirstPage("last page"));
    ASSERT_EQ(Outcome(last), "page");
    EXPECT_EQ(CiteTexts(OrganicBlock(last->body)),
              (std::vector<std::string>{"www.only-example.com/1", "www.only-example.com/2"}));
    EXPECT_EQ(last->body.find("id=\"snext\""), std::string::npos);

    // A cut page is a complete answer whose body is the head of the whole page.
    const auto cut = Fetch(FirstPage("cut short"));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status, 200);
    // The cut answer still has status 200 and exactly 30000 bytes of body.
    ASSERT_EQ(cut->body.size(), 30000u);
    std::string error;
    const std::optional<World> world = LoadWorldFile(kWorldPath, error);
    ASSERT_TRUE(world.has_value()) << error;
    const PageResults results = ResultsFor(*world, "cut short", 1);
    ResultPageContent content;
    content.keyword = "cut short";
    content.organic = results.organic;
    content.ads = results.ads;
    // The full page is rebuilt from the same results, the page 2 link target and the per-keyword
    // page size the server uses, so its first 30000 bytes must equal the cut body.
    content.nextTarget = PageLinkTarget("cut short", 2);
    content.targetBytes = PageBytesFor("cut short", 1);
    EXPECT_EQ(BuildResultPage(content).substr(0, 30000), cut->body);
}

TEST_F(StandinServerTest, FastClientsGetTheVerificationPage) {
    StandinOptions options;
    // At most two requests per second per client. A client is the pair of address and User-Agent,
    // so agent-b is not limited by agent-a's requests.
    options.rateLimitPerSecond = 2;
    Start(options);
    const httplib::Headers agentA = {{"User-Agent", "agent-a"}};
    const httplib::Headers agentB = {{"User-Agent", "agent-b"}};
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        seen.push_back(Outcome(Fetch(FirstPage("限速"), agentA)));
    }
    // Another User-Agent from the same address is another client.
    seen.push_back(Outcome(Fetch(FirstPage("限速"), agentB)));
    EXPECT_EQ(seen, (std::vector<std::string>{"page", "page", "verification", "page"}));
    // After more than a second agent-a's count starts again, so its next request gets a page. Only
    // the one limited request counted as a verification.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(Outcome(Fetch(FirstPage("限速"), agentA)), "page");
    EXPECT_EQ(m_standin.verificationCount(), 1);
}

TEST_F(StandinServerTest, ServerWideFailuresHitEveryNthRequest) {
    StandinOptions options;
    // Server-wide counters: request 3 and 6 get status 500, and request 4 and 8 are dropped. No
    // request here is a multiple of both 3 and 4.
    options.failEveryNth = 3;
    options.failStatus = 500;
    options.dropEveryNth = 4;
    Start(options);
    std::vector<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        seen.push_back(Outcome(Fetch(FirstPage("keyword " + std::to_string(i)))));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"page", "page", "status 500", "no answer", "page",
                                              "status 500", "page", "no answer"}));
    // Failed and dropped requests all count under path "/s".
    EXPECT_EQ(m_standin.requestCountForPath("/s"), 8);
}

TEST_F(StandinServerTest, CompressesOnlyWhenAsked) {
    Start();
    // httplib hands back the decompressed body, so the Content-Length of the compressed bytes is
    // smaller than the body, and the body equals the uncompressed answer.
    const auto gzip = Fetch(FirstPage("压缩"), {{"Accept-Encoding", "gzip"}});
    ASSERT_EQ(Outcome(gzip), "page");
    EXPECT_EQ(gzip->get_header_value("Content-Encoding"), "gzip");
    EXPECT_LT(std::stoul(gzip->get_header_value("Content-Length")), gzip->body.size());

    const auto plain = Fetch(FirstPage("压缩"), {{"Accept-Encoding", "identity"}});
    ASSERT_EQ(Outcome(plain), "page");
    EXPECT_FALSE(plain->has_header("Content-Encoding"));
    EXPECT_EQ(plain->body, gzip->body);
}

// Clients trust the stand-in through the certificate of its own authority, which it writes
// out (every fetch of these tests checks the certificate that way); the server's certificate
// alone is no authority.
TEST_F(StandinServerTest, CertificateVerifiesFor127001OnlyThroughItsAuthority) {
    Start();
    // The fixture's Fetch, trusting the written authority certificate, succeeds.
    EXPECT_EQ(Outcome(Fetch("/s?q=cert")), "page");
    const std::string serverPem = m_folder.file("server.pem");
    std::ofstream(serverPem) << m_standin.certificatePem();
    httplib::SSLClient client("127.0.0.1", m_standin.port());
    // With the server's own certificate as the only trusted one, verification fails and Get
    // returns an empty Result.
    client.set_ca_cert_path(serverPem.c_str());
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(5);
    EXPECT_FALSE(client.Get("/s?q=cert"));
}

TEST_F(StandinServerTest, StopsByItselfWhenItsLifetimeEnds) {
    StandinOptions options;
    // After its one-second lifetime the server stops on its own. The loop polls every 20 ms for up
    // to 5 seconds before checking that it stopped and that a new request gets no answer.
    options.lifetimeSeconds = 1;
    Start(options);
    ASSERT_TRUE(m_standin.running());
    EXPECT_EQ(Outcome(Fetch(FirstPage("寿命"))), "page");
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (m_standin.running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(m_standin.running());
    EXPECT_EQ(Outcome(Fetch(FirstPage("寿命"))), "no answer");
}

TEST(StandinStartTest, StartFailuresSayWhy) {
    SearchStandin missingWorld;
    StandinOptions options;
    options.worldPath = "/nonexistent/world.json";
    // The error message must name the missing world path.
    EXPECT_FALSE(missingWorld.start(options));
    EXPECT_NE(missingWorld.lastError().find("/nonexistent/world.json"), std::string::npos);

    SearchStandin first;
    ASSERT_TRUE(first.start({}));
    SearchStandin second;
    options = {};
    options.port = first.port();
    // A second server on a port already in use fails with that port in its error. Starting an
    // already running server again also fails.
    EXPECT_FALSE(second.start(options));
    EXPECT_NE(second.lastError().find(std::to_string(first.port())), std::string::npos);
    EXPECT_FALSE(first.start({}));

    // A name that would smuggle another entry into the certificate's list.
    SearchStandin oddName;
    options = {};
    // A comma in a certificate name is refused, and the error quotes the whole name.
    options.certificateNames = {"a.test,IP:10.0.0.1"};
    EXPECT_FALSE(oddName.start(options));
    EXPECT_NE(oddName.lastError().find("a.test,IP:10.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace velquist::standin
