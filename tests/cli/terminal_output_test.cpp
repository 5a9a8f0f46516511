#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "cli_test_support.h"
#include "core/text.h"
#include "tools/search_standin/search_standin.h"

// Whatever the command line prints of a stored, received or typed text reaches the terminal
// without anything the terminal would act on; TSV and JSON still give back the very bytes.

namespace velquist {
namespace {

using testing::CliResult;
using testing::CliRunner;
using testing::Has;

// A keyword from someone else's file: a window title, a screen clear, a bell, the C1 control
// CSI, DEL and a tab.
const std::string kKeyword =
    "k\x1b]0;owned\x07\x1b[2J\xc2\x9b"
    "1m\x7f\tz";
const std::string kKeywordShown = "k\\x1b]0;owned\\x07\\x1b[2J\\u009b1m\\x7f z";
// Texts a database from elsewhere may hold: they never pass the command line's own checks.
const std::string kNotUtf8 = "n\xff\xe4\xb8";
const std::string kNotUtf8Shown = "n\\xff\\xe4\\xb8";
const std::string kSite = "www.\x1b[31mred.com";
const std::string kSiteShown = "www.\\x1b[31mred.com";
const std::string kPlan = "p\x1b[2J\nplan";
const std::string kPlanShown = "p\\x1b[2J plan";
const std::string kPaidKeyword = "pk\x07\rx";
const std::string kPaidKeywordShown = "pk\\x07 x";

// The first thing in `text` a terminal would act on, described; "" when there is none. Line
// ends separate lines; tabs separate TSV cells.
std::string FirstRawControl(const std::string& text, bool tabsSeparate) {
    if (!IsValidUtf8(text)) return "bytes that are not UTF-8 in: " + text;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if ((c < 0x20 && c != '\n' && !(tabsSeparate && c == '\t')) || c == 0x7F || c1)
            return "control byte " + std::to_string(c) + " at " + std::to_string(i) +
                   " in: " + text;
    }
    return {};
}

// A TSV cell read back: \\, \t, \n, \r, \xNN (a byte) and \u00NN (a C1 control).
std::string TsvValue(const std::string& cell) {
    std::string value;
    for (std::size_t i = 0; i < cell.size(); ++i) {
        if (cell[i] != '\\' || i + 1 == cell.size()) {
            value += cell[i];
            continue;
        }
        const char kind = cell[++i];
        if (kind == 't') value += '\t';
        if (kind == 'n') value += '\n';
        if (kind == 'r') value += '\r';
        if (kind == '\\') value += '\\';
        if (kind == 'x') {
            value += static_cast<char>(std::stoi(cell.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
        if (kind == 'u') {
            const int codePoint = std::stoi(cell.substr(i + 1, 4), nullptr, 16);
            value += static_cast<char>(0xC0 | (codePoint >> 6));
            value += static_cast<char>(0x80 | (codePoint & 0x3F));
            i += 4;
        }
    }
    return value;
}

std::vector<std::string> TsvValues(const std::string& tsv) {
    std::vector<std::string> values;
    std::istringstream lines(tsv);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) values.push_back(TsvValue(cell));
    }
    return values;
}

// A JSON string read back to bytes: the lone surrogates U+DC80 to U+DCFF, which a reader
// decodes to three bytes each, are the bytes 0x80 to 0xFF that were not UTF-8.
std::string SurrogatesToBytes(const std::string& text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xED) {
            const unsigned codePoint = ((static_cast<unsigned char>(text[i]) & 0x0Fu) << 12) |
                                       ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                                       (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
            if (codePoint >= 0xDC80 && codePoint <= 0xDCFF) {
                bytes += static_cast<char>(codePoint - 0xDC00);
                i += 2;
                continue;
            }
        }
        bytes += text[i];
    }
    return bytes;
}

void CollectJson(const Json::Value& value, std::vector<std::string>& into) {
    if (value.isString()) into.push_back(SurrogatesToBytes(value.asString()));
    if (value.isObject())
        for (const auto& name : value.getMemberNames()) {
            into.push_back(SurrogatesToBytes(name));
            CollectJson(value[name], into);
        }
    if (value.isArray())
        for (const auto& item : value) CollectJson(item, into);
}

// Every string and object key of the JSON text (or of each line of JSON texts), read back.
std::vector<std::string> JsonValues(const std::string& json) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string error;
    std::istringstream in(json);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &error)) << error << json;
    std::vector<std::string> values;
    CollectJson(root, values);
    return values;
}

