// velquist-screenshots: pictures of the desktop window for people to look at. It opens the main
// window maximised and at 1280 x 800, shows every page (the settings page's alerts panel also
// on its own, as it sits in the page), both ranking pages in the middle of a run against a search
// stand-in on this machine, the natural page after a run of one result page, a run whose check
// failed with its end message, the competitor page, the menu and each small dialog (a keyword's
// kept result page among them), and saves a PNG of each. A tool
// of its own, so the program users run has no picture mode in its start-up.
//
//   velquist-screenshots --data-dir DIR --out DIR     (run in the folder of the skins)

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <functional>

#include "app/velquist_app.h"
#include "records/natural_records.h"
#include "ui/account/dialog_about.h"
#include "ui/account/dialog_feedback.h"
#include "ui/account/dialog_login.h"
#include "ui/account/user_agent_dialog.h"
#include "ui/analysis/competitor_page.h"
#include "ui/analysis/dialog_kept_page.h"
#include "ui/common/dialog_message.h"
#include "ui/common/message_box.h"
#include "ui/common/report_control.h"
#include "ui/ranking/dialog_add_keywords.h"
#include "ui/ranking/dialog_example.h"
#include "ui/ranking/dialog_export_select.h"
#include "ui/ranking/dialog_rank_history.h"
#include "ui/ranking/dialog_sem.h"
#include "ui/ranking/dialog_seo.h"
#include "ui/service_hooks.h"
#include "ui/settings/alert_panel.h"
#include "ui/settings/dialog_modify.h"
#include "ui/settings/dialog_setting.h"
#include "ui/skin/skin.h"
#include "ui/skin/ybutton.h"

namespace velquist::app {

namespace {

void Settle() {
    for (int i = 0; i < 5; ++i) {
        QEventLoop pause;
        QTimer::singleShot(20, &pause, &QEventLoop::quit);
        pause.exec();
    }
}

bool Save(QWidget& widget, const QString& folder, const QString& name) {
    const QString path = folder + "/" + name + ".png";
    const bool saved = widget.grab().save(path);
    std::fprintf(stderr, "%s %s\n", saved ? "saved" : "could not save", qPrintable(path));
    return saved;
}

// Shows a dialog without its modal loop, saves it, and closes it.
bool SaveDialog(QWidget& dialog, const QString& folder, const QString& name) {
    dialog.show();
    Settle();
    const bool saved = Save(dialog, folder, name);
    dialog.hide();
    return saved;
}

// Waits, with the window's events going on, until `done` or the time is up.
bool WaitUntil(const std::function<bool()>& done, int milliseconds) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < milliseconds) {
        QEventLoop pause;
        QTimer::singleShot(20, &pause, &QEventLoop::quit);
        pause.exec();
    }
    return done();
}

// The keyword lists are read on the background pool: a picture waits until they are shown.
bool WaitForLists(ui::CVelquistDlg& window) {
    auto* paid = qobject_cast<ui::CDialogSem*>(window.page(ui::PageTab::Paid));
    auto* natural = qobject_cast<ui::CDialogSeo*>(window.page(ui::PageTab::Natural));
    return WaitUntil(
        [paid, natural] {
            return !(natural && natural->loading()) && !(paid && paid->keywordPane()->loading());
        },
        20000);
}

// Both ranking pages in the middle of a run: the first ranks in, the other keywords still
// querying; each run is stopped and ended before the next picture. Only against a search
// stand-in on this machine: the real engine is never queried for pictures.
bool SaveRunningPages(ui::CVelquistDlg& window, const QString& folder, const QString& suffix) {
    const std::string& host = window.settings().hosts.searchHost;
    if (host.rfind("127.0.0.1", 0) != 0 && host.rfind("localhost", 0) != 0) return true;
    SilentNotifier quiet;  // the run-end messages would wait for a click
    ui::SetNotifier(&quiet);
    auto* paid = qobject_cast<ui::CDialogSem*>(window.page(ui::PageTab::Paid));
    auto* natural = qobject_cast<ui::CDialogSeo*>(window.page(ui::PageTab::Natural));
    const std::pair<ui::PageTab, ui::CRankingListPage*> pages[] = {
        {ui::PageTab::Natural, natural}, {ui::PageTab::Paid, paid ? paid->keywordPane() : nullptr}};
    bool saved = true;
    for (const auto& [tab, page] : pages) {
        if (!page) continue;
        window.selectPage(tab);
        page->list()->tickAll();
        page->tool(ui::CRankingListPage::kStart)->click();
        WaitUntil([page = page] { return page->finishedCount() >= 2 || !page->runActive(); },
                  20000);
        Settle();
        const QString name =
            tab == ui::PageTab::Natural ? QStringLiteral("natural") : QStringLiteral("paid");
        saved &= Save(window, folder, "main-" + name + "-running-" + suffix);
        if (page->runActive()) page->tool(ui::CRankingListPage::kStart)->click();
        WaitUntil([page = page] { return !page->runActive(); }, 30000);
    }
    ui::SetNotifier(nullptr);
    return saved;
}

