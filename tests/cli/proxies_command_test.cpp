#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "cli_test_support.h"
#include "closed_port.h"
#include "tools/connect_proxy/connect_proxy.h"
#include "tools/search_standin/search_standin.h"

namespace velquist {
namespace {

using testing::CliResult;
using testing::CliRunner;
using testing::ClosedPort;
using testing::Has;

// A name only the loopback proxy resolves: a page that arrives came through it.
constexpr const char* kHiddenHost = "search.velquist.test";

TEST(CliProxies, AddListRemoveAndClearKeepTheListPrivateAndRefuseBadUrlsWhole) {
    CliRunner cli;
    CliResult r = cli.run({"proxies", "add", "http://127.0.0.1:3128", "ftp://bad", "socks9://x"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, "ftp://bad")) << r.err;  // the first bad one is named
    EXPECT_FALSE(Has(r.err, "socks9")) << r.err;
    r = cli.run({"proxies", "list", "--format", "tsv"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "序号\t代理\n");  // nothing was added

    r = cli.run({"proxies", "add", "http://127.0.0.1:3128", "socks5h://me:secret@10.0.0.2:1080",
                 "http://127.0.0.1:3128"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = cli.run({"proxies", "list", "--format", "tsv"});
    EXPECT_EQ(r.out, "序号\t代理\n1\thttp://127.0.0.1:3128\n2\tsocks5h://me:***@10.0.0.2:1080\n");
    struct stat info {};
    ASSERT_EQ(::stat((cli.dataDir + "/proxies.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const struct {
        std::vector<std::string> args;
        int exitCode;
        const char* left;
    } steps[] = {
        {{"proxies", "remove", "3"},
         1,
         "序号\t代理\n1\thttp://127.0.0.1:3128\n2\tsocks5h://me:***@10.0.0.2:1080\n"},
        {{"proxies", "remove", "http://127.0.0.1:3128"},
         0,
         "序号\t代理\n1\tsocks5h://me:***@10.0.0.2:1080\n"},
        {{"proxies", "remove", "1"}, 0, "序号\t代理\n"},
        {{"proxies", "add", "http://a.example:1"}, 0, "序号\t代理\n1\thttp://a.example:1\n"},
        {{"proxies", "clear"}, 0, "序号\t代理\n"},
        {{"proxies", "add"}, 2, "序号\t代理\n"},
        {{"proxies", "test", "extra"}, 2, "序号\t代理\n"},
    };
    for (const auto& step : steps) {
        r = cli.run(step.args);
        EXPECT_EQ(r.exitCode, step.exitCode) << step.args.back() << r.err;
        EXPECT_EQ(cli.run({"proxies", "list", "--format", "tsv"}).out, step.left)
            << step.args.back();
    }
}

class CliProxyRuns : public ::testing::Test {
  protected:
    void SetUp() override {
        standin::StandinOptions options;
        options.worldJson = R"({"planted_sites": [], "keywords": {
            "鲜花": {"pages": [["x.cn", "www.mine.com/a"]]},
            "blocked": {"pages": [["www.mine.com/a"]], "verify": true}}})";
        options.lifetimeSeconds = 120;
        options.caFile = cli.caFile();
        options.certificateNames = {kHiddenHost};
        ASSERT_TRUE(server.start(options)) << server.lastError();
        ASSERT_TRUE(proxy.start({{{kHiddenHost, server.port()}}}));
        cli.globalArgs = {
            "--search-host",  std::string(kHiddenHost) + ":" + std::to_string(server.port()),
            "--ua-host",      "127.0.0.1:9",
            "--http-timeout", "10",
            "--ca-file",      cli.caFile()};
        dead = "http://127.0.0.1:" + std::to_string(ClosedPort());
    }
    void TearDown() override {
        proxy.stop();
        server.stop();
    }

    standin::SearchStandin server;
    standin::ConnectProxy proxy;
    CliRunner cli;
    std::string dead;
};

TEST_F(CliProxyRuns, TestShowsEachProxysStateAndAQueryGoesThroughTheWorkingOne) {
    ASSERT_EQ(cli.run({"proxies", "add", dead, proxy.url()}).exitCode, 0);
    CliResult r = cli.run({"proxies", "test", "--keyword", "鲜花", "--format", "tsv"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "1\t" + dead + "\t代理无法连接\t")) << r.out;
    // Scripts get the bare milliseconds; people see the unit.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n2\t" + proxy.url() + "\t可用\t[0-9]+\t")))
        << r.out;
    r = cli.run({"proxies", "test", "--keyword", "鲜花"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(proxy.url() + " +可用 +[0-9]+ ms"))) << r.out;

    cli.run({"sites", "add", "www.mine.com"});
    cli.run({"keywords", "add", "鲜花"});
    r = cli.run({"query", "natural", "--pages", "1", "--all"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "鲜花  www.mine.com: 第2名，第1页")) << r.out;
    EXPECT_EQ(proxy.tunnelsOpened(), server.requestCountForPath("/s"));
}

// The cap on a run's workers comes from --workers, else from the settings the window stores:
// with one worker the keywords go through the proxy one after the other, never two at once.
TEST_F(CliProxyRuns, TheWorkerCapComesFromTheCommandLineElseFromTheSettings) {
    ASSERT_EQ(cli.run({"proxies", "add", proxy.url()}).exitCode, 0);
    cli.run({"sites", "add", "www.mine.com"});
    cli.run({"keywords", "add", "鲜花", "月季"});
    struct Case {
        const char* name;
        std::vector<std::string> workers;
        const char* stored;
    };
    for (const Case& c : {Case{"--workers", {"--workers", "1"}, "0"},
                          Case{"the settings", {}, "1"}}) {
        SCOPED_TRACE(c.name);
        std::ofstream(cli.dataDir + "/RankSettings.ini")
            << "[RankSettings]\nPageNum=1\n[Velquist]\nMaxWorkers=" << c.stored << "\n";
        const std::size_t before = proxy.log().size();
        std::vector<std::string> args = {"query", "natural", "--all"};
        args.insert(args.end(), c.workers.begin(), c.workers.end());
        const CliResult r = cli.run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto log = proxy.log();
        ASSERT_EQ(log.size(), before + 2);
        EXPECT_LE(log[before].closed, log[before + 1].asked);
    }
}

// A proxy that answers the tunnel with a server of its own is named for what it does; the
// keyword's check never believes it.
TEST_F(CliProxyRuns, AnInterceptingProxyShowsAsACertificateFailure) {
    standin::SearchStandin impostor;
    standin::StandinOptions options;
    options.worldJson = R"({"planted_sites": [], "keywords": {
        "鲜花": {"pages": [["www.mine.com/a"]]}}})";
    options.certificateNames = {kHiddenHost};  // its own authority, which nobody trusts
    ASSERT_TRUE(impostor.start(options)) << impostor.lastError();
    standin::ConnectProxy interceptor;
    ASSERT_TRUE(interceptor.start({{{kHiddenHost, impostor.port()}}}));
    ASSERT_EQ(cli.run({"proxies", "add", interceptor.url()}).exitCode, 0);