bool Holds(const std::vector<std::string>& values, const std::string& wanted) {
    return std::find(values.begin(), values.end(), wanted) != values.end();
}

// A stand-in with no planted site, and `cli` pointed at it (and at no vendor service).
bool StartEmptyStandin(standin::SearchStandin& server, CliRunner& cli) {
    standin::StandinOptions options;
    options.worldJson = R"({"planted_sites": [], "keywords": {}})";
    options.lifetimeSeconds = 120;
    options.caFile = cli.caFile();
    if (!server.start(options)) return false;
    cli.globalArgs = {"--search-host", server.host(), "--ua-host",   "127.0.0.1:9",
                      "--http-timeout", "20",         "--ca-file", cli.caFile()};
    return true;
}

struct Stored {
    std::string text;
    std::string shown;
};

class CliTerminalTest : public ::testing::Test {
  protected:
    // A keyword file with the hostile keyword, imported as anyone would.
    void importKeywordFile() {
        const std::string file = cli.folder() + "/keywords.txt";
        std::ofstream(file, std::ios::binary) << kKeyword << '\n';
        const CliResult r = cli.run({"import", file});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }

    // Runs and checks that nothing raw reaches the terminal on either stream.
    CliResult runClean(const std::vector<std::string>& args, bool tsv = false) {
        const CliResult r = cli.run(args);
        std::string shown;
        for (const auto& a : args) shown += "[" + a + "]";
        EXPECT_EQ(FirstRawControl(r.out, tsv), "") << shown;
        EXPECT_EQ(FirstRawControl(r.err, false), "") << shown;
        return r;
    }

    // In every format: the text form shows each stored text escaped, TSV and JSON give it back.
    void expectEveryFormat(const std::vector<std::string>& args,
                           const std::vector<Stored>& stored) {
        std::string what;
        for (const auto& a : args) what += a + " ";
        for (const char* format : {"text", "tsv", "json"}) {
            std::vector<std::string> full = {"--format", format};
            full.insert(full.end(), args.begin(), args.end());
            const CliResult r = runClean(full, std::string(format) == "tsv");
            EXPECT_EQ(r.exitCode, 0) << what << format << r.err;
            for (const Stored& s : stored) {
                const std::string kind = format;
                const bool found = kind == "text"  ? Has(r.out, s.shown)
                                   : kind == "tsv" ? Holds(TsvValues(r.out), s.text)
                                                   : Holds(JsonValues(r.out), s.text);
                EXPECT_TRUE(found) << what << format << ": " << s.shown << "\n" << r.out;
            }
        }
    }

    CliRunner cli;
};

