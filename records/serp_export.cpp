/*
 * Writes the kept result-page entries of the chosen checks to a one-sheet workbook, one row per
 * entry. WriteSerpWorkbook loads the sites and opens a read snapshot, so the entry count and the
 * rows come from the same data. It counts the entries first, refusing an empty or oversized export
 * before any file is started. It then walks the chosen checks by keyword id and time, unpacking
 * each check's entries and looking up each address through KeptAddressBook and SiteNames.
 */
#include "records/serp_export.h"

#include <fmt/format.h>

#include <ctime>
#include <unordered_map>

#include "core/database.h"
#include "core/kept_entry_list.h"
#include "core/text.h"
#include "records/library_stderr.h"
#include "records/site_records.h"
#include "records/workbook_writer.h"

namespace velquist {

namespace {

// The outcome starts with this message, so every early return that sets no message of its own
// reports a failed read.
constexpr const char* kReadFailed = "the kept result pages could not be read";

// The chosen checks, after "FROM serpcheck c JOIN historykeyword k ON k.id = c.historyKeywordId":
// the kind, the period and, when named, the keywords (parameters 4 on).
std::string ChosenChecks(const SerpExportRequest& request) {
    // The period is half-open, as in SerpPeriod: a check at exactly `until` is left out.
    std::string where = " WHERE k.kind = ?1 AND c.time >= ?2 AND c.time < ?3";
    if (!request.keywords.empty()) {
        where += " AND k.keyword IN (";
        // With three keywords this gives "IN (?4, ?5, ?6)". The numbering must match BindChoice's
        // i + 4.
        for (std::size_t i = 0; i < request.keywords.size(); ++i)
            where += fmt::format("{}?{}", i ? ", " : "", i + 4);
        where += ")";
    }
    return where;
}

// The count and the row query both bind through this, so they select the same checks.
void BindChoice(DbStatement& statement, const SerpExportRequest& request) {
    statement.bindInt(1, static_cast<int>(request.kind));
    statement.bindInt64(2, request.period.since);
    statement.bindInt64(3, request.period.until);
    for (std::size_t i = 0; i < request.keywords.size(); ++i)
        statement.bindText(static_cast<int>(i) + 4, request.keywords[i]);
}

// The promotion sites an address belongs to, joined by spaces.
class SiteNames {
  public:
    SiteNames(const std::vector<PromotionSite>& sites, RankKind kind)
        : m_sites(sites), m_kind(kind) {}

    // The match is worked out once per address id and cached. An address that matches no site gets
    // an empty string. The returned reference stays valid, because unordered_map elements keep
    // their address when the map rehashes.
    const std::string& of(std::int64_t addressId, std::string_view address) {
        const auto [it, added] = m_known.try_emplace(addressId);
        if (added)
            for (const auto& site : m_sites)
                if (AddressMatchesSite(address, site.url, m_kind))
                    it->second += (it->second.empty() ? "" : " ") + site.url;
        return it->second;
    }

