#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <vector>

#include "cli/commands.h"
#include "core/text.h"
#include "engine/proxy_rotation.h"
#include "engine/search_endpoints.h"
#include "net/http_client.h"
#include "net/proxy_list.h"

namespace velquist::cli {

namespace {

// "54 ms" for people; scripts get the bare number of milliseconds.
std::string ElapsedText(std::chrono::milliseconds elapsed, OutputFormat format) {
    const std::string number = std::to_string(elapsed.count());
    return format == OutputFormat::Text ? number + " ms" : number;
}

int Edit(CliContext& context, const std::string& path,
         const std::function<bool(std::vector<std::string>&, std::string&)>& change) {
    std::string error;
    if (!EditProxyList(path, change, error)) return context.refuse("velquist: " + error);
    return kExitOk;
}

}  // namespace

// What "proxies list|add|remove|clear|test" was given.
struct ProxiesArguments {
    std::string action;
    std::vector<std::string> urls;  // add
    std::string which;              // remove: a URL or its number
    std::optional<std::string> keyword;
};

int RunProxies(CliContext& context, const ProxiesArguments& args) {
    const std::string& action = args.action;
    const auto& keyword = args.keyword;
    if (!context.prepareFolders()) return kExitRefused;
    const std::string path = ProxyListPath(context.paths.dataFolder);

    if (action == "add") {
        const std::vector<std::string>& urls = args.urls;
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
        const std::string& which = args.which;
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
                              ElapsedText(probe.elapsed, context.format), probe.detail});
    }
    PrintTable(*context.out, table, context.format);
    return working > 0 ? kExitOk : kExitRefused;
}

void AddProxiesCommand(CommandTable& table) {
    CommandLine& line = table.line;
    CLI::App* proxies = line.addCommand(
        line.root(), "proxies", "the proxies every search request goes through",
        "While the list holds proxies, every request to the search engine goes through one of "
        "them, in\nturn over the workers, never directly. A proxy that cannot be reached or "
        "refuses the tunnel\nrests for a minute; one that gets the verification page rests ten "
        "minutes, and the keyword is\ntried through the next. Requests to the vendor's services "
        "stay direct.\n\n"
        "URL is http://, socks5:// or socks5h:// (names resolved by the proxy), with an "
        "optional\nuser:password@ and port, e.g. socks5h://me:secret@10.0.0.2:1080. The list lives "
        "in the data\nfolder as proxies.txt, readable only by you; \"list\" hides the passwords. "
        "A bad URL is refused,\nnaming the first bad one, and nothing is added.");
    proxies->require_subcommand(1);
    line.nameChoices(*proxies, "action");
    auto args = std::make_shared<ProxiesArguments>();
    CLI::App* list = line.addCommand(*proxies, "list", "the proxies, their passwords hidden");
    CLI::App* add = line.addCommand(*proxies, "add", "adds proxies to the end of the list");
    add->add_option("url", args->urls, "the proxies' URLs")->required();
    CLI::App* remove = line.addCommand(*proxies, "remove", "removes a proxy");
    remove->add_option("proxy", args->which, "the proxy's URL or its number in \"proxies list\"")
        ->required();
    CLI::App* clear = line.addCommand(*proxies, "clear", "removes every proxy");
    CLI::App* test = line.addCommand(
        *proxies, "test",
        "fetches one result page through each proxy and shows its state and time;\nexit 1 when "
        "none works");
    test->add_option("--keyword", args->keyword, "the keyword to search for (default \"天气\")")
        ->option_text("K");
    for (CLI::App* command : {list, add, remove, clear, test})
        table.runs(command, [&context = table.context, args, command] {
            args->action = command->get_name();
            return RunProxies(context, *args);
        });
}

}  // namespace velquist::cli
