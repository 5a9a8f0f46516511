/*
 * Tests the natural keyword store. addNaturalKeywords trims, cuts, de-duplicates and numbers a
 * batch in one transaction; loadNaturalList reads keywords with their seorank results under given
 * site columns; the delete and clear calls remove keywords or results. Each test works on the
 * RecordsTest fixture's database at dbPath and reads it back with exec, rows, column and count. A
 * RecordingNotifier keeps each message and caption shown, so tests check both stored rows and what
 * the user is told. The last test forks two processes that add overlapping batches to one database
 * at once.
 */
#include "records/natural_records.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "core/process_state.h"
#include "records/site_records.h"
#include "records_test_support.h"

namespace velquist {
namespace {

using testing::RecordingNotifier;
using testing::RecordsTest;

using NaturalRecords = RecordsTest;

// The message expected whenever a batch skipped at least one keyword; a batch with nothing skipped
// ends with a different text.
const char* const kPartly = "您添加的内容包含已有的或重复的项，其余项已添加完毕";

TEST_F(NaturalRecords, AddSkipsAnExistingKeywordAndKeepsItsIdUnused) {
    // An existing keyword with id 7, the highest stored.
    exec("INSERT INTO seokeyword (keyword,keywordId) VALUES ('乙',7)");
    RecordingNotifier notifier;
    std::vector<std::string> events;
    const auto outcome =
        addNaturalKeywords(dbPath(), {"甲", "乙", "丙"}, notifier, [&](const AddOutcome& added) {
            events.push_back("committed " + std::to_string(added.added) + " after " +
                             std::to_string(notifier.messages.size()) + " messages");
        });

    EXPECT_TRUE(outcome.committed);
    EXPECT_EQ(outcome.requested, 3);
    EXPECT_EQ(outcome.added, 2);
    EXPECT_EQ(outcome.skipped, 1);
    // Ids follow batch position after the highest stored id: 甲 takes 7 + 1 = 8, the skipped 乙 uses
    // up 9, and 丙 takes 10.
    EXPECT_EQ(rows("SELECT keyword,keywordId FROM seokeyword ORDER BY keywordId"),
              (std::vector<std::vector<std::string>>{{"乙", "7"}, {"甲", "8"}, {"丙", "10"}}));
    // The page reloads before the final message appears.
    EXPECT_EQ(events, std::vector<std::string>{"committed 2 after 0 messages"});
    EXPECT_EQ(notifier.messages, std::vector<std::string>{kPartly});
    EXPECT_EQ(notifier.captions, std::vector<std::string>{"提示"});
}

TEST_F(NaturalRecords, FirstKeywordOfAnEmptyTableGetsIdOne) {
    RecordingNotifier notifier;
    // With no keyword stored, numbering starts after 0, so the ids are 1 and 2.
    const auto outcome = addNaturalKeywords(dbPath(), {"first", "second"}, notifier);
    EXPECT_EQ(outcome.added, 2);
    EXPECT_EQ(column("SELECT keywordId FROM seokeyword ORDER BY id"),
              (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(notifier.messages, std::vector<std::string>{"添加完毕"});
}

TEST_F(NaturalRecords, KeywordRepeatedInOneBatchIsStoredOnce) {
    RecordingNotifier notifier;
    const auto outcome = addNaturalKeywords(dbPath(), {"x", "x", "y"}, notifier);
    EXPECT_EQ(outcome.added, 2);
    EXPECT_EQ(outcome.skipped, 1);
    // The repeated x is skipped but still uses up id 2, so y gets 3.
    EXPECT_EQ(rows("SELECT keyword,keywordId FROM seokeyword ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"x", "1"}, {"y", "3"}}));
    EXPECT_EQ(notifier.messages, std::vector<std::string>{kPartly});
}

TEST_F(NaturalRecords, BlankKeywordsAreDroppedAndNotCounted) {
    RecordingNotifier notifier;
    // The last two: an ideographic space and a no-break space.
    const auto outcome = addNaturalKeywords(
        dbPath(), {"", "   ", "\t\r\n", "real", " \v\f ", "\u3000\u3000", "\u00a0"}, notifier);
    EXPECT_TRUE(outcome.committed);
    EXPECT_EQ(outcome.requested, 1);
    EXPECT_EQ(outcome.added, 1);
    EXPECT_EQ(outcome.skipped, 0);
    EXPECT_EQ(rows("SELECT keyword,keywordId FROM seokeyword"),
              (std::vector<std::vector<std::string>>{{"real", "1"}}));
    EXPECT_EQ(notifier.messages, std::vector<std::string>{"添加完毕"});
}

// Whoever hands a keyword in, it is stored as an import stores it: without blanks around it
// and at most 63 characters long; blanks inside stay.
TEST_F(NaturalRecords, KeywordsAreTrimmedAndCutLikeAnImport) {
    std::string longChinese;
    for (int i = 0; i < 70; ++i) longChinese += "词";
    std::string cutChinese;
    for (int i = 0; i < 63; ++i) cutChinese += "词";
    // The second case trims to the first case's text and is skipped. The last gives 62 k's, three
    // spaces and a k: 66 characters, cut to 63 (62 k's and a space), which trimming leaves as 62
    // k's.
    const struct {
        std::string given;
        std::string stored;  // empty: the same keyword again, skipped
    } cases[] = {
        {"  玫瑰花 批发  ", "玫瑰花 批发"},
        {"\t玫瑰花 批发\u3000", ""},
        {"\u00a0padded\tinside\r", "padded\tinside"},
        {longChinese, cutChinese},
        {std::string(62, 'k') + "   k", std::string(62, 'k')},  // cut, then trimmed again
    };
    std::vector<std::string> given;
    std::vector<std::vector<std::string>> stored;
    for (const auto& c : cases) {
        given.push_back(c.given);
        // Only cases that store a row are expected, in batch order, which keywordId order follows.
        if (!c.stored.empty()) stored.push_back({c.stored});
    }
    RecordingNotifier notifier;
    const auto outcome = addNaturalKeywords(dbPath(), given, notifier);
    // Five given and one repeat: four added.
    EXPECT_EQ(outcome.requested, 5);
    EXPECT_EQ(outcome.added, 4);
    EXPECT_EQ(outcome.skipped, 1);
    EXPECT_EQ(rows("SELECT keyword FROM seokeyword ORDER BY keywordId"), stored);
}

TEST_F(NaturalRecords, UnusualKeywordsRoundTripExactly) {
    std::string longChinese;
    for (int i = 0; i < 63; ++i) longChinese += "词";
    // Quotes, statement-like text, emoji, a 63-character keyword and format signs must come back
    // unchanged, with ids 1 to 9 in batch order.
    const std::vector<std::string> keywords = {
        "it's \"quoted\"",     "a; DROP TABLE seokeyword; --",
        "' OR 1=1 --",         "SELECT * FROM website",
        "表情🙂👍🏽",  longChinese,
        std::string(63, 'k'), "padded\tinside",
        "%s {0} \\n",
    };
    RecordingNotifier notifier;
    const auto outcome = addNaturalKeywords(dbPath(), keywords, notifier);
    ASSERT_EQ(outcome.added, static_cast<int>(keywords.size()));

    const auto list = loadNaturalList(dbPath(), {"a.com"});
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->rows.size(), keywords.size());
    for (std::size_t i = 0; i < keywords.size(); ++i) {
        EXPECT_EQ(list->rows[i].keyword, keywords[i]);
        EXPECT_EQ(list->rows[i].keywordId, static_cast<int>(i) + 1);
    }
    // The statement-like keywords ran nothing: the website table is still empty.
    EXPECT_EQ(count("website"), 0);
}

TEST_F(NaturalRecords, FailedInsertRollsTheWholeBatchBack) {
    // The trigger aborts the insert of boom, the second keyword of the batch.
    exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON seokeyword WHEN NEW.keyword='boom' "
        "BEGIN SELECT RAISE(ABORT,'refused'); END");
    RecordingNotifier notifier;
    bool committedCalled = false;
    const auto outcome = addNaturalKeywords(dbPath(), {"a", "boom", "c"}, notifier,
                                            [&](const AddOutcome&) { committedCalled = true; });
    // a, inserted before boom, is gone too: the whole batch is undone, the commit callback never
    // runs, and one failure message is shown.
    EXPECT_FALSE(outcome.committed);
    EXPECT_FALSE(committedCalled);
    EXPECT_EQ(count("seokeyword"), 0);
    EXPECT_EQ(notifier.messages, std::vector<std::string>{"添加失败"});
}

class NaturalListLoad : public RecordsTest {
  protected:
    void SetUp() override {
        RecordsTest::SetUp();
        // Three keywords: queried has a time and two results, never has neither, and stray has a
        // time and one result, for gone.com, which gets no column below.
        exec(
            "INSERT INTO seokeyword (keyword,keywordId,time) VALUES "
            "('queried',1,'2024-05-01 10:00:00'),('never',2,NULL),('stray',3,'2024-05-01 "
            "11:00:00')");
        exec(
            "INSERT INTO seorank (rank,rankNum,url,keywordId) VALUES "
            "('第3名，第1页',3,'a.com',1),('第14名，第2页',14,'b.com',1),"
            "('无',1000,'gone.com',3)");
    }
};

TEST_F(NaturalListLoad, ResultsLandUnderTheirHeadingsAndAKeywordCountsOnce) {
    // Columns follow the order given, b.com first.
    const auto list = loadNaturalList(dbPath(), {"b.com", "a.com"});
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->rows.size(), 3u);
    EXPECT_EQ(list->queriedCount, 2);  // 'queried' once despite two results, and 'stray'

    const auto& queried = list->rows[0];
    EXPECT_EQ(queried.keyword, "queried");
    EXPECT_EQ(queried.time, "2024-05-01 10:00:00");
    ASSERT_EQ(queried.sites.size(), 2u);
    EXPECT_EQ(queried.sites[0].url, "b.com");
    EXPECT_EQ(queried.sites[0].rankText, "第14名，第2页");
    EXPECT_EQ(queried.sites[0].rankNum, 14);
    EXPECT_EQ(queried.sites[1].url, "a.com");
    EXPECT_EQ(queried.sites[1].rankNum, 3);

    // never has no result, so each column holds the empty values of the join's missing row.
    const auto& never = list->rows[1];
    EXPECT_EQ(never.keywordId, 2);
    EXPECT_EQ(never.time, "");
    ASSERT_EQ(never.sites.size(), 2u);
    // The join's NULL url lands in the first column as an empty result.
    EXPECT_EQ(never.sites[0].url, "");
    EXPECT_EQ(never.sites[0].rankText, "");
    EXPECT_EQ(never.sites[1].url, "");

    // A result for a site that has no column is not shown; the keyword was still queried.
    const auto& stray = list->rows[2];
    EXPECT_EQ(stray.time, "2024-05-01 11:00:00");
    for (const auto& site : stray.sites) {
        EXPECT_EQ(site.url, "");
        EXPECT_EQ(site.rankText, "");
        EXPECT_EQ(site.rankNum, 0);
    }
}

TEST_F(NaturalListLoad, WithoutSiteColumnsRowsCarryNoResults) {
    // With no site columns every row still loads, with an empty sites list, and queriedCount is
    // unchanged.
    const auto list = loadNaturalList(dbPath(), {});
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->rows.size(), 3u);
    for (const auto& row : list->rows) EXPECT_TRUE(row.sites.empty());
    EXPECT_EQ(list->queriedCount, 2);
}

TEST_F(NaturalListLoad, LongRankTextIsCutOnACharacterBoundary) {
    // Eleven three-byte characters: 33 bytes, cut to the ten that fit in 31.
    exec("UPDATE seorank SET rank='一二三四五六七八九十壹' WHERE url='a.com'");
    const auto list = loadNaturalList(dbPath(), {"a.com", "b.com"});
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->rows[0].sites[0].rankText, "一二三四五六七八九十");
}

TEST_F(NaturalListLoad, SortsByTheGivenColumnAndRefusesComposedSql) {
    // A qualified column and a lowercase direction are accepted; keywordIds come out 3, 2, 1.
    const auto descending = loadNaturalList(dbPath(), {"a.com"}, "a.keywordId", "desc");
    ASSERT_TRUE(descending.has_value());
    ASSERT_EQ(descending->rows.size(), 3u);
    EXPECT_EQ(descending->rows[0].keywordId, 3);
    EXPECT_EQ(descending->rows[2].keywordId, 1);

    // A sort or direction text carrying another statement fails the load, and the counts below
    // show none of it ran.
    EXPECT_FALSE(loadNaturalList(dbPath(), {}, "id; DROP TABLE seokeyword", "ASC").has_value());
    EXPECT_FALSE(loadNaturalList(dbPath(), {}, "id", "ASC; DELETE FROM seorank").has_value());
    // A column the statement cannot use is a failed read, not an empty list.
    EXPECT_FALSE(loadNaturalList(dbPath(), {}, "keywordId", "ASC").has_value());
    EXPECT_EQ(count("seokeyword"), 3);
    EXPECT_EQ(count("seorank"), 3);
}

TEST_F(RecordsTest, EmptyKeywordTableLoadsAsAnEmptyList) {
    // An empty keyword table loads as no rows, not as a failure.
    const auto list = loadNaturalList(dbPath(), {"a.com"});
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->rows.empty());
    EXPECT_EQ(list->queriedCount, 0);
}

