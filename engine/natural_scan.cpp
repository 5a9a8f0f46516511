#include "engine/natural_scan.h"

#include <fmt/format.h>

#include "core/text.h"
#include "engine/address_elements.h"
#include "engine/page_markers.h"
#include "engine/proxy_rotation.h"
#include "records/kept_pages.h"

namespace velquist {

namespace {

constexpr int kMaxFetchAttempts = 10;
constexpr auto kRetryWait = std::chrono::milliseconds(500);
constexpr auto kPageWait = std::chrono::milliseconds(200);

}  // namespace

bool FetchResultPage(CHttpClient& client, std::string& page, const ScanEnvironment& env) {
    std::string body;
    std::string headers;
    ProxyRotation* const proxies = env.proxies && !env.proxies->empty() ? env.proxies : nullptr;
    // A turn through the list on top of the usual attempts: a proxy failing is tried past at once.
    const int attempts = kMaxFetchAttempts + (proxies ? static_cast<int>(proxies->size()) : 0);
    const auto giveUp = [&env](CheckFailure why) {
        env.lastFailure = why;
        return false;
    };
    env.lastFailureDetail.clear();
    CheckFailure lastProblem = CheckFailure::Unreachable;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (!env.isRunning()) return giveUp(CheckFailure::Stopped);
        std::optional<std::size_t> proxy;
        if (proxies) {
            // Never directly: whoever set proxies does not want their own address seen.
            // A proxy resting for a certificate that did not check out says more than "resting".
            const CheckFailure noneLeft = lastProblem == CheckFailure::Certificate
                                              ? CheckFailure::Certificate
                                              : CheckFailure::NoProxyLeft;
            if (env.seat) {
                // Rested meanwhile through another worker: its seated workers leave it too.
                if (env.seat->held() && proxies->resting(env.seat->index())) env.seat->leave();
                switch (env.seat->take([&env] { return env.isRunning(); })) {
                    case ProxyRotation::SeatWait::Seated:
                        break;
                    case ProxyRotation::SeatWait::Stopped:
                        return giveUp(CheckFailure::Stopped);
                    case ProxyRotation::SeatWait::AllResting:
                        return giveUp(noneLeft);
                }
                proxy = env.seat->index();
            } else {
                proxy = proxies->pick();
                if (!proxy) return giveUp(noneLeft);
            }
            client.proxy = proxies->url(*proxy);
        }
        const int result = client.Perform(body, headers);
        // The same page would be as large again: no point asking for it ten times.
        if (CHttpClient::IsOversizedBody(result)) return giveUp(CheckFailure::Unreadable);
        if (CHttpClient::IsCertificateFailure(result)) {
            // Whoever answered may have read the keyword and written the page: never a rank.
            env.lastFailureDetail = client.failureText(result);
            if (!proxy) return giveUp(CheckFailure::Certificate);
            // That proxy may be the one reading along; another may reach the engine itself.
            proxies->restAfterFailure(*proxy);
            if (env.seat) env.seat->leave();
            lastProblem = CheckFailure::Certificate;
            continue;
        }
        if (result != 0) {
            if (proxy && client.proxyFailed) {
                proxies->restAfterFailure(*proxy);
                if (env.seat) env.seat->leave();
                lastProblem = CheckFailure::NoProxyLeft;
                continue;  // through the next proxy at once
            }
            lastProblem = CheckFailure::Unreachable;
            env.wait(kRetryWait);
            continue;
        }
        if (body.find(markers::kVerification) != std::string::npos) {
            if (!proxy) return giveUp(CheckFailure::Verification);
            // That address is throttled; another one may still be served.
            proxies->restAfterVerification(*proxy);
            if (env.seat) env.seat->leave();
            lastProblem = CheckFailure::Verification;
            continue;
        }
        if (body.find(markers::kPage) != std::string::npos) {
            page = std::move(body);
            return true;
        }
        lastProblem = CheckFailure::Unreachable;
    }
    return giveUp(lastProblem);
}

