#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/database.h"
#include "core/text.h"  // FormatLocalTime: the times the history gives back
#include "records/rank_types.h"

namespace velquist {

// Every check a run stores is also kept in the rank history, in the same transaction as the
// live results, which each run and each start clear. The history is cleared only by a prune.
//
// Tables (created at start by PrepareDatabase, core/schema.cpp):
//   historykeyword (id, kind, keyword, plan, unit)  a keyword by name; plan and unit are empty
//                                                   for natural keywords
//   historysite (id, url), historyrank (id, rank)   addresses and rank texts, each stored once
//   rankhistory (historyKeywordId, time, siteId, rankId, rankNum, state, pagesRead)
//       one row per keyword, check and site; time in seconds since 1970 (UTC); the key
//       (historyKeywordId, time, siteId) keeps a keyword's checks together in time order.
//       state: a RankState number, or kHistoryStateNotReached (core/schema.h) for a site not
//       found by a check that stopped before the page of the site's rank before it (see
//       HistoryPoint::notReached); it is decided as the check is stored, so every read takes it
//       as it is. pagesRead: the result pages the check read (paid checks: 1); NULL for checks
//       stored before it was kept, whose depth nobody knows. computed: 1 for a row counted
//       afterwards from the check's kept result page (a site added later), 0 for one the
//       check read itself.

// A keyword as the history knows it. A keyword deleted and added again continues its history;
// keywordId numbers are reused and would attach one keyword's history to another.
struct HistoryKey {
    RankKind kind = RankKind::Natural;
    std::string keyword;
    std::string plan;  // paid keywords only
    std::string unit;

    bool operator==(const HistoryKey&) const = default;
};

// One site's outcome as a run stores it; the views must outlive the append.
struct HistoryResult {
    std::string_view url;
    std::string_view rankText;  // the text stored and shown, "无" and "查询失败" included
    int rankNum = 0;
    RankState state = RankState::NotFound;
    bool computed = false;  // counted from a kept result page, not read by a check for the site
};

// Appends checks inside the caller's write transaction, with statements prepared once. It
// remembers the ids it looked up or created, so it must not outlive that transaction: after a
// rollback those ids may belong to nothing. One thread at a time, like its connection.
class RankHistoryAppender {
  public:
    explicit RankHistoryAppender(DbConnection& db);
    ~RankHistoryAppender();
    RankHistoryAppender(const RankHistoryAppender&) = delete;
    RankHistoryAppender& operator=(const RankHistoryAppender&) = delete;

    // One row per result, all at `time`, by a check that read `pagesRead` result pages (0: not
    // known, taken as the first page only). A site not found after a rank on a page beyond them
    // is stored as not reached. A keyword stored twice within one second keeps the later check.
    // False when a write failed: the caller rolls the transaction back.
    bool append(const HistoryKey& key, std::int64_t time, const std::vector<HistoryResult>& results,
                int pagesRead = 0);
    // The keyword's historykeyword id, added when it has none; nullopt when that failed.
    std::optional<std::int64_t> keywordId(const HistoryKey& key);

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

struct HistoryPoint {
    std::int64_t time = 0;
    std::string rankText;  // as stored: "无" also for a check that did not reach the site
    int rankNum = 0;
    RankState state = RankState::NotFound;
    int pagesRead = 0;  // result pages the check read; 0: not known (checks stored before)
    // Not found by a check that stopped before the page of the site's previous rank ("不在前N
    // 页"): the site was not looked for where it stood, so this is no standing, like a failed
    // check, and never a loss. state is NotFound.
    bool notReached = false;
    // Counted from the result pages a check kept, for a site added after it (records/
    // kept_pages.h), not read by that check for the site.
    bool computed = false;
};

struct SiteSeries {
    std::string url;
    std::vector<HistoryPoint> points;  // oldest first
};

// A site of a keyword's latest check, with the standing it is compared against.
struct SiteCheck {
    std::string url;
    HistoryPoint latest;
    // The site's last finished check before `latest` (neither failed nor not reached); with a
    // `since` time, its last finished check before that time, else its first one from then on.
    // Empty when there is none.
    std::optional<HistoryPoint> previous;
};

struct KeywordCheck {
    HistoryKey key;
    std::int64_t time = 0;         // of the latest check; 0 when the keyword has no history
    std::vector<SiteCheck> sites;  // the sites of the latest check, by url
};

inline constexpr std::int64_t kEarliestTime = std::numeric_limits<std::int64_t>::min();

// Reads the history over a connection of its own; one thread at a time. Every call is its own
// short read, so a reader kept open never holds a lock between calls. Failed reads give nullopt.
class RankHistoryReader {
  public:
    explicit RankHistoryReader(const std::string& dbPath);
    ~RankHistoryReader();
    RankHistoryReader(const RankHistoryReader&) = delete;
    RankHistoryReader& operator=(const RankHistoryReader&) = delete;

