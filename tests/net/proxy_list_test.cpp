#include "net/proxy_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "temp_folder.h"

namespace velquist {
namespace {

using testing::TempFolder;

TEST(ProxyUrls, AcceptTheThreeSchemesWithOrWithoutCredentialsAndRefuseTheRest) {
    const struct {
        const char* url;
        bool usable;
    } cases[] = {
        {"http://127.0.0.1:8080", true},
        {"http://proxy.example.net", true},
        {"socks5://10.0.0.2:1080/", true},
        {"socks5h://me:s%40cret@proxy-1.example.net:1080", true},
        {"http://user@host:3128", true},
        {"http://[::1]:3128", true},
        {"https://host:3128", false},  // not a scheme the list takes
        {"ftp://host", false},
        {"host:3128", false},
        {"http://", false},
        {"http://:3128", false},
        {"http://host:", false},
        {"http://host:0", false},
        {"http://host:65536", false},
        {"http://host:80x", false},
        {"http://host/path", false},
        {"http://ho st:1", false},
        {"http://:pw@host:1", false},
        {"http://us er:pw@host:1", false},
        {"http://[::1", false},
        {"http://host:1\nhttp://other:2", false},
    };
    for (const auto& c : cases) EXPECT_EQ(!ProxyUrlProblem(c.url).has_value(), c.usable) << c.url;
}

TEST(ProxyUrls, PasswordsAreMaskedAndNothingElseChanges) {
    EXPECT_EQ(MaskProxyPassword("socks5h://me:secret@h:1080"), "socks5h://me:***@h:1080");
    EXPECT_EQ(MaskProxyPassword("http://me@h:1"), "http://me@h:1");
    EXPECT_EQ(MaskProxyPassword("http://h:1"), "http://h:1");
}

TEST(ProxyListFile, IsWrittenOwnerOnlyAndReadBackSkippingCommentsAndBlankLines) {
    TempFolder folder;
    const std::string path = ProxyListPath(folder.path());
    EXPECT_TRUE(ReadProxyList(path).ok);  // no file: an empty list
    EXPECT_TRUE(ReadProxyList(path).urls.empty());
    // An older list that anyone could read becomes the owner's alone at the next write.
    std::ofstream(path) << "# mine\n\n  http://a:1  \r\n";
    ::chmod(path.c_str(), 0644);
    EXPECT_EQ(ReadProxyList(path).urls, std::vector<std::string>{"http://a:1"});
    ASSERT_TRUE(WriteProxyList(path, {"http://a:1", "socks5h://u:p@b:2"}));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadProxyList(path).urls,
              (std::vector<std::string>{"http://a:1", "socks5h://u:p@b:2"}));
}

TEST(ProxyListFile, ADamagedLineFailsTheWholeReadNamingTheLine) {
    TempFolder folder;
    const std::string path = ProxyListPath(folder.path());
    std::ofstream(path) << "http://a:1\n# fine\nsocks4://b:2\n";
    const ProxyListRead read = ReadProxyList(path);
    EXPECT_FALSE(read.ok);
    EXPECT_NE(read.error.find("第 3 行"), std::string::npos) << read.error;
    // An edit of a list it cannot read changes nothing.
    std::string error;
    bool called = false;
    EXPECT_FALSE(EditProxyList(
        path, [&](std::vector<std::string>&, std::string&) { return called = true; }, error));
    EXPECT_FALSE(called);
    EXPECT_FALSE(error.empty());
}

TEST(ProxyListFile, EditsFromManyThreadsAtOnceAreAllKept) {
    TempFolder folder;
    const std::string path = ProxyListPath(folder.path());
    std::vector<std::thread> editors;
    for (int i = 0; i < 8; ++i)
        editors.emplace_back([&path, i] {
            std::string error;
            EXPECT_TRUE(EditProxyList(
                path,
                [i](std::vector<std::string>& list, std::string&) {
                    list.push_back("http://p" + std::to_string(i) + ":1");
                    return true;
                },
                error))
                << error;
        });
    for (std::thread& editor : editors) editor.join();
    EXPECT_EQ(ReadProxyList(path).urls.size(), 8u);
}

}  // namespace
}  // namespace velquist
