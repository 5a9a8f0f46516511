/*
 * Records rank checks in SQLite and reads them back as latest-versus-previous standings, series
 * and ranked lists of changes. The appender stores each keyword, site address and rank text once
 * in the historykeyword, historysite and historyrank tables, then writes one rankhistory row per
 * site per check that refers to them by id. A natural not-found result becomes the not-reached
 * state when the check stopped before the page of the site's last standing. The reader finds a
 * keyword's id and walks its rows newest first to pair each site's latest point with the one it is
 * compared with, caching texts by id for one read. Pruning deletes old rows and then every
 * dictionary row no longer used, which is why the reader's caches are cleared between reads.
 */
#include "records/rank_history.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <tuple>
#include <unordered_map>

#include "core/schema.h"  // kHistoryStateNotReached
#include "records/kept_pages.h"

namespace velquist {

namespace {

// A prepared statement with the 64-bit binds and columns that times need. Bound texts are not
// copied: they must stay alive until the statement is reset.
class Statement {
  public:
    // Drops any earlier statement first, so a failed prepare leaves the object empty. After that
    // every bind and reset does nothing and step returns SQLITE_MISUSE. Finalizing a null
    // statement is harmless.
    bool prepare(sqlite3* db, std::string_view sql) {
        m_handle.reset();
        sqlite3_stmt* raw = nullptr;
        if (db && sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) ==
                      SQLITE_OK)
            m_handle.reset(raw);
        else
            sqlite3_finalize(raw);
        return m_handle != nullptr;
    }
    // Prepares on first use, so statements a call never needs cost nothing.
    Statement& ready(sqlite3* db, std::string_view sql) {
        // Later calls ignore `sql` once a prepare has succeeded; a failed prepare is retried on
        // the next call.
        if (!m_handle) prepare(db, sql);
        return *this;
    }

    void bindInt64(int position, std::int64_t value) {
        if (m_handle) sqlite3_bind_int64(m_handle.get(), position, value);
    }
    void bindNull(int position) {
        if (m_handle) sqlite3_bind_null(m_handle.get(), position);
    }
    // SQLITE_STATIC: the caller's buffer, for example a HistoryKey's keyword, is read at step
    // time, not when it is bound.
    void bindText(int position, std::string_view text) {
        if (m_handle)
            sqlite3_bind_text(m_handle.get(), position, text.data(), static_cast<int>(text.size()),
                              SQLITE_STATIC);
    }
    // An unprepared statement reports SQLITE_MISUSE, so every caller treats it as a failed step.
    int step() { return m_handle ? sqlite3_step(m_handle.get()) : SQLITE_MISUSE; }
    void reset() {
        if (m_handle) sqlite3_reset(m_handle.get());
    }

    // Column readers assume a prepared statement positioned on a row, that is, the last step
    // returned SQLITE_ROW.
    std::int64_t int64(int column) const { return sqlite3_column_int64(m_handle.get(), column); }
    int integer(int column) const { return sqlite3_column_int(m_handle.get(), column); }
    // A NULL column yields an empty string. The length comes from sqlite3_column_bytes, so the
    // text is not cut at an embedded zero byte.
    std::string text(int column) const {
        const auto* bytes = sqlite3_column_text(m_handle.get(), column);
        if (!bytes) return {};
        return {reinterpret_cast<const char*>(bytes),
                static_cast<std::size_t>(sqlite3_column_bytes(m_handle.get(), column))};
    }

  private:
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
    };
    std::unique_ptr<sqlite3_stmt, Finalizer> m_handle;
};

// Resets the statement whichever way the caller leaves, so no read keeps its lock.
class ResetOnExit {
  public:
    // Holds a reference only, so the Statement must outlive this guard.
    explicit ResetOnExit(Statement& statement) : m_statement(statement) {}
    ~ResetOnExit() { m_statement.reset(); }
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;

  private:
    Statement& m_statement;
};

// Any stored value other than 0 or 2, including the not-reached value, reads as NotFound. PointOf
// marks the not-reached case separately.
RankState StateFromColumn(int value) {
    switch (value) {
        case 0:
            return RankState::Ranked;
        case 2:
            return RankState::Failed;
        default:
            return RankState::NotFound;
    }
}

