#include "records/result_store.h"

#include <cstdint>
#include <ctime>
#include <iostream>
#include <vector>

#include "core/text.h"
#include "records/rank_history.h"

namespace velquist {

namespace {

RankState HistoryState(const STRUCT_SITE& site) {
    if (!site.rankText.empty()) return RankState::Ranked;
    return site.failed ? RankState::Failed : RankState::NotFound;
}

// The check as the history keeps it: by the keyword's name, every site's shown text.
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
    return RankHistoryAppender(db).append(key, time, results, item.pagesRead);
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
        DbStatement update(db, natural ? "UPDATE seokeyword SET time=? WHERE keyword=?"
                                       : "UPDATE keyword SET time=? WHERE keyword=? AND unit=? "
                                         "AND plan=?");
        update.bindText(1, FormatLocalTime(now));
        update.bindText(2, item.keyword);
        if (!natural) {
            update.bindText(3, item.unit);
            update.bindText(4, item.plan);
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

}  // namespace velquist