    bool isOpen() const;
    // The keywords of a kind that have history, in the order they were first checked.
    std::optional<std::vector<HistoryKey>> keywords(RankKind kind);
    // One keyword's checks from `since` on, per site by url. A keyword without history has none.
    std::optional<std::vector<SiteSeries>> series(const HistoryKey& key,
                                                  std::int64_t since = kEarliestTime);
    // The keyword's latest check and each site's standing before it (see SiteCheck). With
    // `since`, a keyword not checked since then has no sites.
    std::optional<KeywordCheck> latestCheck(const HistoryKey& key,
                                            std::optional<std::int64_t> since = std::nullopt);
    // latestCheck for every key, in the order given, as one read: the same snapshot throughout.
    std::optional<std::vector<KeywordCheck>> latestChecks(
        const std::vector<HistoryKey>& keys, std::optional<std::int64_t> since = std::nullopt);
    // latestChecks without holding them all at once: `use` gets each key's index and check in
    // turn, within the same one read. False when the read failed; `use` may have had some by then.
    bool forEachLatestCheck(const std::vector<HistoryKey>& keys,
                            const std::function<void(std::size_t, KeywordCheck&&)>& use,
                            std::optional<std::int64_t> since = std::nullopt);
    // Whether any check of any keyword holds this address.
    std::optional<bool> knowsSite(const std::string& url);

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// For a page: the latest check of every listed keyword with each site's previous standing, in
// the order given, over one connection and one read. Keywords without history have no sites.
std::optional<std::vector<KeywordCheck>> LoadLatestChecks(const std::string& dbPath,
                                                          const std::vector<HistoryKey>& keys);
// For a chart: one keyword's series per site.
std::optional<std::vector<SiteSeries>> LoadRankSeries(const std::string& dbPath,
                                                      const HistoryKey& key,
                                                      std::int64_t since = kEarliestTime);

// Standings order the checks: rank 1 is best, then by rank number (a paid left slot before
// every right slot), and "无" below every rank. A failed or a not reached check has no standing.
inline constexpr long long kNotFoundStanding = 1'000'000;
std::optional<long long> Standing(const HistoryPoint& point);
// How far a site moved up from `before` to `after` (negative: down); nullopt when either check
// failed. A newly found site gains more than any move between ranks, a newly lost one loses more.
std::optional<long long> StandingGain(const HistoryPoint& before, const HistoryPoint& after);

// Whether a check that read `pagesRead` result pages (0: not known, taken as the first page
// only) and did not find a site reached the page of the site's standing before it, so that the
// site is lost from there. Only a natural rank past those pages is out of reach.
bool ReachesStanding(int pagesRead, const HistoryPoint& standing);
// What a check not reaching its site says: "不在前2页"; "不在所查页内" when the depth is not known.
std::string NotReachedText(int pagesRead);
// The text a check shows: its stored text, or NotReachedText for a check that did not reach it.
std::string ShownRankText(const HistoryPoint& point);

struct RankChange {
    HistoryKey key;
    std::string url;
    HistoryPoint before;
    HistoryPoint after;
    long long gain = 0;
};

// A change in a word or two: "新上榜", "掉出", "↑11", "↓2"; an arrow alone for a paid slot that
// moved between the two columns, whose slots are not counted in one line.
std::string RankChangeText(const RankChange& change);

// The sites whose standing differs between `previous` and `latest`, best gains first: newly
// found sites (best new rank first), then moves up, moves down, and newly lost sites last.
// Sites whose latest check failed, or that have nothing to compare with, are left out.
std::vector<RankChange> FindRankChanges(const std::vector<KeywordCheck>& checks);

// Every keyword of a kind that moved, as FindRankChanges orders them; with `since`, against each
// site's standing at that time (see SiteCheck), leaving out keywords not checked since.
std::optional<std::vector<RankChange>> LoadRankChanges(
    const std::string& dbPath, RankKind kind, std::optional<std::int64_t> since = std::nullopt);

// Removes every check before `before` and the keywords, sites and texts no check uses any more,
// in one write transaction. Returns the rows removed.
std::optional<long long> PruneRankHistory(const std::string& dbPath, std::int64_t before);

// "YYYY-MM-DD" (local midnight) or "YYYY-MM-DD HH:MM:SS" in local time; nullopt for anything
// else, or a date that does not exist.
std::optional<std::int64_t> ParseLocalTime(std::string_view text);

}  // namespace velquist
