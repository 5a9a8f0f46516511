/*
 * Turns one finished run's rank history into a RunSummary and then into alert texts. SummarizeRun
 * reads the latest checks made since the run began in a single pass of RankHistoryReader, gathers
 * the failed site checks, loads the passed events, and sorts the rank changes into gains and
 * losses, counting them as it goes. FormatMailAlert and FormatDesktopAlert render the same
 * summary: the mail as titled, capped sections, the notification as a few lines in all. Both share
 * the subject and line builders, which flatten stored text to one line.
 */
#include "unattended/alert_message.h"

#include <fmt/format.h>

#include <cstdlib>

#include "core/text.h"

namespace velquist {

namespace {

// A mail listing every row of a run over a hundred thousand keywords helps nobody.
constexpr std::size_t kMaxLinesPerSection = 200;
// Caps the desktop notification at this many lines in all, the layout note included; whatever is
// left is counted in one extra line.
constexpr std::size_t kDesktopLines = 6;

const char* KindLabel(RankKind kind) { return kind == RankKind::Paid ? "推广排名" : "自然排名"; }

// Stored texts are UTF-8 without NUL; line breaks and other controls would still break a line.
std::string OneLine(const std::string& text) {
    // Bytes from 0x80 up are left alone, so UTF-8 keeps its characters; each control byte becomes
    // one space, e.g. "a\nb" becomes "a b".
    std::string line = text;
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return line;
}

// Natural keys show the keyword alone; paid keys add the plan and unit in brackets, each flattened
// to one line.
std::string KeywordTitle(const HistoryKey& key) {
    if (key.kind == RankKind::Natural) return OneLine(key.keyword);
    return OneLine(key.keyword) + " [" + OneLine(key.plan) + " / " + OneLine(key.unit) + "]";
}

std::string ChangeLine(const RankChange& change) {
    return fmt::format("{}  {}  {} → {}  {}", KeywordTitle(change.key), OneLine(change.url),
                       OneLine(change.before.rankText), OneLine(change.after.rankText),
                       RankChangeText(change));
}

std::string FailureLine(const FailedCheck& failure) {
    return fmt::format("{}  {}  {}（{}）", KeywordTitle(failure.key), OneLine(failure.url),
                       kFailedRankText, FormatLocalTime(failure.time));
}

// When otherBefore is empty, the not-found rank text stands in for the other domain's earlier
// place.
std::string PassedLine(const PassedEvent& event) {
    const RankKind kind = event.key.kind;
    return fmt::format("{}  {}  被 {} 超越：位置 {} → {}，{} {} → {}", KeywordTitle(event.key),
                       OneLine(event.site), OneLine(event.domain),
                       KeptPositionText(kind, event.siteBefore),
                       KeptPositionText(kind, event.siteAfter), OneLine(event.domain),
                       event.otherBefore ? KeptPositionText(kind, *event.otherBefore)
                                         : std::string(kNotFoundRankText),
                       KeptPositionText(kind, event.otherAfter));
}

std::vector<std::string> PassedLines(const std::vector<PassedEvent>& events) {
    std::vector<std::string> lines;
    for (const auto& event : events) lines.push_back(PassedLine(event));
    return lines;
}

std::vector<std::string> ChangeLines(const std::vector<RankChange>& changes) {
    std::vector<std::string> lines;
    for (const auto& change : changes) lines.push_back(ChangeLine(change));
    return lines;
}

std::vector<std::string> FailureLines(const std::vector<FailedCheck>& failures) {
    std::vector<std::string> lines;
    for (const auto& failure : failures) lines.push_back(FailureLine(failure));
    return lines;
}

void AppendSection(std::string& body, const std::string& title,
                   const std::vector<std::string>& lines) {
    // An empty list adds nothing, not even a title. The title gives the full count even when the
    // list is cut: 250 lines give a title of 250, the first 200 lines, and a line saying 50 more.
    if (lines.empty()) return;
    body += fmt::format("\n{}（{}）：\n", title, lines.size());
    for (std::size_t i = 0; i < lines.size() && i < kMaxLinesPerSection; ++i)
        body += "  " + lines[i] + "\n";
    if (lines.size() > kMaxLinesPerSection)
        body += fmt::format("  ……另有 {} 条\n", lines.size() - kMaxLinesPerSection);
}

std::string Subject(const RunSummary& summary) {
    // With a possible layout change the subject gives only the failure count; the up, down, found
    // and lost counters are left out.
    if (summary.layoutChanged)
        return fmt::format("Velquist {}：{}，查询失败 {}", KindLabel(summary.kind),
                           kLayoutChangedText, summary.failures.size());
    return fmt::format("Velquist {}：上升 {}，下降 {}，新上榜 {}，掉出 {}，查询失败 {}",
                       KindLabel(summary.kind), summary.up, summary.down, summary.found,
                       summary.lost, summary.failures.size());
}

std::string LayoutChangedLine() {
    return fmt::format("{}：这次多数关键词的结果页无法识别，排名未知，不列排名下降。",
                       kLayoutChangedText);
}

}  // namespace

// Any read that fails (opening, the keyword list, the checks, the passed events) makes the result
// nullopt, never a partial summary.
std::optional<RunSummary> SummarizeRun(const std::string& dbPath, RankKind kind,
                                       std::int64_t runStartedAt, int minMove) {
    RankHistoryReader reader(dbPath);
    if (!reader.isOpen()) return std::nullopt;
    const auto keys = reader.keywords(kind);
    if (!keys) return std::nullopt;
    RunSummary summary;
    summary.kind = kind;
    summary.runStartedAt = runStartedAt;
    // Only the keywords checked in the run have sites; the others are not kept.
    std::vector<KeywordCheck> checked;
    const bool read = reader.forEachLatestCheck(
        *keys,
        [&](std::size_t, KeywordCheck&& check) {
            // A keyword with no sites had no check since runStartedAt and takes no part in the
            // summary.
            if (check.sites.empty()) return;
            for (const SiteCheck& site : check.sites)
                if (site.latest.state == RankState::Failed)
                    summary.failures.push_back({check.key, site.url, site.latest.time});
            checked.push_back(std::move(check));
        },
        runStartedAt);
    if (!read) return std::nullopt;
    auto passed = LoadPassedEvents(dbPath, kind, runStartedAt);
    if (!passed) return std::nullopt;
    summary.passed = std::move(*passed);

    // FindRankChanges leaves failed checks out, so a failure can never show as a loss here.
    for (RankChange& change : FindRankChanges(checked)) {
        const bool entered = change.before.state == RankState::NotFound;
        const bool left = change.after.state == RankState::NotFound;
        // New entries and exits are always kept; other moves need at least minMove places either
        // way. With minMove 3, a gain of 2 or -2 is dropped and a gain of -5 counts as down.
        if (!entered && !left && std::llabs(change.gain) < minMove) continue;
        // A positive gain counts as found when the site was not found before, else as up; any
        // other gain counts as lost when the site is not found now, else as down.
        if (change.gain > 0) {
            ++(entered ? summary.found : summary.up);
            summary.gains.push_back(std::move(change));
        } else {
            ++(left ? summary.lost : summary.down);
            summary.losses.push_back(std::move(change));
        }
    }
    return summary;
}

AlertText FormatMailAlert(const RunSummary& summary) {
    AlertText text;
    text.subject = Subject(summary);
    text.body = fmt::format("Velquist {}：本次查询开始于 {}。\n", KindLabel(summary.kind),
                            FormatLocalTime(summary.runStartedAt));
    // With a layout change only the losses are left out; gains, passes and failures are still
    // listed.
    if (summary.layoutChanged) text.body += LayoutChangedLine() + "\n";
    AppendSection(text.body, "排名上升", ChangeLines(summary.gains));
    if (!summary.layoutChanged) AppendSection(text.body, "排名下降", ChangeLines(summary.losses));
    AppendSection(text.body, "被超越", PassedLines(summary.passed));
    AppendSection(text.body, "查询失败", FailureLines(summary.failures));
    // The hint names the run's kind, paid or natural, in the command it suggests.
    if (!summary.failures.empty())
        text.body += fmt::format(
            "  查询失败不是排名：这些网址这次的排名未知。重新查询：velquist query {} --failed\n",
            summary.kind == RankKind::Paid ? "paid" : "natural");
    return text;
}

AlertText FormatDesktopAlert(const RunSummary& summary) {
    AlertText text;
    text.subject = Subject(summary);
    std::vector<std::string> lines;
    if (summary.layoutChanged) lines.push_back(LayoutChangedLine());
    for (auto& line : ChangeLines(summary.gains)) lines.push_back(std::move(line));
    if (!summary.layoutChanged)
        for (auto& line : ChangeLines(summary.losses)) lines.push_back(std::move(line));
    for (auto& line : PassedLines(summary.passed)) lines.push_back(std::move(line));
    for (auto& line : FailureLines(summary.failures)) lines.push_back(std::move(line));
    // Lines keep the mail's order; ten lines show the first six and a line saying 4 more.
    for (std::size_t i = 0; i < lines.size() && i < kDesktopLines; ++i)
        text.body += lines[i] + "\n";
    if (lines.size() > kDesktopLines)
        text.body += fmt::format("……另有 {} 条\n", lines.size() - kDesktopLines);
    return text;
}

}  // namespace velquist
