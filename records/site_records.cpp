#include "records/site_records.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <stdexcept>
#include <string_view>

#include "core/database.h"
#include "core/process_state.h"
#include "core/text.h"
#include "records/kept_pages.h"

namespace velquist {

bool ComesFirstInSiteList(const PromotionSite& a, const PromotionSite& b) { return a.url < b.url; }

void SortSiteList(std::vector<PromotionSite>& sites) {
    std::stable_sort(sites.begin(), sites.end(), ComesFirstInSiteList);
}

namespace {

// SQLite compares texts as memcmp does, which is the order of ComesFirstInSiteList; entry order
// only separates rows of the same address.
constexpr const char* kSitesInListOrder =
    "SELECT url, selected FROM website ORDER BY url ASC, urlid ASC";

}  // namespace

int ReloadSiteList(const std::string& dbPath) {
    DbConnection db;
    if (!db.open(dbPath)) return 0;
    const int count = ReadSingleInt(db, "SELECT COUNT(*) FROM website");
    std::vector<PromotionSite> sites;
    sites.reserve(static_cast<std::size_t>(std::max(count, 0)));
    DbStatement select(db, kSitesInListOrder);
    for (int rc = select.step(); rc == kSqliteRow; rc = select.step()) {
        if (select.columnIsNull(0)) continue;
        sites.push_back({select.columnText(0), select.columnInt(1)});
    }
    Process().setPromotionSites(std::move(sites));
    return count;
}

namespace {

// The sites in list order; nullopt when the read ends in an error, because saving a shortened
// list would lose the missing sites.
std::optional<std::vector<PromotionSite>> ReadSitesInListOrder(DbConnection& db) {
    const int count = ReadSingleInt(db, "SELECT COUNT(*) FROM website");
    std::vector<PromotionSite> sites;
    sites.reserve(static_cast<std::size_t>(std::max(count, 0)));
    DbStatement select(db, kSitesInListOrder);
    int rc = select.step();
    for (; rc == kSqliteRow; rc = select.step())
        sites.push_back({select.columnText(0), select.columnInt(1)});
    if (rc != kSqliteDone) return std::nullopt;
    return sites;
}

// "DELETE FROM website" and one insert per site; the caller owns the transaction.
bool WriteSites(DbConnection& db, const std::vector<PromotionSite>& sites) {
    {
        DbStatement clear(db, "DELETE FROM website");
        if (!StepSucceeded(clear.step())) return false;
    }
    DbStatement insert(db, "INSERT INTO website (urlid,url,selected) VALUES (?,?,?)");
    for (std::size_t position = 0; position < sites.size(); ++position) {
        insert.bindInt(1, static_cast<int>(position));
        insert.bindText(2, sites[position].url);
        insert.bindInt(3, sites[position].selected);
        const int rc = insert.step();
        insert.reset();
        if (!StepSucceeded(rc)) return false;
    }
    return true;
}

}  // namespace

std::optional<std::vector<PromotionSite>> LoadSitesForSettings(const std::string& dbPath) {
    DbConnection db;
    if (!db.open(dbPath)) return std::nullopt;
    return ReadSitesInListOrder(db);
}

bool SaveSites(const std::string& dbPath, const std::vector<PromotionSite>& sites) {
    DbConnection db;
    if (!db.open(dbPath)) return false;
    WriteTransaction transaction(db);
    if (!transaction.begun() || !WriteSites(db, sites)) return false;
    return transaction.commit();
}

namespace {

bool IsAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A host label: letters, digits and inner hyphens.
bool IsHostLabel(std::string_view label) {
    if (label.empty() || !IsAsciiAlnum(label.front()) || !IsAsciiAlnum(label.back())) return false;
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return c == '-' || IsAsciiAlnum(c); });
}

bool IsAcceptedTopLevelDomain(std::string_view name) {
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto isLetter = [](char c) { return c >= 'a' && c <= 'z'; };
    if (lower.size() == 2) return isLetter(lower[0]) && isLetter(lower[1]);
    static constexpr std::string_view kNames[] = {"com", "xyz", "net", "edu", "biz",
                                                  "gov", "org", "asia", "int", "info"};
    return std::find(std::begin(kNames), std::end(kNames), lower) != std::end(kNames);
}

}  // namespace

// Written out by hand rather than with a regular-expression library, so that the programs that
// only read the database need not load one: labels ending in ".", a known or two-letter
// top-level domain, then nothing or a path from its "/" on (any bytes, also line ends).
bool IsValidSiteAddress(const std::string& utf8) {
    const std::string_view text(utf8);
    const std::string_view host = text.substr(0, text.find('/'));
    const std::size_t lastDot = host.rfind('.');
    if (lastDot == std::string_view::npos) return false;
    if (!IsAcceptedTopLevelDomain(host.substr(lastDot + 1))) return false;
    std::string_view labels = host.substr(0, lastDot + 1);
    while (!labels.empty()) {
        const std::size_t dot = labels.find('.');
        if (!IsHostLabel(labels.substr(0, dot))) return false;
        labels.remove_prefix(dot + 1);
    }
    return true;
}

namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithHttpNoCase(std::string_view text) {
    constexpr std::string_view kScheme = "http://";
    if (text.size() < kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i)
        if (AsciiLower(text[i]) != kScheme[i]) return false;
    return true;
}

}  // namespace

std::string CleanSiteAddress(const std::string& typed) {
    const std::string trimmed = TrimWhitespace(typed);
    std::string url;
    url.reserve(trimmed.size());
    for (std::size_t at = 0; at < trimmed.size();) {
        if (StartsWithHttpNoCase(std::string_view(trimmed).substr(at))) {
            at += 7;
            continue;
        }
        url += trimmed[at++];
    }
    const std::size_t hostEnd = std::min(url.find('/'), url.size());
    for (std::size_t i = 0; i < hostEnd; ++i) url[i] = AsciiLower(url[i]);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

SiteCheckResult CheckNewSite(const std::string& typed, const std::vector<PromotionSite>& current) {
    SiteCheckResult result;
    std::string url = CleanSiteAddress(typed);
    if (url.empty()) {
        // A scheme alone leaves nothing to name; the text is named as typed then.
        const std::string trimmed = TrimWhitespace(typed);
        result.message =
            trimmed.empty() ? std::string(kSiteEmpty) : fmt::format(kSiteInvalidFormat, trimmed);
        return result;
    }
    if (!IsValidSiteAddress(url)) {
        result.message = fmt::format(kSiteInvalidFormat, url);
        return result;
    }
    const bool duplicate =
        std::any_of(current.begin(), current.end(), [&url](const PromotionSite& site) {
            return CleanSiteAddress(site.url) == url;
        });
    if (duplicate) {
        result.message = fmt::format(kSiteDuplicateFormat, url);
        return result;
    }
    result.accepted = true;
    result.url = std::move(url);
    return result;
}

std::optional<std::size_t> FindSite(const std::vector<PromotionSite>& sites,
                                    const std::string& urlOrPosition) {
    const auto byUrl = std::find_if(sites.begin(), sites.end(), [&](const PromotionSite& site) {
        return site.url == urlOrPosition;
    });
    if (byUrl != sites.end()) return static_cast<std::size_t>(byUrl - sites.begin());
    const std::string cleaned = CleanSiteAddress(urlOrPosition);
    const auto sameSite = std::find_if(sites.begin(), sites.end(), [&](const PromotionSite& site) {
        return !cleaned.empty() && CleanSiteAddress(site.url) == cleaned;
    });
    if (sameSite != sites.end()) return static_cast<std::size_t>(sameSite - sites.begin());
    // A valid address always holds a dot, so an all-digit text can only be a position.
    std::size_t position = 0;
    const char* first = urlOrPosition.data();
    const char* last = first + urlOrPosition.size();
    const auto [end, error] = std::from_chars(first, last, position);
    if (urlOrPosition.empty() || error != std::errc() || end != last) return std::nullopt;
    if (position < 1 || position > sites.size()) return std::nullopt;
    return position - 1;
}

namespace {

// What an edit of the stored list decided; a refusal's text waits until the database is free.
struct EditDecision {
    SiteEditStatus status = SiteEditStatus::Saved;
    std::string refusal;
};

// Reads, edits and writes the stored list inside one write transaction, so an edit made by
// another process meanwhile is neither lost nor overwritten with a stale list. Nothing is shown
// before the transaction has ended and the connection is closed: a message box waits for the
// user, and every worker and every other copy of the program would wait on the lock with it.
template <typename Edit>
SiteEditStatus EditSites(const std::string& dbPath, UserNotifier& notifier, Edit edit) {
    const EditDecision decision = [&]() -> EditDecision {
        const EditDecision failed{SiteEditStatus::SaveFailed, {}};
        DbConnection db;
        if (!db.open(dbPath)) return failed;
        WriteTransaction transaction(db);
        if (!transaction.begun()) return failed;
        auto sites = ReadSitesInListOrder(db);
        if (!sites) return failed;
        EditDecision edited = edit(*sites);
        if (edited.status != SiteEditStatus::Saved) return edited;
        if (!WriteSites(db, *sites) || !transaction.commit()) return failed;
        return edited;
    }();
    switch (decision.status) {
        case SiteEditStatus::Saved:
            Process().siteColumnCount = ReloadSiteList(dbPath);
            break;
        case SiteEditStatus::Refused:
            notifier.showMessage(decision.refusal);
            break;
        case SiteEditStatus::SaveFailed:
            notifier.showMessage(kSiteSaveFailed);
            break;
        case SiteEditStatus::NotFound:
            break;
    }
    return decision.status;
}

// A read of the list for the early duplicate check waits this long at most. A writer holding
// the write lock does not block it; only a commit in progress does, briefly.
constexpr int kEarlyReadWaitMs = 250;

// The refusal of `typed` decided before anything is locked: emptiness and shape need only the
// text, and a duplicate is looked for in a plain read. `edited` names the site being changed,
// which is no duplicate of its own new address. nullopt when the address passes here or the list
// cannot be read now; the edit checks again under the lock, where another process may have
// stored the same address meanwhile.
std::optional<std::string> EarlyRefusal(const std::string& dbPath, const std::string& typed,
                                        const std::string* edited) {
    SiteCheckResult check = CheckNewSite(typed, {});
    if (!check.accepted) return std::move(check.message);
    DbConnection db;
    if (!db.open(dbPath)) return std::nullopt;
    sqlite3_busy_timeout(db.handle(), kEarlyReadWaitMs);
    auto sites = ReadSitesInListOrder(db);
    if (!sites) return std::nullopt;
    if (edited) {
        const auto index = FindSite(*sites, *edited);
        if (!index) return std::nullopt;
        sites->erase(sites->begin() + static_cast<std::ptrdiff_t>(*index));
    }
    check = CheckNewSite(typed, *sites);
    if (!check.accepted) return std::move(check.message);
    return std::nullopt;
}

}  // namespace

namespace {

// A site new to the list gets its ranks from the result pages earlier checks kept.
void FillNewSitePast(const std::string& dbPath, const std::string& url) {
    // The site is stored either way; without its past it simply starts with the next run.
    if (!FillSitePastFromKeptPages(dbPath, url))
        std::cerr << "velquist: the kept result pages could not give " << url
                  << " its past ranks\n";
}

}  // namespace

SiteEditStatus AddSite(const std::string& dbPath, const std::string& typed,
                       UserNotifier& notifier) {
    if (auto refusal = EarlyRefusal(dbPath, typed, nullptr)) {
        notifier.showMessage(*refusal);
        return SiteEditStatus::Refused;
    }
    std::string added;
    const SiteEditStatus status =
        EditSites(dbPath, notifier, [&](std::vector<PromotionSite>& sites) -> EditDecision {
            SiteCheckResult check = CheckNewSite(typed, sites);
            if (!check.accepted) return {SiteEditStatus::Refused, std::move(check.message)};
            added = check.url;
            sites.push_back({std::move(check.url), 1});
            return {};
        });
    if (status == SiteEditStatus::Saved) FillNewSitePast(dbPath, added);
    // Success is only reported once the site is really stored.
    if (status == SiteEditStatus::Saved) notifier.showMessage(kSiteAdded, "");
    return status;
}

SiteEditStatus SetSiteEnabled(const std::string& dbPath, const std::string& urlOrPosition,
                              bool enabled, UserNotifier& notifier) {
    std::string url;
    const SiteEditStatus status =
        EditSites(dbPath, notifier, [&](std::vector<PromotionSite>& sites) -> EditDecision {
            const auto index = FindSite(sites, urlOrPosition);
            if (!index) return {SiteEditStatus::NotFound, {}};
            sites[*index].selected = enabled ? 1 : 0;
            url = sites[*index].url;
            return {};
        });
    // The checks made while it was disabled kept their pages: it gets its ranks from them.
    if (status == SiteEditStatus::Saved && enabled) FillNewSitePast(dbPath, url);
    return status;
}

SiteEditStatus ModifySite(const std::string& dbPath, const std::string& urlOrPosition,
                          const std::string& typed, UserNotifier& notifier) {
    if (auto refusal = EarlyRefusal(dbPath, typed, &urlOrPosition)) {
        notifier.showMessage(*refusal);
        return SiteEditStatus::Refused;
    }
    return EditSites(dbPath, notifier, [&](std::vector<PromotionSite>& sites) -> EditDecision {
        const auto index = FindSite(sites, urlOrPosition);
        if (!index) return {SiteEditStatus::NotFound, {}};
        // The edited site itself is no duplicate of its new address.
        std::vector<PromotionSite> others = sites;
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(*index));
        SiteCheckResult check = CheckNewSite(typed, others);
        if (!check.accepted) return {SiteEditStatus::Refused, std::move(check.message)};
        sites[*index].url = std::move(check.url);
        return {};
    });
}

SiteEditStatus RemoveSite(const std::string& dbPath, const std::string& urlOrPosition,
                          UserNotifier& notifier) {
    return EditSites(dbPath, notifier, [&](std::vector<PromotionSite>& sites) -> EditDecision {
        const auto index = FindSite(sites, urlOrPosition);
        if (!index) return {SiteEditStatus::NotFound, {}};
        sites.erase(sites.begin() + static_cast<std::ptrdiff_t>(*index));
        return {};
    });
}

}  // namespace velquist