TEST_F(NaturalListLoad, DeleteRemovesKeywordsWithTheirResults) {
    RecordingNotifier notifier;
    // Deleting keywords 1 and 3 also removes all three seorank rows, which belong to them. Success
    // shows no message.
    EXPECT_TRUE(deleteNaturalKeywords(dbPath(), {{1, "queried"}, {3, "stray"}}, notifier));
    EXPECT_TRUE(notifier.messages.empty());
    EXPECT_EQ(column("SELECT keyword FROM seokeyword"), std::vector<std::string>{"never"});
    EXPECT_EQ(count("seorank"), 0);
}

TEST_F(NaturalListLoad, FailedDeleteLeavesEverything) {
    // The trigger refuses to delete stray's result, so the whole delete is undone, queried's rows
    // included, with one failure message.
    exec(
        "CREATE TRIGGER keep BEFORE DELETE ON seorank WHEN OLD.keywordId=3 "
        "BEGIN SELECT RAISE(ABORT,'kept'); END");
    RecordingNotifier notifier;
    EXPECT_FALSE(deleteNaturalKeywords(dbPath(), {{1, "queried"}, {3, "stray"}}, notifier));
    EXPECT_EQ(notifier.messages, std::vector<std::string>{"删除关键词失败！"});
    EXPECT_EQ(count("seokeyword"), 3);
    EXPECT_EQ(count("seorank"), 3);
}

