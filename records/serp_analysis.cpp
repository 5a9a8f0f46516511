#include "records/serp_analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>

#include "core/database.h"
#include "core/text.h"
#include "records/site_records.h"

namespace velquist {

namespace {

constexpr double kNaturalWeights[] = {30, 15, 10, 7, 5, 4, 3, 2.5, 2, 1.5};
constexpr double kPaidLeftWeights[] = {10, 7, 5};

// One domain over the checks of a period.
struct DomainTally {
    std::int64_t lastKeyword = -1;
    int keywords = 0;
    int checks = 0;
    double ordinalSum = 0;
    KeptPosition best;
    double weight = 0;
};

struct PeriodTally {
    int checks = 0;
    std::vector<DomainTally> domains;  // by domain id
};

// Adds the kept checks of `kind` in `period` to `tally`. The checks come keyword by keyword, so
// a domain's keywords are counted by noticing when its keyword changes. False when a read failed.
bool TallyPeriod(DbConnection& db, const KeptPages& pages, RankKind kind, const SerpPeriod& period,
                 PeriodTally& tally) {
    DbStatement checks(db,
                       "SELECT c.id, c.historyKeywordId FROM serpcheck c JOIN historykeyword k "
                       "ON k.id = c.historyKeywordId WHERE k.kind = ?1 AND c.time >= ?2 AND "
                       "c.time < ?3 ORDER BY c.historyKeywordId, c.time");
    checks.bindInt(1, static_cast<int>(kind));
    checks.bindInt64(2, period.since);
    checks.bindInt64(3, period.until);
    std::vector<std::pair<std::int64_t, std::int64_t>> found;  // check id, keyword id
    int rc;
    while ((rc = checks.step()) == kSqliteRow)
        found.emplace_back(checks.columnInt64(0), checks.columnInt64(1));
    if (rc != kSqliteDone) return false;

    tally.domains.resize(pages.domainCount());
    std::vector<std::uint32_t> seenIn(pages.domainCount(), 0);
    std::uint32_t serial = 0;
    KeptEntryReader entries(db);
    for (const auto& [checkId, keywordId] : found) {
        ++tally.checks;
        ++serial;
        // Entries come best first, so a domain's first entry in a check is its best place there.
        const bool read = entries.forEach(checkId, [&](const KeptEntry& entry) {
            const int domain = pages.domainOf(entry.addressId);
            if (domain < 0 || seenIn[domain] == serial) return;
            seenIn[domain] = serial;
            DomainTally& d = tally.domains[domain];
            if (d.checks == 0 || StandsAbove(entry.at, d.best)) d.best = entry.at;
            ++d.checks;
            d.ordinalSum += entry.ordinal;
            d.weight += PositionWeight(kind, entry.at);
            if (d.lastKeyword != keywordId) {
                d.lastKeyword = keywordId;
                ++d.keywords;
            }
        });
        if (!read) return false;
    }
    return true;
}

double Visibility(RankKind kind, const PeriodTally& tally, int domain) {
    if (tally.checks == 0 || domain < 0 || static_cast<std::size_t>(domain) >= tally.domains.size())
        return 0;
    return 100.0 * tally.domains[domain].weight /
           (tally.checks * PositionWeight(kind, KeptPosition{1, 1}));
}

// A keyword's kept check as the pass detection compares them.
struct CheckView {
    std::int64_t time = 0;
    int pagesRead = 0;
    std::unordered_map<int, KeptPosition> domainBest;   // by domain id
    std::vector<std::optional<KeptPosition>> siteBest;  // by site index
};

bool ReadCheckView(KeptEntryReader& entries, const KeptPages& pages, std::int64_t checkId,
                   std::size_t siteCount, CheckView& view) {
    view.siteBest.assign(siteCount, std::nullopt);
    return entries.forEach(checkId, [&](const KeptEntry& entry) {
        const int domain = pages.domainOf(entry.addressId);
        if (domain >= 0) view.domainBest.try_emplace(domain, entry.at);
        for (const int site : pages.sitesOf(entry.addressId))
            if (!view.siteBest[site]) view.siteBest[site] = entry.at;
    });
}

void FindPasses(RankKind kind, const HistoryKey& key, const KeptPages& pages,
                const CheckView& before, const CheckView& after, std::vector<PassedEvent>& events) {
    for (std::size_t s = 0; s < pages.sites().size(); ++s) {
        const auto& siteBefore = before.siteBest[s];
        const auto& siteAfter = after.siteBest[s];
        // A site not found before has nothing to be passed on; one not found after has dropped.
        if (!siteBefore || !siteAfter) continue;
        // Only a check that read down to where the site stood saw who stood between.
        if (kind == RankKind::Natural && after.pagesRead < siteBefore->page) continue;
        for (const auto& [domain, otherAfter] : after.domainBest) {
            // A domain's best place counts the site's own addresses too, so the site's own
            // domain never stands below it and never passes it.
            if (!StandsAbove(otherAfter, *siteAfter)) continue;
            std::optional<KeptPosition> otherBefore;
            if (const auto it = before.domainBest.find(domain); it != before.domainBest.end())
                otherBefore = it->second;
            if (otherBefore && !StandsAbove(*siteBefore, *otherBefore)) continue;
            events.push_back({key, pages.sites()[s], pages.domainName(domain), *siteBefore,
                              *siteAfter, otherBefore, otherAfter, before.time, after.time});
        }
    }
}

}  // namespace

bool AddressMatchesSite(std::string_view address, std::string_view siteUrl, RankKind kind) {
    std::string site = ReplaceAll(siteUrl, "http://", "");
    if (kind == RankKind::Natural) {
        const std::string pattern = ReplaceAll(site, "www", "");
        return !pattern.empty() && FindNoCase(address, pattern);
    }
    if (const auto slash = site.find('/'); slash != std::string::npos) site.resize(slash);
    const std::string pattern = ReplaceAll(site, "www", "");
    if (!pattern.empty() && FindNoCase(address, pattern)) return true;
    // The scan also takes the host without "www." written right after the element's tag, that is
    // at the start of the address.
    const std::string start = ReplaceAll(site, "www.", "");
    return !start.empty() && address.size() >= start.size() &&
           FindNoCase(address.substr(0, start.size()), start);
}

bool StandsAbove(const KeptPosition& a, const KeptPosition& b) {
    return std::tie(a.page, a.position) < std::tie(b.page, b.position);
}

std::string KeptPositionText(RankKind kind, const KeptPosition& at) {
    if (kind == RankKind::Natural) return std::to_string(at.position);
    return (at.page == 1 ? "左" : "右") + std::to_string(at.position);
}

double PositionWeight(RankKind kind, const KeptPosition& at) {
    if (at.position < 1) return 0;
    if (kind == RankKind::Paid) {
        if (at.page != 1) return 1;
        return at.position <= 3 ? kPaidLeftWeights[at.position - 1] : 3;
    }
    if (at.position <= 10) return kNaturalWeights[at.position - 1];
    if (at.position <= 20) return 1;
    if (at.position <= 30) return 0.5;
    return 0;
}

std::optional<CompetitorReport> LoadCompetitors(const std::string& dbPath, RankKind kind,
                                                const SerpPeriod& period,
                                                std::optional<std::size_t> top) {
    const auto sites = LoadSitesForSettings(dbPath);
    if (!sites) return std::nullopt;
    DbConnection db(dbPath);
    if (!db.isOpen()) return std::nullopt;
    ReadSnapshot snapshot(db);
    if (!snapshot.begun()) return std::nullopt;
    CompetitorReport report;
    const auto kept = HasKeptPages(db);
    if (!kept) return std::nullopt;
    if (!*kept) return report;
    KeptPages pages;
    if (!pages.load(db, *sites, kind)) return std::nullopt;

    PeriodTally current;
    if (!TallyPeriod(db, pages, kind, period, current)) return std::nullopt;
    PeriodTally previous;
    if (period.until > period.since && period.since > kEarliestTime / 2) {
        const SerpPeriod before{period.since - (period.until - period.since), period.since};
        if (!TallyPeriod(db, pages, kind, before, previous)) return std::nullopt;
    }
    report.checks = current.checks;

    std::vector<CompetitorRow> own;
    for (std::size_t domain = 0; domain < pages.domainCount(); ++domain) {
        const DomainTally& tally = current.domains[domain];
        CompetitorRow row;
        for (std::size_t s = 0; s < pages.sites().size(); ++s)
            if (pages.siteDomain(s) == static_cast<int>(domain))
                row.sites.push_back(pages.sites()[s]);
        if (tally.checks == 0 && row.sites.empty()) continue;
        row.domain = pages.domainName(static_cast<int>(domain));
        row.keywords = tally.keywords;
        row.checks = tally.checks;
        row.best = tally.best;
        if (tally.checks > 0) row.averagePosition = tally.ordinalSum / tally.checks;
        row.visibility = Visibility(kind, current, static_cast<int>(domain));
        if (previous.checks > 0)
            row.change = row.visibility - Visibility(kind, previous, static_cast<int>(domain));
        report.rows.push_back(std::move(row));
    }
    std::sort(report.rows.begin(), report.rows.end(),
              [](const CompetitorRow& a, const CompetitorRow& b) {
                  return std::tie(b.visibility, b.keywords, a.domain) <
                         std::tie(a.visibility, a.keywords, b.domain);
              });
    if (top && report.rows.size() > *top) {
        // The user's own rows stay, however far down they are.
        const auto first = report.rows.begin() + static_cast<std::ptrdiff_t>(*top);
        report.rows.erase(
            std::remove_if(first, report.rows.end(),
                           [](const CompetitorRow& row) { return row.sites.empty(); }),
            report.rows.end());
    }
    return report;
}

std::optional<std::vector<PassedEvent>> LoadPassedEvents(const std::string& dbPath, RankKind kind,
                                                         std::int64_t since) {
    const auto sites = LoadSitesForSettings(dbPath);
    if (!sites) return std::nullopt;
    DbConnection db(dbPath);
    if (!db.isOpen()) return std::nullopt;
    ReadSnapshot snapshot(db);
    if (!snapshot.begun()) return std::nullopt;
    std::vector<PassedEvent> events;
    const auto kept = HasKeptPages(db);
    if (!kept) return std::nullopt;
    if (!*kept || sites->empty()) return events;
    KeptPages pages;
    if (!pages.load(db, *sites, kind)) return std::nullopt;

    DbStatement keywords(db,
                         "SELECT id, keyword, plan, unit FROM historykeyword WHERE kind = ?1 "
                         "ORDER BY id");
    keywords.bindInt(1, static_cast<int>(kind));
    std::vector<std::pair<std::int64_t, HistoryKey>> keys;
    int rc;
    while ((rc = keywords.step()) == kSqliteRow)
        keys.emplace_back(keywords.columnInt64(0),
                          HistoryKey{kind, keywords.columnText(1), keywords.columnText(2),
                                     keywords.columnText(3)});
    if (rc != kSqliteDone) return std::nullopt;

    // From the last check before `since`, so that the first one after it has its predecessor.
    DbStatement checks(db,
                       "SELECT id, time, pagesRead FROM serpcheck WHERE historyKeywordId = ?1 AND "
                       "time >= IFNULL((SELECT MAX(time) FROM serpcheck WHERE historyKeywordId = "
                       "?1 AND time < ?2), ?2) ORDER BY time");
    KeptEntryReader entries(db);
    for (const auto& [keywordId, key] : keys) {
        checks.reset();
        checks.bindInt64(1, keywordId);
        checks.bindInt64(2, since);
        std::vector<std::tuple<std::int64_t, std::int64_t, int>> found;
        while ((rc = checks.step()) == kSqliteRow)
            found.emplace_back(checks.columnInt64(0), checks.columnInt64(1), checks.columnInt(2));
        if (rc != kSqliteDone) return std::nullopt;
        std::optional<CheckView> before;
        for (const auto& [checkId, time, pagesRead] : found) {
            CheckView view;
            view.time = time;
            view.pagesRead = pagesRead;
            if (!ReadCheckView(entries, pages, checkId, pages.sites().size(), view))
                return std::nullopt;
            if (before) FindPasses(kind, key, pages, *before, view, events);
            before = std::move(view);
        }
    }
    std::stable_sort(events.begin(), events.end(), [](const PassedEvent& a, const PassedEvent& b) {
        if (a.timeAfter != b.timeAfter) return a.timeAfter < b.timeAfter;
        if (a.key.keyword != b.key.keyword) return a.key.keyword < b.key.keyword;
        if (a.site != b.site) return a.site < b.site;
        return StandsAbove(a.otherAfter, b.otherAfter);
    });
    return events;
}

ReadSnapshot::ReadSnapshot(DbConnection& db) : m_db(db) {
    m_begun = db.execute("BEGIN") == kSqliteOk;
}

ReadSnapshot::~ReadSnapshot() {
    if (m_begun) m_db.execute("COMMIT");
}

std::optional<bool> HasKeptPages(DbConnection& db) {
    DbStatement tables(db,
                       "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                       "('serpdomain', 'serpaddress', 'serpcheck', 'serpentry')");
    if (tables.step() != kSqliteRow) return std::nullopt;
    return tables.columnInt(0) == 4;
}

KeptEntryReader::KeptEntryReader(DbConnection& db)
    : m_entries(db,
                "SELECT page, position, addressId FROM serpentry WHERE checkId = ?1 "
                "ORDER BY page, position") {}

bool KeptEntryReader::forEach(std::int64_t checkId,
                              const std::function<void(const KeptEntry&)>& use) {
    m_entries.reset();
    m_entries.bindInt64(1, checkId);
    int leftSlots = 0;
    int rc;
    while ((rc = m_entries.step()) == kSqliteRow) {
        KeptEntry entry;
        entry.at = {m_entries.columnInt(0), m_entries.columnInt(1)};
        entry.addressId = m_entries.columnInt64(2);
        // Paid slots of the right column come after every left one; natural positions already
        // count over the pages.
        if (entry.at.page == 1) leftSlots = std::max(leftSlots, entry.at.position);
        entry.ordinal = entry.at.page == 1 ? entry.at.position : leftSlots + entry.at.position;
        use(entry);
    }
    m_entries.reset();
    return rc == kSqliteDone;
}

bool KeptPages::load(DbConnection& db, const std::vector<PromotionSite>& sites, RankKind kind) {
    const auto maxId = [&db](const char* sql) -> std::optional<std::int64_t> {
        DbStatement statement(db, sql);
        if (statement.step() != kSqliteRow) return std::nullopt;
        return statement.columnInt64(0);
    };
    const auto domains = maxId("SELECT IFNULL(MAX(id), 0) FROM serpdomain");
    const auto addresses = maxId("SELECT IFNULL(MAX(id), 0) FROM serpaddress");
    if (!domains || !addresses || *domains < 0 || *addresses < 0) return false;
    m_domainNames.assign(static_cast<std::size_t>(*domains) + 1, {});
    m_addressDomain.assign(static_cast<std::size_t>(*addresses) + 1, -1);
    m_sites.clear();
    for (const auto& site : sites) m_sites.push_back(site.url);

    DbStatement names(db, "SELECT id, domain FROM serpdomain");
    int rc;
    while ((rc = names.step()) == kSqliteRow) {
        const auto id = names.columnInt64(0);
        if (id >= 0 && id <= *domains) m_domainNames[id] = names.columnText(1);
    }
    if (rc != kSqliteDone) return false;

    std::vector<std::map<int, int>> siteDomainCounts(m_sites.size());
    DbStatement rows(db, "SELECT id, domainId, address FROM serpaddress");
    while ((rc = rows.step()) == kSqliteRow) {
        const auto id = rows.columnInt64(0);
        const auto domain = rows.columnInt64(1);
        if (id < 0 || id > *addresses || domain < 0 || domain > *domains) continue;
        m_addressDomain[id] = static_cast<int>(domain);
        const std::string_view address = rows.columnView(2);
        for (std::size_t s = 0; s < m_sites.size(); ++s)
            if (AddressMatchesSite(address, m_sites[s], kind)) {
                m_addressSites[id].push_back(static_cast<int>(s));
                ++siteDomainCounts[s][static_cast<int>(domain)];
            }
    }
    if (rc != kSqliteDone) return false;
    m_siteDomain.assign(m_sites.size(), -1);
    for (std::size_t s = 0; s < m_sites.size(); ++s) {
        int most = 0;
        for (const auto& [domain, count] : siteDomainCounts[s])
            if (count > most) {
                most = count;
                m_siteDomain[s] = domain;
            }
    }
    return true;
}

const std::vector<int>& KeptPages::sitesOf(std::int64_t addressId) const {
    static const std::vector<int> none;
    const auto it = m_addressSites.find(addressId);
    return it == m_addressSites.end() ? none : it->second;
}

}  // namespace velquist