// Whether a stored check is a standing the next one can be compared with.
bool HasStanding(int stateColumn) {
    // Failed checks and checks that stopped short are skipped when looking for the point a newer
    // check is compared with.
    return stateColumn != static_cast<int>(RankState::Failed) &&
           stateColumn != kHistoryStateNotReached;
}

// `computed` is false unless given, as for points read by latestCheck, which does not select the
// computed column.
HistoryPoint PointOf(std::int64_t time, std::string rankText, int rankNum, int stateColumn,
                     int pagesRead, bool computed = false) {
    HistoryPoint point{time, std::move(rankText), rankNum, StateFromColumn(stateColumn)};
    point.pagesRead = pagesRead;
    point.notReached = stateColumn == kHistoryStateNotReached;
    point.computed = computed;
    return point;
}

// The id of a dictionary row: found by its texts, else added.
template <typename Bind>
std::optional<std::int64_t> FindOrAdd(sqlite3* db, Statement& find, Statement& add, Bind bind) {
    {
        // The inner scope resets `find` before `add` steps, so no read of the same table is still
        // pending during the insert.
        ResetOnExit done(find);
        bind(find);
        const int rc = find.step();
        // The id is read before the guard's destructor resets the statement, because the return
        // value is built first.
        if (rc == SQLITE_ROW) return find.int64(0);
        if (rc != SQLITE_DONE) return std::nullopt;
    }
    ResetOnExit done(add);
    bind(add);
    if (add.step() != SQLITE_DONE) return std::nullopt;
    // The rowid of the row `add` just inserted on this connection.
    return sqlite3_last_insert_rowid(db);
}

// Builds the key of the appender's id cache. Example: kind 0, keyword "a", empty plan, unit "b"
// gives "0", NUL, "a", NUL, NUL, "b".
std::string KeyText(const HistoryKey& key) {
    // Stored texts hold no NUL byte, so it separates the parts unambiguously.
    std::string text(1, static_cast<char>('0' + static_cast<int>(key.kind)));
    for (const std::string* part : {&key.keyword, &key.plan, &key.unit}) {
        text += '\0';
        text += *part;
    }
    return text;
}

}  // namespace

// The appender's statements and its cache of keyword ids, which lasts as long as the appender.
struct RankHistoryAppender::Impl {
    sqlite3* db = nullptr;
    Statement findKeyword, addKeyword, insert, addSite, addRank, standingBefore;
    // Only ids that were found or added are cached, so a failed lookup is tried again on the next
    // call.
    std::unordered_map<std::string, std::int64_t> keywordIds;

    // A cache hit costs no SQL. Otherwise the id is found by the four key columns, or the keyword
    // is inserted and its new rowid used.
    std::optional<std::int64_t> keywordId(const HistoryKey& key) {
        std::string text = KeyText(key);
        if (const auto it = keywordIds.find(text); it != keywordIds.end()) return it->second;
        const auto id = FindOrAdd(
            db,
            findKeyword.ready(db,
                              "SELECT id FROM historykeyword WHERE kind=? AND keyword=? AND "
                              "plan=? AND unit=?"),
            addKeyword.ready(db,
                             "INSERT INTO historykeyword (kind,keyword,plan,unit) VALUES "
                             "(?,?,?,?)"),
            [&](Statement& s) {
                s.bindInt64(1, static_cast<int>(key.kind));
                s.bindText(2, key.keyword);
                s.bindText(3, key.plan);
                s.bindText(4, key.unit);
            });
        // `text` is moved into the map only after FindOrAdd, whose bind lambda uses `key`, not
        // `text`.
        if (id) keywordIds.emplace(std::move(text), *id);
        return id;
    }

