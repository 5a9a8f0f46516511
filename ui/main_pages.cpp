/*
 * Builds the four tab pages of the main window and wires them together. CreateDefaultPage looks up
 * the paid and natural pages already made through window.page. The natural page then shares run
 * state with the paid page's keyword pane, and the settings page sends site changes to both lists.
 * A page made before its partners simply gets no links. Each ranking page gets a
 * RankingPageContext filled from the window's settings and loaders at the moment it is created.
 */
#include "ui/analysis/competitor_page.h"
#include "ui/ranking/dialog_sem.h"
#include "ui/ranking/dialog_seo.h"
#include "ui/settings/dialog_setting.h"
#include "ui/velquist_dlg.h"

namespace velquist::ui {

namespace {

// The settings values are copied into the context, but windowExiting captures the window by
// reference. The window must therefore outlive every page that holds this context.
RankingPageContext PageContext(const CVelquistDlg& window) {
    RankingPageContext context;
    context.paths = window.settings().paths;
    context.hosts = window.settings().hosts;
    context.windowExiting = [&window] { return window.exiting(); };
    context.keptPage = window.analysisLoaders().keptPage;
    context.resultsCleared = window.resultsCleared();
    return context;
}

// Only one run goes at a time: while one page runs, the other one's start button is disabled.
void LinkRuns(CRankingListPage* first, CRankingListPage* second, CVelquistDlg& window) {
    // The links go both ways, so each page blocks the other's start while it runs and frees it
    // again when it stops.
    QObject::connect(first, &CRankingListPage::runActiveChanged, second,
                     &CRankingListPage::setStartBlocked);
    QObject::connect(second, &CRankingListPage::runActiveChanged, first,
                     &CRankingListPage::setStartBlocked);
    // Both pages report the end of a run to the same window slot, whichever of them ran.
    for (CRankingListPage* page : {first, second})
        QObject::connect(page, &CRankingListPage::runFinished, &window,
                         &CVelquistDlg::onQueryRunEnded);
}

}  // namespace

// The pages are made in tab order (paid, natural, settings, analysis), so each later page can be
// linked to the ones before it.
QWidget* CreateDefaultPage(PageTab tab, CVelquistDlg& window) {
    // qobject_cast yields null when that tab has not been made yet or holds another page type, and
    // the links below are then skipped.
    auto* paid = qobject_cast<CDialogSem*>(window.page(PageTab::Paid));
    auto* natural = qobject_cast<CDialogSeo*>(window.page(PageTab::Natural));
    switch (tab) {
        case PageTab::Paid:
            return new CDialogSem(PageContext(window), &window);
        case PageTab::Natural: {
            auto* page = new CDialogSeo(PageContext(window), &window);
            // LinkRuns takes CRankingListPage pointers, so the paid page takes part through its
            // keyword pane rather than as a whole.
            if (paid) LinkRuns(page, paid->keywordPane(), window);
            return page;
        }
        case PageTab::Settings: {
            auto* page = new CDialogSetting(window.settings().paths.databasePath, &window);
            page->addUnattendedPanels(window.settings().paths, window.settings().hosts);
            if (natural)
                QObject::connect(page, &CDialogSetting::sitesChanged, natural,
                                 &CRankingListPage::syncSites);
            if (paid)
                QObject::connect(page, &CDialogSetting::sitesChanged, paid->keywordPane(),
                                 &CRankingListPage::syncSites);
            return page;
        }
        case PageTab::Analysis:
            return new CCompetitorPage(window.analysisLoaders().competitorPage, &window);
    }
    // Reached only for a tab value outside the four handled cases.
    return nullptr;
}

}  // namespace velquist::ui
