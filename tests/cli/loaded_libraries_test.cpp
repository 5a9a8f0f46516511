// Which shared libraries a command brings in, as the dynamic loader reports them (LD_DEBUG=libs):
// the commands that only work on the database load none of the network, systemd, Public Suffix
// List or regular expression libraries; a query loads them when it runs, and finds its ranks.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cli_test_support.h"
#include "tools/search_standin/search_standin.h"

namespace velquist {
namespace {

using testing::CliResult;
using testing::CliRunner;
using testing::Has;

// Whether the loader initialised `library`: "calling init: /lib/.../libcurl.so.4".
bool Loaded(const CliResult& r, const std::string& library) {
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
        if (Has(line, "calling init: ") && Has(line, "/" + library)) return true;
    return false;
}

TEST(CliLoadedLibraries, ReadingCommandsLeaveTheNetworkOutAndAQueryBringsItIn) {
    standin::SearchStandin server;
    standin::StandinOptions options;
    options.worldJson = R"({"planted_sites": [], "keywords": {
        "鲜花": {"pages": [["x.cn", "www.mine.com/a"]]}}})";
    options.lifetimeSeconds = 120;
    CliRunner cli;
    options.caFile = cli.caFile();
    ASSERT_TRUE(server.start(options)) << server.lastError();
    cli.globalArgs = {"--search-host", server.host(), "--ua-host",  "127.0.0.1:9",
                      "--http-timeout", "20",          "--ca-file", cli.caFile()};
    ASSERT_EQ(cli.run({"sites", "add", "www.mine.com"}).exitCode, 0);
    ASSERT_EQ(cli.run({"keywords", "add", "鲜花"}).exitCode, 0);
    cli.environment = {{"LD_DEBUG", "libs"}};

    const struct {
        std::vector<std::string> args;
        bool network;
        std::string shown;  // on stdout
    } cases[] = {
        {{"sites", "list"}, false, "www.mine.com"},
        {{"keywords", "list"}, false, "鲜花"},
        {{"sites", "add", "www.other.com"}, false, "添加成功！"},  // checks the address
        {{"query", "natural", "--pages", "1", "--all"}, true, "鲜花  www.mine.com: 第2名，第1页"},
        {{"keywords", "list"}, false, "第2名，第1页"},
    };
    for (const auto& c : cases) {
        const std::string name = c.args[0] + " " + c.args[1];
        const CliResult r = cli.run(c.args);
        ASSERT_EQ(r.exitCode, 0) << name << r.err;
        EXPECT_TRUE(Has(r.out, c.shown)) << name << r.out;
        // Sure that the loader reported at all: the C library is in every program.
        ASSERT_TRUE(Loaded(r, "libc.so")) << name;
        EXPECT_EQ(Loaded(r, "libcurl.so"), c.network) << name;
        EXPECT_EQ(Loaded(r, "libsystemd.so"), c.network) << name;
        // Only a query files result addresses under their registrable domains.
        EXPECT_EQ(Loaded(r, "libpsl.so"), c.network) << name;
        EXPECT_FALSE(Loaded(r, "libboost_regex.so")) << name;
        EXPECT_FALSE(Loaded(r, "libicuuc.so")) << name;
    }
    EXPECT_EQ(server.requestCountFor("鲜花"), 1);
}

// A copy of the program without its library still reads the lists, and says what is missing
// for the rest instead of failing silently.
TEST(CliLoadedLibraries, WithoutItsLibraryTheProgramNamesItForTheOtherCommands) {
    CliRunner cli;
    ASSERT_EQ(cli.run({"sites", "add", "www.mine.com"}).exitCode, 0);
    cli.program = cli.folder() + "/velquist";
    std::filesystem::copy_file(std::string(VELQUIST_BINARY_DIR) + "/cli/velquist", cli.program);
    CliResult r = cli.run({"sites", "list"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "www.mine.com")) << r.out;
    r = cli.run({"proxies", "list"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, "velquist: cannot load " + cli.folder() + "/velquist-commands.so"))
        << r.err;
}

}  // namespace
}  // namespace velquist
