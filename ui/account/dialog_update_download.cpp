/*
 * Shows the progress of an update package download while DownloadUpdate runs on the pool. The
 * first showEvent starts the worker and a 200 ms timer. On each tick refresh reads the received
 * and total byte counts from the shared CHttpDownFile on the GUI thread and repaints the bar
 * through drawExtras. When the worker returns, finish stops the timer, refreshes once more, keeps
 * the result and accepts or rejects, with a message chosen from the result. done and the
 * destructor cancel the shared downloader, which the worker still holds.
 */
#include "ui/account/dialog_update_download.h"

#include <QLabel>
#include <QPainter>
#include <QTimer>

#include "core/host_config.h"
#include "ui/common/async_task.h"
#include "ui/common/message_box.h"
#include "ui/common/qt_text.h"
#include "ui/skin/skin.h"

namespace velquist::ui {

namespace {

constexpr int kRefreshMs = 200;
// The bar's inner rectangle; drawExtras frames it one pixel further out on the top and left.
const QRect kBarArea{30, 96, 400, 14};

}  // namespace

CDialogUpdateDownload::CDialogUpdateDownload(UpdateOffer offer, AppPaths paths, QWidget* parent,
                                             CHttpDownFile::Limits limits)
    : CYUiEntity(parent),
      m_offer(std::move(offer)),
      m_paths(std::move(paths)),
      m_downloader(std::make_shared<CHttpDownFile>(limits)) {
    setFixedSize(460, 190);
    setupSkin(Mode::Dialog);
    setCaptionText(Q(kUpdateDialogCaption));
    addCloseButton();

    auto* text = new QLabel(Q(kUpdateDialogText), this);
    text->setObjectName(QStringLiteral("downloadText"));
    text->setFont(SkinFont(13));
    text->setGeometry(30, 60, 400, 24);

    m_percent = new QLabel(Q(DownloadPercentText(0, 0)), this);
    m_percent->setObjectName(QStringLiteral("percentText"));
    m_percent->setFont(SkinFont(12));
    m_percent->setGeometry(30, 120, 120, 20);

    m_progress = new QLabel(Q(MegabytesText(0)), this);
    m_progress->setObjectName(QStringLiteral("progressText"));
    m_progress->setFont(SkinFont(12));
    m_progress->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_progress->setGeometry(150, 120, 280, 20);

    // The tooltip names the application and version only when the offer carries a new version.
    if (!m_offer.newVersion.empty())
        setToolTip(QStringLiteral("%1 %2").arg(Q(m_offer.appName), Q(m_offer.newVersion)));

    m_timer = new QTimer(this);
    m_timer->setInterval(kRefreshMs);
    connect(m_timer, &QTimer::timeout, this, &CDialogUpdateDownload::refresh);
}

// The download ends at its next read; the work holds the downloader until then.
CDialogUpdateDownload::~CDialogUpdateDownload() { m_downloader->cancel(); }

QString CDialogUpdateDownload::percentText() const { return m_percent->text(); }

QString CDialogUpdateDownload::progressText() const { return m_progress->text(); }

void CDialogUpdateDownload::loadSkinImages() { m_bar = LoadSkin(QStringLiteral("liuc_bar.png")); }

void CDialogUpdateDownload::drawExtras(QPainter& painter) {
    painter.setPen(kDialogBorder);
    painter.setBrush(Qt::white);
    painter.drawRect(kBarArea.adjusted(-1, -1, 0, 0));
    // Filled width in pixels: a fraction of 0.37 fills int(400 × 0.37) = 148.
    const int filled = static_cast<int>(kBarArea.width() * m_fraction);
    if (filled <= 0) return;
    const QRect done(kBarArea.topLeft(), QSize(filled, kBarArea.height()));
    if (m_bar.isNull()) {
        painter.fillRect(done, kStatusText);
    } else {
        // The source is the same share of the skin image, so the image is cropped, not squeezed:
        // with a 200-pixel-wide image and 148 filled, its first 148 × 200 / 400 = 74 pixels are
        // drawn.
        painter.drawPixmap(done, m_bar,
                           QRect(0, 0, filled * m_bar.width() / kBarArea.width(), m_bar.height()));
    }
}

void CDialogUpdateDownload::showEvent(QShowEvent* event) {
    CYUiEntity::showEvent(event);
    // Showing the dialog again while the worker runs, or after it has ended, starts nothing new.
    if (m_downloading || m_result) return;
    // The start time is what refresh divides by to get an average speed.
    m_started = std::chrono::steady_clock::now();
    m_timer->start();
    m_downloading = true;
    RunThenCallback(
        this,
        [offer = m_offer, paths = m_paths, downloader = m_downloader] {
            // The key to trust is the hosts setting, read where the window reads its hosts.
            const HostConfig hosts = HostConfig::Load(paths.programFolder, paths.dataFolder);
            // The worker does not touch the dialog; it works only on its own copies of the offer
            // and paths and on the shared downloader.
            return DownloadUpdate(offer, paths, hosts.updateKey, *downloader);
        },
        [this](UpdateDownloadResult result) { finish(std::move(result)); },
        [] { return UpdateDownloadResult{}; });
}

void CDialogUpdateDownload::done(int code) {
    // The close button: no package is left half-written.
    if (!m_result) m_downloader->cancel();
    CYUiEntity::done(code);
}

void CDialogUpdateDownload::refresh() {
    const std::uint64_t received = m_downloader->received();
    const std::uint64_t total = m_downloader->total();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - m_started;
    const double speed =
        elapsed.count() > 0 ? static_cast<double>(received) / elapsed.count() : 0.0;
    // received is capped at total, so a server that sends more than it announced fills the bar
    // only up to 1. An unknown total of 0 leaves the bar empty, and zero elapsed time gives a
    // speed of 0.
    m_fraction = total == 0 ? 0.0 : static_cast<double>(std::min(received, total)) / total;
    m_percent->setText(Q(DownloadPercentText(received, total)));
    m_progress->setText(Q(DownloadProgressText(received, total, speed)));
    update();
}

void CDialogUpdateDownload::finish(UpdateDownloadResult result) {
    m_downloading = false;
    m_timer->stop();
    // A last refresh makes the texts and the bar show the final counts.
    refresh();
    const bool ok = result.ok();
    // The download's result is read before the move so the choice below does not depend on the
    // moved object.
    const auto failure = result.download.result;
    m_result = std::move(result);
    // A hidden dialog keeps the result for downloadResult but neither closes nor shows a message.
    if (!isVisible()) return;
    if (ok) {
        accept();
        return;
    }
    if (m_result->signatureRefused) {
        Notifier().showMessage(kUpdateSignatureRefused);
    } else if (failure == CHttpDownFile::Result::CreateFileFailed) {
        Notifier().showMessage(kDownloadCreateFileFailed);
    } else if (failure != CHttpDownFile::Result::Cancelled) {
        Notifier().showMessage(kUpdateDownloadFailed);
    }
    reject();
}

}  // namespace velquist::ui