// A natural run whose check failed, the message that ends it (counts and reasons) and the row
// menu that offers to continue. Its keyword is added only now: the stand-in answers it with the
// verification page, and the proxy that fetched it then rests for the rest of its run, so it
// must not share a run with the other pictures' keywords.
bool SaveFailedRun(ui::CVelquistDlg& window, const QString& folder) {
    const std::string& host = window.settings().hosts.searchHost;
    if (host.rfind("127.0.0.1", 0) != 0 && host.rfind("localhost", 0) != 0) return true;
    auto* natural = qobject_cast<ui::CDialogSeo*>(window.page(ui::PageTab::Natural));
    if (!natural) return true;
    const std::string keyword = "开业花篮";
    SilentNotifier quiet;
    addNaturalKeywords(window.settings().paths.databasePath, {keyword}, quiet);
    window.selectPage(ui::PageTab::Natural);
    natural->reload();
    WaitUntil([natural] { return !natural->loading(); }, 30000);
    natural->list()->untickAll();
    int row = -1;
    for (int i = 0; i < static_cast<int>(natural->rows().size()); ++i)
        if (natural->rows()[static_cast<std::size_t>(i)].keyword == keyword) row = i;
    if (row < 0) return false;
    natural->list()->setRowTicked(row, true);

    CollectingNotifier messages;
    ui::SetNotifier(&messages);
    natural->tool(ui::CRankingListPage::kStart)->click();
    WaitUntil([natural] { return !natural->runActive() && !natural->loading(); }, 30000);
    Settle();
    ui::SetNotifier(nullptr);
    const std::vector<std::string> said = messages.take();
    if (said.empty()) return false;
    bool saved = Save(window, folder, "main-natural-failed-1280x800");
    const auto box = ui::MakeMessageBox(said.back(), kDefaultCaption, false, &window);
    saved &= SaveDialog(*box, folder, "message-run-failed");

    const QModelIndex index = natural->list()->reportModel()->index(row, 1);
    emit natural->list()->rightClicked(
        row, 1,
        natural->list()->viewport()->mapToGlobal(natural->list()->visualRect(index).center()));
    Settle();
    saved &= Save(*natural->rowMenu(), folder, "menu-row-continue");
    natural->rowMenu()->hide();
    return saved;
}

// The natural page after a run of one result page ("最大翻页数" 1): 办公家具's site, ranked on
// page 3 the run before, was not looked for there and shows "不在前1页", beside the "无" of a
// site on no page at all. The page count goes back to what it was afterwards.
bool SaveOnePageRun(ui::CVelquistDlg& window, const QString& folder) {
    const std::string& host = window.settings().hosts.searchHost;
    if (host.rfind("127.0.0.1", 0) != 0 && host.rfind("localhost", 0) != 0) return true;
    auto* natural = qobject_cast<ui::CDialogSeo*>(window.page(ui::PageTab::Natural));
    if (!natural) return true;
    SilentNotifier quiet;
    ui::SetNotifier(&quiet);
    window.selectPage(ui::PageTab::Natural);
    const int pages = natural->pageCountBox()->currentIndex();
    natural->pageCountBox()->setCurrentIndex(0);
    natural->list()->tickAll();
    natural->tool(ui::CRankingListPage::kStart)->click();
    WaitUntil([natural] { return natural->finishedCount() >= 2 || !natural->runActive(); }, 20000);
    Settle();
    const bool saved = Save(window, folder, "main-natural-one-page-1280x800");
    if (natural->runActive()) natural->tool(ui::CRankingListPage::kStart)->click();
    WaitUntil([natural] { return !natural->runActive(); }, 30000);
    natural->pageCountBox()->setCurrentIndex(pages);
    ui::SetNotifier(nullptr);
    return saved;
}