    // One row, its address and text looked up by the insert itself: one step where separate
    // lookups would take three. Nothing is inserted while either is missing from its table.
    bool insertRow(std::int64_t keywordId, std::int64_t time, const HistoryResult& result,
                   int state, int pagesRead, bool& inserted) {
        // When the address or rank text is not in its table, the SELECT yields no row: the
        // statement still ends with SQLITE_DONE but inserts nothing. `inserted` then tells append
        // to add the texts and try again. OR REPLACE lets a row that conflicts with an existing
        // one replace it.
        Statement& s = insert.ready(
            db,
            "INSERT OR REPLACE INTO rankhistory (historyKeywordId,time,siteId,rankId,rankNum,"
            "state,pagesRead,computed) SELECT ?1, ?2, s.id, r.id, ?5, ?6, ?7, ?8 FROM "
            "historysite s, historyrank r WHERE s.url=?3 AND r.rank=?4");
        ResetOnExit done(s);
        s.bindInt64(1, keywordId);
        s.bindInt64(2, time);
        s.bindText(3, result.url);
        s.bindText(4, result.rankText);
        s.bindInt64(5, result.rankNum);
        s.bindInt64(6, state);
        // A pagesRead of 0 or less is stored as NULL, which sqlite3_column_int reads back as 0.
        if (pagesRead > 0)
            s.bindInt64(7, pagesRead);
        else
            s.bindNull(7);
        s.bindInt64(8, result.computed ? 1 : 0);
        if (s.step() != SQLITE_DONE) return false;
        // sqlite3_changes counts the rows changed by this connection's last completed statement,
        // here the insert just stepped.
        inserted = sqlite3_changes(db) > 0;
        return true;
    }

    // The state stored for a result: a site not found stays "无" unless the check stopped
    // before the page of the site's standing, its last check before with one. Those are
    // decided here, once, so that reads never walk back past them. nullopt when the read failed.
    std::optional<int> storedState(std::int64_t keywordId, std::int64_t time,
                                   const HistoryResult& result, int pagesRead) {
        const int state = static_cast<int>(result.state);
        // Ranked and Failed results are stored as they are; only NotFound may be turned into
        // not-reached.
        if (result.state != RankState::NotFound) return state;
        // Looks for the latest earlier row of the same keyword and address whose state column is 0
        // or 1.
        Statement& s = standingBefore.ready(
            db,
            "SELECT h.state, r.rank FROM rankhistory h JOIN historysite s ON s.id=h.siteId JOIN "
            "historyrank r ON r.id=h.rankId WHERE h.historyKeywordId=?1 AND h.time<?2 AND "
            "s.url=?3 AND h.state IN (0,1) ORDER BY h.time DESC LIMIT 1");
        ResetOnExit done(s);
        s.bindInt64(1, keywordId);
        s.bindInt64(2, time);
        s.bindText(3, result.url);
        const int rc = s.step();
        // With no earlier standing there is nothing to fall short of, so NotFound is kept.
        if (rc == SQLITE_DONE) return state;
        if (rc != SQLITE_ROW) return std::nullopt;
        // ReachesStanding reads only the state and the rank text, so time and rankNum are left at
        // 0. Example: pagesRead is 2, and the earlier standing was Ranked with a text that
        // NaturalRankPage places on page 3. ReachesStanding is then false and
        // kHistoryStateNotReached is stored.
        const HistoryPoint standing{0, s.text(1), 0, StateFromColumn(s.integer(0))};
        return ReachesStanding(pagesRead, standing) ? state : kHistoryStateNotReached;
    }

    // With INSERT OR IGNORE, a text already in the table still ends in SQLITE_DONE, so an existing
    // text counts as success.
    bool addText(Statement& statement, const char* sql, std::string_view text) {
        Statement& s = statement.ready(db, sql);
        ResetOnExit done(s);
        s.bindText(1, text);
        return s.step() == SQLITE_DONE;
    }
};

// Keeps only the raw handle, so the DbConnection must outlive the appender. Statements are
// prepared on first use.
RankHistoryAppender::RankHistoryAppender(DbConnection& db) : m_impl(std::make_unique<Impl>()) {
    m_impl->db = db.handle();
}

RankHistoryAppender::~RankHistoryAppender() = default;

std::optional<std::int64_t> RankHistoryAppender::keywordId(const HistoryKey& key) {
    return m_impl->keywordId(key);
}

