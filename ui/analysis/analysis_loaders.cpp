#include "ui/analysis/analysis_loaders.h"

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <utility>

#include "records/kept_pages.h"
#include "records/serp_analysis.h"
#include "records/site_records.h"

namespace velquist::ui {

namespace {

constexpr std::int64_t kDay = 24 * 60 * 60;
constexpr std::size_t kChartCompetitors = 5;

// A place as the page's position texts number it: paid right slots after every left one.
int RankedPosition(RankKind kind, const KeptPosition& at) {
    if (kind == RankKind::Paid && at.page != kLeftAdColumn) return kRightColumnOffset + at.position;
    return at.position;
}

// The chart's time steps: a day up to two months, a week up to half a year, else thirty days,
// so that a year's chart reads a dozen periods, not hundreds.
std::int64_t ChartStep(std::int64_t span) {
    if (span <= 62 * kDay) return kDay;
    if (span <= 183 * kDay) return 7 * kDay;
    return 30 * kDay;
}

std::vector<PassedEventView> PassedViews(RankKind kind, const std::vector<PassedEvent>& passes,
                                         std::int64_t end) {
    std::vector<PassedEventView> views;
    for (auto pass = passes.rbegin(); pass != passes.rend(); ++pass) {
        if (pass->timeAfter >= end) continue;
        PassedEventView view;
        view.keyword = pass->key.keyword;
        view.mySite = pass->site;
        view.otherDomain = pass->domain;
        view.myBefore = RankedPosition(kind, pass->siteBefore);
        view.myAfter = RankedPosition(kind, pass->siteAfter);
        view.otherBefore = pass->otherBefore ? RankedPosition(kind, *pass->otherBefore) : 0;
        view.otherAfter = RankedPosition(kind, pass->otherAfter);
        view.timeBefore = pass->timeBefore;
        view.timeAfter = pass->timeAfter;
        views.push_back(std::move(view));
    }
    return views;
}

std::optional<CompetitorPageData> LoadCompetitorPage(const std::string& dbPath, RankKind kind,
                                                     std::int64_t since, std::int64_t until) {
    // The page's range includes its last second; the reads' periods end before theirs.
    const std::int64_t end = until + 1;
    // The passes are a read of their own: on a second connection at the same time, so that the
    // table does not wait for them.
    auto passes = std::async(std::launch::async, [&dbPath, kind, since] {
        return LoadPassedEvents(dbPath, kind, since);
    });
    const std::int64_t step = ChartStep(end - since);
    const auto report = LoadCompetitors(dbPath, kind, SerpPeriod{since, end}, std::nullopt, step);
    const auto passed = passes.get();
    if (!report || !passed) return std::nullopt;

    CompetitorPageData data;
    std::size_t competitors = 0;
    for (const CompetitorRow& row : report->rows) {
        CompetitorRowView view;
        view.domain = row.domain;
        view.keywords = row.keywords;
        view.averagePosition = row.averagePosition;
        view.bestPosition = RankedPosition(kind, row.best);
        view.visibility = row.visibility;
        view.change = row.change;
        view.mySites = row.sites;
        const bool mine = !row.sites.empty();
        if (mine || competitors < kChartCompetitors) {
            if (!mine) ++competitors;
            VisibilitySeriesView line{row.domain, mine, {}};
            // Steps without a kept check have no point.
            for (std::size_t at = 0; at < report->stepChecks.size(); ++at)
                if (report->stepChecks[at] > 0 && at < row.stepVisibility.size())
                    line.points.push_back(
                        {since + static_cast<std::int64_t>(at) * step, row.stepVisibility[at]});
            data.series.push_back(std::move(line));
        }
        data.rows.push_back(std::move(view));
    }
    data.passed = PassedViews(kind, *passed, end);
    return data;
}

std::optional<KeptPageView> LoadKeptPageView(const std::string& dbPath, const HistoryKey& key) {
    const auto lookup = LoadKeptCheck(dbPath, key, std::nullopt);
    if (!lookup) return std::nullopt;
    KeptPageView view;
    if (!lookup->check) {
        view.emptyReason =
            lookup->lastCheckFailed ? kLastCheckFailedText : "该关键词还没有保存的搜索结果";
        return view;
    }
    const auto sites = LoadSitesForSettings(dbPath);
    if (!sites) return std::nullopt;
    // An address listed twice in the check before moves by its first listing.
    std::map<std::string, std::pair<int, int>> before;  // address -> page, position
    if (lookup->previous)
        for (const KeptRow& row : lookup->previous->rows)
            before.try_emplace(row.address, row.page, row.position);
    view.time = lookup->check->time;
    view.pagesRead = lookup->check->pagesRead;
    for (const KeptRow& row : lookup->check->rows) {
        KeptEntryView entry;
        entry.position = row.position;
        entry.page = row.page;
        entry.address = row.address;
        entry.domain = row.domain;
        entry.mySite = MatchingSites(*sites, row.address, key.kind);
        if (lookup->previous) {
            if (const auto was = before.find(row.address); was != before.end()) {
                entry.previousPage = was->second.first;
                entry.previousPosition = was->second.second;
            } else {
                entry.newEntry = true;
            }
        }
        view.entries.push_back(std::move(entry));
    }
    if (view.entries.empty()) view.emptyReason = "该次查询的搜索结果页没有结果";
    return view;
}

}  // namespace

AnalysisLoaders MakeAnalysisLoaders(const std::string& dbPath) {
    AnalysisLoaders loaders;
    loaders.competitorPage = [dbPath](RankKind kind, std::int64_t since, std::int64_t until) {
        return LoadCompetitorPage(dbPath, kind, since, until);
    };
    loaders.keptPage = [dbPath](const HistoryKey& key) { return LoadKeptPageView(dbPath, key); };
    return loaders;
}

}  // namespace velquist::ui
