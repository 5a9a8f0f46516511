#pragma once

// What the competitor page and the kept-page dialog show, as plain values, and the loaders that
// read them. The window does not read the kept result pages itself: whoever makes the window
// hands it loaders (MainWindowHooks::analysis), which run on the background pool and answer
// nullopt when the read failed.

#include <QDate>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "records/rank_history.h"
#include "records/rank_types.h"

namespace velquist::ui {

// One domain of the competitor table.
struct CompetitorRowView {
    std::string domain;                // registrable domain, "example.com"
    int keywords = 0;                  // keywords whose kept pages hold it in the period
    double averagePosition = 0;        // mean of its best position per check it is in
    int bestPosition = 0;              // best position it reached (see RankedPositionText)
    double visibility = 0;             // percent, 0..100
    std::optional<double> change;      // visibility points against the period before
    std::vector<std::string> mySites;  // promotion sites of this domain; empty: a competitor
};

struct VisibilityPoint {
    std::int64_t time = 0;  // seconds since 1970, UTC
    double visibility = 0;  // percent
};

// One line of the visibility chart.
struct VisibilitySeriesView {
    std::string domain;
    bool mine = false;                    // a domain of the user's own sites
    std::vector<VisibilityPoint> points;  // in time order
};

// "被超越": another domain came above one of the user's sites between two checks.
struct PassedEventView {
    std::string keyword;
    std::string mySite;
    std::string otherDomain;
    // Positions as RankedPositionText reads them.
    int myBefore = 0;     // the user's position in the earlier check
    int myAfter = 0;      // ... and in the later one (0: no longer found)
    int otherBefore = 0;  // the other domain's position before; 0: it was absent
    int otherAfter = 0;
    std::int64_t timeBefore = 0;
    std::int64_t timeAfter = 0;
};

// Everything the competitor page shows for one kind and period.
struct CompetitorPageData {
    std::vector<CompetitorRowView> rows;       // in the order the table shows them
    std::vector<VisibilitySeriesView> series;  // the user's sites and the leading competitors
    std::vector<PassedEventView> passed;       // newest first
};

// One address of a kept result page.
struct KeptEntryView {
    int position = 0;  // natural: from 1 over all pages read; paid: slot in its column
    int page = 0;      // natural: result page (1..); paid: column, 1 左, 2 右
    std::string address;
    std::string domain;
    std::string mySite;  // the promotion site the address belongs to; empty: someone else's
    std::optional<int> previousPosition;  // the same address in the check before
    int previousPage = 0;                 // paid: the column of previousPosition
    bool newEntry = false;                // absent from the check before (which exists)
};

// The result page(s) a keyword's latest succeeded check read.
struct KeptPageView {
    std::int64_t time = 0;  // the check's time, seconds since 1970 UTC; 0: no kept page
    int pagesRead = 0;
    std::vector<KeptEntryView> entries;  // natural: by position; paid: 左 then 右
    std::string emptyReason;             // shown instead of the entries when there are none
};

// Each may stay empty: its page or menu item then says the analysis is not available.
struct AnalysisLoaders {
    using CompetitorPageLoader = std::function<std::optional<CompetitorPageData>(
        RankKind kind, std::int64_t since, std::int64_t until)>;
    using KeptPageLoader = std::function<std::optional<KeptPageView>(const HistoryKey& key)>;
    // The competitor page for `kind` over checks with since <= time <= until (seconds UTC).
    CompetitorPageLoader competitorPage;
    // The latest kept page of a keyword.
    KeptPageLoader keptPage;
};

// The periods the competitor page offers.
enum class AnalysisPeriod { LastWeek = 0, LastMonth = 1, LastYear = 2, Dates = 3 };

struct TimeRange {
    std::int64_t since = 0;
    std::int64_t until = 0;
    bool operator==(const TimeRange&) const = default;
};

// The range of a rolling period ending at `now`: 7, 30 or 365 days back.
TimeRange RollingRange(AnalysisPeriod period, std::int64_t now);
// From the local start of `from` to the local end of `to`; nullopt when `from` is after `to`.
std::optional<TimeRange> DateRange(const QDate& from, const QDate& to);

// A position of the competitor table and the passed list: natural positions as they are; paid
// slots as the rank history numbers them (左n as n, 右n as kRightColumnOffset + n), read "左n" /
// "右n". 0 reads "无".
QString RankedPositionText(RankKind kind, int position);
// A kept position as the user reads it: "12" for natural, "左3" / "右1" for paid.
QString KeptPositionText(RankKind kind, int page, int position);
// The mark beside an entry: "新", or "▲ 5" / "▼ 5" / "= 5" with the previous position; empty
// when there was no check before.
QString PreviousPositionText(RankKind kind, const KeptEntryView& entry);

}  // namespace velquist::ui