TEST_F(CliTerminalTest, ListingsEscapeStoredTextsAndTsvAndJsonGiveThemBack) {
    importKeywordFile();
    CliResult r =
        cli.run({"keywords", "add", "--paid", "--plan", kPlan, "--unit", "u", kPaidKeyword});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = cli.run({"sites", "add", "www.mine.com"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(testing::RunSql(cli.dataDir, "UPDATE website SET url = '" + kSite + "';"), "");
    ASSERT_EQ(testing::RunSql(cli.dataDir,
                              "INSERT INTO seokeyword (keyword, time, keywordId) "
                              "VALUES ('" +
                                  kNotUtf8 + "', '', 99);"),
              "");

    expectEveryFormat({"keywords", "list"},
                      {{kKeyword, kKeywordShown}, {kNotUtf8, kNotUtf8Shown}, {kSite, kSiteShown}});
    expectEveryFormat(
        {"keywords", "list", "--paid"},
        {{kPaidKeyword, kPaidKeywordShown}, {kPlan, kPlanShown}, {kSite, kSiteShown}});
    expectEveryFormat({"tree"}, {{kPlan, kPlanShown}});
    expectEveryFormat({"sites", "list"}, {{kSite, kSiteShown}});

    // JSON writes the byte that is not UTF-8 as the lone surrogate Python reads back to it.
    r = cli.run({"--format", "json", "keywords", "list"});
    EXPECT_TRUE(Has(r.out, "\"n\\udcff\\udce4\\udcb8\"")) << r.out;
    EXPECT_TRUE(Has(r.out, "\\u009b1m\\u007f\\tz\"")) << r.out;
}

TEST_F(CliTerminalTest, QueryLinesTheTableAndTheHistoryAreEscaped) {
    standin::SearchStandin server;
    ASSERT_TRUE(StartEmptyStandin(server, cli)) << server.lastError();
    importKeywordFile();
    ASSERT_EQ(cli.run({"sites", "add", "www.mine.com"}).exitCode, 0);

    // The live line and the final table, on stdout.
    CliResult r = runClean({"query", "natural", "--pages", "1", "--all"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, kKeywordShown + "  www.mine.com: 无\n")) << r.out;
    // The live line on stderr when stdout carries the data.
    r = runClean({"--format", "tsv", "query", "natural", "--pages", "1", "--all"}, true);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, kKeywordShown + "  www.mine.com: 无\n")) << r.err;
    EXPECT_TRUE(Holds(TsvValues(r.out), kKeyword)) << r.out;
    server.stop();

    expectEveryFormat({"history"}, {{kKeyword, kKeywordShown}});
}

TEST_F(CliTerminalTest, MessagesQuoteTypedAndStoredTextsEscaped) {
    ASSERT_EQ(cli.run({"sites", "add", "www.mine.com"}).exitCode, 0);
    ASSERT_EQ(cli.run({"keywords", "add", "stored"}).exitCode, 0);
    const std::string typed = "t\x1b]0;owned\x07\r";
    const std::string shown = "t\\x1b]0;owned\\x07 ";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"query", "natural", typed}, "not a stored keyword: " + shown},
        {{"sites", "add", "www." + typed + ".com"}, "www." + shown + ".com"},
        {{"sites", "remove", typed}, "no site " + shown},
        {{"tree", "delete-plan", typed}, "no plan " + shown},
        {{"history", "--site", typed}, "no site " + shown},
        {{"history", typed}, "no history for keyword " + shown},
        {{typed}, "unknown command '" + shown + "'"},
        {{"--format", typed, "sites", "list"}, "unknown format '" + shown + "'"},
        {{"import", cli.folder() + "/" + typed + ".txt"}, "/" + shown + ".txt was not imported"},
        {{"schedule", "set", typed, "--daily", "08:00"}, "unknown kind '" + shown + "'"},
        {{"feedback", "--contact-type", typed, "--contact", "a", "--content", "b"},
         "unknown contact type '" + shown + "'"},
    };
    for (const Case& c : cases) {
        const CliResult r = runClean(c.args);
        EXPECT_NE(r.exitCode, 0) << c.message;
        EXPECT_TRUE(Has(r.err, c.message)) << c.message << "\n" << r.err;
    }
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Only the characters of `alphabet` in `text`, in their order.
std::string Keep(const std::string& text, const std::vector<std::string>& alphabet) {
    std::string kept;
    for (std::size_t i = 0; i < text.size();) {
        const auto at = std::find_if(alphabet.begin(), alphabet.end(), [&](const std::string& c) {
            return text.compare(i, c.size(), c) == 0;
        });
        if (at == alphabet.end()) {
            ++i;
            continue;
        }
        kept += *at;
        i += at->size();
    }
    return kept;
}