// Stops at the first failure and returns false. Rows already written by this call are not undone
// here, and no transaction is begun here.
bool RankHistoryAppender::append(const HistoryKey& key, std::int64_t time,
                                 const std::vector<HistoryResult>& results, int pagesRead) {
    Impl& m = *m_impl;
    const auto keywordId = m.keywordId(key);
    if (!keywordId) return false;
    // Each result is written as one row under the same keyword id and time.
    for (const HistoryResult& result : results) {
        // Paid slots are all on the one page a paid check reads.
        const auto state = key.kind == RankKind::Natural
                               ? m.storedState(*keywordId, time, result, pagesRead)
                               : std::optional<int>(static_cast<int>(result.state));
        if (!state) return false;
        bool inserted = false;
        if (!m.insertRow(*keywordId, time, result, *state, pagesRead, inserted)) return false;
        // Both texts were already stored, so the row is in and nothing more is needed.
        if (inserted) continue;
        // A new address or text: add it, then the row.
        if (!m.addText(m.addSite, "INSERT OR IGNORE INTO historysite (url) VALUES (?)",
                       result.url) ||
            !m.addText(m.addRank, "INSERT OR IGNORE INTO historyrank (rank) VALUES (?)",
                       result.rankText) ||
            !m.insertRow(*keywordId, time, result, *state, pagesRead, inserted) || !inserted)
            return false;
    }
    return true;
}

// The reader owns its connection and its statements, and prepares each statement on first use.
struct RankHistoryReader::Impl {
    DbConnection db;
    Statement keywordsOfKind, findKeyword, series, newestFirst, siteUrl, rankText, site;
    // Addresses and texts by id, filled as checks name them. Ids may be reused after a prune, so
    // the caches live for one read only (see forgetTexts).
    std::unordered_map<std::int64_t, std::string> siteUrls, rankTexts;

    sqlite3* handle() const { return db.handle(); }

    void forgetTexts() {
        siteUrls.clear();
        rankTexts.clear();
    }

    // False when the read failed; `id` stays empty for a keyword without history.
    bool lookup(const HistoryKey& key, std::optional<std::int64_t>& id) {
        Statement& s = findKeyword.ready(handle(),
                                         "SELECT id FROM historykeyword WHERE kind=? AND "
                                         "keyword=? AND plan=? AND unit=?");
        ResetOnExit done(s);
        s.bindInt64(1, static_cast<int>(key.kind));
        s.bindText(2, key.keyword);
        s.bindText(3, key.plan);
        s.bindText(4, key.unit);
        const int rc = s.step();
        // A keyword without history leaves `id` empty and still returns true, because SQLITE_DONE
        // is not a failure.
        if (rc == SQLITE_ROW) id = s.int64(0);
        return rc == SQLITE_ROW || rc == SQLITE_DONE;
    }

    // The text of a dictionary row; nullptr when the read failed or the row is missing.
    const std::string* dictionaryText(std::unordered_map<std::int64_t, std::string>& cache,
                                      Statement& statement, const char* sql, std::int64_t id) {
        // Pointers into an unordered_map stay valid when later entries are added, so returned
        // pointers survive further lookups.
        if (const auto it = cache.find(id); it != cache.end()) return &it->second;
        Statement& s = statement.ready(handle(), sql);
        ResetOnExit done(s);
        s.bindInt64(1, id);
        if (s.step() != SQLITE_ROW) return nullptr;
        // Only found rows are cached; a missing row or a failed read returns nullptr and caches
        // nothing.
        return &cache.emplace(id, s.text(0)).first->second;
    }

    // One row of rankhistory as read, before its texts are looked up.
    struct RawPoint {
        std::int64_t time = 0;
        std::int64_t rankId = 0;
        int rankNum = 0;
        int state = 0;
        int pagesRead = 0;
    };

    // The rank text comes from the per-read cache; nullopt when it cannot be read.
    std::optional<HistoryPoint> point(const RawPoint& raw) {
        const std::string* text = dictionaryText(
            rankTexts, rankText, "SELECT rank FROM historyrank WHERE id=?", raw.rankId);
        if (!text) return std::nullopt;
        return PointOf(raw.time, *text, raw.rankNum, raw.state, raw.pagesRead);
    }

