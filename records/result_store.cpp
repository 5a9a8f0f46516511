#include "records/result_store.h"

#include <cstdint>
#include <ctime>
#include <iostream>
#include <vector>

#include "core/text.h"
#include "records/kept_pages.h"
#include "records/rank_history.h"

namespace velquist {

namespace {

RankState HistoryState(const STRUCT_SITE& site) {
    if (!site.rankText.empty()) return RankState::Ranked;
    return site.failed ? RankState::Failed : RankState::NotFound;
}

// The check as the history keeps it: by the keyword's name, every site's shown text, and the
// result pages it read.
bool AppendHistory(DbConnection& db, const STRUCT_WORD& item, bool natural, std::int64_t time) {
    HistoryKey key;
    key.kind = natural ? RankKind::Natural : RankKind::Paid;
    key.keyword = item.keyword;
    if (!natural) {
        key.plan = item.plan;
        key.unit = item.unit;
    }
    std::vector<std::string> texts;
    texts.reserve(item.sites.size());
    for (const auto& site : item.sites) texts.push_back(site.resultText());
    std::vector<HistoryResult> results;
    results.reserve(item.sites.size());
    for (std::size_t i = 0; i < item.sites.size(); ++i)
        results.push_back(
            {item.sites[i].url, texts[i], item.sites[i].rankNum, HistoryState(item.sites[i])});
    RankHistoryAppender history(db);
    if (!history.append(key, time, results, item.pagesRead)) return false;
    // The pages go with the ranks read from them; a failed check's partial pages would show
    // results that were never all there.
    const auto keywordId = history.keywordId(key);
    return keywordId &&
           KeptPageWriter(db).write(*keywordId, time, item.pagesRead, item.keptPage,
                                    !item.checkFailed() && item.failure == CheckFailure::None);
}

bool StoreResults(DbConnection& db, const STRUCT_WORD& item, bool natural, std::string* problem) {
    // Why the first step failed, taken at once: later steps and the rollback clear SQLite's code.
    const auto fail = [&db, problem](const std::string& why) {
        if (problem) *problem = why.empty() ? db.writeProblem() : why;
        std::cerr << ">>>>>添加失败<<<<<\n";
        return false;
    };
    // The time, the old rows' removal, the new rows and the history change together or not at
    // all; without the transaction nothing is written.
    WriteTransaction tx(db);
    if (!tx.begun()) return fail(tx.problem());
    // A keyword deleted while it was being checked gets no results: its number may be reused
    // by the next keyword added, which would then show these ranks.
    {
        DbStatement exists(db, natural ? "SELECT 1 FROM seokeyword WHERE keywordId = ?"
                                       : "SELECT 1 FROM keyword WHERE keywordId = ?");
        exists.bindInt(1, item.id);
        const int rc = exists.step();
        if (rc == kSqliteDone) return true;  // nothing to store; the rollback ends the transaction
        if (rc != kSqliteRow) return fail("");  // the transaction rolls back as it goes
    }
    // One clock reading for the live time and the history, so both name the same second.
    const std::int64_t now = std::time(nullptr);
    {
        // A failed check leaves the keyword owed to its run (BeginRunRecord); a finished one
        // settles it.
        DbStatement update(db, natural
                                   ? "UPDATE seokeyword SET time=?, unfinished=? WHERE keyword=?"
                                   : "UPDATE keyword SET time=?, unfinished=? WHERE keyword=? "
                                     "AND unit=? AND plan=?");
        update.bindText(1, FormatLocalTime(now));
        update.bindInt(2, item.checkFailed() ? 1 : 0);
        update.bindText(3, item.keyword);
        if (!natural) {
            update.bindText(4, item.unit);
            update.bindText(5, item.plan);
        }
        if (!StepSucceeded(update.step())) return fail("");
    }
    {
        DbStatement remove(db, natural ? "DELETE FROM seorank WHERE keywordId = ?"
                                       : "DELETE FROM semrank WHERE keywordId = ?");
        remove.bindInt(1, item.id);
        if (!StepSucceeded(remove.step())) return fail("");
    }
    DbStatement insert(
        db, natural ? "INSERT INTO seorank (rank,url,keywordId,rankNum) VALUES (?,?,?,?)"
                    : "INSERT INTO semrank (rank,url,keywordId,rankNum) VALUES (?,?,?,?)");
    for (const auto& site : item.sites) {
        insert.bindText(1, site.resultText());
        insert.bindText(2, site.url);
        insert.bindInt(3, item.id);
        insert.bindInt(4, site.rankNum);
        if (!StepSucceeded(insert.step())) return fail("");
        insert.reset();
    }
    if (!AppendHistory(db, item, natural, now)) return fail("");
    if (!tx.commit()) return fail(tx.problem());
    return true;
}

}  // namespace

bool StoreNaturalResults(DbConnection& db, const STRUCT_WORD& item, std::string* problem) {
    return StoreResults(db, item, true, problem);
}

bool StorePaidResults(DbConnection& db, const STRUCT_WORD& item, std::string* problem) {
    return StoreResults(db, item, false, problem);
}

bool StoreNaturalResults(const std::string& databasePath, const STRUCT_WORD& item) {
    return StoreCheckedKeyword(databasePath, RankKind::Natural, item);
}

bool StorePaidResults(const std::string& databasePath, const STRUCT_WORD& item) {
    return StoreCheckedKeyword(databasePath, RankKind::Paid, item);
}

bool StoreCheckedKeyword(const std::string& databasePath, RankKind kind, const STRUCT_WORD& item,
                         std::string* problem) {
    DbConnection db;
    if (!db.open(databasePath)) {
        if (problem) *problem = db.writeProblem();
        return false;
    }
    return StoreResults(db, item, kind == RankKind::Natural, problem);
}

bool BeginRunRecord(const std::string& databasePath, RankKind kind,
                    const std::vector<std::unique_ptr<STRUCT_WORD>>& items, bool clearResults) {
    const bool natural = kind == RankKind::Natural;
    DbConnection db;
    if (!db.open(databasePath)) return false;
    WriteTransaction tx(db);
    if (!tx.begun()) return false;
    const auto run = [&db](const char* sql) {
        DbStatement statement(db, sql);
        return StepSucceeded(statement.step());
    };
    if (clearResults &&
        (!run(natural ? "DELETE FROM seorank" : "DELETE FROM semrank") ||
         !run(natural ? "UPDATE seokeyword SET unfinished=0 WHERE unfinished=1"
                      : "UPDATE keyword SET unfinished=0 WHERE unfinished=1")))
        return false;
    // The run's numbers first, then one pass over the keyword table: a run may hold 100,000
    // keywords, and an indexed update for each would take several times as long.
    if (!run("CREATE TEMP TABLE IF NOT EXISTS runkeyword (keywordId INTEGER PRIMARY KEY)") ||
        !run("DELETE FROM temp.runkeyword"))
        return false;
    {
        DbStatement add(db, "INSERT OR IGNORE INTO temp.runkeyword (keywordId) VALUES (?)");
        for (const auto& item : items) {
            add.bindInt(1, item->id);
            if (!StepSucceeded(add.step())) return false;
            add.reset();
        }
    }
    if (!run(natural ? "UPDATE seokeyword SET unfinished=1 WHERE keywordId IN "
                       "(SELECT keywordId FROM temp.runkeyword)"
                     : "UPDATE keyword SET unfinished=1 WHERE keywordId IN "
                       "(SELECT keywordId FROM temp.runkeyword)"))
        return false;
    return tx.commit();
}

std::optional<std::vector<std::unique_ptr<STRUCT_WORD>>> LoadUnfinishedKeywords(
    const std::string& databasePath, RankKind kind) {
    DbConnection db;
    if (!db.open(databasePath)) return std::nullopt;
    const bool natural = kind == RankKind::Natural;
    DbStatement select(db, natural ? "SELECT keywordId, keyword, time, '', '' FROM seokeyword "
                                     "WHERE unfinished=1 ORDER BY id"
                                   : "SELECT keywordId, keyword, time, unit, plan FROM keyword "
                                     "WHERE unfinished=1 ORDER BY id");
    std::vector<std::unique_ptr<STRUCT_WORD>> items;
    int rc;
    while ((rc = select.step()) == kSqliteRow) {
        auto item = std::make_unique<STRUCT_WORD>();
        item->id = select.columnInt(0);
        item->keyword = select.columnText(1);
        item->time = select.columnText(2);
        item->unit = select.columnText(3);
        item->plan = select.columnText(4);
        items.push_back(std::move(item));
    }
    if (rc != kSqliteDone) return std::nullopt;
    return items;
}

std::optional<bool> HasUnfinishedKeywords(const std::string& databasePath, RankKind kind) {
    DbConnection db;
    if (!db.open(databasePath)) return std::nullopt;
    DbStatement select(db, kind == RankKind::Natural
                               ? "SELECT 1 FROM seokeyword WHERE unfinished=1 LIMIT 1"
                               : "SELECT 1 FROM keyword WHERE unfinished=1 LIMIT 1");
    const int rc = select.step();
    if (rc == kSqliteRow) return true;
    if (rc == kSqliteDone) return false;
    return std::nullopt;
}

}  // namespace velquist
