#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/paths.h"
#include "core/schema.h"
#include "recording_notifier.h"
#include "records/rank_history.h"
#include "temp_folder.h"

namespace velquist::testing {

// One site's outcome in a test check.
struct Outcome {
    std::string url;
    std::string text;  // "第14名，第2页", "左4", "无", "查询失败"
    int rankNum = 0;
    RankState state = RankState::Ranked;
};

inline Outcome Ranked(const std::string& url, int rank) {
    return {url, "第" + std::to_string(rank) + "名，第" + std::to_string((rank + 9) / 10) + "页",
            rank, RankState::Ranked};
}
// A paid slot: "左4" or "右2", with the rank number a store gives it.
inline Outcome Slot(const std::string& url, const std::string& column, int slot) {
    return {url, column + std::to_string(slot), column == "右" ? 50 + slot : slot,
            RankState::Ranked};
}
inline Outcome Absent(const std::string& url) { return {url, "无", 0, RankState::NotFound}; }
inline Outcome Failed(const std::string& url) { return {url, "查询失败", 0, RankState::Failed}; }

inline HistoryKey NaturalKey(const std::string& keyword) {
    return {RankKind::Natural, keyword, "", ""};
}
inline HistoryKey PaidKey(const std::string& keyword, const std::string& plan,
                          const std::string& unit) {
    return {RankKind::Paid, keyword, plan, unit};
}

inline constexpr std::int64_t kBefore = 1'767'225'600;  // 2026-01-01 00:00:00 UTC
inline constexpr std::int64_t kRunStart = kBefore + 24 * 3600;

// A data folder with a real database, whose rank history the test writes check by check.
class AlertHistoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        paths = PathsForDataFolder(m_folder.file("data"));
        RecordingNotifier notifier;
        ASSERT_TRUE(
            PrepareDatabase(paths.dataFolder, paths.databaseFolder, paths.databasePath, notifier));
    }

    // Appends one check in a transaction of its own, as a query's store does, by a check that
    // read `pages` result pages (0: not known).
    void check(const HistoryKey& key, std::int64_t time, const std::vector<Outcome>& outcomes,
               int pages = 5) {
        std::vector<HistoryResult> results;
        for (const auto& o : outcomes) results.push_back({o.url, o.text, o.rankNum, o.state});
        DbConnection db(paths.databasePath);
        WriteTransaction transaction(db);
        ASSERT_TRUE(transaction.begun());
        ASSERT_TRUE(RankHistoryAppender(db).append(key, time, results, pages));
        ASSERT_TRUE(transaction.commit());
    }

    std::string file(const std::string& name) const { return m_folder.file(name); }

  private:
    TempFolder m_folder;  // first: paths live in it

  protected:
    AppPaths paths;
};

}  // namespace velquist::testing
