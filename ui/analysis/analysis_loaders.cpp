#include "ui/analysis/analysis_loaders.h"

#include <algorithm>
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

// The visibility of the chosen domains per step of [since, until); steps without a kept check
// have no point.
std::optional<std::vector<VisibilitySeriesView>> LoadVisibilitySeries(
    const std::string& dbPath, RankKind kind, std::int64_t since, std::int64_t until,
    std::vector<VisibilitySeriesView> series) {
    const std::int64_t step = ChartStep(until - since);
    std::map<std::string, std::size_t> lineOf;
    for (std::size_t i = 0; i < series.size(); ++i) lineOf.emplace(series[i].domain, i);
    for (std::int64_t from = since; from < until; from += step) {
        const std::int64_t to = std::min(until, from + step);
        const auto report = LoadCompetitors(dbPath, kind, SerpPeriod{from, to});
        if (!report) return std::nullopt;
        if (report->checks == 0) continue;
        std::vector<double> visibility(series.size(), 0.0);
        for (const CompetitorRow& row : report->rows)
            if (const auto line = lineOf.find(row.domain); line != lineOf.end())
                visibility[line->second] = row.visibility;
        for (std::size_t i = 0; i < series.size(); ++i)
            series[i].points.push_back({from, visibility[i]});
    }
    return series;
}

std::optional<CompetitorPageData> LoadCompetitorPage(const std::string& dbPath, RankKind kind,
                                                     std::int64_t since, std::int64_t until) {
    // The page's range includes its last second; the reads' periods end before theirs.
    const std::int64_t end = until + 1;
    const auto report = LoadCompetitors(dbPath, kind, SerpPeriod{since, end});
    if (!report) return std::nullopt;
    CompetitorPageData data;
    std::vector<VisibilitySeriesView> lines;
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
            lines.push_back({row.domain, mine, {}});
        }
        data.rows.push_back(std::move(view));
    }
    auto series = LoadVisibilitySeries(dbPath, kind, since, end, std::move(lines));
    if (!series) return std::nullopt;
    data.series = std::move(*series);

    const auto passes = LoadPassedEvents(dbPath, kind, since);
    if (!passes) return std::nullopt;
    for (auto pass = passes->rbegin(); pass != passes->rend(); ++pass) {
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
        data.passed.push_back(std::move(view));
    }
    return data;
}

std::optional<KeptPageView> LoadKeptPageView(const std::string& dbPath, const HistoryKey& key) {
    const auto lookup = LoadKeptCheck(dbPath, key, std::nullopt);
    if (!lookup) return std::nullopt;
    KeptPageView view;
    if (!lookup->check) {
        view.emptyReason = lookup->lastCheckFailed ? kLastCheckFailedText
                                                   : "该关键词还没有保存的搜索结果";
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
