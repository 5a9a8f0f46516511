/*
 * Writes a keyword list, natural or paid, to an xlsx workbook through WorkbookWriter, with an
 * optional "排名历史" sheet of the rank history after it. There are two paths. LoadExportTable builds
 * an ExportTable in memory and WriteExportWorkbook writes it. ExportList streams rows from the
 * database: it checks row counts first, writes the list sheet row by row, spools each row's key to
 * a RowSpool, and replays those keys for the history sheet. Both paths refuse more columns than
 * "AZ" and more rows than a worksheet holds, use only the enabled sites' columns, and end with
 * finish, which gets any history problem.
 */
#include "records/report_export.h"

#include <fmt/format.h>
#include <xlsxwriter.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/database.h"
#include "records/export_history.h"
#include "records/library_stderr.h"
#include "records/row_spool.h"
#include "records/workbook_writer.h"

namespace velquist {

namespace {

// Excel's letters run "A" to "Z", then "AA" to "AZ"; the export goes no further.
constexpr std::size_t kMaxExportColumns = 52;

// Indexes of the sites whose selected flag is non-zero, in site order; flags 1, 0, 1 give {0, 2}.
// The same indexes pick the heading urls and each row's rank texts, so cells stay under their
// headings.
std::vector<std::size_t> EnabledColumns(const std::vector<PromotionSite>& sites) {
    std::vector<std::size_t> enabled;
    for (std::size_t c = 0; c < sites.size(); ++c)
        if (sites[c].selected) enabled.push_back(c);
    return enabled;
}

// A column index past the row's own sites gives an empty cell, so every row still has one rank per
// enabled site.
template <typename Row>
ExportRow MakeRow(const Row& row, const std::vector<std::size_t>& enabled) {
    ExportRow out;
    out.keyword = row.keyword;
    out.time = row.time;
    out.ranks.reserve(enabled.size());
    for (const std::size_t c : enabled)
        out.ranks.push_back(c < row.sites.size() ? row.sites[c].rankText : std::string());
    return out;
}

// The table's site headings are the enabled sites' urls, in the order of `enabled`.
ExportTable StartTable(RankKind kind, const std::vector<PromotionSite>& sites,
                       const std::vector<std::size_t>& enabled) {
    ExportTable table;
    table.kind = kind;
    for (const std::size_t c : enabled) table.sites.push_back(sites[c].url);
    return table;
}

// The row limit of a sheet, past its heading row.
constexpr std::int64_t kSheetRowsBelowHeading = LXW_ROW_MAX - 1;

// The count named is the sheet's limit less its heading row.
std::string HistoryTooLong() {
    return fmt::format("the rank history has more than the {} rows a worksheet holds",
                       kSheetRowsBelowHeading);
}

// The sheet "排名历史" after the list, for the keywords `keys` hands over. Fills `reason` when
// the history could not be written.
void WriteHistorySheet(WorkbookWriter& out, RankKind kind, const std::vector<std::string>& sites,
                       const HistoryKeySource& keys, const std::string& dbPath,
                       std::string& reason) {
    // When the sheet cannot be added, nothing more is written and `reason` is left as it was.
    if (!out.addSheet(kHistorySheetName)) return;
    const bool paid = kind == RankKind::Paid;
    const std::vector<std::string> headings = HistorySheetHeadings(kind);
    out.setColumns(0, 0, 30);
    if (paid) out.setColumns(1, 2, 20);
    // Paid rows put plan and unit after the keyword, so the site column is 3, not 1; the time and
    // rank columns follow it.
    const auto site = static_cast<lxw_col_t>(paid ? 3 : 1);
    out.setColumns(site, site, 24);
    out.setColumns(site + 1, site + 1, 20);
    out.setColumns(site + 2, site + 2, 16);
    lxw_col_t column = 0;
    for (const auto& heading : headings) out.write(0, column++, heading);
    lxw_row_t row = 1;
    bool tooLong = false;
    // ReadHistorySheet hands rows over in batches; returning false from the callback stops the
    // read.
    const bool read =
        ReadHistorySheet(dbPath, keys, sites, [&](std::vector<HistorySheetRow>& rows) {
            // `row` is the next free row. A batch that would reach row LXW_ROW_MAX - 1 is refused
            // whole before any of it is written, so the sheet never holds part of a batch.
            if (rows.size() >= LXW_ROW_MAX - row) {
                tooLong = true;
                return false;
            }
            for (const HistorySheetRow& r : rows) {
                lxw_col_t c = 0;
                out.write(row, c++, r.keyword);
                if (paid) {
                    out.write(row, c++, r.plan);
                    out.write(row, c++, r.unit);
                }
                out.write(row, c++, r.site);
                out.write(row, c++, r.time);
                out.write(row, c++, r.rank);
                ++row;
            }
            // A write error stops the read too, so no further batches go to a writer that has
            // already failed.
            return out.error == LXW_NO_ERROR;
        });
    // Too many rows wins over a read failure. A failed read counts as the history's problem only
    // when the writer had no error, since a write error also makes the read return false.
    if (tooLong)
        reason = HistoryTooLong();
    else if (!read && out.error == LXW_NO_ERROR)
        reason = "the rank history could not be read";
}

// More columns than "AZ": refused before anything is written.
std::optional<ExportResult> TooManyColumns(RankKind kind, const std::vector<std::string>& sites) {
    // Natural exports have 2 fixed columns and paid exports 4; 50 natural sites make 52 columns
    // and pass, while 49 paid sites make 53 and are refused.
    const std::size_t columns = ExportFixedHeadings(kind).size() + sites.size();
    if (columns <= kMaxExportColumns) return std::nullopt;
    return ExportResult{
        false, kExportTooManySites,
        fmt::format("{} sites need {} columns, more than A to AZ", sites.size(), columns)};
}

// The list sheet's column widths and heading row.
void StartListSheet(WorkbookWriter& out, RankKind kind, const std::vector<std::string>& sites) {
    const std::vector<std::string> fixed = ExportFixedHeadings(kind);
    const std::size_t columns = fixed.size() + sites.size();
    out.setColumns(0, 0, 30);
    // Width 20 goes to the fixed columns after the keyword: column 1 only for natural, 1 to 3 for
    // paid.
    out.setColumns(1, static_cast<lxw_col_t>(fixed.size() - 1), 20);
    // Without sites, columns - 1 would fall before fixed.size() and give a reversed range.
    if (!sites.empty())
        out.setColumns(static_cast<lxw_col_t>(fixed.size()), static_cast<lxw_col_t>(columns - 1),
                       18);
    lxw_col_t column = 0;
    for (const auto& heading : fixed) out.write(0, column++, heading);
    for (const auto& site : sites) out.write(0, column++, site);
}

// Exactly siteCount rank cells are written; missing ranks become empty cells, so each row spans
// the heading row's columns.
void WriteListRow(WorkbookWriter& out, lxw_row_t row, RankKind kind, std::size_t siteCount,
                  const ExportRow& r) {
    lxw_col_t column = 0;
    out.write(row, column++, r.keyword);
    if (kind == RankKind::Paid) {
        out.write(row, column++, r.plan);
        out.write(row, column++, r.unit);
    }
    out.write(row, column++, r.time);
    for (std::size_t s = 0; s < siteCount; ++s)
        out.write(row, column++, s < r.ranks.size() ? r.ranks[s] : std::string());
}

// Refills one ExportRow in place, resizing and assigning rather than building a new vector for
// each row. Plan and unit are left to the caller.
template <typename Row>
void FillRow(ExportRow& out, const Row& row, const std::vector<std::size_t>& enabled) {
    out.keyword = row.keyword;
    out.time = row.time;
    out.ranks.resize(enabled.size());
    for (std::size_t i = 0; i < enabled.size(); ++i) {
        const std::size_t c = enabled[i];
        if (c < row.sites.size())
            out.ranks[i] = row.sites[c].rankText;
        else
            out.ranks[i].clear();
    }
}

// The rows of the list that belong to the choice, read one at a time; `use` returns false to
// stop. False when the list could not be read or `use` stopped.
bool ForEachExportRow(const std::string& dbPath, RankKind kind, ExportChoice choice,
                      const std::vector<PromotionSite>& sites, const std::vector<int>& planIds,
                      const std::function<bool(const ExportRow&)>& use) {
    // `columns` holds every site's url, not only the enabled ones, so each row's sites use the
    // same indexes as `enabled`.
    const auto enabled = EnabledColumns(sites);
    std::vector<std::string> columns;
    for (const auto& site : sites) columns.push_back(site.url);
    // A single ExportRow is reused for every row; `use` may read it only during its call.
    ExportRow out;
    if (kind == RankKind::Natural)
        return forEachNaturalRow(dbPath, columns, [&](const NaturalKeywordRow& row) {
            // A row outside the choice is skipped by returning true, so the read goes on.
            if (!MatchesExportChoice(row.time, choice)) return true;
            FillRow(out, row, enabled);
            return use(out);
        });
    return forEachPaidRow(dbPath, planIds, {}, columns, [&](const PaidKeywordRow& row) {
        if (!MatchesExportChoice(row.time, choice)) return true;
        FillRow(out, row, enabled);
        out.plan = row.plan;
        out.unit = row.unit;
        return use(out);
    });
}

// How many keywords the list of a kind holds at most: the bound an export's row limit is checked
// against before anything else.
std::optional<std::int64_t> CountListedKeywords(const std::string& dbPath, RankKind kind) {
    // Uses its own connection and counts the whole table of the kind, whatever the choice or
    // plans. Gives nullopt when the open or the step fails.
    DbConnection db;
    if (!db.open(dbPath)) return std::nullopt;
    DbStatement count(db, kind == RankKind::Natural ? "SELECT COUNT(*) FROM seokeyword"
                                                    : "SELECT COUNT(*) FROM keyword");
    if (count.step() != kSqliteRow) return std::nullopt;
    return count.columnInt64(0);
}

// Natural keys leave plan and unit empty, matching how the history stores natural keywords.
HistoryKey KeyOf(RankKind kind, const ExportRow& row) {
    if (kind == RankKind::Natural) return {RankKind::Natural, row.keyword, {}, {}};
    return {RankKind::Paid, row.keyword, row.plan, row.unit};
}

}  // namespace

// The number of these headings decides where the site columns start: column 2 for natural, 4 for
// paid.
std::vector<std::string> ExportFixedHeadings(RankKind kind) {
    if (kind == RankKind::Natural) return {"关键词", "查询时间"};
    return {"关键词", "推广计划", "推广单元", "查询时间"};
}

// Index 0 gives "A", 25 "Z", 26 "AA" and 51 "AZ"; 52 and beyond give nullopt.
std::optional<std::string> ExportColumnLetters(std::size_t index) {
    if (index < 26) return std::string(1, static_cast<char>('A' + index));
    if (index < kMaxExportColumns) return "A" + std::string(1, static_cast<char>('A' + index - 26));
    return std::nullopt;
}

// Finished keeps rows that have a query time and Unqueried keeps rows with none. All, and any
// value the switch does not name, keeps every row.
bool MatchesExportChoice(const std::string& time, ExportChoice choice) {
    switch (choice) {
        case ExportChoice::Finished:
            return !time.empty();
        case ExportChoice::Unqueried:
            return time.empty();
        case ExportChoice::All:
            break;
    }
    return true;
}

ExportTable MakeNaturalExport(const NaturalList& list, const std::vector<PromotionSite>& sites,
                              ExportChoice choice) {
    const auto enabled = EnabledColumns(sites);
    ExportTable table = StartTable(RankKind::Natural, sites, enabled);
    for (const auto& row : list.rows)
        if (MatchesExportChoice(row.time, choice)) table.rows.push_back(MakeRow(row, enabled));
    return table;
}

ExportTable MakePaidExport(const PaidList& list, const std::vector<PromotionSite>& sites,
                           ExportChoice choice) {
    const auto enabled = EnabledColumns(sites);
    ExportTable table = StartTable(RankKind::Paid, sites, enabled);
    for (const auto& row : list.rows) {
        if (!MatchesExportChoice(row.time, choice)) continue;
        ExportRow out = MakeRow(row, enabled);
        out.plan = row.plan;
        out.unit = row.unit;
        table.rows.push_back(std::move(out));
    }
    return table;
}

// Paid rows are read per plan, so the plan ids come from the tree first; a failed tree or list
// read gives nullopt.
std::optional<ExportTable> LoadExportTable(const std::string& dbPath, RankKind kind,
                                           ExportChoice choice,
                                           const std::vector<PromotionSite>& sites,
                                           UserNotifier& notifier) {
    std::vector<std::string> columns;
    for (const auto& site : sites) columns.push_back(site.url);
    if (kind == RankKind::Natural) {
        const auto list = loadNaturalList(dbPath, columns);
        if (!list) return std::nullopt;
        return MakeNaturalExport(*list, sites, choice);
    }
    const auto tree = loadTree(dbPath, notifier);
    if (!tree) return std::nullopt;
    std::vector<int> planIds;
    for (const auto& plan : *tree) planIds.push_back(plan.planId);
    // With no plans, the paid list is not queried; the result is a table with headings and no
    // rows.
    if (planIds.empty()) return MakePaidExport(PaidList{}, sites, choice);
    const auto list = listPaidKeywords(dbPath, planIds, {}, std::nullopt, columns);
    if (!list) return std::nullopt;
    return MakePaidExport(*list, sites, choice);
}

ExportResult WriteExportWorkbook(const ExportTable& table, const std::string& path,
                                 const HistoryOption& history) {
    if (auto refused = TooManyColumns(table.kind, table.sites)) return *refused;
    // Row 0 is the heading, so LXW_ROW_MAX keywords would need row LXW_ROW_MAX, one past the last
    // row. The check runs before the file is started.
    if (table.rows.size() >= LXW_ROW_MAX)
        return {false, kExportWriteFailed,
                fmt::format("{} keywords do not fit in one worksheet", table.rows.size())};

    // The library's own complaints stay off the user's terminal: our message says it.
    const LibraryErrorFilter quiet;
    WorkbookWriter out;
    if (const std::string reason = out.start(path); !reason.empty())
        return {false, kExportWriteFailed, reason};
    // A null name leaves the list sheet's name to the writer.
    out.addSheet(nullptr);
    StartListSheet(out, table.kind, table.sites);
    lxw_row_t row = 1;
    for (const ExportRow& r : table.rows)
        WriteListRow(out, row++, table.kind, table.sites.size(), r);
    std::string historyProblem;
    // The history sheet is added only when the list sheet was written without an error.
    if (history.include && out.error == LXW_NO_ERROR) {
        const std::vector<HistoryKey> keys = ExportHistoryKeys(table);
        WriteHistorySheet(
            out, table.kind, table.sites,
            [&keys](const auto& use) {
                for (const HistoryKey& key : keys)
                    if (!use(key)) return false;
                return true;
            },
            history.dbPath, historyProblem);
    }
    // finish gets the history problem along with the path; any reason it returns fails the whole
    // export.
    if (const std::string reason = out.finish(path, historyProblem); !reason.empty())
        return {false, kExportWriteFailed, reason};
    return {true, {}, {}};
}

// Streams the list instead of holding it in memory; the database is read again on each pass.
ListExportResult ExportList(const std::string& dbPath, RankKind kind, ExportChoice choice,
                            const std::vector<PromotionSite>& sites, const std::string& path,
                            const HistoryOption& history, UserNotifier& notifier) {
    ListExportResult done;
    std::vector<std::string> exported;
    for (const std::size_t c : EnabledColumns(sites)) exported.push_back(sites[c].url);
    std::vector<int> planIds;
    if (kind == RankKind::Paid) {
        const auto tree = loadTree(dbPath, notifier);
        if (!tree) {
            done.readFailed = true;
            return done;
        }
        for (const auto& plan : *tree) planIds.push_back(plan.planId);
    }
    // Each call is a new pass over the list, applying the same choice and plans.
    const auto eachRow = [&](const std::function<bool(const ExportRow&)>& use) {
        return ForEachExportRow(dbPath, kind, choice, sites, planIds, use);
    };
    // Keys are derived from the rows, so the chosen keywords are read again rather than kept.
    const auto eachKey = [&](const std::function<bool(const HistoryKey&)>& use) {
        return eachRow([&](const ExportRow& row) { return use(KeyOf(kind, row)); });
    };

    // The counts come first: a list or history too long for a sheet is refused before the
    // minutes of writing it. The whole list's counts bound the chosen keywords' (and are theirs
    // for all natural keywords); only a bound over the limit makes a count of the chosen ones.
    const auto listed = CountListedKeywords(dbPath, kind);
    if (!listed) {
        done.readFailed = true;
        return done;
    }
    // The full table count is only a bound on the chosen rows. The chosen rows are counted one by
    // one only when that bound reaches the limit.
    if (*listed >= LXW_ROW_MAX) {
        std::size_t chosen = 0;
        const bool counted = eachRow([&chosen](const ExportRow&) {
            ++chosen;
            return true;
        });
        if (!counted) {
            done.readFailed = true;
            return done;
        }
        if (chosen >= LXW_ROW_MAX) {
            done.rows = chosen;
            done.result = {false, kExportWriteFailed,
                           fmt::format("{} keywords do not fit in one worksheet", chosen)};
            return done;
        }
    }
    if (history.include) {
        auto rows = CountHistorySheetRows(history.dbPath, kind, exported);
        // For natural keywords with All chosen, the whole-list history count is exact. Otherwise a
        // count over the limit is only a bound, so the chosen keys are counted before the export
        // is refused.
        const bool exact = kind == RankKind::Natural && choice == ExportChoice::All;
        if (rows && *rows > kSheetRowsBelowHeading && !exact)
            rows = CountHistorySheetRows(history.dbPath, eachKey, exported);
        if (!rows) {
            done.result = {false, kExportWriteFailed, "the rank history could not be read"};
            return done;
        }
        if (*rows > kSheetRowsBelowHeading) {
            done.result = {false, kExportWriteFailed, HistoryTooLong()};
            return done;
        }
    }

    // The library's own complaints stay off the user's terminal: our message says it.
    const LibraryErrorFilter quiet;
    WorkbookWriter out;
    std::string problem;
    // The keys of the history sheet, kept out of memory until the list sheet is done.
    RowSpool keys;
    // A buffer reused for each spooled row: keyword, plan, unit, in the order the replay reads
    // them back by index.
    std::vector<std::string> keyCells;
    // The workbook starts with the first row, so that a choice nobody matches leaves no file.
    const bool read = eachRow([&](const ExportRow& row) {
        // The column check, the file's creation and the list heading wait for the first matching
        // row. A choice that matches nothing therefore creates no file.
        if (done.rows == 0) {
            if (auto refused = TooManyColumns(kind, exported)) {
                done.result = *refused;
                return false;
            }
            if (problem = out.start(path); !problem.empty()) return false;
            out.addSheet(nullptr);
            StartListSheet(out, kind, exported);
        }
        ++done.rows;
        // done.rows is both the count so far and the sheet row, because the heading sits in row 0.
        WriteListRow(out, static_cast<lxw_row_t>(done.rows), kind, exported.size(), row);
        if (history.include) {
            keyCells = {row.keyword, row.plan, row.unit};
            if (!keys.append(keyCells)) problem = "no room for a temporary file";
        }
        return out.error == LXW_NO_ERROR && problem.empty();
    });
    // With no rows written, readFailed is set only when the read failed without a refusal or a
    // writer problem. finish is never called, since the workbook was never started.
    if (done.rows == 0) {
        if (!read && done.result.message.empty() && problem.empty()) done.readFailed = true;
        if (!problem.empty()) done.result = {false, kExportWriteFailed, problem};
        return done;
    }
    // A read that fails partway through, while the writer and spool are fine, is passed to finish
    // as the problem.
    if (!read && out.error == LXW_NO_ERROR && problem.empty()) {
        done.readFailed = true;
        problem = "the list could not be read";
    }
    if (history.include && out.error == LXW_NO_ERROR && problem.empty())
        WriteHistorySheet(
            out, kind, exported,
            [&](const std::function<bool(const HistoryKey&)>& use) {
                bool going = true;
                // After `use` refuses a key, the replay runs to its end without calling `use`
                // again. The result is false when the replay failed or `use` stopped.
                const bool replayed = keys.replay([&](const std::vector<std::string>& cells) {
                    if (going)
                        going = use(kind == RankKind::Natural
                                        ? HistoryKey{kind, cells[0], {}, {}}
                                        : HistoryKey{kind, cells[0], cells[1], cells[2]});
                });
                return replayed && going;
            },
            history.dbPath, problem);
    if (const std::string reason = out.finish(path, problem); !reason.empty())
        done.result = {false, kExportWriteFailed, reason};
    else
        done.result = {true, {}, {}};
    return done;
}

// Local time as "%Y-%m-%d_%H-%M-%S" followed by "SEM" for paid or "SEO" for natural; no extension
// is added here.
std::string DefaultExportFileName(RankKind kind, std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char buffer[64];
    const auto n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d_%H-%M-%S", &local);
    return std::string(buffer, n) + (kind == RankKind::Paid ? "SEM" : "SEO");
}

std::string ExportConfirmTicked(std::size_t count) {
    return fmt::format(kExportConfirmTickedFormat, count);
}

// Splits the path into stem, extension without its dot, and folder; "/out/list.xlsx" gives "list",
// "xlsx" and "/out".
std::string ExportOpenQuestion(const std::string& path) {
    const std::filesystem::path file(path);
    std::string extension = file.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    return fmt::format(kExportOpenQuestionFormat, file.stem().string(), extension,
                       file.parent_path().string());
}

}  // namespace velquist