// The rank history of the natural page's first keyword, which the running pictures have checked
// twice by now, and of the keyword the one-page run did not reach.
bool SaveRankHistory(ui::CVelquistDlg& window, const QString& folder) {
    auto* natural = qobject_cast<ui::CDialogSeo*>(window.page(ui::PageTab::Natural));
    if (!natural || natural->rows().empty()) return true;
    const auto history = natural->rankHistoryDialog(0);
    bool saved = history && SaveDialog(*history, folder, "dialog-rank-history");
    for (std::size_t row = 0; row < natural->rows().size(); ++row)
        if (natural->rows()[row].keyword == "办公家具") {
            const auto notReached = natural->rankHistoryDialog(static_cast<int>(row));
            saved &= notReached && SaveDialog(*notReached, folder, "dialog-rank-history-one-page");
        }
    return saved;
}

// Fixed competitor and kept-page data in the demo folder's terms, for the pictures of the
// competitor page and the kept-page dialog while the window is handed no reader of the kept
// pages.
ui::AnalysisLoaders DemoAnalysisLoaders() {
    ui::AnalysisLoaders loaders;
    loaders.competitorPage = [](RankKind kind, std::int64_t, std::int64_t until) {
        constexpr std::int64_t kDay = 24 * 3600;
        const bool natural = kind == RankKind::Natural;
        ui::CompetitorPageData data;
        data.rows = {
            {"example.com", 5, 2.2, 1, 38.6, 4.1, {}},
            {"velquist-demo.com", 3, 2.7, 1, 31.3, -2.5, {"www.velquist-demo.com"}},
            {"example-flowers.cn",
             2,
             4.5,
             natural ? 3 : 51,
             12.4,
             1.0,
             {"shop.example-flowers.cn"}},
            {"flowers-direct.com.cn", 4, 6.8, 4, 9.7, std::nullopt, {}},
            {"bloom-market.net", 2, 9.5, 7, 4.2, -0.8, {}},
            {"office-furniture.example.org", 1, 12.0, 12, 1.0, 0.0, {}},
        };
        const auto line = [&](const std::string& domain, bool mine,
                              std::initializer_list<double> values) {
            ui::VisibilitySeriesView series{domain, mine, {}};
            std::int64_t time = until - std::int64_t(values.size() - 1) * kDay;
            for (const double value : values) series.points.push_back({time, value}), time += kDay;
            return series;
        };
        data.series = {
            line("velquist-demo.com", true, {28, 30.5, 33.8, 35, 31.3}),
            line("example-flowers.cn", true, {10, 11.5, 11, 12.4, 12.4}),
            line("example.com", false, {30, 32, 35.2, 36, 38.6}),
            line("flowers-direct.com.cn", false, {12, 11, 10.5, 9.7, 9.7}),
            line("bloom-market.net", false, {6, 5.5, 5, 4.2, 4.2}),
        };
        data.passed = {
            {"鲜花速递", "www.velquist-demo.com", "example.com", 1, 2, 2, 1, until - kDay, until},
            {"办公家具", "www.velquist-demo.com", "office-furniture.example.org", 12, 14, 0, 12,
             until - 2 * kDay, until - kDay},
            {"鲜花速递", "shop.example-flowers.cn", "flowers-direct.com.cn", 3, 5, 6, 4,
             until - 3 * kDay, until - 2 * kDay},
        };
        return std::optional<ui::CompetitorPageData>(std::move(data));
    };
    loaders.keptPage = [](const HistoryKey& key) {
        ui::KeptPageView view;
        view.time = QDateTime::currentSecsSinceEpoch();
        view.pagesRead = key.kind == RankKind::Natural ? 2 : 1;
        if (key.kind == RankKind::Paid) {
            view.entries = {
                {1, 1, "www.velquist-demo.com", "velquist-demo.com", "www.velquist-demo.com", 2, 1,
                 false},
                {2, 1, "a.example.com/spring", "example.com", "", 1, 1, false},
                {1, 2, "b.example.com", "example.com", "", std::nullopt, 0, true},
                {2, 2, "shop.example-flowers.cn", "example-flowers.cn", "shop.example-flowers.cn",
                 2, 2, false},
            };
            return std::optional<ui::KeptPageView>(std::move(view));
        }
        struct Address {
            const char* address;
            const char* domain;
            const char* mine;
        };
        const Address addresses[] = {
            {"www.velquist-demo.com/flowers", "velquist-demo.com", "www.velquist-demo.com"},
            {"a.example.com", "example.com", ""},
            {"b.example.com", "example.com", ""},
            {"c.example.com/shop/roses", "example.com", ""},
            {"shop.example-flowers.cn/", "example-flowers.cn", "shop.example-flowers.cn"},
            {"www.flowers-direct.com.cn", "flowers-direct.com.cn", ""},
            {"bloom-market.net/bouquets", "bloom-market.net", ""},
            {"d.example.com", "example.com", ""},
            {"m.bloom-market.net", "bloom-market.net", ""},
            {"f.example.com", "example.com", ""},
        };
        // Two pages: the first one's addresses and then the same sites' other pages.
        for (int position = 1; position <= 20; ++position) {
            const Address& each = addresses[(position - 1) % 10];
            const bool second = position > 10;
            ui::KeptEntryView entry{
                position,
                second ? 2 : 1,
                second ? std::string(each.address) + "?p=2" : std::string(each.address),
                each.domain,
                each.mine,
                std::nullopt,
                0,
                false};
            if (position % 7 == 3)
                entry.newEntry = true;
            else
                entry.previousPosition = position + (position % 3) - 1;
            view.entries.push_back(entry);
        }
        return std::optional<ui::KeptPageView>(std::move(view));
    };
    return loaders;
}

