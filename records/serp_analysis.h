#pragma once

// What the kept result pages say about the other sites: which domains compete with the user's
// sites and how visible each is, and who passed a site between two checks of a keyword.
//
// Tables (beside the rank history, in the same database):
//   serpdomain (id, domain)                 registrable domains, each stored once
//   serpaddress (id, address, domainId)     displayed addresses, each stored once
//   serpcheck (id, historyKeywordId, time, pagesRead, entryCount, entries)
//       one row per SUCCEEDED check of a keyword (historykeyword, see records/rank_history.h);
//       a failed check keeps none, so it is in no sum below. `entries` packs its entries
//       (core/kept_entry_list.h), each an address id, a page and a position:
//       natural: page = result page, position = absolute position over the pages read;
//       paid: page = column (1 左, 2 右), position = slot in that column
// A database without these tables has kept no pages: every read gives an empty answer.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/database.h"
#include "core/promotion_site.h"
#include "records/kept_pages.h"  // AddressMatchesSite
#include "records/rank_history.h"
#include "records/rank_types.h"

namespace velquist {

// A place on a kept page. Natural: `page` is the result page, `position` the absolute position
// from 1. Paid: `page` is the column (1 左, 2 右), `position` the slot in it.
struct KeptPosition {
    int page = 0;
    int position = 0;

    bool operator==(const KeptPosition&) const = default;
};

// Whether `a` stands above `b`: a lower position; paid, every left slot above every right one.
bool StandsAbove(const KeptPosition& a, const KeptPosition& b);

// "7" for a natural position, "左3" or "右1" for a paid slot.
std::string KeptPositionText(RankKind kind, const KeptPosition& at);

// The click-through weight of a place. Natural by position: 30, 15, 10, 7, 5, 4, 3, 2.5, 2, 1.5,
// then 1 to 20, 0.5 to 30, 0 beyond. Paid: 左1 10, 左2 7, 左3 5, 左4 and below 3, 右 any 1.
double PositionWeight(RankKind kind, const KeptPosition& at);

// A period of check times, seconds since 1970: from `since` (included) to `until` (excluded).
struct SerpPeriod {
    std::int64_t since = 0;
    std::int64_t until = 0;
};

struct CompetitorRow {
    std::string domain;
    int keywords = 0;  // keywords with a kept check of the period that shows the domain
    int checks = 0;    // such checks
    // Over the checks that show it, the domain's best place in each. Paid: the ad's number on
    // the page, left column first.
    double averagePosition = 0;
    KeptPosition best;
    double visibility = 0;  // percent: the weights it earned / the weight of place 1, per check
    // Visibility minus that of the period of the same length just before; nullopt when that
    // period has no kept check.
    std::optional<double> change;
    std::vector<std::string> sites;  // the promotion sites on this domain, in site-list order
    // With steps asked for: the visibility in each step of the period, by the checks of that
    // step alone (0 in a step without checks).
    std::vector<double> stepVisibility;
};

struct CompetitorReport {
    int checks = 0;  // kept checks in the period: the visibility's denominator counts them
    std::vector<CompetitorRow> rows;
    // With steps asked for: the kept checks of each step, the i-th step starting at
    // period.since + i * step.
    std::vector<int> stepChecks;
};

// Every domain of the kept checks of `kind` in `period`, by visibility, then keywords, then
// domain. With `top`, the first `top` rows and the rows of the user's own sites after them. A
// site's domain is the domain of the kept addresses it matches most often; a site whose domain
// is known but unseen in the period has a row of zeros. With `step` (seconds, above 0), each row
// also has its visibility per step of the period, read in the same pass, for a chart over time.
// nullopt when the database cannot be read.
std::optional<CompetitorReport> LoadCompetitors(const std::string& dbPath, RankKind kind,
                                                const SerpPeriod& period,
                                                std::optional<std::size_t> top = std::nullopt,
                                                std::int64_t step = 0);

// Another domain came above a promotion site between two consecutive kept checks of a keyword.
struct PassedEvent {
    HistoryKey key;
    std::string site;    // the promotion site's address
    std::string domain;  // the domain that passed it
    KeptPosition siteBefore;
    KeptPosition siteAfter;
    std::optional<KeptPosition> otherBefore;  // nullopt: not on the pages read before
    KeptPosition otherAfter;
    std::int64_t timeBefore = 0;
    std::int64_t timeAfter = 0;
};

// The passes of `kind` whose later check is at or after `since`, by that check's time, then
// keyword, site and the other's new place. Consecutive kept checks are compared, so a failed
// check between them is passed over. A pass needs the site found by both checks, the other
// domain below it or not on the pages read before and above it after, and a later check that
// read the page of the site's place before: a shallower check never makes one. A site that
// disappears has dropped, not been passed. nullopt when the database cannot be read.
std::optional<std::vector<PassedEvent>> LoadPassedEvents(const std::string& dbPath, RankKind kind,
                                                         std::int64_t since = kEarliestTime);

// Reading the kept pages, for the analyses and the export.

// A deferred read transaction, so every statement of one answer reads the same snapshot; it
// ends when the object goes.
class ReadSnapshot {
  public:
    explicit ReadSnapshot(DbConnection& db);
    ~ReadSnapshot();
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;
    bool begun() const { return m_begun; }

  private:
    DbConnection& m_db;
    bool m_begun = false;
};

// Whether the database holds the kept pages' tables; nullopt when it cannot be read.
std::optional<bool> HasKeptPages(DbConnection& db);

struct StoredKeptEntry {
    std::int64_t addressId = 0;
    KeptPosition at;
    // The entry's number on the page: natural, its position; paid, left slots first.
    int ordinal = 0;
};

// Reads one kept check's entries, best first, with one statement prepared once.
class KeptEntryReader {
  public:
    explicit KeptEntryReader(DbConnection& db);
    // False when the read failed or the check's list is damaged; `use` may have had some
    // entries by then.
    bool forEach(std::int64_t checkId, const std::function<void(const StoredKeptEntry&)>& use);

  private:
    DbStatement m_lists;
};

// The kept addresses' domains and which promotion sites each address belongs to, read at once.
class KeptPages {
  public:
    bool load(DbConnection& db, const std::vector<PromotionSite>& sites, RankKind kind);

    std::size_t domainCount() const { return m_domainNames.size(); }
    const std::string& domainName(int domain) const { return m_domainNames[domain]; }
    // The domain id of an address; -1 for an address not stored.
    int domainOf(std::int64_t addressId) const {
        return addressId >= 0 && static_cast<std::size_t>(addressId) < m_addressDomain.size()
                   ? m_addressDomain[addressId]
                   : -1;
    }
    // Indexes in sites() of the sites an address belongs to.
    const std::vector<int>& sitesOf(std::int64_t addressId) const;
    const std::vector<std::string>& sites() const { return m_sites; }
    // The domain of the addresses a site matches most often; -1 when it matches none.
    int siteDomain(std::size_t site) const { return m_siteDomain[site]; }

  private:
    std::vector<std::string> m_domainNames;  // by domain id
    std::vector<int> m_addressDomain;        // by address id
    std::unordered_map<std::int64_t, std::vector<int>> m_addressSites;
    std::vector<std::string> m_sites;
    std::vector<int> m_siteDomain;
};

}  // namespace velquist
