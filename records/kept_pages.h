#pragma once

// The result pages each succeeded check read, kept beside its rank history so that a keyword's
// results can be shown again, competitors compared, and a site added later given its past.
//
// Tables (created with the rank history's, core/schema.cpp EnsureRankHistoryTables):
//   serpdomain (id, domain)                 registrable domains, each stored once
//   serpaddress (id, address, domainId)     displayed addresses, each stored once
//   serpcheck (id, historyKeywordId, time, pagesRead, entryCount, entries)
//       one row per succeeded check; historyKeywordId and time are those of the check's
//       rankhistory rows. A failed check has none; a succeeded one with an empty page has a row
//       and no entries. `entries` packs the check's entries (address id, page, position; see
//       KeptEntry, records/rank_types.h) as core/kept_entry_list.h describes, `entryCount` says
//       how many it holds.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/database.h"
#include "core/promotion_site.h"
#include "records/rank_history.h"
#include "records/rank_types.h"

namespace velquist {

// The address an element shows: its text with every tag removed and blanks trimmed;
// "<cite class=x><b>www.a.com</b>/p</cite>" -> "www.a.com/p".
std::string KeptAddressText(std::string_view element);

// Whether a kept address is one of `siteUrl`'s results, by the rule the scan of `kind` finds
// the site with: natural, the site's address without "http://" and "www" appears in it (letter
// case aside); paid, its host without "http://" and "www" does, or the host without "www."
// begins it. An empty site matches nothing.
bool AddressMatchesSite(std::string_view address, std::string_view siteUrl, RankKind kind);

// The promotion sites a kept address belongs to, as entered and joined by ", ": several of the
// user's sites may match one address. Empty for someone else's.
std::string MatchingSites(const std::vector<PromotionSite>& sites, std::string_view address,
                          RankKind kind);

// "左3", "右1": a paid entry's column and slot.
std::string PaidSlotText(int column, int slot);

// Writes kept pages inside the caller's write transaction, with statements prepared once.
// Addresses and domains are looked up once per writer; it must not outlive the transaction.
class KeptPageWriter {
  public:
    explicit KeptPageWriter(DbConnection& db);
    ~KeptPageWriter();
    KeptPageWriter(const KeptPageWriter&) = delete;
    KeptPageWriter& operator=(const KeptPageWriter&) = delete;

    // Keeps a succeeded check's entries under the keyword's check at `time`, replacing what an
    // earlier check in the same second kept. With `succeeded` false, nothing is kept and any
    // page kept at that second goes, as the check's rows there are now the failed one's.
    // False when a write failed: the caller rolls back.
    bool write(std::int64_t historyKeywordId, std::int64_t time, int pagesRead,
               const std::vector<KeptEntry>& entries, bool succeeded);

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The addresses and domains of kept entries by address id, each read once per book.
class KeptAddressBook {
  public:
    struct Address {
        std::string address;
        std::string domain;  // empty when its domain is not stored
    };
    explicit KeptAddressBook(DbConnection& db);
    // nullptr when the id names no stored address or the read failed; problem() says which.
    const Address* find(std::int64_t addressId);
    const std::string& problem() const { return m_problem; }

  private:
    DbStatement m_find;
    std::unordered_map<std::int64_t, Address> m_known;
    std::string m_problem;
};

struct KeptRow {
    int page = 0;
    int position = 0;
    std::string address;
    std::string domain;
};

struct KeptCheck {
    std::int64_t time = 0;
    int pagesRead = 0;
    std::vector<KeptRow> rows;  // by page, then position
};

// A keyword's kept check at or before a time, the kept check before that one, and what its
// history says of its latest check by then.
struct KeptCheckLookup {
    std::optional<KeptCheck> check;
    std::optional<KeptCheck> previous;
    std::optional<std::int64_t> lastCheckTime;  // latest check in the rank history, kept or not
    bool lastCheckFailed = false;               // any site of that check failed
};

// What is said of a keyword without a kept page whose last check failed.
inline constexpr const char* kLastCheckFailedText = "该关键词最近一次查询失败，未保存搜索结果";

// nullopt when the database cannot be read or a kept list is damaged (`problem`, when given,
// then says how); a keyword without history has an empty lookup.
std::optional<KeptCheckLookup> LoadKeptCheck(const std::string& dbPath, const HistoryKey& key,
                                             std::optional<std::int64_t> atOrBefore,
                                             std::string* problem = nullptr);

// The rank a site had in a kept check, counted the way the scan counts: natural, ten for each
// page read without the site before its page and one per address on it ("第N名，第P页"), "无"
// when not on the pages read; paid, the left column's slots, then the right's ("左N", "右N").
struct KeptRank {
    std::string rankText;
    int rankNum = 0;
    RankState state = RankState::NotFound;
};
KeptRank RankInKeptCheck(const std::vector<KeptEntry>& entries, int pagesRead,
                         std::string_view siteUrl, RankKind kind);

// Gives a site the ranks it had in every kept check that has no row for it yet, computed from
// the kept pages and marked as such, in one write transaction. Returns the rows added; nullopt
// when nothing could be written.
std::optional<long long> FillSitePastFromKeptPages(const std::string& dbPath,
                                                   const std::string& siteUrl);

// Removes the kept pages of checks before `before` and the addresses and domains no entry uses
// any more, on the caller's write transaction. False when a write failed.
bool PruneKeptPages(DbConnection& db, std::int64_t before);

}  // namespace velquist