TEST_F(NaturalListLoad, ClearingResetsResultsAndCountsEverySite) {
    // A paid result, plus three sites, one not selected.
    exec("INSERT INTO semrank (rank,rankNum,url,keywordId) VALUES ('左1',1,'a.com',1)");
    exec(
        "INSERT INTO website (urlid,url,selected) VALUES "
        "(0,'z.com',1),(1,'a.com',0),(2,'m.com',1)");
    // clearResults empties both result tables, keeps the keywords and reloads the sites into
    // Process(). siteColumnCount counts all three whatever selected says. promotionSites lists
    // them by url, so a.com comes first and z.com, urlid 0, comes last.
    clearResults(dbPath());
    EXPECT_EQ(Process().siteColumnCount.load(), 3);
    const auto sites = Process().promotionSites();
    ASSERT_EQ(sites.size(), 3u);
    EXPECT_EQ(sites[0].url, "a.com");
    EXPECT_EQ(sites[0].selected, 0);
    EXPECT_EQ(sites[2].url, "z.com");
    EXPECT_EQ(count("seorank"), 0);
    EXPECT_EQ(count("semrank"), 0);
    EXPECT_EQ(count("seokeyword"), 3);

    // A new natural result for clearNaturalResults to remove.
    exec("INSERT INTO seorank (rank,rankNum,url,keywordId) VALUES ('第1名，第1页',1,'a.com',1)");
    EXPECT_TRUE(clearNaturalResults(dbPath()));
    EXPECT_EQ(count("seorank"), 0);
}

