/*
 * Works out whether each site's newest rank moved up, moved down or lay beyond the pages read,
 * compared with the check before it, and keeps that earlier standing for tooltips. RankTextPool
 * stores each distinct rank text once and hands out 16-bit ids, so a CellStanding carries a small
 * id instead of a string. AttachLatestCheck matches a keyword's site checks to list columns
 * through SiteColumnIndex and picks the standing to compare against. MoveBetween and
 * CompareNewResult decide the move, and StandingTip turns a standing back into text through the
 * same pool.
 */
#include "ui/ranking/rank_change_marks.h"

#include <limits>

#include "records/rank_types.h"
#include "ui/common/qt_text.h"

namespace velquist::ui {

// Id 0 is reserved for the empty text.
RankTextPool::RankTextPool() : m_texts(1) {}

std::uint16_t RankTextPool::intern(std::string_view text) {
    if (text.empty()) return 0;
    if (const auto found = m_ids.find(text); found != m_ids.end()) return found->second;
    // Once ids 1 to 65535 are used up, new texts get 0 and show as empty.
    if (m_texts.size() > std::numeric_limits<std::uint16_t>::max()) return 0;
    const auto id = static_cast<std::uint16_t>(m_texts.size());
    m_texts.emplace_back(text);
    m_ids.emplace(std::string(text), id);
    return id;
}

const std::string& RankTextPool::text(std::uint16_t id) const {
    // An unknown id also reads as the empty text.
    return id < m_texts.size() ? m_texts[id] : m_texts.front();
}

// Down gives -1 and Up gives 1; no move and not reached both give 0.
int MarkOf(RankMove move) {
    switch (move) {
        case RankMove::Down:
            return -1;
        case RankMove::Up:
            return 1;
        case RankMove::None:
        case RankMove::NotReached:
            break;
    }
    return 0;
}

// A cell without rank text has no state to compare.
std::optional<RankState> ShownState(const SiteResult& cell) {
    if (cell.rankText.empty()) return std::nullopt;
    return cell.state;
}

CellStanding StandingOf(const HistoryPoint& point, RankTextPool& pool) {
    // A failed check gives a default standing, which records no rank.
    if (point.state == RankState::Failed) return {};
    CellStanding standing;
    standing.time = point.time;
    standing.rankNum = point.rankNum;
    standing.text = pool.intern(point.rankText);
    standing.state = static_cast<std::int8_t>(point.state);
    return standing;
}

RankMove MoveBetween(const CellStanding& before, const SiteResult& shown) {
    const auto state = ShownState(shown);
    // There is no move unless both sides have a standing. A missing or zero gain from StandingGain
    // also counts as no move.
    if (!before.known() || !state) return RankMove::None;
    // Standings go by state and rank number alone; the texts are not needed to compare.
    const HistoryPoint from{before.time, {}, before.rankNum, static_cast<RankState>(before.state)};
    const HistoryPoint to{0, {}, shown.rankNum, *state};
    const auto gain = StandingGain(from, to);
    if (!gain || *gain == 0) return RankMove::None;
    return *gain > 0 ? RankMove::Up : RankMove::Down;
}

// A new "not found" counts as a drop only when this run's pages reach where the old rank stood.
// Otherwise the cell's text is replaced and the move is NotReached.
RankMove CompareNewResult(const CellStanding& before, SiteResult& shown, int pagesRead,
                          const RankTextPool& pool) {
    if (before.known() && ShownState(shown) == RankState::NotFound) {
        const HistoryPoint standing{before.time, pool.text(before.text), before.rankNum,
                                    static_cast<RankState>(before.state)};
        if (!ReachesStanding(pagesRead, standing)) {
            shown.rankText = NotReachedText(pagesRead);
            return RankMove::NotReached;
        }
    }
    return MoveBetween(before, shown);
}

std::optional<HistoryPoint> LastFinished(const SiteCheck& site) {
    // The latest check is used if it counts as a standing, else the one before it.
    if (Standing(site.latest)) return site.latest;
    return site.previous;
}

QString StandingTip(const CellStanding& standing, const RankTextPool& pool) {
    if (!standing.known()) return {};
    const QString tip = QStringLiteral("上次：%1\n查询时间：%2")
                            .arg(Q(pool.text(standing.text)), Q(FormatLocalTime(standing.time)));
    // The extra line says this run did not read as far as the page of the last rank, so it is not
    // counted as dropping out.
    if (standing.move != RankMove::NotReached) return tip;
    return QStringLiteral("本次查询没有翻到上次排名所在的页，不算掉出\n") + tip;
}

SiteColumnIndex::SiteColumnIndex(const std::vector<std::string>& urls) : count(urls.size()) {
    // The first column of an address is the one its results go to.
    for (std::size_t column = 0; column < urls.size(); ++column)
        columnOfUrl.emplace(urls[column], column);
}

std::optional<std::size_t> SiteColumnIndex::find(const std::string& url) const {
    const auto found = columnOfUrl.find(url);
    if (found == columnOfUrl.end()) return std::nullopt;
    return found->second;
}

void AttachLatestCheck(const KeywordCheck& check, const std::string& shownTime,
                       std::vector<SiteResult>& cells, const SiteColumnIndex& columns,
                       RankTextPool& pool, std::vector<CellStanding>& standings) {
    // standings stays empty until a site matches a column; after that it holds one entry per
    // column.
    standings.clear();
    if (check.sites.empty()) return;
    // The live time is written from the same clock reading as the history's.
    const bool showsLatest = !shownTime.empty() && shownTime == FormatLocalTime(check.time);
    for (const SiteCheck& site : check.sites) {
        const auto index = columns.find(site.url);
        if (!index) continue;
        // A column beyond the cells still gets a standing, without a move.
        SiteResult* shown = *index < cells.size() ? &cells[*index] : nullptr;
        const bool sameCheck = showsLatest && shown && shown->rankText == site.latest.rankText;
        // Only a cell that shows this same check can be marked not reached, and its text is
        // rewritten to the not-reached wording.
        const bool notReached = sameCheck && site.latest.notReached;
        if (notReached) shown->rankText = ShownRankText(site.latest);
        const auto before = sameCheck ? site.previous : LastFinished(site);
        if (!before) continue;
        CellStanding standing = StandingOf(*before, pool);
        // An earlier failed check gives no standing, so its column is skipped.
        if (!standing.known()) continue;
        if (notReached) {
            standing.move = RankMove::NotReached;
        } else if (shown) {
            standing.move = MoveBetween(standing, *shown);
        }
        if (standings.empty()) standings.resize(columns.count);
        standings[*index] = standing;
    }
}

}  // namespace velquist::ui
