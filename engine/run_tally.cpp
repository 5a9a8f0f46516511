/*
 * Turns the keywords of a finished run into end-of-run text. add counts each keyword and files its
 * reasons in two ordered maps. The two reason methods join each map's entries in key order.
 * summaryLines then puts together up to four lines from these.
 */
#include "engine/run_tally.h"

#include <fmt/format.h>

namespace velquist {

namespace {

constexpr const char* kUnfinishedFormat = "查询失败 [{}] 词，未保存 [{}] 词";
constexpr const char* kReasonFormat = "{} [{}] 词";
constexpr const char* kFailureReasonsLead = "查询失败原因：";
constexpr const char* kUnstoredReasonsLead = "未保存原因：";
constexpr const char* kLayoutChangedFormat = "{}：[{}] 词的结果页无法识别，这些排名未知，不是下降";

}  // namespace

void RunTally::add(const STRUCT_WORD& item) {
    ++m_checked;
    // Failing and not being stored are checked separately, so one keyword can count in both
    // tallies.
    if (item.checkFailed()) {
        ++m_failed;
        // The key pairs the failure with its detail, so one failure kind with two different
        // details yields two separate entries.
        ++m_failureReasons[{item.failure, item.failureDetail}];
        if (item.failure == CheckFailure::Layout) ++m_layoutFailures;
    }
    if (!item.stored) {
        ++m_unstored;
        ++m_unstoredReasons[item.storeProblem];
    }
}

std::string RunTally::failureReasons() const {
    std::string text;
    for (const auto& [reason, count] : m_failureReasons) {
        // The separator goes only between entries: one reason gives no separator, and no reasons
        // give "".
        if (!text.empty()) text += "；";
        text += fmt::format(kReasonFormat, CheckFailureReason(reason.first, reason.second), count);
    }
    return text;
}

std::string RunTally::unstoredReasons() const {
    std::string text;
    for (const auto& [reason, count] : m_unstoredReasons) {
        if (!text.empty()) text += "；";
        text += fmt::format(kReasonFormat, reason, count);
    }
    return text;
}

std::vector<std::string> RunTally::summaryLines() const {
    std::vector<std::string> lines;
    // Example: 2 failed and 0 unstored gives the counts line "查询失败 [2] 词，未保存 [0] 词" followed by
    // the failure-reasons line, and no unstored line.
    if (m_failed > 0 || m_unstored > 0)
        lines.push_back(fmt::format(kUnfinishedFormat, m_failed, m_unstored));
    if (m_failed > 0) lines.push_back(kFailureReasonsLead + failureReasons());
    if (m_unstored > 0) lines.push_back(kUnstoredReasonsLead + unstoredReasons());
    // This note depends only on the layout test, not on the count lines above it.
    if (layoutChangeSuspected())
        lines.push_back(fmt::format(kLayoutChangedFormat, kLayoutChangedText, m_layoutFailures));
    return lines;
}

}  // namespace velquist
