// The loaders the window's competitor page and kept-page dialog read with, over a real database
// of kept checks: the table's rows and own sites, paid slots as the page numbers them, the chart's
// lines, the passes newest first, a kept page with its own addresses and moves, and what an
// empty or unreadable store answers.

#include "ui/analysis/analysis_loaders.h"

#include <sqlite3.h>

#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>

#include "../../records/kept_pages_fixture.h"
#include "core/database.h"
#include "core/schema.h"
#include "core/user_notifier.h"
#include "records/kept_pages.h"
#include "records/site_records.h"

using namespace velquist;
using velquist::testing::FailedCheckSql;
using velquist::testing::FixtureKeyword;
using velquist::testing::KeptCheckSql;
using velquist::testing::NaturalPages;
using velquist::testing::PaidSlots;

namespace {

constexpr std::int64_t kDay = 24 * 3600;
constexpr std::int64_t kStart = 1'700'000'000;

const FixtureKeyword kFlowers{0, "鲜花", "", ""};
const FixtureKeyword kCakes{0, "蛋糕", "", ""};
const FixtureKeyword kPaidFlowers{1, "鲜花", "计划", "单元"};

HistoryKey Key(const FixtureKeyword& fixture) {
    return {fixture.kind == 0 ? RankKind::Natural : RankKind::Paid, fixture.keyword, fixture.plan,
            fixture.unit};
}

}  // namespace

class AnalysisLoadersTest : public QObject {
    Q_OBJECT

  private:
    QTemporaryDir m_folder;
    std::string m_dbPath;

    void exec(const std::string& sql) {
        DbConnection db;
        QVERIFY(db.open(m_dbPath));
        char* error = nullptr;
        const int rc = sqlite3_exec(db.handle(), sql.c_str(), nullptr, nullptr, &error);
        const QString text = error ? QString::fromUtf8(error) : QString();
        sqlite3_free(error);
        QVERIFY2(rc == SQLITE_OK, qPrintable(text));
    }

  private slots:
    void initTestCase() {
        QVERIFY(m_folder.isValid());
        const std::string data = m_folder.path().toStdString();
        m_dbPath = data + "/database/main_360.db";
        SilentNotifier notifier;
        QVERIFY(PrepareDatabase(data, data + "/database", m_dbPath, notifier));
        QVERIFY(SaveSites(m_dbPath, {{"www.mine.cn", 1}}));
        // 鲜花: b.com comes up from below the site and c.com from off the page; then a failed
        // check, which keeps nothing.
        exec(KeptCheckSql(kFlowers, kStart, 1,
                          NaturalPages({{"a.com/1", "www.mine.cn/shop", "b.com/x"}})));
        exec(KeptCheckSql(kFlowers, kStart + kDay, 1,
                          NaturalPages({{"b.com/x", "c.com/y", "www.mine.cn/shop"}})));
        exec(FailedCheckSql(kFlowers, kStart + 2 * kDay));
        // 蛋糕: only a failed check.
        exec(FailedCheckSql(kCakes, kStart + kDay));
        // Paid 鲜花: mine.cn on the left, d.com only on the right.
        exec(KeptCheckSql(kPaidFlowers, kStart + kDay, 1,
                          PaidSlots({"www.mine.cn", "e.com"}, {"d.com"})));
    }