// Two processes add at the same time into one database: each batch is one transaction and the
// highest id is read under the write lock, so no id is handed out twice.
TEST_F(RecordsTest, TwoProcessesAddingAtOnceNeverShareAnId) {
    constexpr int kPerProcess = 5000;
    // Two batches of 5000 that overlap by 2500, so 7500 distinct keywords in all.
    const auto batch = [](int first) {
        std::vector<std::string> keywords;
        for (int i = first; i < first + kPerProcess; ++i)
            keywords.push_back("词" + std::to_string(i));
        return keywords;
    };
    // Overlapping halves: 2500 keywords are in both batches.
    const std::vector<std::vector<std::string>> batches = {batch(0), batch(2500)};

    // Each child writes its added count into the pipe, or -1 if its batch did not commit.
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    std::vector<pid_t> children;
    for (const auto& keywords : batches) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(pipes[0]);
            alarm(120);  // never outlive a stuck test
            SilentNotifier silent;
            const auto outcome = addNaturalKeywords(dbPath(), keywords, silent);
            const int added = outcome.committed ? outcome.added : -1;
            const ssize_t written = write(pipes[1], &added, sizeof added);
            // Exit code 2 marks a short write, which the status check below fails on.
            _exit(written == sizeof added ? 0 : 2);
        }
        children.push_back(pid);
    }
    // The parent closes its write end, so the read loop sees end of file once both children have
    // exited.
    close(pipes[1]);

    // Polls each child without blocking for up to 150 seconds, longer than the children's
    // 120-second alarm, then kills any child still running.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    for (const pid_t pid : children) {
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "child " << pid << " did not finish";
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    int totalAdded = 0;
    // Reads counts until end of file.
    for (int added = 0; read(pipes[0], &added, sizeof added) == sizeof added;) {
        // Each child adds at least its own 2500 keywords; the overlap goes to whichever commits
        // first.
        EXPECT_GE(added, 2500);
        totalAdded += added;
    }
    close(pipes[0]);

    // 5000 + 2500 = 7500 rows, with as many distinct ids and keywords as rows, so no id and no
    // keyword was stored twice.
    EXPECT_EQ(totalAdded, 7500);
    EXPECT_EQ(count("seokeyword"), 7500);
    EXPECT_EQ(rows("SELECT COUNT(DISTINCT keywordId), COUNT(DISTINCT keyword) FROM seokeyword"),
              (std::vector<std::vector<std::string>>{{"7500", "7500"}}));
}

}  // namespace
}  // namespace velquist