// The kept result page of the natural page's first keyword and of the paid page's first one.
bool SaveKeptPages(ui::CVelquistDlg& window, const QString& folder) {
    bool saved = true;
    auto* natural = qobject_cast<ui::CDialogSeo*>(window.page(ui::PageTab::Natural));
    auto* paid = qobject_cast<ui::CDialogSem*>(window.page(ui::PageTab::Paid));
    const std::pair<ui::CRankingListPage*, QString> pages[] = {
        {natural, QStringLiteral("dialog-kept-page")},
        {paid ? paid->keywordPane() : nullptr, QStringLiteral("dialog-kept-page-paid")}};
    for (const auto& [page, name] : pages) {
        if (!page || page->rows().empty()) continue;
        const auto dialog = page->keptPageDialog(0);
        if (!dialog) continue;
        WaitUntil([&dialog] { return !dialog->loading(); }, 20000);
        saved &= SaveDialog(*dialog, folder, name);
    }
    return saved;
}

}  // namespace

int SaveScreenshots(const ui::MainWindowSettings& settings, const ui::MainWindowHooks& hooks,
                    const QString& folder) {
    using ui::PageTab;
    QDir().mkpath(folder);
    QGuiApplication::setQuitOnLastWindowClosed(false);
    bool allSaved = true;
    const std::pair<PageTab, QString> tabs[] = {
        {PageTab::Paid, QStringLiteral("paid")},
        {PageTab::Natural, QStringLiteral("natural")},
        {PageTab::Settings, QStringLiteral("settings")},
        {PageTab::Analysis, QStringLiteral("analysis")},
    };
    const auto savePages = [&](ui::CVelquistDlg& window, const QString& suffix) {
        for (const auto& [tab, name] : tabs) {
            window.selectPage(tab);
            // The competitor page reads its data on the background pool when first shown.
            if (auto* analysis = qobject_cast<ui::CCompetitorPage*>(window.page(tab)))
                WaitUntil([analysis] { return !analysis->loading(); }, 20000);
            Settle();
            allSaved &= Save(window, folder, "main-" + name + "-" + suffix);
        }
        // The newest panel at its full size, to read its texts.
        if (auto* page = qobject_cast<ui::CDialogSetting*>(window.page(PageTab::Settings));
            page && page->alertPanel()) {
            window.selectPage(PageTab::Settings);
            Settle();
            allSaved &= Save(*page->alertPanel(), folder, "panel-alerts-" + suffix);
        }
    };

    {
        ui::CVelquistDlg window(settings, hooks);
        window.openWindow();
        WaitForLists(window);
        Settle();
        // Without a window manager nobody honours "maximised", so the window takes the
        // screen's work area itself, as a window manager would have done.
        const QScreen* screen = window.screen();
        if (screen && window.geometry() != screen->availableGeometry())
            window.setGeometry(screen->availableGeometry());
        savePages(window, QStringLiteral("maximised"));
        allSaved &= SaveRunningPages(window, folder, QStringLiteral("maximised"));
    }

    ui::MainWindowSettings restored = settings;
    restored.openMaximised = false;
    ui::CVelquistDlg window(restored, hooks);
    window.openWindow();
    const QRect available = window.screen()->availableGeometry();
    window.setGeometry(QRect(available.x() + (available.width() - 1280) / 2,
                             available.y() + (available.height() - 800) / 2, 1280, 800));
    WaitForLists(window);
    Settle();
    savePages(window, QStringLiteral("1280x800"));
    allSaved &= SaveRunningPages(window, folder, QStringLiteral("1280x800"));
    allSaved &= SaveOnePageRun(window, folder);
    allSaved &= SaveRankHistory(window, folder);
    allSaved &= SaveKeptPages(window, folder);
    // The competitor page with its date fields, paid.
    if (auto* analysis = qobject_cast<ui::CCompetitorPage*>(window.page(PageTab::Analysis))) {
        window.selectPage(PageTab::Analysis);
        analysis->setKind(RankKind::Paid);
        analysis->setPeriod(ui::AnalysisPeriod::Dates);
        WaitUntil([analysis] { return !analysis->loading(); }, 20000);
        Settle();
        allSaved &= Save(window, folder, "main-analysis-dates-1280x800");
    }
    allSaved &= SaveFailedRun(window, folder);

    window.popupMenu()->popup(window.popupMenuPosition());
    Settle();
    allSaved &= Save(*window.popupMenu(), folder, "menu");
    window.popupMenu()->hide();

    const std::string dbPath = settings.paths.databasePath;
    {
        ui::CDialogAbout about(&window);
        allSaved &= SaveDialog(about, folder, "dialog-about");
    }
    {
        ui::CDialogAddSeo addSeo(dbPath, &window);
        allSaved &= SaveDialog(addSeo, folder, "dialog-add-natural");
    }
    {
        ui::CDialogAddSem addSem(dbPath, &window);
        allSaved &= SaveDialog(addSem, folder, "dialog-add-paid");
    }
    {
        ui::CDialogModify modify(QStringLiteral("www.example.com"), {}, &window);
        allSaved &= SaveDialog(modify, folder, "dialog-modify");
    }
    {
        window.messageDialog()->setText(QStringLiteral("查询完毕！共查询 120 个关键词。"));
        allSaved &= SaveDialog(*window.messageDialog(), folder, "dialog-message");
    }
    {
        ui::CLoginDialog login(
            {settings.hosts, settings.paths.dataFolder, settings.paths.databasePath}, &window);
        allSaved &= SaveDialog(login, folder, "dialog-login");
    }
    {
        ui::CDialogFeedback feedback(settings.hosts, settings.paths.settingsPath, &window);
        allSaved &= SaveDialog(feedback, folder, "dialog-feedback");
    }
    {
        ui::CDialogExample importHelp(&window);
        allSaved &= SaveDialog(importHelp, folder, "dialog-import-help");
    }
    {
        ui::CDialogExportSelectSeo exportWizard(RankKind::Natural, settings.paths.settingsPath,
                                                &window);
        allSaved &= SaveDialog(exportWizard, folder, "dialog-export-wizard");
    }
    {
        ui::CAboutDlg plainAbout(&window);
        allSaved &= SaveDialog(plainAbout, folder, "dialog-about-plain");
    }
    {
        ui::UserAgentDlg userAgent(&window, [] { return std::string("Mozilla/5.0"); });
        allSaved &= Save(userAgent, folder, "dialog-user-agent");
    }
    {
        const auto question = ui::MakeMessageBox(ui::kExitQuestion, kDefaultCaption, true, &window);
        allSaved &= SaveDialog(*question, folder, "message-exit");
        const auto busy = ui::MakeMessageBox(kQueryBusy, kDefaultCaption, false, &window);
        allSaved &= SaveDialog(*busy, folder, "message-busy");
    }
    return allSaved ? 0 : 1;
}

}  // namespace velquist::app

