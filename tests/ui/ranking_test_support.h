#pragma once

// What the ranking-page tests share: the search stand-in program on 127.0.0.1, a data folder
// with sites and keywords, and clicks on a keyword list.

#include <QFile>
#include <QTest>
#include <QThread>
#include <chrono>
#include <string>
#include <vector>

#include "../server/service_process.h"
#include "core/process_state.h"
#include "core/user_notifier.h"
#include "engine/query_run.h"
#include "records/natural_records.h"
#include "records/paid_records.h"
#include "records/site_records.h"
#include "temp_folder.h"
#include "ui/common/report_control.h"
#include "ui/ranking/ranking_list_page.h"

namespace velquist::testing {

// The search stand-in program serving `worldJson` on a free loopback port; stopped (or gone by
// its own lifetime) at the end of the test. Started with a plain fork and exec (Spawn), not
// QProcess: ThreadSanitizer takes QProcess's clone, which shares the test's memory, for a fork of
// the threaded test and stops checking the test's threads after it, which would leave the run
// tests unchecked in the sanitizer pass.
class StandinProcess {
  public:
    explicit StandinProcess(const std::string& worldJson, int lifetimeSeconds = 120) {
        const std::string world = m_folder.file("world.json");
        const std::string portFile = m_folder.file("port");
        QFile file(QString::fromStdString(world));
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(worldJson.data(), qint64(worldJson.size())) != qint64(worldJson.size()))
            return;
        file.close();
        const std::string program = VELQUIST_BINARY_DIR "/tools/velquist-search-standin";
        if (!QFile::exists(QString::fromStdString(program))) {
            qWarning("the search stand-in is not built: %s", program.c_str());
            return;
        }
        m_pid =
            Spawn({program, "--port", "0", "--world", world, "--lifetime",
                   std::to_string(lifetimeSeconds), "--port-file", portFile, "--ca-file", caFile()},
                  m_folder.file("standin.out"), m_folder.file("standin.err"));
        for (int i = 0; i < 200 && m_port.empty() && m_pid > 0; ++i) {
            m_port = QString::fromStdString(ReadFileText(portFile)).trimmed().toStdString();
            if (m_port.empty()) QThread::msleep(25);
        }
    }
    ~StandinProcess() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        for (int i = 0; i < 300; ++i) {
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
            QThread::msleep(10);
        }
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    StandinProcess(const StandinProcess&) = delete;
    StandinProcess& operator=(const StandinProcess&) = delete;

    bool started() const { return !m_port.empty(); }
    std::string host() const { return "127.0.0.1:" + m_port; }
    // The certificate of the stand-in's own authority, which the window is told to trust.
    std::string caFile() const { return m_folder.file("standin-ca.pem"); }

  private:
    TempFolder m_folder;
    pid_t m_pid = -1;
    std::string m_port;
};

// As the program does before it exits: the workers of every run the test started have left their
// threads (a run test's cleanupTestCase).
inline bool AllRunWorkersEnded() { return JoinWorkers(std::chrono::seconds(30)); }

// A world entry: the displayed addresses of result pages (a number stands for that many
// addresses of no planted site) and, for paid runs, the ads of page 1.
inline std::string WorldEntry(const std::string& keyword, const std::string& pages,
                              const std::string& extra = {}) {
    return "\"" + keyword + "\": {\"pages\": " + pages + (extra.empty() ? "" : ", " + extra) + "}";
}

inline std::string World(const std::vector<std::string>& entries) {
    std::string world = R"({"planted_sites": [], "keywords": {)";
    for (std::size_t i = 0; i < entries.size(); ++i) world += (i ? "," : "") + entries[i];
    return world + "}}";
}

// Sites of the data folder's database, loaded into the process-wide list as at start.
inline void UseSites(const std::string& dbPath, const std::vector<PromotionSite>& sites) {
    if (!SaveSites(dbPath, sites)) qFatal("cannot store the test sites");
    Process().siteColumnCount = ReloadSiteList(dbPath);
}

inline void AddNatural(const std::string& dbPath, const std::vector<std::string>& keywords) {
    SilentNotifier silent;
    if (!addNaturalKeywords(dbPath, keywords, silent).committed) qFatal("cannot add keywords");
}

// Runs go without the pauses between keywords and pages; the fetches are real.
inline void NoPauses(QueryPage& page) {
    page.scan.sleep = [](std::chrono::milliseconds) {};
}

// Waits, with events going on, until the rows the page asked for (it reads them on the
// background pool) are shown. True when they are.
inline bool WaitForRows(const ui::CRankingListPage* page, int timeoutMs = 30000) {
    return QTest::qWaitFor([page] { return !page->loading(); }, timeoutMs);
}

inline QString Cell(const ui::CMyReportControl* list, int row, int column) {
    return list->reportModel()->index(row, column).data().toString();
}

// The row showing `keyword` in the keyword column, or -1.
inline int RowOf(const ui::CMyReportControl* list, const QString& keyword) {
    for (int row = 0; row < list->reportModel()->rowCount(); ++row)
        if (Cell(list, row, 1) == keyword) return row;
    return -1;
}

// The column whose header is `header`, or -1.
inline int ColumnOf(const ui::CMyReportControl* list, const QString& header) {
    const auto* model = list->reportModel();
    for (int column = 0; column < model->reportColumnCount(); ++column)
        if (model->column(column).header == header) return column;
    return -1;
}

// A click in the row's tick box: adds or removes just that row.
inline void ClickTick(ui::CMyReportControl* list, int row) {
    const QModelIndex index = list->reportModel()->index(row, 0);
    list->scrollTo(index);
    const QRect rect = list->visualRect(index);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      QPoint(rect.left() + 20, rect.center().y()));
}

inline void ClickHeaderBox(ui::CMyReportControl* list) {
    QTest::mouseClick(list->reportHeader()->viewport(), Qt::LeftButton, {},
                      list->reportHeader()->boxRect().center());
}

inline void ClickHeader(ui::CMyReportControl* list, int column) {
    auto* header = list->reportHeader();
    const int x = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
}

inline QStringList ColumnTexts(const ui::CMyReportControl* list, int column) {
    QStringList texts;
    for (int row = 0; row < list->reportModel()->rowCount(); ++row)
        texts << Cell(list, row, column);
    return texts;
}

}  // namespace velquist::testing
