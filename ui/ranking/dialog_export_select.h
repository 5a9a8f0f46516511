#pragma once

#include <optional>
#include <string>

class QCheckBox;

#include "records/report_export.h"
#include "ui/skin/yui_entity.h"

namespace velquist::ui {

class CYButton;

inline constexpr const char* kExportWizardPrompt =
    "请选择导出类型：（您也可以选择2个以上关键词直接导出）";

inline constexpr const char* kExportHistoryOption = "同时导出排名历史（第二个工作表）";

inline constexpr const char* kExportKeptPagesChoice = "保存的搜索结果";

// "导出向导": which keywords of a list to export, all, those whose query has finished, or those
// not yet queried, and whether their rank history goes along; or, instead of the list, every
// kept result page of its kind (one row per entry). The history box starts as it was left at
// the last export and is remembered in `settingsPath` (RankSettings.ini) when a choice is made.
// exec() returns the choice's number (1, 2, 3; 4 for the kept pages), or 0 when cancelled.
class CDialogExportSelectSeo : public CYUiEntity {
    Q_OBJECT

  public:
    CDialogExportSelectSeo(RankKind kind, std::string settingsPath, QWidget* parent = nullptr);

    RankKind kind() const { return m_kind; }
    CYButton* choiceButton(ExportChoice choice) const;
    std::optional<ExportChoice> choice() const { return m_choice; }
    CYButton* keptPagesButton() const { return m_keptPagesButton; }
    bool keptPagesChosen() const { return m_keptPages; }
    QCheckBox* historyBox() const { return m_history; }
    bool withHistory() const;

  private:
    RankKind m_kind;
    std::string m_settingsPath;
    std::optional<ExportChoice> m_choice;
    CYButton* m_buttons[3] = {};
    CYButton* m_keptPagesButton = nullptr;
    bool m_keptPages = false;
    QCheckBox* m_history = nullptr;
};

}  // namespace velquist::ui
