#include <gtest/gtest.h>
#include <json/json.h>

#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../records/kept_pages_fixture.h"
#include "cli_test_support.h"
#include "core/text.h"

namespace velquist {
namespace {

using testing::CliResult;
using testing::CliRunner;
using testing::FailedCheckSql;
using testing::FixtureKeyword;
using testing::Has;
using testing::KeptCheckSql;
using testing::NaturalPages;

using Rows = std::vector<std::vector<std::string>>;

// Cells stay as printed, with no unescaping. Adjacent tabs give empty cells.
Rows Tsv(const std::string& text) {
    Rows rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto& row = rows.emplace_back();
        std::size_t start = 0;
        for (;;) {
            const auto tab = line.find('\t', start);
            // With no tab left, tab - start runs past the end and substr takes the rest of the
            // line.
            row.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
    }
    return rows;
}

// Noon of a day of 2026 in local time, as the program reads dates.
std::int64_t LocalNoon(int month, int day) {
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = 12;
    // With -1, mktime works out whether daylight saving applies on that date.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

// Kept pages of "鲜花" for the site www.mine.com: one check in February, two in March and a
// failed one after them.
class CliSerpCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(cli.run({"sites", "add", "www.mine.com"}).exitCode, 0);
        const FixtureKeyword flowers{0, "鲜花", "", ""};
        exec(std::string(testing::kKeptPagesTables) +
             KeptCheckSql(flowers, LocalNoon(2, 20), 1, NaturalPages({{"www.mine.com", "a.com"}})) +
             KeptCheckSql(flowers, LocalNoon(3, 10), 1,
                          NaturalPages({{"a.com", "www.mine.com", "b.com/x"}})) +
             KeptCheckSql(flowers, LocalNoon(3, 11), 1,
                          NaturalPages({{"b.com/x", "a.com", "www.mine.com"}})) +
             FailedCheckSql(flowers, LocalNoon(3, 12)));
    }

    // Any output from the SQL run fails the assertion and is shown.
    void exec(const std::string& sql) const { ASSERT_EQ(testing::RunSql(cli.dataDir, sql), ""); }

    CliRunner cli;
};

TEST_F(CliSerpCommands, CompetitorsShowVisibilityAndItsChangePerDomain) {
    const CliResult r = cli.run(
        {"--format", "tsv", "competitors", "--since", "2026-03-01", "--until", "2026-04-01"});
    // The numbers fit 30 points per check divided by rank. a.com gets 30 + 15 = 45 of 60, which is
    // 75.0, b.com gets 10 + 30 = 40, which is 66.7, and mine.com gets 15 + 10 = 25, which is 41.7.
    // In February a.com had 15 of 30 (50.0) and mine.com 30 of 30 (100.0), so the changes are
    // +25.0 and -58.3; b.com had none, so +66.7. Rows fall by visibility.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Two kept checks in March (the failed one keeps none): 60 points to earn. February, the
    // 31 days before, has the one check.
    EXPECT_EQ(Tsv(r.out),
              (Rows{
                  {"域名", "关键词数", "平均排名", "最佳排名", "可见度", "变化", "我的网站"},
                  {"a.com", "1", "1.5", "1", "75.0", "+25.0", ""},
                  {"b.com", "1", "2.0", "1", "66.7", "+66.7", ""},
                  {"mine.com", "1", "2.5", "2", "41.7", "-58.3", "www.mine.com"},
              }));

    // --top 1 keeps only a.com among the others, and mine.com still follows as the site's own row.
    const CliResult top = cli.run({"--format", "tsv", "competitors", "--since", "2026-03-01",
                                   "--until", "2026-04-01", "--top", "1"});
    ASSERT_EQ(top.exitCode, 0) << top.err;
    const Rows rows = Tsv(top.out);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1][0], "a.com");
    EXPECT_EQ(rows[2][0], "mine.com") << "the user's own row stays past --top";

    const CliResult json = cli.run(
        {"--format", "json", "competitors", "--since", "2026-03-01", "--until", "2026-04-01"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    Json::Value parsed;
    std::istringstream in(json.out);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &parsed, nullptr));
    ASSERT_EQ(parsed.size(), 3u);
    EXPECT_EQ(parsed[0]["domain"].asString(), "a.com");
    EXPECT_DOUBLE_EQ(parsed[0]["visibility"].asDouble(), 75);
    EXPECT_DOUBLE_EQ(parsed[1]["change"].asDouble(), 66.7);
    EXPECT_EQ(parsed[2]["sites"][0].asString(), "www.mine.com");
    // The raw text is checked too: 66.7 is written with one decimal, not as the full quotient.
    EXPECT_TRUE(Has(json.out, "\"visibility\" : 66.7\n")) << json.out;

    // February alone: nothing before it to compare with.
    const CliResult february = cli.run(
        {"--format", "tsv", "competitors", "--since", "2026-02-01", "--until", "2026-03-01"});
    ASSERT_EQ(february.exitCode, 0) << february.err;
    // mine.com leads February with 100.0 against a.com's 50.0. Its change is empty because no
    // earlier check exists.
    EXPECT_EQ(Tsv(february.out)[1],
              (std::vector<std::string>{"mine.com", "1", "1.0", "1", "100.0", "", "www.mine.com"}));

    const CliResult backwards =
        cli.run({"competitors", "--since", "2026-03-01", "--until", "2026-02-01"});
    // Refused arguments give 2 here, while finding nothing gives 1.
    EXPECT_EQ(backwards.exitCode, 2);
    EXPECT_TRUE(Has(backwards.err, "--since must be before --until")) << backwards.err;
}

