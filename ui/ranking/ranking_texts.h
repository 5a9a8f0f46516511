#pragma once

// What the ranking pages say and the colours of their cells' states, for whatever shows them.

#include <QColor>

namespace velquist::ui {

inline constexpr const char* kQueryingText = "正在查询...";
inline constexpr const char* kRunFinished = "查询完毕！";
inline constexpr const char* kRunStopped = "当前查询已停止！";
inline constexpr const char* kPageBusy = "正在查排名，请稍后再试!";
inline constexpr const char* kNoKeywordTicked = "未选择关键词!";
inline constexpr const char* kConfirmDeleteKeywords = "确认删除选中的关键词吗？？";
inline constexpr const char* kNothingToCopy = "您还未选择要复制的关键词！";
inline constexpr const char* kKeywordsCopied = "[ %1 ] 个关键词已成功复制到粘贴板上！";
inline constexpr const char* kKeywordCopied = "【%1】已成功复制到粘贴板上！";
inline constexpr const char* kCopyFailed = "复制失败，请重试！";
inline constexpr const char* kCopyEmpty = "获取关键词失败，请重新操作！";
inline constexpr const char* kFailedCheckReasonTip = "查询失败原因：";
inline constexpr const char* kContinueUnfinished = "继续未完成的查询";
inline constexpr const char* kContinueUnfinishedHint =
    "未完成的关键词可在列表的右键菜单中选择“继续未完成的查询”。";
inline constexpr const char* kUnfinishedReadFailed = "未完成的关键词读取失败，请重试！";

// A site cell whose check could not be finished stands out from "无", which users act on.
inline const QColor kFailedCheckColor{214, 93, 0};
inline const QColor kQueryingColor{46, 125, 184};

}  // namespace velquist::ui
