#include "records/serp_analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/database.h"
#include "core/kept_entry_list.h"
#include "core/text.h"
#include "records/site_records.h"

namespace velquist {

namespace {

constexpr double kNaturalWeights[] = {30, 15, 10, 7, 5, 4, 3, 2.5, 2, 1.5};
constexpr double kPaidLeftWeights[] = {10, 7, 5};

// One domain over the checks of a period.
struct DomainTally {
    int keywords = 0;
    int checks = 0;
    double ordinalSum = 0;
    KeptPosition best;
    double weight = 0;
};

// The weight each domain earned in each step: a table while it stays small, else only the pairs
// that earned some.
class StepWeights {
  public:
    void reset(std::size_t domains, std::size_t steps) {
        m_steps = steps;
        m_sparse.clear();
        m_dense.clear();
        if (domains * steps <= kMaxDense) m_dense.assign(domains * steps, 0.0);
    }
    void add(std::size_t domain, std::size_t step, double weight) {
        const std::size_t at = domain * m_steps + step;
        if (m_dense.empty())
            m_sparse[at] += weight;
        else
            m_dense[at] += weight;
    }
    double of(std::size_t domain, std::size_t step) const {
        const std::size_t at = domain * m_steps + step;
        if (!m_dense.empty()) return m_dense[at];
        const auto found = m_sparse.find(at);
        return found == m_sparse.end() ? 0.0 : found->second;
    }

  private:
    static constexpr std::size_t kMaxDense = std::size_t{1} << 22;  // 32 MB
    std::size_t m_steps = 0;
    std::vector<double> m_dense;
    std::unordered_map<std::size_t, double> m_sparse;
};

struct PeriodTally {
    int checks = 0;
    std::vector<DomainTally> domains;  // by domain id
    // When steps are asked for: checks per step, and each domain's weight per step.
    std::int64_t step = 0;
    std::vector<int> stepChecks;
    StepWeights stepWeights;
};

std::size_t StepCount(const SerpPeriod& period, std::int64_t step) {
    if (step <= 0 || period.until <= period.since) return 0;
    return static_cast<std::size_t>((period.until - period.since + step - 1) / step);
}

// A paid entry's number on the page counts the left slots before the right ones; natural
// positions already count over the pages. `leftSlots` carries the check's left slots so far.
int Ordinal(const KeptPosition& at, int& leftSlots) {
    if (at.page == 1) leftSlots = std::max(leftSlots, at.position);
    return at.page == 1 ? at.position : leftSlots + at.position;
}

// Hands a check's packed entries to `use`, best first, with their ordinals. False when the list
// is damaged; `use` may have had some entries by then.
template <typename Use>
bool ForEachPackedEntry(std::string_view packed, std::int64_t count, const Use& use) {
    KeptEntryUnpacker unpacker(packed);
    PackedKeptEntry packedEntry;
    int leftSlots = 0;
    while (unpacker.next(packedEntry)) {
        StoredKeptEntry entry;
        entry.at = {packedEntry.page, packedEntry.position};
        entry.addressId = packedEntry.addressId;
        entry.ordinal = Ordinal(entry.at, leftSlots);
        use(entry);
    }
    return unpacker.endsSoundly(count);
}

// Streams the entries of the checks `ids` (ascending), check by check in that order and best
// first within a check; `use` gets the check's index in `ids`. Checks are stored in time order,
// so a period's checks lie close together by id and are read in one pass over that range; checks
// scattered wider are read one by one. False when a read failed.
bool ForEachEntryOf(DbConnection& db, const std::vector<std::int64_t>& ids,
                    const std::function<void(std::size_t, const StoredKeptEntry&)>& use) {
    if (ids.empty()) return true;
    const std::int64_t first = ids.front();
    const std::int64_t span = ids.back() - first + 1;
    if (span > 4 * static_cast<std::int64_t>(ids.size()) + 1024) {
        KeptEntryReader reader(db);
        for (std::size_t i = 0; i < ids.size(); ++i)
            if (!reader.forEach(ids[i], [&](const StoredKeptEntry& entry) { use(i, entry); }))
                return false;
        return true;
    }
    std::vector<std::int32_t> indexOf(static_cast<std::size_t>(span), -1);
    for (std::size_t i = 0; i < ids.size(); ++i)
        indexOf[ids[i] - first] = static_cast<std::int32_t>(i);
    DbStatement lists(db,
                      "SELECT id, entryCount, entries FROM serpcheck WHERE id >= ?1 AND id <= ?2 "
                      "ORDER BY id");
    lists.bindInt64(1, first);
    lists.bindInt64(2, ids.back());
    int rc;
    while ((rc = lists.step()) == kSqliteRow) {
        const std::int32_t index = indexOf[lists.columnInt64(0) - first];
        if (index < 0) continue;
        if (!ForEachPackedEntry(
                lists.columnBlob(2), lists.columnInt64(1),
                [&](const StoredKeptEntry& entry) { use(static_cast<std::size_t>(index), entry); }))
            return false;
    }
    return rc == kSqliteDone;
}

// Which (domain, keyword) pairs have been seen: a bit each while that stays small, else a set.
class PairsSeen {
  public:
    PairsSeen(std::size_t domains, std::size_t keywords) : m_keywords(keywords) {
        if (domains * keywords <= kMaxBits) m_bits.assign(domains * keywords / 64 + 1, 0);
    }
    // True the first time a pair is marked.
    bool mark(std::size_t domain, std::size_t keyword) {
        const std::uint64_t pair = domain * m_keywords + keyword;
        if (m_bits.empty()) return m_set.insert(pair).second;
        std::uint64_t& word = m_bits[pair / 64];
        const std::uint64_t bit = std::uint64_t{1} << (pair % 64);
        if (word & bit) return false;
        word |= bit;
        return true;
    }