  private:
    // Only a reference is kept, so the site list must outlive this object; here it is the
    // function's local `sites`.
    const std::vector<PromotionSite>& m_sites;
    RankKind m_kind;
    std::unordered_map<std::int64_t, std::string> m_known;
};

}  // namespace

// The order of these headings must match the order of the writes in WriteSerpWorkbook's entry
// loop: paid rows carry plan, unit and one slot text, natural rows carry rank and page as two
// numbers.
std::vector<std::string> SerpExportHeadings(RankKind kind) {
    if (kind == RankKind::Paid)
        return {"关键词", "推广计划", "推广单元", "查询时间", "位置", "网址", "域名", "我的网站"};
    return {"关键词", "查询时间", "排名", "页码", "网址", "域名", "我的网站"};
}

SerpExportResult WriteSerpWorkbook(const std::string& dbPath, const SerpExportRequest& request,
                                   const std::string& path) {
    SerpExportResult outcome;
    outcome.result = {false, kExportWriteFailed, kReadFailed};
    const auto sites = LoadSitesForSettings(dbPath);
    if (!sites) return outcome;
    DbConnection db(dbPath);
    if (!db.isOpen()) return outcome;
    ReadSnapshot snapshot(db);
    if (!snapshot.begun()) return outcome;
    const auto kept = HasKeptPages(db);
    if (!kept) return outcome;
    // The tables are absent rather than unreadable, so no write-failure code goes with the
    // message.
    if (!*kept) {
        outcome.result = {false, {}, "no result pages are kept"};
        return outcome;
    }

    const std::string chosen = ChosenChecks(request);
    DbStatement count(db,
                      "SELECT IFNULL(SUM(c.entryCount), 0) FROM serpcheck c JOIN historykeyword k "
                      "ON k.id = c.historyKeywordId" +
                          chosen);
    BindChoice(count, request);
    // SUM over no rows yields NULL. IFNULL turns that into 0, so the empty case is caught below
    // instead of looking like a failure.
    if (count.step() != kSqliteRow) return outcome;
    outcome.entries = count.columnInt64(0);
    count.finish();
    if (outcome.entries == 0) {
        outcome.result = {false, {}, "no kept result page holds the chosen checks"};
        return outcome;
    }
    // Row 0 holds the headings, so n entries need n + 1 rows; the largest allowed export is
    // kSheetRowLimit - 1 entries.
    if (outcome.entries + 1 > kSheetRowLimit) {
        outcome.result = {false, kExportWriteFailed,
                          fmt::format("{} entries do not fit in one worksheet (at most {} rows "
                                      "under the heading)",
                                      outcome.entries, kSheetRowLimit - 1)};
        return outcome;
    }

    // The library's own complaints stay off the user's terminal: our message says it.
    const LibraryErrorFilter quiet;
    WorkbookWriter out;
    if (const std::string reason = out.start(path); !reason.empty()) {
        outcome.result = {false, kExportWriteFailed, reason};
        return outcome;
    }
    out.addSheet(nullptr);
    const bool paid = request.kind == RankKind::Paid;
    const auto headings = SerpExportHeadings(request.kind);
    // The keyword column is 24 wide and the rest 16, except the address column, third from last
    // before address, domain and sites, which is 40.
    out.setColumns(0, 0, 24);
    out.setColumns(1, static_cast<lxw_col_t>(headings.size() - 1), 16);
    out.setColumns(static_cast<lxw_col_t>(headings.size() - 3),
                   static_cast<lxw_col_t>(headings.size() - 3), 40);
    for (std::size_t c = 0; c < headings.size(); ++c)
        out.write(0, static_cast<lxw_col_t>(c), headings[c]);

    DbStatement checks(db,
                       "SELECT k.keyword, k.plan, k.unit, c.time, c.entryCount, c.entries FROM "
                       "serpcheck c JOIN historykeyword k ON k.id = c.historyKeywordId" +
                           chosen + " ORDER BY k.id, c.time");
    BindChoice(checks, request);
    SiteNames siteNames(*sites, request.kind);
    KeptAddressBook addresses(db);
    std::string damage;
    bool overflow = false;
    lxw_row_t row = 1;
    // rc keeps the last step's result, so a failed step can be told apart from the end of the
    // rows. It stays Done when the loop never steps.
    int rc = kSqliteDone;
    while (out.error == LXW_NO_ERROR && damage.empty() && !overflow &&
           (rc = checks.step()) == kSqliteRow) {
        const auto entries =
            UnpackKeptEntries(checks.columnBlob(5), checks.columnInt64(4), &damage);
        // A damaged list ends the export. UnpackKeptEntries was given `damage` to report its
        // reason.
        if (!entries) break;
        const std::string keyword = checks.columnText(0);
        const std::string plan = checks.columnText(1);
        const std::string unit = checks.columnText(2);
        // The time is formatted once per check and reused for every entry row of that check.
        const std::string time = FormatLocalTime(checks.columnInt64(3));
        for (const PackedKeptEntry& entry : *entries) {
            if (out.error != LXW_NO_ERROR) break;
            // The snapshot keeps the count true; a row past the sheet would still be no workbook.
            if (row >= kSheetRowLimit) {
                overflow = true;
                break;
            }
            // An address id with no stored address stops the export with the address book's own
            // problem text.
            const KeptAddressBook::Address* address = addresses.find(entry.addressId);
            if (!address) {
                damage = addresses.problem();
                break;
            }
            lxw_col_t column = 0;
            out.write(row, column++, keyword);
            if (paid) {
                out.write(row, column++, plan);
                out.write(row, column++, unit);
            }
            out.write(row, column++, time);
            const KeptPosition at{entry.page, entry.position};
            if (paid) {
                out.write(row, column++, KeptPositionText(request.kind, at));
            } else {
                // Natural rank and page are written as numbers so that the sheet can sort them.
                out.writeNumber(row, column++, at.position);
                out.writeNumber(row, column++, at.page);
            }
            out.write(row, column++, address->address);
            out.write(row, column++, address->domain);
            out.write(row, column++, siteNames.of(entry.addressId, address->address));
            ++row;
        }
    }
    // A writer's error speaks for itself at finish().
    std::string problem;
    // Damage takes precedence over overflow, and overflow over a failed read. All three apply only
    // when the writer itself has no error.
    if (out.error == LXW_NO_ERROR && !damage.empty())
        problem = damage;
    else if (out.error == LXW_NO_ERROR && overflow)
        problem = "more entries than counted do not fit in one worksheet";
    else if (out.error == LXW_NO_ERROR && rc != kSqliteDone && rc != kSqliteRow)
        problem = kReadFailed;
    // finish() receives the problem whether it is empty or not. Any non-empty reason it returns
    // fails the export.
    if (const std::string reason = out.finish(path, problem); !reason.empty()) {
        outcome.result = {false, kExportWriteFailed, reason};
        return outcome;
    }
    outcome.result = {true, {}, {}};
    return outcome;
}

// The stated capacity leaves out the heading row, as the size check in WriteSerpWorkbook does.
std::string KeptPagesTooManyText(std::int64_t entries) {
    return fmt::format("保存的搜索结果共{}条，超过一个工作表能容纳的{}行，未导出！", entries,
                       kSheetRowLimit - 1);
}

// The name is the shared export file name with 结果页 appended.
std::string DefaultSerpExportFileName(RankKind kind, std::time_t when) {
    return DefaultExportFileName(kind, when) + "结果页";
}

}  // namespace velquist