    // An unknown keyword gives a check with only its key set. With `since`, a latest check older
    // than it gives its time and no sites.
    std::optional<KeywordCheck> latestCheck(const HistoryKey& key,
                                            std::optional<std::int64_t> since) {
        KeywordCheck check;
        check.key = key;
        std::optional<std::int64_t> keywordId;
        if (!lookup(key, keywordId)) return std::nullopt;
        if (!keywordId) return check;

        struct Site {
            std::int64_t id = 0;
            RawPoint latest;
            std::optional<RawPoint> previous;
            bool settled = false;
        };
        std::vector<Site> sites;
        {
            // One walk back from the latest check, which stops as soon as every site of that
            // check has the standing it is compared with: a page of many keywords reads a few
            // rows of each instead of one statement per site. Ids, not texts: the few distinct
            // addresses and texts are looked up once per read.
            Statement& s = newestFirst.ready(
                handle(),
                "SELECT time, siteId, rankId, rankNum, state, pagesRead FROM rankhistory WHERE "
                "historyKeywordId=? ORDER BY time DESC");
            ResetOnExit done(s);
            s.bindInt64(1, *keywordId);
            const auto raw = [&s] {
                return RawPoint{s.int64(0), s.int64(2), s.integer(3), s.integer(4), s.integer(5)};
            };
            // The rows sharing the newest time form the latest check; each one starts a Site.
            int rc = s.step();
            if (rc == SQLITE_ROW) check.time = s.int64(0);
            for (; rc == SQLITE_ROW && s.int64(0) == check.time; rc = s.step())
                sites.push_back({s.int64(1), raw(), {}, false});
            if (since && check.time < *since) return KeywordCheck{key, check.time, {}};
            std::size_t unsettled = sites.size();
            for (; rc == SQLITE_ROW && unsettled > 0; rc = s.step()) {
                // A row without a standing never becomes the previous point of its site.
                if (!HasStanding(s.integer(4))) continue;
                const std::int64_t siteId = s.int64(1);
                const auto found = std::find_if(sites.begin(), sites.end(),
                                                [siteId](const Site& x) { return x.id == siteId; });
                // Addresses that are not in the latest check, and sites already settled, are
                // skipped.
                if (found == sites.end() || found->settled) continue;
                const std::int64_t time = s.int64(0);
                // Each later row overwrites `previous` until the site is settled. Example: `since`
                // is 100, and a site has rows at 150 (latest), 120 and 90. The row at 120 sets
                // previous without settling, because 120 is not below 100. The row at 90 replaces
                // it and settles the site. Without the row at 90, previous stays 120.
                found->previous = raw();
                // With `since`, checks from then on only stand in until one before it turns up;
                // walking back, the last of them seen is the first one from `since` on.
                if (!since || time < *since) {
                    found->settled = true;
                    --unsettled;
                }
            }
            // Leaving the loop with SQLITE_ROW still pending, once all sites are settled, is
            // success.
            if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::nullopt;
        }
        check.sites.reserve(sites.size());
        for (const Site& site : sites) {
            const std::string* url = dictionaryText(
                siteUrls, siteUrl, "SELECT url FROM historysite WHERE id=?", site.id);
            auto latest = point(site.latest);
            // Any failed text lookup fails the whole check rather than dropping one site.
            if (!url || !latest) return std::nullopt;
            SiteCheck& out = check.sites.emplace_back();
            out.url = *url;
            out.latest = std::move(*latest);
            if (site.previous) {
                out.previous = point(*site.previous);
                if (!out.previous) return std::nullopt;
            }
        }
        // Sites come out in address order, not in their stored order.
        std::sort(check.sites.begin(), check.sites.end(),
                  [](const SiteCheck& a, const SiteCheck& b) { return a.url < b.url; });
        return check;
    }
};

// Opening can fail; callers check isOpen before any read.
RankHistoryReader::RankHistoryReader(const std::string& dbPath) : m_impl(std::make_unique<Impl>()) {
    m_impl->db.open(dbPath);
}

RankHistoryReader::~RankHistoryReader() = default;

bool RankHistoryReader::isOpen() const { return m_impl->db.isOpen(); }

