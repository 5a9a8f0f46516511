#pragma once

// The second sheet of an export, "排名历史": every stored check of the exported keywords, one
// row per check and site. No window needed, like the rest of the export.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "records/export_table.h"
#include "records/rank_history.h"

namespace velquist {

inline constexpr const char* kHistorySheetName = "排名历史";

struct HistorySheetRow {
    std::string keyword;
    std::string plan;  // paid only
    std::string unit;  // paid only
    std::string site;
    std::string time;  // "%Y-%m-%d %H:%M:%S", local time
    // The text shown then: "第3名，第1页", "左2", "无", "查询失败", or "不在前1页" for a check that
    // stopped before the page of the site's rank before it.
    std::string rank;
};

// 关键词, 网址, 查询时间, 排名; paid: 关键词, 推广计划, 推广单元, 网址, 查询时间, 排名.
std::vector<std::string> HistorySheetHeadings(RankKind kind);

// The keys the history keeps the table's keywords under, in the table's order.
std::vector<HistoryKey> ExportHistoryKeys(const ExportTable& table);

// Hands each key of a list to `use` in order, stopping when `use` returns false; false when the
// keys could not be read or `use` stopped them.
using HistoryKeySource = std::function<bool(const std::function<bool(const HistoryKey&)>& use)>;

// Reads the history of `keys` keyword by keyword and hands `sink` each keyword's rows: its checks
// oldest first and, within a check, the `sites` in their order; checks of other sites are left
// out, as they are from the first sheet. Each keyword is a short read of its own, so a long
// history never sits in memory whole and a run storing meanwhile is never kept waiting. False
// when a read failed or `sink` returned false.
bool ReadHistorySheet(const std::string& dbPath, const std::vector<HistoryKey>& keys,
                      const std::vector<std::string>& sites,
                      const std::function<bool(std::vector<HistorySheetRow>&)>& sink);

// The same with the keys handed over one at a time, for a list never held whole.
bool ReadHistorySheet(const std::string& dbPath, const HistoryKeySource& keys,
                      const std::vector<std::string>& sites,
                      const std::function<bool(std::vector<HistorySheetRow>&)>& sink);

// How many rows the sheet holds for every keyword of the kind in the list (paid: those in a
// stored unit of a stored plan) and `sites`, counted in the database without reading a row.
// nullopt when it could not be counted.
std::optional<std::int64_t> CountHistorySheetRows(const std::string& dbPath, RankKind kind,
                                                  const std::vector<std::string>& sites);
// The same for the keys given alone, one count per keyword.
std::optional<std::int64_t> CountHistorySheetRows(const std::string& dbPath,
                                                  const HistoryKeySource& keys,
                                                  const std::vector<std::string>& sites);

// The same rows all at once; nullopt when a read failed.
std::optional<std::vector<HistorySheetRow>> LoadHistorySheet(const std::string& dbPath,
                                                             const std::vector<HistoryKey>& keys,
                                                             const std::vector<std::string>& sites);

}  // namespace velquist
