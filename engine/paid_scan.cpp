/*
 * Reads the advertisement ranks of sites from the first result page. ScanPaid fetches the page
 * through FetchResultPage and rejects a page whose ad blocks list items but no bare address
 * element. It then has ParsePaidPage rank each site, first in the left column (the top and bottom
 * blocks joined, spaces removed) and then in the right. PaidEntries builds the kept slots from the
 * same two column texts, so slots and ranks agree. A site found in neither column ends with the
 * right column's element count plus 100.
 */
#include "engine/paid_scan.h"

#include <fmt/format.h>

#include "core/text.h"
#include "engine/address_elements.h"
#include "engine/natural_scan.h"
#include "engine/page_markers.h"
#include "records/kept_pages.h"

namespace velquist {

namespace {

std::size_t CountOccurrences(const std::string& text, std::string_view what) {
    std::size_t count = 0;
    // Resumes after the whole match, so overlapping occurrences are not counted: "aaa" holds "aa"
    // once.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

}  // namespace

bool MatchAdBlock(STRUCT_SITE& site, const std::string& block, const std::string& columnWord) {
    // The count starts over for each column, so a right-column match first gets its position
    // within that column alone, before the offset is added.
    site.rankNum = 0;
    std::string address = ReplaceAll(site.url, "http://", "");
    if (const auto slash = address.find('/'); slash != std::string::npos)
        address = address.substr(0, slash);
    const std::string patternA = ReplaceAll(address, "www", "");
    // Matches an address written directly after the opening tag.
    const std::string patternB = ReplaceAll(address, "www.", ">");

    AddressElements elements(block, AddressElements::Form::Bare);
    while (const auto text = elements.next()) {
        site.rankNum += 1;
        if (FindNoCase(*text, patternA) || FindNoCase(*text, patternB)) {
            site.rankText =
                Utf8Prefix(fmt::format("{0}{1}", columnWord, site.rankNum), kRankTextMaxBytes);
            // Right-column ranks lie past every left-column rank by kRightColumnOffset, while
            // rankText keeps the slot number within the column.
            if (columnWord == markers::kRightColumn) site.rankNum += kRightColumnOffset;
            return true;
        }
    }
    // With no match, the rank is the number of elements plus 100: three elements leave 103.
    site.rankNum += 100;
    return false;
}

namespace {

// The two columns as the scan reads them: the left one's blocks joined, without blanks.
std::string LeftAdColumn(const std::string& page) {
    return ReplaceAll(TextBetween(page, markers::kTopAdsStart, markers::kTopAdsEnd) +
                          TextBetween(page, markers::kBottomAdsStart, markers::kBottomAdsEnd),
                      " ", "");
}

std::string RightAdColumn(const std::string& page) {
    return TextBetween(page, markers::kRightAdsStart, markers::kRightAdsEnd);
}

}  // namespace

void PaidEntries(const std::string& page, std::vector<KeptEntry>& kept) {
    kept.clear();
    // Slots counted as MatchAdBlock counts them, so a kept slot is the rank the scan gives.
    for (const auto& [column, text] : {std::pair{kLeftAdColumn, LeftAdColumn(page)},
                                       std::pair{kRightAdColumn, RightAdColumn(page)}}) {
        AddressElements elements(text, AddressElements::Form::Bare);
        int slot = 0;
        while (const auto element = elements.next())
            kept.push_back({column, ++slot, KeptAddressText(*element)});
    }
}

void ParsePaidPage(const std::string& page, STRUCT_SITE& site) {
    if (site.url.empty()) return;
    const std::string right = RightAdColumn(page);
    const std::string left = LeftAdColumn(page);
    // With no ad address tag on the page, the site's record is left untouched, rankNum included.
    if (CountOccurrences(right, markers::kAdAddressTag) == 0 &&
        CountOccurrences(left, markers::kAdAddressTag) == 0)
        return;
    if (!MatchAdBlock(site, left, markers::kLeftColumn))
        MatchAdBlock(site, right, markers::kRightColumn);
}

bool ScanPaid(CHttpClient* client, const std::string& keyword, std::vector<STRUCT_SITE>& sites,
              const ScanEnvironment& env, std::vector<KeptEntry>* kept) {
    if (kept) kept->clear();
    if (!client) return false;
    client->url = env.endpoints.resultPageUrl(UrlEncodeForm(keyword));
    std::string page;
    if (!FetchResultPage(*client, page, env)) {
        MarkUnfoundSitesFailed(sites);
        return false;
    }
    // Ads with no address to read would make every site "无": the layout has changed.
    if (ItemsWithoutAddresses(
            TextBetween(page, markers::kTopAdsStart, markers::kTopAdsEnd) +
                TextBetween(page, markers::kBottomAdsStart, markers::kBottomAdsEnd) +
                TextBetween(page, markers::kRightAdsStart, markers::kRightAdsEnd),
            AddressElements::Form::Bare)) {
        env.lastFailure = CheckFailure::Layout;
        MarkUnfoundSitesFailed(sites);
        return false;
    }
    for (auto& site : sites) ParsePaidPage(page, site);
    // kept is filled only after the fetch and the layout check both pass, so a failed scan leaves
    // it empty.
    if (kept) PaidEntries(page, *kept);
    return true;
}

}  // namespace velquist
