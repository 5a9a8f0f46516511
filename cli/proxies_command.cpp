#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <vector>

#include "cli/commands.h"
#include "core/text.h"
#include "engine/proxy_rotation.h"
#include "engine/search_endpoints.h"
#include "net/http_client.h"
#include "net/proxy_list.h"

namespace velquist::cli {

namespace {

constexpr const char* kProxiesUsage =
    R"(usage: velquist proxies list
       velquist proxies add URL...
       velquist proxies remove URL|N
       velquist proxies clear
       velquist proxies test [--keyword K]

While the list holds proxies, every request to the search engine goes through one of them, in
turn over the workers, never directly. A proxy that cannot be reached or refuses the tunnel
rests for a minute; one that gets the verification page rests ten minutes, and the keyword is
tried through the next. Requests to the vendor's services stay direct.

URL is http://, socks5:// or socks5h:// (names resolved by the proxy), with an optional
user:password@ and port, e.g. socks5h://me:secret@10.0.0.2:1080. The list lives in the data
folder as proxies.txt, readable only by you; "list" hides the passwords. A bad URL is refused,
naming the first bad one, and nothing is added.
  test   fetches one result page through each proxy (for keyword K, default "天气") and shows
         its state and time; exit 1 when none works
)";

int Edit(CliContext& context, const std::string& path,
         const std::function<bool(std::vector<std::string>&, std::string&)>& change) {
    std::string error;
    if (!EditProxyList(path, change, error)) return context.refuse("velquist: " + error);
    return kExitOk;
}

}  // namespace

int RunProxies(CliContext& context, Arguments args) {
    if (args.wantsHelp()) {
        *context.out << kProxiesUsage;
        return kExitOk;
    }
    bool missing = false;
    const auto keyword = args.takeOption("--keyword", missing);
    const auto& rest = args.rest();
    const std::string action = rest.empty() ? "" : rest[0];
    const bool arityOk = (action == "list" || action == "clear" || action == "test")
                             ? rest.size() == 1
                         : action == "add" ? rest.size() >= 2
                                           : action == "remove" && rest.size() == 2;
    if (missing || args.unknownOption() || !arityOk || (keyword && action != "test")) {
        *context.err << kProxiesUsage;
        return kExitUsage;
    }
    if (!context.prepareFolders()) return kExitRefused;
    const std::string path = ProxyListPath(context.paths.dataFolder);

    if (action == "add") {
        const std::vector<std::string> urls(rest.begin() + 1, rest.end());
        // Every URL is checked before any is added.
        for (const std::string& url : urls)
            if (const auto problem = ProxyUrlProblem(url))
                return context.refuse("velquist: " + MaskProxyPassword(url) + " 不可用（" +
                                      *problem + "），没有添加任何代理");
        const int code = Edit(context, path, [&urls](std::vector<std::string>& list, std::string&) {
            for (const std::string& url : urls)
                if (std::find(list.begin(), list.end(), url) == list.end()) list.push_back(url);
            return true;
        });
        if (code == kExitOk) context.inform(fmt::format("代理已保存，共 [{}] 个", urls.size()));
        return code;
    }
    if (action == "remove") {
        const std::string& which = rest[1];
        return Edit(context, path, [&which](std::vector<std::string>& list, std::string& error) {
            const int number = DecimalToInt(which);
            auto at = std::find(list.begin(), list.end(), which);
            if (at == list.end() && std::to_string(number) == which && number >= 1 &&
                number <= static_cast<int>(list.size()))
                at = list.begin() + (number - 1);
            if (at == list.end()) {
                error =
                    "没有这个代理：" + MaskProxyPassword(which) + "（见 velquist proxies list）";
                return false;
            }
            list.erase(at);
            return true;
        });
    }
    if (action == "clear")
        return Edit(context, path, [](std::vector<std::string>& list, std::string&) {
            list.clear();
            return true;
        });

    const ProxyListRead read = ReadProxyList(path);
    if (!read.ok) return context.refuse("velquist: " + read.error);
    if (action == "list") {
        Table table{{"序号", "代理"}, {}, {{"number", true}, {"url"}}};
        int number = 0;
        for (const std::string& url : read.urls)
            table.rows.push_back({std::to_string(++number), MaskProxyPassword(url)});
        PrintTable(*context.out, table, context.format);
        return kExitOk;
    }

    // test
    if (read.urls.empty())
        return context.refuse("velquist: 代理列表为空（velquist proxies add URL）");
    SearchEndpoints endpoints;
    endpoints.webHost = context.hosts.searchHost;
    endpoints.domain = context.hosts.searchDomain;
    const long timeout = std::min(context.hosts.httpTimeoutSeconds, kProxyProbeTimeoutSeconds);
    Table table{{"序号", "代理", "状态", "用时", "说明"},
                {},
                {{"number", true}, {"url"}, {"state"}, {"milliseconds", true}, {"detail"}}};
    int number = 0;
    int working = 0;
    for (const std::string& url : read.urls) {
        const ProxyProbe probe =
            ProbeProxy(url, endpoints, keyword.value_or(kProxyProbeKeyword),
                       CHttpClient::kDefaultUserAgent, timeout, context.hosts.caFile);
        if (probe.state == ProxyProbeState::Working) ++working;
        table.rows.push_back({std::to_string(++number), MaskProxyPassword(url),
                              ProxyProbeStateText(probe.state),
                              std::to_string(probe.elapsed.count()), probe.detail});
    }
    PrintTable(*context.out, table, context.format);
    return working > 0 ? kExitOk : kExitRefused;
}

}  // namespace velquist::cli