int main(int argc, char** argv) {
    std::optional<std::string> dataFolder;
    QString out;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc && argv[i + 1][0] != '\0';
        if (std::strcmp(argv[i], "--data-dir") == 0 && hasValue) {
            dataFolder = argv[++i];
        } else if (std::strcmp(argv[i], "--out") == 0 && hasValue) {
            out = QString::fromLocal8Bit(argv[++i]);
        } else {
            std::fputs("usage: velquist-screenshots [--data-dir DIR] --out DIR\n", stderr);
            return 2;
        }
    }
    if (out.isEmpty()) {
        std::fputs("usage: velquist-screenshots [--data-dir DIR] --out DIR\n", stderr);
        return 2;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Morvane"));
    velquist::app::StartupOptions options;
    options.dataFolder = dataFolder;
    return velquist::app::RunPrepared(
        options, [&out](const velquist::ui::MainWindowSettings& settings) {
            // The tool lives apart from Morvane; it is run in Morvane's folder, whose skins the
            // pictures show.
            velquist::ui::SetProgramFolder(QDir::currentPath());
            // Pictures are of the window alone: no network, no login.
            velquist::ui::MainWindowHooks hooks;
            hooks.startUserAgentDiscovery = [](const std::string&,
                                               std::shared_ptr<velquist::ui::WindowMailbox>) {};
            hooks.feedback = velquist::ui::FeedbackHook(settings);
            hooks.analysis = velquist::app::DemoAnalysisLoaders();
            return velquist::app::SaveScreenshots(settings, hooks, out);
        });
}
