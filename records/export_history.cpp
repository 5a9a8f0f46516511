/*
 * Builds the rank-history sheet of an export from the stored history: its headings, the keys to
 * look up, its rows and their count. Rows are read key by key through a HistoryKeySource, which
 * the vector overload of ReadHistorySheet and LoadHistorySheet make from a key list, and each
 * key's rows go to the sink before the next key is read. The counts are made in SQL over the same
 * joins and site filter, either for every listed keyword of a kind or once per given key.
 */
#include "records/export_history.h"

#include <algorithm>
#include <iterator>
#include <tuple>

#include "core/database.h"

namespace velquist {

std::vector<std::string> HistorySheetHeadings(RankKind kind) {
    if (kind == RankKind::Natural) return {"关键词", "网址", "查询时间", "排名"};
    return {"关键词", "推广计划", "推广单元", "网址", "查询时间", "排名"};
}

std::vector<HistoryKey> ExportHistoryKeys(const ExportTable& table) {
    std::vector<HistoryKey> keys;
    keys.reserve(table.rows.size());
    for (const ExportRow& row : table.rows) {
        // Natural keys carry empty plan and unit whatever the row holds, as the natural count also
        // requires.
        if (table.kind == RankKind::Natural)
            keys.push_back({RankKind::Natural, row.keyword, {}, {}});
        else
            keys.push_back({RankKind::Paid, row.keyword, row.plan, row.unit});
    }
    return keys;
}

bool ReadHistorySheet(const std::string& dbPath, const std::vector<HistoryKey>& keys,
                      const std::vector<std::string>& sites,
                      const std::function<bool(std::vector<HistorySheetRow>&)>& sink) {
    return ReadHistorySheet(
        dbPath,
        [&keys](const auto& use) {
            // Stops at the first key `use` rejects, reporting false.
            for (const HistoryKey& key : keys)
                if (!use(key)) return false;
            return true;
        },
        sites, sink);
}

bool ReadHistorySheet(const std::string& dbPath, const HistoryKeySource& keys,
                      const std::vector<std::string>& sites,
                      const std::function<bool(std::vector<HistorySheetRow>&)>& sink) {
    RankHistoryReader reader(dbPath);
    // A database that cannot be opened gives false before any key is taken.
    if (!reader.isOpen()) return false;
    std::vector<HistorySheetRow> rows;
    return keys([&](const HistoryKey& key) {
        const auto series = reader.series(key);
        // A failed read of one key stops the whole walk with false.
        if (!series) return false;
        // (time, site order, point): the checks in time order, each check's sites as exported.
        std::vector<std::tuple<std::int64_t, std::size_t, const HistoryPoint*>> checks;
        // The pointers stored below point into *series, which lives until this key's rows are
        // built.
        for (const SiteSeries& site : *series) {
            const auto column = std::find(sites.begin(), sites.end(), site.url);
            // Sites the export leaves out are dropped; `order` is the site's column in `sites`, so
            // the second listed site gets 1.
            if (column == sites.end()) continue;
            const auto order = static_cast<std::size_t>(column - sites.begin());
            for (const HistoryPoint& point : site.points)
                checks.emplace_back(point.time, order, &point);
        }
        // Sorted by time, then column; the point pointer takes no part. Example: checks at 10:00
        // for columns 1 and 0 and at 09:00 for column 1 come out as 09:00/1, 10:00/0, 10:00/1.
        std::sort(checks.begin(), checks.end(), [](const auto& a, const auto& b) {
            return std::tie(std::get<0>(a), std::get<1>(a)) <
                   std::tie(std::get<0>(b), std::get<1>(b));
        });
        // One buffer serves every key; it is cleared here since the sink may have moved its
        // strings out.
        rows.clear();
        rows.reserve(checks.size());
        for (const auto& [time, order, point] : checks)
            rows.push_back({key.keyword, key.plan, key.unit, sites[order], FormatLocalTime(time),
                            ShownRankText(*point)});
        // A key with no rows is passed over without calling the sink, and the walk goes on.
        return rows.empty() || sink(rows);
    });
}

namespace {

// The checks of the history joined as the sheet reads them (a check whose site or rank text is
// missing is not read), of the listed sites only.
std::string CountedChecks(const std::vector<std::string>& sites) {
    std::string placeholders;
    // Three sites give "?,?,?"; callers return 0 for no sites before building it.
    for (std::size_t i = 0; i < sites.size(); ++i) placeholders += i ? ",?" : "?";
    return "SELECT COUNT(*) FROM rankhistory h JOIN historykeyword k ON k.id=h.historyKeywordId "
           "JOIN historysite s ON s.id=h.siteId JOIN historyrank r ON r.id=h.rankId WHERE "
           "s.url IN (" +
           placeholders + ")";
}

void BindSites(DbStatement& statement, const std::vector<std::string>& sites) {
    // Sites take parameters 1 to n in their order, so any parameters after them start at n + 1.
    for (std::size_t i = 0; i < sites.size(); ++i)
        statement.bindText(static_cast<int>(i + 1), sites[i]);
}

std::optional<std::int64_t> ReadCount(DbStatement& statement) {
    // Exactly one step: a statement yielding no row, or failing, gives nullopt.
    if (statement.step() != kSqliteRow) return std::nullopt;
    return statement.columnInt64(0);
}

}  // namespace

std::optional<std::int64_t> CountHistorySheetRows(const std::string& dbPath, RankKind kind,
                                                  const std::vector<std::string>& sites) {
    // No sites means no rows, answered without opening the database.
    if (sites.empty()) return 0;
    DbConnection db;
    if (!db.open(dbPath)) return std::nullopt;
    // The list's keys as the export takes them: the keyword's own text, plan and unit columns.
    const std::string listed =
        kind == RankKind::Natural
            ? " AND k.kind=0 AND k.plan='' AND k.unit='' AND "
              "k.keyword IN (SELECT keyword FROM seokeyword)"
            : " AND k.kind=1 AND EXISTS (SELECT 1 FROM keyword a, unit b, plan c WHERE "
              "a.unitid=b.unitid AND b.planid=c.planid AND a.keyword=k.keyword AND "
              "a.plan=k.plan AND a.unit=k.unit)";
    // The kind's filter binds nothing, so only the sites are bound.
    DbStatement count(db, CountedChecks(sites) + listed);
    BindSites(count, sites);
    return ReadCount(count);
}

std::optional<std::int64_t> CountHistorySheetRows(const std::string& dbPath,
                                                  const HistoryKeySource& keys,
                                                  const std::vector<std::string>& sites) {
    if (sites.empty()) return 0;
    DbConnection db;
    if (!db.open(dbPath)) return std::nullopt;
    DbStatement count(
        db, CountedChecks(sites) + " AND k.kind=? AND k.keyword=? AND k.plan=? AND k.unit=?");
    // Key parameters follow the sites: with two sites, kind, keyword, plan and unit are parameters
    // 3 to 6.
    const int first = static_cast<int>(sites.size()) + 1;
    std::int64_t total = 0;
    const bool counted = keys([&](const HistoryKey& key) {
        // The one prepared statement is reset and fully rebound for each key.
        count.reset();
        BindSites(count, sites);
        count.bindInt(first, static_cast<int>(key.kind));
        count.bindText(first + 1, key.keyword);
        count.bindText(first + 2, key.plan);
        count.bindText(first + 3, key.unit);
        const auto rows = ReadCount(count);
        // Counts add up over the keys; the first failed count stops the walk and makes the whole
        // result nullopt.
        if (rows) total += *rows;
        return rows.has_value();
    });
    if (!counted) return std::nullopt;
    return total;
}

std::optional<std::vector<HistorySheetRow>> LoadHistorySheet(
    const std::string& dbPath, const std::vector<HistoryKey>& keys,
    const std::vector<std::string>& sites) {
    std::vector<HistorySheetRow> all;
    const bool read =
        ReadHistorySheet(dbPath, keys, sites, [&all](std::vector<HistorySheetRow>& rows) {
            // Moves the rows out of the shared buffer, which the reader clears before the next
            // key.
            std::move(rows.begin(), rows.end(), std::back_inserter(all));
            return true;
        });
    if (!read) return std::nullopt;
    return all;
}

}  // namespace velquist
