/*
 * Drives the command-line program's `history`, `history changes` and `history prune` commands end
 * to end, in the text, TSV and JSON formats. Each test adds sites and keywords, then calls
 * runQueries one or more times against a local search server loaded with a JSON world of results.
 * Every call records one check per keyword and site, so the order of the calls decides which check
 * counts as old and which as new. runQueries sets the global arguments that route searches to the
 * server only while its queries run, so later commands read stored data alone.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <ctime>
#include <sstream>

#include "cli_test_support.h"
#include "tools/search_standin/search_standin.h"

namespace velquist {
namespace {

using testing::CliResult;
using testing::CliRunner;
using testing::Has;

// Two days of the engine: "rise" climbs, "found" appears, "lost" disappears, "same" stays.
constexpr const char* kFirstWorld = R"({"planted_sites": [], "keywords": {
  "rise": {"pages": [["a.cn","b.cn","c.cn","d.cn","www.mine.com/x"]],
           "ads": {"top": ["x.com","y.com","z.com"], "bottom": ["mine.com"]}},
  "found": {"pages": [["a.cn"]]},
  "lost": {"pages": [["www.mine.com"]]},
  "same": {"pages": [["b.cn","www.mine.com"]]}}})";
constexpr const char* kSecondWorld = R"({"planted_sites": [], "keywords": {
  "rise": {"pages": [["www.mine.com/x"]], "ads": {"top": ["mine.com"]}},
  "found": {"pages": [["x.cn","y.cn","www.mine.com"]]},
  "lost": {"pages": [["a.cn"]]},
  "same": {"pages": [["b.cn","www.mine.com"]]}}})";

// getline drops each newline, so a trailing newline adds no empty last element and empty output
// gives zero lines; the row counts below rely on this.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One day (86400 seconds) after now, formatted as a local YYYY-MM-DD date. It lies after every
// check a test makes, so as --since it selects nothing and as --before it covers everything. The
// 16-byte buffer holds the ten characters and the terminator.
std::string Tomorrow() {
    const std::time_t t = std::time(nullptr) + 24 * 3600;
    std::tm local{};
    localtime_r(&t, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// The tests depend on sites, keywords and history persisting across the cli.run calls of one test,
// which share one runner.
class CliHistoryTest : public ::testing::Test {
  protected:
    // Runs the natural query of every keyword over `pages` result pages and, with `paid`, the
    // paid one, against a stand-in with `world`.
    void runQueries(const char* world, const char* pages = "1", bool paid = true) {
        standin::SearchStandin server;
        standin::StandinOptions options;
        options.worldJson = world;
        options.lifetimeSeconds = 120;
        // The CA file given to the server here is the same one the CLI receives through --ca-file
        // below.
        options.caFile = cli.caFile();
        // An ASSERT inside a void helper returns only from the helper; the test then goes on, and
        // its later expectations fail instead.
        ASSERT_TRUE(server.start(options)) << server.lastError();
        // These arguments are cleared again after the queries, so any command run outside
        // runQueries never reaches this server.
        cli.globalArgs = {"--search-host",  server.host(), "--ua-host", "127.0.0.1:9",
                          "--http-timeout", "20",          "--ca-file", cli.caFile()};
        // `--all` queries every stored keyword, and `--pages` sets how many result pages the
        // natural query reads; the second test uses a shallow value to make a check that cannot
        // reach page 2.
        CliResult r = cli.run({"query", "natural", "--pages", pages, "--all"});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        if (paid) {
            r = cli.run({"query", "paid", "--all"});
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        }
        server.stop();
        cli.globalArgs.clear();
    }

    CliRunner cli;
};

TEST_F(CliHistoryTest, TwoRunsGiveSeriesChangesAndPruneInEveryFormat) {
    cli.run({"sites", "add", "www.mine.com"});
    cli.run({"sites", "add", "absent.cn"});
    cli.run({"keywords", "add", "rise", "found", "lost", "same"});
    // Only "rise" is also a paid keyword, so all paid history and the only paid change belong to
    // it.
    cli.run({"keywords", "add", "--paid", "--plan", "P", "--unit", "U", "rise"});
    runQueries(kFirstWorld);
    runQueries(kSecondWorld);

    // Newly found first, newly lost last; unchanged sites are left out.
    CliResult r = cli.run({"history", "changes"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto lines = Lines(r.out);
    // A heading and three changes, in the order "found", "rise", "lost"; "same" kept its rank and
    // is left out.
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_TRUE(Has(lines[0], "原排名")) << lines[0];
    EXPECT_TRUE(Has(lines[1], "found") && Has(lines[1], "无") && Has(lines[1], "第3名，第1页") &&
                Has(lines[1], "新上榜"))
        << lines[1];
    // 5th to 1st is shown as ↑4, that is 5 − 1.
    EXPECT_TRUE(Has(lines[2], "rise") && Has(lines[2], "第5名，第1页") &&
                Has(lines[2], "第1名，第1页") && Has(lines[2], "↑4"))
        << lines[2];
    EXPECT_TRUE(Has(lines[3], "lost") && Has(lines[3], "掉出")) << lines[3];

    r = cli.run({"--format", "json", "history", "changes"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Json::Value changes;
    ASSERT_TRUE(Json::Reader().parse(r.out, changes)) << r.out;
    // JSON has no heading row, so the same three changes give three entries.
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0]["keyword"].asString(), "found");
    EXPECT_EQ(changes[0]["site"].asString(), "www.mine.com");
    EXPECT_EQ(changes[0]["oldRank"].asString(), "无");
    EXPECT_EQ(changes[0]["newRank"].asString(), "第3名，第1页");
    EXPECT_EQ(changes[0]["change"].asString(), "新上榜");
    // Times of this fixed-width form compare as strings in time order.
    EXPECT_LT(changes[0]["oldTime"].asString(), changes[0]["newTime"].asString());
    EXPECT_FALSE(changes[0].isMember("plan"));

    r = cli.run({"--format", "tsv", "history", "changes", "--paid"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0],
              "关键词\t推广计划\t推广单元\t网址\t原排名\t新排名\t变化\t原查询时间\t新查询时间");
    // rfind with position 0 checks that the line starts with these cells; the two times that
    // follow differ from run to run. ↑3 is 4 − 1.
    EXPECT_EQ(lines[1].rfind("rise\tP\tU\twww.mine.com\t左4\t左1\t↑3\t", 0), 0u) << lines[1];

    // The series: each site's checks in time order; the last one is the live result's time.
    r = cli.run({"--format", "tsv", "history", "rise"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0], "关键词\t网址\t查询时间\t排名\t推算");
    EXPECT_TRUE(Has(lines[1], "rise\tabsent.cn\t") && Has(lines[1], "\t无")) << lines[1];
    EXPECT_TRUE(Has(lines[3], "rise\twww.mine.com\t") && Has(lines[3], "\t第5名，第1页"));
    EXPECT_TRUE(Has(lines[4], "rise\twww.mine.com\t") && Has(lines[4], "\t第1名，第1页"));
    // The prefix "rise\twww.mine.com\t" is 4 + 1 + 12 + 1 = 18 characters, and the 19 characters
    // after it are the "YYYY-MM-DD HH:MM:SS" time.
    const std::string lastTime = lines[4].substr(18, 19);
    const CliResult live = cli.run({"--format", "tsv", "keywords", "list"});
    EXPECT_TRUE(Has(live.out, "\trise\t" + lastTime + "\t")) << live.out << lastTime;

    // Sites are numbered by address: absent.cn is 1, www.mine.com 2.
    r = cli.run({"--format", "json", "history", "--site", "2", "rise", "lost"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Json::Value series;
    ASSERT_TRUE(Json::Reader().parse(r.out, series)) << r.out;
    ASSERT_EQ(series.size(), 2u) << r.out;
    EXPECT_EQ(series[0]["keyword"].asString(), "rise");
    EXPECT_EQ(series[1]["keyword"].asString(), "lost");
    for (const auto& entry : series) {
        EXPECT_EQ(entry["site"].asString(), "www.mine.com");
        ASSERT_EQ(entry["series"].size(), 2u);
        EXPECT_EQ(entry["series"][0]["time"].asString().size(), 19u);
    }
    // "lost" went from 1st on page 1 to none.
    EXPECT_EQ(series[1]["series"][0]["rank"].asString(), "第1名，第1页");
    EXPECT_EQ(series[1]["series"][1]["rank"].asString(), "无");

    r = cli.run({"history", "--paid", "rise"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[0], "rise [P / U]");
    EXPECT_TRUE(Has(lines[4], "www.mine.com") && Has(lines[4], "左4")) << r.out;
    EXPECT_TRUE(Has(lines[5], "www.mine.com") && Has(lines[5], "左1")) << r.out;

    // Nothing is checked tomorrow.
    r = cli.run({"history", "--since", Tomorrow()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // An empty selection is not a refusal: exit 0 and no output at all.
    EXPECT_EQ(r.out, "");
    r = cli.run({"--format", "json", "history", "changes", "--since", Tomorrow()});
    // JSON still prints an empty array.
    EXPECT_EQ(r.out, "[]\n");

    // Pruning everything leaves the live results alone.
    r = cli.run({"history", "prune", "--before", Tomorrow()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // 16 natural rows (4 keywords × 2 sites × 2 runs) plus 4 paid rows (1 × 2 × 2) make 20.
    EXPECT_TRUE(Has(r.out, "removed 20 history rows")) << r.out;
    r = cli.run({"history", "rise"});
    // Once a keyword has no history left, asking for it is a refusal with exit 1.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, "no history for keyword rise")) << r.err;
    EXPECT_TRUE(Has(cli.run({"--format", "tsv", "keywords", "list"}).out, "\t第1名，第1页"));
}

// A check of fewer pages than the page a site ranked on did not look for it there: the history
// says "不在前1页" and `history changes` has nothing; a check reading as deep as that rank does
// lose it, from the rank before the shallow check.
TEST_F(CliHistoryTest, ASiteNotLookedForWhereItRankedIsNotALoss) {
    constexpr const char* kOnPageTwo = R"({"planted_sites": [], "keywords": {
      "deep": {"pages": [10, ["a.cn","b.cn","c.cn","d.cn","e.cn","f.cn","www.mine.com"]]}}})";
    constexpr const char* kGone = R"({"planted_sites": [], "keywords": {
      "deep": {"pages": [10, ["a.cn"]]}}})";
    cli.run({"sites", "add", "www.mine.com"});
    cli.run({"keywords", "add", "deep"});
    // The first check reads two pages and finds the site; the second reads one page and cannot
    // reach where it ranked.
    runQueries(kOnPageTwo, "2", false);
    runQueries(kOnPageTwo, "1", false);

    CliResult r = cli.run({"--format", "json", "history", "changes"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The shallow check records no loss, so there are no changes.
    EXPECT_EQ(r.out, "[]\n");
    r = cli.run({"history", "changes"});
    // The text form prints only its heading.
    EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;
    EXPECT_FALSE(Has(r.out, "掉出")) << r.out;

    r = cli.run({"--format", "tsv", "history", "deep"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_TRUE(Has(lines[1], "\t第17名，第2页")) << lines[1];
    EXPECT_TRUE(Has(lines[2], "deep\twww.mine.com\t") && Has(lines[2], "\t不在前1页")) << lines[2];
    r = cli.run({"history", "deep"});
    EXPECT_TRUE(Has(r.out, "不在前1页")) << r.out;
    r = cli.run({"--format", "json", "history", "deep"});
    Json::Value series;
    ASSERT_TRUE(Json::Reader().parse(r.out, series)) << r.out;
    ASSERT_EQ(series.size(), 1u) << r.out;
    ASSERT_EQ(series[0]["series"].size(), 2u) << r.out;
    // Each check stores how many pages it read, here 2 and then 1.
    EXPECT_EQ(series[0]["series"][0]["pages"].asInt(), 2);
    EXPECT_EQ(series[0]["series"][1]["rank"].asString(), "不在前1页");
    EXPECT_EQ(series[0]["series"][1]["pages"].asInt(), 1);
    // The live list keeps its text.
    EXPECT_TRUE(Has(cli.run({"--format", "tsv", "keywords", "list"}).out, "\t无")) << r.out;

    // A two-page check reaches page 2 again and misses the site. The change is measured from the
    // 17th place of the deep check, skipping the shallow one.
    runQueries(kGone, "2", false);
    r = cli.run({"--format", "json", "history", "changes"});
    Json::Value changes;
    ASSERT_TRUE(Json::Reader().parse(r.out, changes)) << r.out;
    ASSERT_EQ(changes.size(), 1u) << r.out;
    EXPECT_EQ(changes[0]["oldRank"].asString(), "第17名，第2页");
    EXPECT_EQ(changes[0]["newRank"].asString(), "无");
    EXPECT_EQ(changes[0]["change"].asString(), "掉出");
}

TEST_F(CliHistoryTest, RefusalsAndUsageErrors) {
    cli.run({"sites", "add", "www.mine.com"});
    struct Case {
        std::vector<std::string> args;
        const char* err;
    };
    // Refusals exit 1 with their message on stderr and print nothing on stdout.
    const Case refusals[] = {
        {{"history", "nosuch"}, "no history for keyword nosuch"},
        {{"history", "--site", "other.com"}, "no site other.com"},
        {{"history", "--site", "7"}, "no site 7"},
        {{"history", std::string("bad\xff")}, "keyword 1 is not valid UTF-8 text"},
    };
    for (const auto& c : refusals) {
        const CliResult r = cli.run(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.args.back() << "\n" << r.err;
        EXPECT_TRUE(Has(r.err, c.err)) << c.args.back() << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.args.back();
    }
    struct UsageCase {
        std::vector<std::string> args;
        const char* command;
        const char* problem;
    };
    // Usage errors are compared through UsageProblem, given the subcommand they are reported for.
    // An impossible day of the month is rejected, as are options that the chosen subcommand does
    // not take.
    const UsageCase usageErrors[] = {
        {{"history", "--since", "2026-02-30"},
         "history",
         "--since takes YYYY-MM-DD or \"YYYY-MM-DD HH:MM:SS\""},
        {{"history", "--since"}, "history", "--since is missing its value"},
        {{"history", "prune"}, "history prune", "--before DATE is missing"},
        {{"history", "prune", "--before", "yesterday"},
         "history prune",
         "--before takes YYYY-MM-DD or \"YYYY-MM-DD HH:MM:SS\""},
        {{"history", "prune", "--before", "2026-01-01", "--paid"},
         "history prune",
         "prune takes no --paid"},
        {{"history", "changes", "rise"}, "history changes", "changes takes no keywords"},
        {{"history", "changes", "--site", "1"}, "history changes", "changes takes no --site"},
        {{"history", "--before", "2026-01-01"}, "history", "unknown option --before"},
        {{"history", "--bogus"}, "history", "unknown option --bogus"},
    };
    for (const auto& c : usageErrors)
        EXPECT_EQ(testing::UsageProblem(cli.run(c.args), c.command), c.problem) << c.args.back();
    // A listed site without checks yet is no refusal: it simply has no series.
    const CliResult r = cli.run({"history", "--site", "www.mine.com"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(cli.run({"history", "--help"}).exitCode, 0);
}

}  // namespace
}  // namespace velquist