TEST_F(CliSerpCommands, HistoryPassedListsWhoCameAboveTheSite) {
    const CliResult all = cli.run({"--format", "tsv", "history", "passed"});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    const std::string feb20 = FormatLocalTime(LocalNoon(2, 20));
    const std::string mar10 = FormatLocalTime(LocalNoon(3, 10));
    const std::string mar11 = FormatLocalTime(LocalNoon(3, 11));
    EXPECT_EQ(Tsv(all.out), (Rows{
                                {"关键词", "我的网站", "超越者", "我的原排名", "我的新排名",
                                 "超越者原排名", "超越者新排名", "原查询时间", "新查询时间"},
                                {"鲜花", "www.mine.com", "a.com", "1", "2", "2", "1", feb20, mar10},
                                {"鲜花", "www.mine.com", "b.com", "2", "3", "3", "1", mar10, mar11},
                            }));

    // Only the pass whose new check is on 11 March is on or after the date.
    const CliResult since =
        cli.run({"--format", "tsv", "history", "passed", "--since", "2026-03-11"});
    ASSERT_EQ(since.exitCode, 0) << since.err;
    ASSERT_EQ(Tsv(since.out).size(), 2u);
    EXPECT_EQ(Tsv(since.out)[1][2], "b.com");

    // Not for one keyword or one site: the passes name them.
    EXPECT_EQ(cli.run({"history", "passed", "鲜花"}).exitCode, 2);
}

TEST_F(CliSerpCommands, ExportSerpWritesTheEntriesAndRefusesWhatDoesNotApply) {
    const CliResult r = cli.run({"export", "--serp", cli.folder() + "/pages.xlsx"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "pages.xlsx")) << r.out;
    // An xlsx file is a zip archive, which starts with the bytes PK.
    EXPECT_EQ(testing::ReadWhole(cli.folder() + "/pages.xlsx").substr(0, 2), "PK");

    const CliResult none =
        cli.run({"export", "--serp", "--since", "2027-01-01", cli.folder() + "/later.xlsx"});
    // A window after every check gives exit 1 and writes no file.
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_TRUE(Has(none.err, "nothing to export")) << none.err;
    EXPECT_FALSE(std::filesystem::exists(cli.folder() + "/later.xlsx"));

    // --finished does not go with --serp, and --since without --serp is refused too.
    EXPECT_EQ(cli.run({"export", "--serp", "--finished", cli.folder() + "/x.xlsx"}).exitCode, 2);
    EXPECT_EQ(cli.run({"export", "--since", "2026-01-01", cli.folder() + "/x.xlsx"}).exitCode, 2);
}

}  // namespace
}  // namespace velquist
