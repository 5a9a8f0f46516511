#include "records/serp_export.h"

#include <fmt/format.h>

#include <ctime>
#include <unordered_map>

#include "core/database.h"
#include "core/text.h"
#include "records/library_stderr.h"
#include "records/site_records.h"
#include "records/workbook_writer.h"

namespace velquist {

namespace {

constexpr const char* kReadFailed = "the kept result pages could not be read";

// The chosen checks, after "FROM serpcheck c JOIN historykeyword k ON k.id = c.historyKeywordId":
// the kind, the period and, when named, the keywords (parameters 4 on).
std::string ChosenChecks(const SerpExportRequest& request) {
    std::string where = " WHERE k.kind = ?1 AND c.time >= ?2 AND c.time < ?3";
    if (!request.keywords.empty()) {
        where += " AND k.keyword IN (";
        for (std::size_t i = 0; i < request.keywords.size(); ++i)
            where += fmt::format("{}?{}", i ? ", " : "", i + 4);
        where += ")";
    }
    return where;
}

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

    const std::string& of(std::int64_t addressId, std::string_view address) {
        const auto [it, added] = m_known.try_emplace(addressId);
        if (added)
            for (const auto& site : m_sites)
                if (AddressMatchesSite(address, site.url, m_kind))
                    it->second += (it->second.empty() ? "" : " ") + site.url;
        return it->second;
    }

  private:
    const std::vector<PromotionSite>& m_sites;
    RankKind m_kind;
    std::unordered_map<std::int64_t, std::string> m_known;
};

}  // namespace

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
    if (!*kept) {
        outcome.result = {false, {}, "no result pages are kept"};
        return outcome;
    }

    const std::string chosen = ChosenChecks(request);
    DbStatement count(db,
                      "SELECT IFNULL(SUM((SELECT COUNT(*) FROM serpentry e WHERE e.checkId = "
                      "c.id)), 0) FROM serpcheck c JOIN historykeyword k ON k.id = "
                      "c.historyKeywordId" +
                          chosen);
    BindChoice(count, request);
    if (count.step() != kSqliteRow) return outcome;
    outcome.entries = count.columnInt64(0);
    count.finish();
    if (outcome.entries == 0) {
        outcome.result = {false, {}, "no kept result page holds the chosen checks"};
        return outcome;
    }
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
    out.setColumns(0, 0, 24);
    out.setColumns(1, static_cast<lxw_col_t>(headings.size() - 1), 16);
    out.setColumns(static_cast<lxw_col_t>(headings.size() - 3),
                   static_cast<lxw_col_t>(headings.size() - 3), 40);
    for (std::size_t c = 0; c < headings.size(); ++c)
        out.write(0, static_cast<lxw_col_t>(c), headings[c]);

    DbStatement rows(db,
                     "SELECT k.keyword, k.plan, k.unit, c.time, e.page, e.position, e.addressId, "
                     "a.address, d.domain FROM serpcheck c JOIN historykeyword k ON k.id = "
                     "c.historyKeywordId JOIN serpentry e ON e.checkId = c.id JOIN serpaddress a "
                     "ON a.id = e.addressId LEFT JOIN serpdomain d ON d.id = a.domainId" +
                         chosen + " ORDER BY k.id, c.time, e.page, e.position");
    BindChoice(rows, request);
    SiteNames siteNames(*sites, request.kind);
    lxw_row_t row = 1;
    int rc = kSqliteDone;
    while (out.error == LXW_NO_ERROR && (rc = rows.step()) == kSqliteRow) {
        // The snapshot keeps the count true; a row past the sheet would still be no workbook.
        if (row >= kSheetRowLimit) break;
        lxw_col_t column = 0;
        out.write(row, column++, rows.columnText(0));
        if (paid) {
            out.write(row, column++, rows.columnText(1));
            out.write(row, column++, rows.columnText(2));
        }
        out.write(row, column++, FormatLocalTime(rows.columnInt64(3)));
        const KeptPosition at{rows.columnInt(4), rows.columnInt(5)};
        if (paid) {
            out.write(row, column++, KeptPositionText(request.kind, at));
        } else {
            out.writeNumber(row, column++, at.position);
            out.writeNumber(row, column++, at.page);
        }
        const std::string address = rows.columnText(7);
        out.write(row, column++, address);
        out.write(row, column++, rows.columnText(8));
        out.write(row, column++, siteNames.of(rows.columnInt64(6), address));
        ++row;
    }
    std::string problem;
    if (out.error == LXW_NO_ERROR && rc == kSqliteRow)
        problem = "more entries than counted do not fit in one worksheet";
    else if (out.error == LXW_NO_ERROR && rc != kSqliteDone)
        problem = kReadFailed;
    if (const std::string reason = out.finish(path, problem); !reason.empty()) {
        outcome.result = {false, kExportWriteFailed, reason};
        return outcome;
    }
    outcome.result = {true, {}, {}};
    return outcome;
}

std::string KeptPagesTooManyText(std::int64_t entries) {
    return fmt::format("保存的搜索结果共{}条，超过一个工作表能容纳的{}行，未导出！", entries,
                       kSheetRowLimit - 1);
}

std::string DefaultSerpExportFileName(RankKind kind, std::time_t when) {
    return DefaultExportFileName(kind, when) + "结果页";
}

}  // namespace velquist