// An aligned table on a terminal fits its width: the widest columns narrow and their long cells
// go on over the next lines. Pipes and the script formats get every cell whole.
TEST(CliTerminalWidth, TablesFitTheTerminalTheyArePrintedOn) {
    CliRunner cli;
    // 63 characters, 86 columns: wide characters and letters nothing else in the table has.
    std::string keyword;
    for (int i = 0; i < 23; ++i) keyword += "龘";
    keyword += std::string(40, 'Q');
    ASSERT_EQ(cli.run({"sites", "add", "www.mine.com"}).exitCode, 0);
    ASSERT_EQ(cli.run({"keywords", "add", keyword, "短"}).exitCode, 0);

    struct Case {
        unsigned short columns;  // the terminal's own width; 0: it does not say
        std::optional<std::string> columnsVariable;
        std::size_t fitsIn;
    };
    const Case cases[] = {{60, std::nullopt, 60}, {50, "200", 50}, {0, "56", 56}};
    for (const Case& c : cases) {
        cli.environment = {{"COLUMNS", c.columnsVariable}};
        const CliResult r = cli.runOnTerminal({"keywords", "list"}, c.columns);
        ASSERT_EQ(r.exitCode, 0) << r.out;
        const auto lines = Lines(r.out);
        ASSERT_GT(lines.size(), 3u) << r.out;  // the long keyword goes on over several lines
        for (const auto& line : lines)
            EXPECT_LE(DisplayWidth(line), c.fitsIn) << c.fitsIn << "\n" << r.out;
        EXPECT_EQ(Keep(r.out, {"龘", "Q"}), keyword) << r.out;
        EXPECT_TRUE(Has(r.out, "www.mine.com")) << r.out;
    }

    // A terminal of unknown width, a pipe and TSV on a terminal: whole lines as before.
    cli.environment = {{"COLUMNS", std::nullopt}};
    for (const CliResult& r :
         {cli.runOnTerminal({"keywords", "list"}, 0), cli.run({"keywords", "list"}),
          cli.runOnTerminal({"--format", "tsv", "keywords", "list"}, 40)}) {
        EXPECT_EQ(r.exitCode, 0);
        const auto lines = Lines(r.out);
        ASSERT_EQ(lines.size(), 3u) << r.out;
        EXPECT_TRUE(Has(lines[1], keyword)) << r.out;
    }
}

// A query's final table (after a finished run or a Ctrl-C alike) fits the terminal too, however
// long the longest keyword of the run.
TEST(CliTerminalWidth, AQuerysFinalTableFitsTheTerminal) {
    CliRunner cli;
    standin::SearchStandin server;
    ASSERT_TRUE(StartEmptyStandin(server, cli)) << server.lastError();
    std::string keyword;
    for (int i = 0; i < 23; ++i) keyword += "龘";
    keyword += std::string(40, 'Q');
    ASSERT_EQ(cli.run({"sites", "add", "www.mine.com"}).exitCode, 0);
    ASSERT_EQ(cli.run({"keywords", "add", keyword, "短"}).exitCode, 0);

    const CliResult r = cli.runOnTerminal({"query", "natural", "--pages", "1", "--all"}, 60);
    server.stop();
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const std::size_t end = r.out.find("查询完毕！\n");
    ASSERT_NE(end, std::string::npos) << r.out;
    const std::string table = r.out.substr(end + std::string("查询完毕！\n").size());
    const auto lines = Lines(table);
    ASSERT_GT(lines.size(), 3u) << table;
    for (const auto& line : lines) EXPECT_LE(DisplayWidth(line), 60u) << table;
    EXPECT_TRUE(Has(lines[0], "关键词")) << table;
    EXPECT_EQ(Keep(table, {"龘", "Q"}), keyword) << table;
    EXPECT_TRUE(Has(table, "短")) << table;
}

}  // namespace
}  // namespace velquist
