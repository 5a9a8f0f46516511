/*
 * Turns analysis periods and chosen dates into ranges of seconds, and rank positions into the
 * texts the analysis views show. Natural positions are plain numbers. Paid positions above
 * kRightColumnOffset belong to the right column and are shown as 右n, and the rest as 左n.
 */
#include "ui/analysis/analysis_data.h"

#include <QDateTime>
#include <QTime>

namespace velquist::ui {

namespace {

constexpr std::int64_t kDay = 24 * 60 * 60;

// LastYear, Dates and any other value fall through to 365 days.
int RollingDays(AnalysisPeriod period) {
    switch (period) {
        case AnalysisPeriod::LastWeek:
            return 7;
        case AnalysisPeriod::LastMonth:
            return 30;
        case AnalysisPeriod::LastYear:
        case AnalysisPeriod::Dates:
            break;
    }
    return 365;
}

}  // namespace

TimeRange RollingRange(AnalysisPeriod period, std::int64_t now) {
    // With now at 1,000,000 and LastWeek, the range starts 7 × 86,400 = 604,800 seconds earlier,
    // at 395,200.
    return {now - RollingDays(period) * kDay, now};
}

std::optional<TimeRange> DateRange(const QDate& from, const QDate& to) {
    if (!from.isValid() || !to.isValid() || from > to) return std::nullopt;
    // Local days: the user picks dates on the local calendar, and a day may be 23 or 25 hours.
    const std::int64_t since = QDateTime(from, QTime(0, 0)).toSecsSinceEpoch();
    const std::int64_t nextDay = QDateTime(to.addDays(1), QTime(0, 0)).toSecsSinceEpoch();
    // Inclusive end: the last second before the day after to, so from == to still covers one whole
    // local day.
    return TimeRange{since, nextDay - 1};
}

QString RankedPositionText(RankKind kind, int position) {
    // Zero or a negative position means no rank and shows 无.
    if (position <= 0) return QStringLiteral("无");
    if (kind == RankKind::Natural) return QString::number(position);
    // A paid position of kRightColumnOffset + 3 becomes 右3, and 3 becomes 左3.
    if (position > kRightColumnOffset)
        return KeptPositionText(kind, 2, position - kRightColumnOffset);
    return KeptPositionText(kind, 1, position);
}

QString KeptPositionText(RankKind kind, int page, int position) {
    if (kind == RankKind::Natural) return QString::number(position);
    return (page == 2 ? QStringLiteral("右%1") : QStringLiteral("左%1")).arg(position);
}

QString PreviousPositionText(RankKind kind, const KeptEntryView& entry) {
    if (entry.newEntry) return QStringLiteral("新");
    // With no previous position and no new mark, the text is empty.
    if (!entry.previousPosition) return {};
    const int before = *entry.previousPosition;
    // Paid slots order by column first: any 左 slot stands above every 右 slot.
    const auto order = [kind](int page, int position) {
        // Smaller numbers are higher places. For paid slots, 左5 orders as 5 and 右2 as 1002, so a
        // move from 右2 to 左5 has then 1002 > now 5 and shows ▲.
        return kind == RankKind::Paid ? (page == 2 ? 1000 : 0) + position : position;
    };
    const int now = order(entry.page, entry.position);
    const int then = order(entry.previousPage, before);
    const QString mark = then > now   ? QStringLiteral("▲")
                         : then < now ? QStringLiteral("▼")
                                      : QStringLiteral("=");
    return mark + ' ' + KeptPositionText(kind, entry.previousPage, before);
}

}  // namespace velquist::ui
