#pragma once

#include <QString>
#include <optional>

#include "records/rank_history.h"
#include "ui/analysis/analysis_data.h"
#include "ui/skin/yui_entity.h"

class QLabel;
class QTableWidget;

namespace velquist::ui {

inline constexpr const char* kKeptPageReadFailed = "读取搜索结果失败！";
inline constexpr const char* kNoKeptPage = "该关键词还没有保存的搜索结果";

// "查看搜索结果": the result page(s) the keyword's latest succeeded check read, one line per
// address: its position (paid: 左3), page, address, domain and the user's site it belongs to,
// with the position in the check before. The user's addresses are highlighted. The page is read
// through the loader on the background pool; until then, and when there is none, a line says
// why the list is empty. GUI thread only.
class CDialogKeptPage : public CYUiEntity {
    Q_OBJECT

  public:
    using Loader = AnalysisLoaders::KeptPageLoader;
    static constexpr int kWidth = 820;
    static constexpr int kHeight = 600;
    enum Column { Position = 0, Page, Address, Domain, MySite, Previous, ColumnCount };
    static QColor mineBackground() { return QColor(255, 244, 204); }

    // Starts reading at once.
    CDialogKeptPage(const HistoryKey& key, Loader loader, QWidget* parent = nullptr);

    bool loading() const { return m_loading; }
    // The line above the list: the check's time and pages, or why nothing is listed.
    QString summary() const;
    QTableWidget* table() const { return m_table; }

  signals:
    void loaded();

  private:
    void onLoaded(std::optional<KeptPageView> page);

    HistoryKey m_key;
    bool m_loading = true;
    QLabel* m_summary = nullptr;
    QTableWidget* m_table = nullptr;
};

}  // namespace velquist::ui
