// The program finds its own folder from its file, not from where it was started: a velquist
// installed in a folder of its own, started through a link on the PATH from anywhere, reads the
// velquist.ini beside it.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli_test_support.h"
#include "core/paths.h"
#include "tools/search_standin/search_standin.h"

namespace velquist {
namespace {

namespace fs = std::filesystem;
using testing::CliResult;
using testing::CliRunner;
using testing::Has;

TEST(CliProgramFolder, IsTheProgramsOwnFromAnotherFolderAndThroughALink) {
    CliRunner cli;
    const std::string installed = cli.folder() + "/lib/velquist";
    std::filesystem::create_directories(installed);
    standin::SearchStandin server;
    standin::StandinOptions options;
    options.worldJson = R"({"planted_sites": [], "keywords": {
        "鲜花": {"pages": [["x.cn", "www.mine.com/a"]]}}})";
    options.lifetimeSeconds = 120;
    options.caFile = installed + "/standin-ca.pem";
    ASSERT_TRUE(server.start(options)) << server.lastError();

    const std::string bin = cli.folder() + "/bin";
    const std::string elsewhere = cli.folder() + "/elsewhere";
    for (const std::string& folder : {installed, bin, elsewhere}) fs::create_directories(folder);
    for (const char* file : {"velquist", "velquist-commands.so"})
        fs::copy_file(std::string(VELQUIST_BINARY_DIR) + "/cli/" + file, installed + "/" + file);
    fs::create_symlink(installed + "/velquist", bin + "/velquist");
    // Only the program's folder names the search host; the data folder and the working folder
    // say nothing of it.
    std::ofstream(installed + "/velquist.ini")
        << "[hosts]\nsearch_host = " << server.host()
        << "\nua_host = 127.0.0.1:9\nca_file = standin-ca.pem\n";

    const struct {
        const char* name;
        std::string program;
    } starts[] = {{"the program itself", installed + "/velquist"},
                  {"a link to it", bin + "/velquist"}};
    ASSERT_EQ(cli.run({"sites", "add", "www.mine.com"}).exitCode, 0);
    ASSERT_EQ(cli.run({"keywords", "add", "鲜花"}).exitCode, 0);
    for (const auto& start : starts) {
        cli.program = start.program;
        cli.workingFolder = elsewhere;
        const CliResult r = cli.run({"query", "natural", "--pages", "1", "--all"});
        EXPECT_EQ(r.exitCode, 0) << start.name << r.out << r.err;
        EXPECT_TRUE(Has(r.out, "鲜花  www.mine.com: 第2名，第1页")) << start.name << r.out;
        const CliResult version = cli.run({"--version"});
        EXPECT_EQ(version.out, std::string("velquist ") + kVersionText + "\n") << start.name;
    }
    EXPECT_EQ(server.requestCountFor("鲜花"), 2);
}

}  // namespace
}  // namespace velquist