    CliResult r = cli.run({"proxies", "test", "--keyword", "鲜花", "--format", "tsv"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.out, "1\t" + interceptor.url() + "\t证书校验失败\t")) << r.out;

    cli.run({"sites", "add", "www.mine.com"});
    cli.run({"keywords", "add", "鲜花"});
    r = cli.run({"query", "natural", "--pages", "1", "--all"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_TRUE(Has(r.out, "鲜花  www.mine.com: 查询失败")) << r.out;
    EXPECT_TRUE(Has(r.out, "查询失败原因：证书校验失败（SSL certificate problem:")) << r.out;
    EXPECT_EQ(impostor.requestCount(), 0);
    interceptor.stop();
    impostor.stop();
}

TEST_F(CliProxyRuns, AKeywordNoProxyCanFetchFailsWithTheReasonInTheSummary) {
    ASSERT_EQ(cli.run({"proxies", "add", proxy.url()}).exitCode, 0);
    CliResult r = cli.run({"proxies", "test", "--keyword", "blocked"});
    EXPECT_EQ(r.exitCode, 1);  // none works for this keyword
    EXPECT_TRUE(Has(r.out, "验证页面")) << r.out;

    cli.run({"sites", "add", "www.mine.com"});
    cli.run({"keywords", "add", "blocked"});
    r = cli.run({"query", "natural", "--pages", "1", "--all"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_TRUE(Has(r.out, "blocked  www.mine.com: 查询失败")) << r.out;
    EXPECT_TRUE(Has(r.out + r.err, "查询失败原因：所有代理都在休息或无法连接 [1] 词"))
        << r.out << r.err;
}

}  // namespace
}  // namespace velquist