// Keys are listed in the order of their stored ids, which is the order they were first recorded.
std::optional<std::vector<HistoryKey>> RankHistoryReader::keywords(RankKind kind) {
    Statement& s = m_impl->keywordsOfKind.ready(
        m_impl->handle(),
        "SELECT keyword, plan, unit FROM historykeyword WHERE kind=? ORDER BY id");
    ResetOnExit done(s);
    s.bindInt64(1, static_cast<int>(kind));
    std::vector<HistoryKey> keys;
    int rc = s.step();
    for (; rc == SQLITE_ROW; rc = s.step()) keys.push_back({kind, s.text(0), s.text(1), s.text(2)});
    if (rc != SQLITE_DONE) return std::nullopt;
    return keys;
}

// `since` is inclusive. The map groups the points by address, so the series come out sorted by
// address, each one in time order.
std::optional<std::vector<SiteSeries>> RankHistoryReader::series(const HistoryKey& key,
                                                                 std::int64_t since) {
    std::optional<std::int64_t> keywordId;
    if (!m_impl->lookup(key, keywordId)) return std::nullopt;
    if (!keywordId) return std::vector<SiteSeries>{};
    Statement& s = m_impl->series.ready(
        m_impl->handle(),
        "SELECT s.url, h.time, r.rank, h.rankNum, h.state, h.pagesRead, h.computed FROM "
        "rankhistory h JOIN "
        "historysite s ON s.id=h.siteId JOIN historyrank r ON r.id=h.rankId WHERE "
        "h.historyKeywordId=? AND h.time>=? ORDER BY h.time");
    ResetOnExit done(s);
    s.bindInt64(1, *keywordId);
    s.bindInt64(2, since);
    std::map<std::string, std::vector<HistoryPoint>> bySite;
    int rc = s.step();
    for (; rc == SQLITE_ROW; rc = s.step())
        bySite[s.text(0)].push_back(PointOf(s.int64(1), s.text(2), s.integer(3), s.integer(4),
                                            s.integer(5), s.integer(6) != 0));
    if (rc != SQLITE_DONE) return std::nullopt;
    std::vector<SiteSeries> result;
    result.reserve(bySite.size());
    for (auto& [url, points] : bySite) result.push_back({url, std::move(points)});
    return result;
}

// Clears the caches first, since a prune between calls may have reused ids for other texts.
std::optional<KeywordCheck> RankHistoryReader::latestCheck(const HistoryKey& key,
                                                           std::optional<std::int64_t> since) {
    m_impl->forgetTexts();
    return m_impl->latestCheck(key, since);
}

// nullopt on a failed read; otherwise whether the address is stored at all.
std::optional<bool> RankHistoryReader::knowsSite(const std::string& url) {
    Statement& s =
        m_impl->site.ready(m_impl->handle(), "SELECT 1 FROM historysite WHERE url=? LIMIT 1");
    ResetOnExit done(s);
    s.bindText(1, url);
    const int rc = s.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::nullopt;
    return rc == SQLITE_ROW;
}

// Collects the checks in the order of `keys`; one failure discards them all.
std::optional<std::vector<KeywordCheck>> RankHistoryReader::latestChecks(
    const std::vector<HistoryKey>& keys, std::optional<std::int64_t> since) {
    std::vector<KeywordCheck> checks;
    checks.reserve(keys.size());
    if (!forEachLatestCheck(
            keys,
            [&checks](std::size_t, KeywordCheck&& check) { checks.push_back(std::move(check)); },
            since))
        return std::nullopt;
    return checks;
}

bool RankHistoryReader::forEachLatestCheck(
    const std::vector<HistoryKey>& keys,
    const std::function<void(std::size_t, KeywordCheck&&)>& use,
    std::optional<std::int64_t> since) {
    // One read transaction: one snapshot, and one lock instead of one per statement. It ends
    // however the loop is left, so the reader never keeps a lock it would hold between calls.
    struct EndRead {
        DbConnection& db;
        const bool begun;
        ~EndRead() {
            if (begun) db.execute("COMMIT");
        }
    } read{m_impl->db, m_impl->db.execute("BEGIN") == SQLITE_OK};
    m_impl->forgetTexts();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Without the one snapshot, each keyword is a read of its own.
        if (!read.begun) m_impl->forgetTexts();
        auto check = m_impl->latestCheck(keys[i], since);
        if (!check) return false;
        // The check is moved into `use`. A false return means that keyword's read failed and the
        // keywords after it were not read.
        use(i, std::move(*check));
    }
    return true;
}