    void theCompetitorPageReadsTheKeptChecksOfThePeriod() {
        const auto loaders = ui::MakeAnalysisLoaders(m_dbPath);
        QVERIFY(loaders.competitorPage);
        const auto page = loaders.competitorPage(RankKind::Natural, kStart, kStart + 3 * kDay);
        QVERIFY(page);
        const auto mine = std::find_if(page->rows.begin(), page->rows.end(),
                                       [](const auto& row) { return row.domain == "mine.cn"; });
        QVERIFY(mine != page->rows.end());
        QCOMPARE(mine->mySites, std::vector<std::string>{"www.mine.cn"});
        QCOMPARE(mine->bestPosition, 2);
        QCOMPARE(mine->keywords, 1);
        // Every domain has a line: the site's own and the (fewer than five) competitors, each
        // with a point per day that kept a check.
        QCOMPARE(page->series.size(), page->rows.size());
        for (const auto& line : page->series) {
            QCOMPARE(line.mine, line.domain == "mine.cn");
            QCOMPARE(line.points.size(), std::size_t{2});
        }
        // Newest first; the site went from 2 to 3, b.com from 3 and c.com from off the page.
        QCOMPARE(page->passed.size(), std::size_t{2});
        std::vector<std::string> passers;
        for (const auto& pass : page->passed) {
            QCOMPARE(pass.keyword, std::string("鲜花"));
            QCOMPARE(pass.mySite, std::string("www.mine.cn"));
            QCOMPARE(pass.myBefore, 2);
            QCOMPARE(pass.myAfter, 3);
            QCOMPARE(pass.timeAfter, kStart + kDay);
            passers.push_back(pass.otherDomain + ":" + std::to_string(pass.otherBefore) + ">" +
                              std::to_string(pass.otherAfter));
        }
        std::sort(passers.begin(), passers.end());
        QCOMPARE(passers, (std::vector<std::string>{"b.com:3>1", "c.com:0>2"}));

        // The period's last second belongs to it; a period before every check has no competitor.
        const auto lastSecond = loaders.competitorPage(RankKind::Natural, kStart - kDay, kStart);
        QVERIFY(lastSecond);
        QVERIFY(std::any_of(lastSecond->rows.begin(), lastSecond->rows.end(),
                            [](const auto& row) { return row.domain == "a.com"; }));
        const auto before = loaders.competitorPage(RankKind::Natural, 0, kStart - 1);
        QVERIFY(before);
        QVERIFY(before->passed.empty());
        // Only the site's own row stays, at zero, so its share reads as none.
        QCOMPARE(before->rows.size(), std::size_t{1});
        QCOMPARE(before->rows[0].domain, std::string("mine.cn"));
        QCOMPARE(before->rows[0].keywords, 0);
        QCOMPARE(before->rows[0].visibility, 0.0);
    }

    void paidSlotsReadAsThePageNumbersThem() {
        const auto loaders = ui::MakeAnalysisLoaders(m_dbPath);
        const auto page = loaders.competitorPage(RankKind::Paid, kStart, kStart + 3 * kDay);
        QVERIFY(page);
        const auto best = [&](const std::string& domain) {
            for (const auto& row : page->rows)
                if (row.domain == domain) return row.bestPosition;
            return -1;
        };
        QCOMPARE(best("mine.cn"), 1);
        QCOMPARE(best("e.com"), 2);
        QCOMPARE(best("d.com"), kRightColumnOffset + 1);
    }

    void theKeptPageShowsTheLatestKeptCheckWithOwnAddressesAndMoves() {
        const auto loaders = ui::MakeAnalysisLoaders(m_dbPath);
        QVERIFY(loaders.keptPage);
        const auto view = loaders.keptPage(Key(kFlowers));
        QVERIFY(view);
        QCOMPARE(view->time, kStart + kDay);
        QCOMPARE(view->pagesRead, 1);
        QCOMPARE(view->entries.size(), std::size_t{3});
        const auto& b = view->entries[0];
        QCOMPARE(b.address, std::string("b.com/x"));
        QCOMPARE(b.domain, std::string("b.com"));
        QCOMPARE(b.previousPosition, std::optional<int>(3));
        QVERIFY(!b.newEntry);
        QVERIFY(b.mySite.empty());
        const auto& c = view->entries[1];
        QVERIFY(c.newEntry);
        QVERIFY(!c.previousPosition);
        const auto& mine = view->entries[2];
        QCOMPARE(mine.mySite, std::string("www.mine.cn"));
        QCOMPARE(mine.previousPosition, std::optional<int>(2));

        // A keyword whose only check failed says so instead of listing anything.
        const auto failed = loaders.keptPage(Key(kCakes));
        QVERIFY(failed);
        QVERIFY(failed->entries.empty());
        QCOMPARE(failed->emptyReason, std::string(kLastCheckFailedText));
        // One never checked says it has none.
        const auto unknown = loaders.keptPage(Key({0, "从未查询", "", ""}));
        QVERIFY(unknown);
        QVERIFY(unknown->entries.empty());
        QVERIFY(!unknown->emptyReason.empty());
        QVERIFY(unknown->emptyReason != kLastCheckFailedText);
    }

    void anUnreadableStoreAnswersNothing() {
        const auto loaders = ui::MakeAnalysisLoaders(m_folder.path().toStdString() +
                                                     "/missing/folder/main_360.db");
        QVERIFY(!loaders.competitorPage(RankKind::Natural, kStart, kStart + kDay));
        QVERIFY(!loaders.keptPage(Key(kFlowers)));
    }
};

QTEST_MAIN(AnalysisLoadersTest)
#include "analysis_loaders_test.moc"
