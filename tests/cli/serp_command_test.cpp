#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>

#include "cli_test_support.h"
#include "tools/search_standin/search_standin.h"

namespace velquist {
namespace {

using testing::CliResult;
using testing::CliRunner;
using testing::Has;

// Two checks of the engine: on "flowers" b.cn and www.mine.com climb, a.cn falls and d.cn is
// new; "broken" only ever answers with the verification page.
constexpr const char* kFirstWorld = R"({"planted_sites": [], "keywords": {
  "flowers": {"pages": [["a.cn","<b>b.cn</b>/x","www.mine.com/1"], ["c.cn","m.mine.com/2"]],
              "ads": {"top": ["t.cn"], "bottom": ["www.mine.com"], "right": ["r.cn"]}},
  "broken": {"verify": true}}})";
constexpr const char* kSecondWorld = R"({"planted_sites": [], "keywords": {
  "flowers": {"pages": [["<b>b.cn</b>/x","www.mine.com/1","d.cn"], ["a.cn","shop.new.com.cn/p"]],
              "ads": {"top": ["www.mine.com","t.cn"], "right": ["r.cn"]}},
  "broken": {"verify": true}}})";

// Splits on newlines, and a final newline adds no empty entry, so a header and five rows give six
// entries.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class CliSerpTest : public ::testing::Test {
  protected:
    // Each call stores one natural and one paid check per keyword, so the second call has an
    // earlier page to compare with.
    void runQueries(const char* world) {
        standin::SearchStandin server;
        standin::StandinOptions options;
        options.worldJson = world;
        options.lifetimeSeconds = 120;
        options.caFile = cli.caFile();
        ASSERT_TRUE(server.start(options)) << server.lastError();
        cli.globalArgs = {"--search-host",  server.host(), "--ua-host", "127.0.0.1:9",
                          "--http-timeout", "20",          "--ca-file", cli.caFile()};
        // "broken" fails: the run says so with its exit code.
        CliResult r = cli.run({"query", "natural", "--pages", "2", "--all"});
        ASSERT_EQ(r.exitCode, 3) << r.out << r.err;
        // Only flowers is a paid keyword, so nothing fails here.
        r = cli.run({"query", "paid", "--all"});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        server.stop();
        cli.globalArgs.clear();
    }

    CliRunner cli;
};

TEST_F(CliSerpTest, TheKeptPageWithMySitesAndMovesInEveryFormat) {
    cli.run({"sites", "add", "www.mine.com"});
    cli.run({"sites", "add", "absent.cn"});  // on no page: every natural check reads both pages
    cli.run({"keywords", "add", "flowers", "broken"});
    cli.run({"keywords", "add", "--paid", "--plan", "P", "--unit", "U", "flowers"});
    runQueries(kFirstWorld);
    runQueries(kSecondWorld);

    // Ranks run on across both pages, so page 2 starts at 4. b.cn/x was 2 and is now 1 (▲1), a.cn
    // went from 1 to 4 (▼3), and d.cn and shop.new.com.cn/p were on no earlier page (新). The tags
    // around b.cn are dropped, and shop.new.com.cn shows under new.com.cn.
    CliResult r = cli.run({"--format", "tsv", "serp", "flowers"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                                "排名\t页\t网址\t域名\t我的网站\t变化",
                                "1\t1\tb.cn/x\tb.cn\t\t▲1",
                                "2\t1\twww.mine.com/1\tmine.com\twww.mine.com\t▲1",
                                "3\t1\td.cn\td.cn\t\t新",
                                "4\t2\ta.cn\ta.cn\t\t▼3",
                                "5\t2\tshop.new.com.cn/p\tnew.com.cn\t\t新",
                            }))
        << r.out;

    r = cli.run({"--format", "json", "serp", "--paid", "flowers"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Json::Value paid;
    ASSERT_TRUE(Json::Reader().parse(r.out, paid)) << r.out;
    ASSERT_EQ(paid.size(), 3u) << r.out;
    EXPECT_EQ(paid[0]["slot"].asString(), "左1");
    EXPECT_EQ(paid[0]["address"].asString(), "www.mine.com");
    EXPECT_EQ(paid[0]["mySite"].asString(), "www.mine.com");
    EXPECT_EQ(paid[0]["change"].asString(), "▲1");
    EXPECT_EQ(paid[1]["change"].asString(), "▼1");
    EXPECT_EQ(paid[2]["slot"].asString(), "右1");
    EXPECT_EQ(paid[2]["change"].asString(), "");

    // The first check, with nothing kept before it to compare with; both results of my site
    // show it.
    r = cli.run({"--format", "tsv", "history", "flowers"});
    ASSERT_GE(Lines(r.out).size(), 2u) << r.out;
    const std::string firstRow = Lines(r.out)[1];  // absent.cn's first check
    // Takes the 19 characters from the year onward, the full date and time, to pass back as --at.
    const std::string firstTime = firstRow.substr(firstRow.find("\t20") + 1, 19);
    r = cli.run({"--format", "tsv", "serp", "flowers", "--at", firstTime});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[3], "3\t1\twww.mine.com/1\tmine.com\twww.mine.com\t");
    EXPECT_EQ(lines[5], "5\t2\tm.mine.com/2\tmine.com\twww.mine.com\t");

    r = cli.run({"serp", "flowers"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "flowers") && Has(r.out, "shop.new.com.cn/p")) << r.out;

    // Nothing kept: a failed last check says so; a time before every check, and an unknown
    // keyword, are refused as well.
    r = cli.run({"serp", "broken"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, "该关键词最近一次查询失败，未保存搜索结果")) << r.err;
    r = cli.run({"serp", "flowers", "--at", "2020-01-01"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, "no kept result page for keyword flowers")) << r.err;
    r = cli.run({"serp", "unknown"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, "no history for keyword unknown")) << r.err;

    // A site added now gets its ranks of both checks from the kept pages, marked.
    r = cli.run({"sites", "add", "shop.new.com.cn"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = cli.run({"--format", "tsv", "history", "--site", "shop.new.com.cn", "flowers"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "关键词\t网址\t查询时间\t排名\t推算");
    EXPECT_TRUE(Has(lines[1], "\t无\t是")) << lines[1];
    // shop.new.com.cn is not in the first world, hence 无. The 12 fits its second place on page 2
    // with ten places counted for page 1.
    EXPECT_TRUE(Has(lines[2], "\t第12名，第2页\t是")) << lines[2];
    r = cli.run({"history", "--site", "shop.new.com.cn", "flowers"});
    EXPECT_TRUE(Has(r.out, "第12名，第2页（由保存的搜索结果推算）")) << r.out;
    // No keyword is given, and the output is still a header and one row per paid check.
    r = cli.run({"--format", "tsv", "history", "--paid", "--site", "shop.new.com.cn"});
    EXPECT_EQ(Lines(r.out).size(), 3u) << r.out;
}

}  // namespace
}  // namespace velquist