// Opens a reader for this one call and reads every key with no `since` limit.
std::optional<std::vector<KeywordCheck>> LoadLatestChecks(const std::string& dbPath,
                                                          const std::vector<HistoryKey>& keys) {
    RankHistoryReader reader(dbPath);
    if (!reader.isOpen()) return std::nullopt;
    return reader.latestChecks(keys);
}

std::optional<std::vector<SiteSeries>> LoadRankSeries(const std::string& dbPath,
                                                      const HistoryKey& key, std::int64_t since) {
    RankHistoryReader reader(dbPath);
    if (!reader.isOpen()) return std::nullopt;
    return reader.series(key, since);
}

// No standing for not-reached or Failed points; NotFound counts as kNotFoundStanding.
std::optional<long long> Standing(const HistoryPoint& point) {
    if (point.notReached) return std::nullopt;
    switch (point.state) {
        case RankState::Ranked:
            return point.rankNum;
        case RankState::NotFound:
            return kNotFoundStanding;
        case RankState::Failed:
            break;
    }
    return std::nullopt;
}

std::optional<long long> StandingGain(const HistoryPoint& before, const HistoryPoint& after) {
    const auto from = Standing(before);
    const auto to = Standing(after);
    if (!from || !to) return std::nullopt;
    // A smaller standing number is better, so moving from 5 to 2 gives a gain of 3 and from 2 to 5
    // gives -3.
    return *from - *to;
}

// Only a Ranked point that was reached can demand more pages. A pagesRead of 0 or less counts as
// one page.
bool ReachesStanding(int pagesRead, const HistoryPoint& standing) {
    if (standing.state != RankState::Ranked || standing.notReached) return true;
    // A rank text of another form (a paid slot) is on the first page.
    const int page = NaturalRankPage(standing.rankText).value_or(1);
    return std::max(pagesRead, 1) >= page;
}

std::string NotReachedText(int pagesRead) {
    if (pagesRead <= 0) return "不在所查页内";
    // Example: 3 gives "不在前3页".
    return fmt::format("不在前{}页", pagesRead);
}

std::string ShownRankText(const HistoryPoint& point) {
    return point.notReached ? NotReachedText(point.pagesRead) : point.rankText;
}

std::vector<RankChange> FindRankChanges(const std::vector<KeywordCheck>& checks) {
    std::vector<RankChange> changes;
    for (const KeywordCheck& check : checks)
        for (const SiteCheck& site : check.sites) {
            // A site with no earlier standing cannot change.
            if (!site.previous) continue;
            const auto gain = StandingGain(*site.previous, site.latest);
            if (!gain || *gain == 0) continue;
            changes.push_back({check.key, site.url, *site.previous, site.latest, *gain});
        }
    const auto order = [](const RankChange& c) {
        // Dereferencing is sound because a non-null gain means `after` has a standing. Changes
        // sort by largest gain first, then by the better new standing, then by keyword, plan, unit
        // and address.
        return std::make_tuple(-c.gain, *Standing(c.after), std::cref(c.key.keyword),
                               std::cref(c.key.plan), std::cref(c.key.unit), std::cref(c.url));
    };
    std::sort(changes.begin(), changes.end(),
              [&](const RankChange& a, const RankChange& b) { return order(a) < order(b); });
    return changes;
}

// nullopt when opening or any read fails; otherwise the sorted changes of every keyword of `kind`.
std::optional<std::vector<RankChange>> LoadRankChanges(const std::string& dbPath, RankKind kind,
                                                       std::optional<std::int64_t> since) {
    RankHistoryReader reader(dbPath);
    if (!reader.isOpen()) return std::nullopt;
    const auto keys = reader.keywords(kind);
    if (!keys) return std::nullopt;
    const auto checks = reader.latestChecks(*keys, since);
    if (!checks) return std::nullopt;
    return FindRankChanges(*checks);
}