  private:
    static constexpr std::size_t kMaxBits = std::size_t{1} << 28;  // 32 MB
    std::size_t m_keywords;
    std::vector<std::uint64_t> m_bits;
    std::unordered_set<std::uint64_t> m_set;
};

// Adds the kept checks of `kind` in `period` to `tally`, and per step of `step` seconds when it
// is above 0. False when a read failed.
bool TallyPeriod(DbConnection& db, const KeptPages& pages, RankKind kind, const SerpPeriod& period,
                 PeriodTally& tally, std::int64_t step = 0) {
    DbStatement checks(db,
                       "SELECT c.id, c.historyKeywordId, c.time FROM serpcheck c JOIN "
                       "historykeyword k ON k.id = c.historyKeywordId WHERE k.kind = ?1 AND "
                       "c.time >= ?2 AND c.time < ?3 ORDER BY c.id");
    checks.bindInt(1, static_cast<int>(kind));
    checks.bindInt64(2, period.since);
    checks.bindInt64(3, period.until);
    const std::size_t steps = StepCount(period, step);
    tally.step = steps > 0 ? step : 0;
    tally.stepChecks.assign(steps, 0);
    std::vector<std::int64_t> ids;
    std::vector<std::uint32_t> keywordOf;  // by check index: the keyword's own small number
    std::vector<std::uint32_t> stepOf;     // by check index, when steps are asked for
    std::unordered_map<std::int64_t, std::uint32_t> keywordNumbers;
    int rc;
    while ((rc = checks.step()) == kSqliteRow) {
        ids.push_back(checks.columnInt64(0));
        const auto [it, added] = keywordNumbers.try_emplace(
            checks.columnInt64(1), static_cast<std::uint32_t>(keywordNumbers.size()));
        keywordOf.push_back(it->second);
        if (steps > 0) {
            const auto at =
                static_cast<std::uint32_t>((checks.columnInt64(2) - period.since) / step);
            stepOf.push_back(at);
            ++tally.stepChecks[at];
        }
    }
    if (rc != kSqliteDone) return false;
    checks.finish();

    tally.checks = static_cast<int>(ids.size());
    tally.domains.resize(pages.domainCount());
    if (steps > 0) tally.stepWeights.reset(pages.domainCount(), steps);
    PairsSeen keywordsSeen(pages.domainCount(), keywordNumbers.size());
    std::vector<std::size_t> seenIn(pages.domainCount(), ids.size());
    // Entries come best first, so a domain's first entry in a check is its best place there.
    return ForEachEntryOf(db, ids, [&](std::size_t check, const StoredKeptEntry& entry) {
        const int domain = pages.domainOf(entry.addressId);
        if (domain < 0 || seenIn[domain] == check) return;
        seenIn[domain] = check;
        DomainTally& d = tally.domains[domain];
        if (d.checks == 0 || StandsAbove(entry.at, d.best)) d.best = entry.at;
        ++d.checks;
        d.ordinalSum += entry.ordinal;
        const double weight = PositionWeight(kind, entry.at);
        d.weight += weight;
        if (steps > 0 && weight > 0)
            tally.stepWeights.add(static_cast<std::size_t>(domain), stepOf[check], weight);
        if (keywordsSeen.mark(static_cast<std::size_t>(domain), keywordOf[check])) ++d.keywords;
    });
}

// A share of the weight place 1 would have earned in `checks` checks, in percent.
double VisibilityOf(RankKind kind, double weight, int checks) {
    if (checks == 0) return 0;
    return 100.0 * weight / (checks * PositionWeight(kind, KeptPosition{1, 1}));
}

double Visibility(RankKind kind, const PeriodTally& tally, int domain) {
    if (domain < 0 || static_cast<std::size_t>(domain) >= tally.domains.size()) return 0;
    return VisibilityOf(kind, tally.domains[domain].weight, tally.checks);
}

std::vector<double> StepVisibility(RankKind kind, const PeriodTally& tally, int domain) {
    const std::size_t steps = tally.stepChecks.size();
    std::vector<double> visibility(steps, 0.0);
    for (std::size_t at = 0; at < steps; ++at)
        visibility[at] = VisibilityOf(
            kind, tally.stepWeights.of(static_cast<std::size_t>(domain), at), tally.stepChecks[at]);
    return visibility;
}

// A keyword's kept check as the pass detection compares them.
struct CheckView {
    std::int64_t time = 0;
    int pagesRead = 0;
    std::vector<std::pair<int, KeptPosition>> domainBest;  // domain id and best place, best first
    std::vector<std::optional<KeptPosition>> siteBest;     // by site index
};

// Passes between `before` and `after`; `slotOf` is all -1 on entry and on return (scratch by
// domain id).
void FindPasses(RankKind kind, const HistoryKey& key, const KeptPages& pages,
                const CheckView& before, const CheckView& after, std::vector<int>& slotOf,
                std::vector<PassedEvent>& events) {
    for (std::size_t i = 0; i < before.domainBest.size(); ++i)
        slotOf[before.domainBest[i].first] = static_cast<int>(i);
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
            if (!StandsAbove(otherAfter, *siteAfter)) break;
            std::optional<KeptPosition> otherBefore;
            if (slotOf[domain] >= 0) otherBefore = before.domainBest[slotOf[domain]].second;
            if (otherBefore && !StandsAbove(*siteBefore, *otherBefore)) continue;
            events.push_back({key, pages.sites()[s], pages.domainName(domain), *siteBefore,
                              *siteAfter, otherBefore, otherAfter, before.time, after.time});
        }
    }
    for (const auto& [domain, at] : before.domainBest) slotOf[domain] = -1;
}