int ParseNaturalPage(const std::string& page, int pageNo, STRUCT_SITE& site) {
    if (site.url.empty()) return -1;
    const std::string pattern = ReplaceAll(ReplaceAll(site.url, "http://", ""), "www", "");
    const std::string block = TextBetween(page, markers::kOrganicStart, markers::kOrganicEnd);
    if (!FindNoCase(block, pattern)) {
        // A page that does not mention the site counts as ten positions.
        site.rankNum += 10;
        site.found = false;
        return 0;
    }
    AddressElements elements(block, AddressElements::Form::WithAttributes);
    while (const auto element = elements.next()) {
        std::string citeText(*element);
        if (citeText.find("<b>") != std::string::npos && citeText.find("</b>") != std::string::npos)
            citeText =
                TrimWhitespace(ReplaceAll(TextBetween(citeText, "<b>", "</cite>"), "</b>", ""));
        site.rankNum += 1;
        if (FindNoCase(citeText, pattern)) {
            site.found = true;
            site.rankText = Utf8Prefix(fmt::format("第{0}名，第{1}页", site.rankNum, pageNo),
                                       kRankTextMaxBytes);
            return 1;
        }
    }
    return 0;
}

void AppendNaturalEntries(const std::string& page, int pageNo, std::vector<KeptEntry>& kept) {
    const std::string block = TextBetween(page, markers::kOrganicStart, markers::kOrganicEnd);
    AddressElements elements(block, AddressElements::Form::WithAttributes);
    // Positions run on over the pages, one per element, as the elements come.
    int position = kept.empty() ? 0 : kept.back().position;
    while (const auto element = elements.next())
        kept.push_back({pageNo, ++position, KeptAddressText(*element)});
}

void MarkUnfoundSitesFailed(std::vector<STRUCT_SITE>& sites) {
    for (auto& site : sites)
        if (site.rankText.empty()) site.failed = true;
}

bool ScanNatural(CHttpClient* client, const std::string& keyword, std::vector<STRUCT_SITE>& sites,
                 const ScanEnvironment& env, int* pagesRead, std::vector<KeptEntry>* kept) {
    if (pagesRead) *pagesRead = 0;
    if (kept) kept->clear();
    if (!client) return false;
    // A check that could not be finished keeps no page: what it read is not the whole result.
    const auto fail = [&sites, kept] {
        MarkUnfoundSitesFailed(sites);
        if (kept) kept->clear();
        return false;
    };
    std::string pageUrl = env.endpoints.resultPageUrl(UrlEncodeForm(keyword));
    std::string referer = env.endpoints.firstReferer();
    std::string page;
    for (int pageNo = 1; pageNo <= env.currentPageCount(); ++pageNo) {
        client->url = pageUrl;
        client->referer = referer;
        if (!FetchResultPage(*client, page, env)) return fail();
        // Results with no address to read would make every site "无": the layout has changed.
        if (ItemsWithoutAddresses(TextBetween(page, markers::kOrganicStart, markers::kOrganicEnd),
                                  AddressElements::Form::WithAttributes)) {
            env.lastFailure = CheckFailure::Layout;
            return fail();
        }
        if (kept) AppendNaturalEntries(page, pageNo, *kept);

        bool allDone = true;
        for (auto& site : sites) {
            if (site.found) continue;
            const int result = ParseNaturalPage(page, pageNo, site);
            if (result == 0) allDone = false;
        }
        // The page count is read anew for every page: only the walk says how deep it went.
        if (pagesRead) *pagesRead = pageNo;
        if (allDone) return true;

        if (pageNo != env.currentPageCount()) {
            referer = pageUrl;
            pageUrl = env.endpoints.nextPageBase() +
                      TextBetween(page, markers::kNextLinkStart, markers::kNextLinkEnd);
            env.wait(kPageWait);
        }
    }
    return true;
}

}  // namespace velquist