// Everything is done in one write transaction, so a failure leaves the history as it was. The
// count returned covers rankhistory rows only, not the dictionary rows removed after them.
std::optional<long long> PruneRankHistory(const std::string& dbPath, std::int64_t before) {
    DbConnection db;
    if (!db.open(dbPath)) return std::nullopt;
    WriteTransaction transaction(db);
    if (!transaction.begun()) return std::nullopt;
    Statement remove;
    remove.prepare(db.handle(), "DELETE FROM rankhistory WHERE time<?");
    remove.bindInt64(1, before);
    if (remove.step() != SQLITE_DONE) return std::nullopt;
    const long long removed = sqlite3_changes(db.handle());
    // Reset before the other statements run, so this one keeps nothing pending.
    remove.reset();
    if (!PruneKeptPages(db, before)) return std::nullopt;
    // These run after the rankhistory rows are deleted, so they remove the keywords, addresses and
    // texts that no remaining row uses.
    for (const char* sql :
         {"DELETE FROM historykeyword WHERE NOT EXISTS (SELECT 1 FROM rankhistory WHERE "
          "historyKeywordId=historykeyword.id)",
          "DELETE FROM historysite WHERE id NOT IN (SELECT siteId FROM rankhistory)",
          "DELETE FROM historyrank WHERE id NOT IN (SELECT rankId FROM rankhistory)"}) {
        DbStatement statement(db, sql);
        if (!StepSucceeded(statement.step())) return std::nullopt;
    }
    if (!transaction.commit()) return std::nullopt;
    return removed;
}

// Accepts "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS" in local time. A date alone means local midnight,
// because the time fields of `wanted` stay zero.
std::optional<std::int64_t> ParseLocalTime(std::string_view text) {
    // Fixed positions only: "2026-3-1" or trailing text would make a date the user did not mean.
    const bool dateOnly = text.size() == 10;
    if (!dateOnly && text.size() != 19) return std::nullopt;
    const std::string_view pattern = "dddd-dd-dd dd:dd:dd";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (pattern[i] == 'd' ? !digit : text[i] != pattern[i]) return std::nullopt;
    }
    const auto number = [&](std::size_t at, std::size_t length) {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    std::tm wanted{};
    wanted.tm_year = number(0, 4) - 1900;
    wanted.tm_mon = number(5, 2) - 1;
    wanted.tm_mday = number(8, 2);
    if (!dateOnly) {
        wanted.tm_hour = number(11, 2);
        wanted.tm_min = number(14, 2);
        wanted.tm_sec = number(17, 2);
    }
    // -1 lets mktime decide whether daylight saving applies to that local time.
    wanted.tm_isdst = -1;
    std::tm local = wanted;
    const std::time_t time = std::mktime(&local);
    // mktime returns -1 when the time cannot be represented.
    if (time == static_cast<std::time_t>(-1)) return std::nullopt;
    // mktime moves 2026-02-30 to March; a date or time it had to move does not exist.
    if (local.tm_year != wanted.tm_year || local.tm_mon != wanted.tm_mon ||
        local.tm_mday != wanted.tm_mday)
        return std::nullopt;
    // Catches times that mktime moved: on a day when the clock jumps forward an hour, a time
    // inside the skipped hour comes back with a different hour.
    if (!dateOnly && (local.tm_hour != wanted.tm_hour || local.tm_min != wanted.tm_min ||
                      local.tm_sec != wanted.tm_sec))
        return std::nullopt;
    return static_cast<std::int64_t>(time);
}

// Entering the list and dropping out of it are named, not counted. Otherwise an arrow is followed
// by the size of the gain: a gain of -4 gives "↓4".
std::string RankChangeText(const RankChange& change) {
    if (change.before.state == RankState::NotFound) return "新上榜";
    if (change.after.state == RankState::NotFound) return "掉出";
    const std::string arrow = change.gain > 0 ? "↑" : "↓";
    // For paid keywords, when one rankNum is above kRightColumnOffset and the other is not, only
    // the arrow is returned, without a number.
    if (change.key.kind == RankKind::Paid &&
        (change.before.rankNum > kRightColumnOffset) != (change.after.rankNum > kRightColumnOffset))
        return arrow;
    return arrow + std::to_string(std::llabs(change.gain));
}

}  // namespace velquist