// A kept check to compare with the keyword's one before it.
struct PassCheck {
    std::int64_t id = 0;
    std::size_t keyword = 0;  // index in the keyword list
    std::int64_t time = 0;
    int pagesRead = 0;
};

}  // namespace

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
                                                std::optional<std::size_t> top, std::int64_t step) {
    const auto sites = LoadSitesForSettings(dbPath);
    if (!sites) return std::nullopt;
    DbConnection db(dbPath);
    if (!db.isOpen()) return std::nullopt;
    ReadSnapshot snapshot(db);
    if (!snapshot.begun()) return std::nullopt;
    CompetitorReport report;
    report.stepChecks.assign(StepCount(period, step), 0);
    const auto kept = HasKeptPages(db);
    if (!kept) return std::nullopt;
    if (!*kept) return report;
    KeptPages pages;
    if (!pages.load(db, *sites, kind)) return std::nullopt;

    PeriodTally current;
    if (!TallyPeriod(db, pages, kind, period, current, step)) return std::nullopt;
    PeriodTally previous;
    if (period.until > period.since && period.since > kEarliestTime / 2) {
        const SerpPeriod before{period.since - (period.until - period.since), period.since};
        if (!TallyPeriod(db, pages, kind, before, previous)) return std::nullopt;
    }
    report.checks = current.checks;
    report.stepChecks = current.stepChecks;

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
        if (current.step > 0)
            row.stepVisibility = StepVisibility(kind, current, static_cast<int>(domain));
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
    DbStatement start(db,
                      "SELECT IFNULL((SELECT MAX(time) FROM serpcheck WHERE historyKeywordId = ?1 "
                      "AND time < ?2), ?2)");
    DbStatement checks(db,
                       "SELECT id, time, pagesRead FROM serpcheck WHERE historyKeywordId = ?1 AND "
                       "time >= ?2 ORDER BY time");
    std::vector<PassCheck> found;
    // Stored in time order, a keyword's checks are also in id order, and all of them can be
    // read in one pass by id; a history where that is not so is read keyword by keyword.
    bool idsFollowTime = true;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        start.reset();
        start.bindInt64(1, keys[k].first);
        start.bindInt64(2, since);
        if (start.step() != kSqliteRow) return std::nullopt;
        checks.reset();
        checks.bindInt64(1, keys[k].first);
        checks.bindInt64(2, start.columnInt64(0));
        const std::size_t before = found.size();
        while ((rc = checks.step()) == kSqliteRow) {
            found.push_back({checks.columnInt64(0), k, checks.columnInt64(1), checks.columnInt(2)});
            if (found.size() > before + 1 && found.back().id < found[found.size() - 2].id)
                idsFollowTime = false;
        }
        if (rc != kSqliteDone) return std::nullopt;
    }
    start.finish();
    checks.finish();
    if (idsFollowTime)
        std::sort(found.begin(), found.end(),
                  [](const PassCheck& a, const PassCheck& b) { return a.id < b.id; });

    // Each check's view is built from its entries, then compared with its keyword's last one.
    std::vector<std::optional<CheckView>> latest(keys.size());
    std::vector<int> slotOf(pages.domainCount(), -1);
    std::vector<std::size_t> seenIn(pages.domainCount(), found.size());
    CheckView building;
    std::size_t next = 0;  // the check `building` is for
    const auto startCheck = [&] {
        building = CheckView{};
        building.time = found[next].time;
        building.pagesRead = found[next].pagesRead;
        building.siteBest.assign(pages.sites().size(), std::nullopt);
    };
    const auto finishCheck = [&] {
        const std::size_t k = found[next].keyword;
        if (latest[k])
            FindPasses(kind, keys[k].second, pages, *latest[k], building, slotOf, events);
        latest[k] = std::move(building);
        if (++next < found.size()) startCheck();
    };
    const auto take = [&](std::size_t check, const StoredKeptEntry& entry) {
        while (next < check) finishCheck();
        const int domain = pages.domainOf(entry.addressId);
        if (domain >= 0 && seenIn[domain] != check) {
            seenIn[domain] = check;
            building.domainBest.emplace_back(domain, entry.at);
        }
        for (const int site : pages.sitesOf(entry.addressId))
            if (!building.siteBest[site]) building.siteBest[site] = entry.at;
    };
    if (!found.empty()) startCheck();
    std::vector<std::int64_t> ids;
    for (const auto& check : found) ids.push_back(check.id);
    if (idsFollowTime) {
        if (!ForEachEntryOf(db, ids, take)) return std::nullopt;
    } else {
        for (std::size_t i = 0; i < ids.size(); ++i)
            if (!ForEachEntryOf(db, {ids[i]},
                                [&](std::size_t, const StoredKeptEntry& entry) { take(i, entry); }))
                return std::nullopt;
    }
    while (next < found.size()) finishCheck();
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
                       "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name "
                       "IN ('serpdomain', 'serpaddress', 'serpcheck')) + (SELECT COUNT(*) FROM "
                       "pragma_table_info('serpcheck') WHERE name = 'entries')");
    if (tables.step() != kSqliteRow) return std::nullopt;
    return tables.columnInt(0) == 4;
}

KeptEntryReader::KeptEntryReader(DbConnection& db)
    : m_lists(db, "SELECT entryCount, entries FROM serpcheck WHERE id = ?1") {}

bool KeptEntryReader::forEach(std::int64_t checkId,
                              const std::function<void(const StoredKeptEntry&)>& use) {
    m_lists.reset();
    m_lists.bindInt64(1, checkId);
    const int rc = m_lists.step();
    bool sound = rc == kSqliteDone;  // a check without a row has no entries
    if (rc == kSqliteRow)
        sound = ForEachPackedEntry(m_lists.columnBlob(1), m_lists.columnInt64(0), use);
    m_lists.reset();
    return sound;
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
