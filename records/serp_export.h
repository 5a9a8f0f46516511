#pragma once

// The kept result pages as an .xlsx workbook: one row per kept entry.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "records/rank_types.h"
#include "records/report_export.h"
#include "records/serp_analysis.h"

namespace velquist {

// A worksheet's rows, the heading row included.
inline constexpr std::int64_t kSheetRowLimit = 1'048'576;

// What the window says when there is no kept page to export, or more entries than a sheet holds.
inline constexpr const char* kExportNoKeptPages = "还没有保存的搜索结果可导出！";
std::string KeptPagesTooManyText(std::int64_t entries);

struct SerpExportRequest {
    RankKind kind = RankKind::Natural;
    SerpPeriod period;
    std::vector<std::string> keywords;  // by name (paid: under every plan and unit); empty: all
};

struct SerpExportResult {
    ExportResult result;
    std::int64_t entries = 0;  // the entries chosen, written or not
};

// The headings: 关键词, 查询时间, 排名, 页码, 网址, 域名, 我的网站; paid: 关键词, 推广计划,
// 推广单元, 查询时间, 位置, 网址, 域名, 我的网站.
std::vector<std::string> SerpExportHeadings(RankKind kind);

// Writes one row per kept entry of the chosen checks, keyword by keyword (in the order they were
// first checked), then by time and place, at `path` (replaced whole, never left half-written).
// 我的网站 names the promotion sites the address belongs to. Counts the entries first, and
// refuses before any work when they do not fit one worksheet; nothing to export (entries 0)
// writes nothing either and is not an error of the export itself.
SerpExportResult WriteSerpWorkbook(const std::string& dbPath, const SerpExportRequest& request,
                                   const std::string& path);

// "%Y-%m-%d_%H-%M-%S" in local time followed by "SEO结果页" (natural) or "SEM结果页" (paid).
std::string DefaultSerpExportFileName(RankKind kind, std::time_t when);

}  // namespace velquist
