/*
 * Collects feedback text, a contact type and a contact value, checks them, and sends them off the
 * UI thread with copies of the host configuration, the settings path and the machine facts. While
 * a request runs, m_sending stays set and the submit button stays disabled until onAnswer restores
 * both. onAnswer shows the returned message and closes the dialog only on Sent. An event filter
 * selects the preset hint text in the editor on focus, so typing replaces it.
 */
#include "ui/account/dialog_feedback.h"

#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>
#include <exception>

#include "ui/common/async_task.h"
#include "ui/common/message_box.h"
#include "ui/common/qt_text.h"
#include "ui/skin/skin.h"
#include "ui/skin/ybutton.h"

namespace velquist::ui {

namespace {

constexpr int kDialogWidth = 480;
constexpr int kDialogHeight = 370;

}  // namespace

// m_facts is gathered once here and reused by every submission from this dialog.
CDialogFeedback::CDialogFeedback(HostConfig hosts, std::string settingsPath, QWidget* parent)
    : CYUiEntity(parent),
      m_hosts(std::move(hosts)),
      m_settingsPath(std::move(settingsPath)),
      m_facts(GatherMachineFacts()) {
    setObjectName(QStringLiteral("feedbackDialog"));
    setFixedSize(kDialogWidth, kDialogHeight);
    setupSkin(Mode::Dialog);
    setCaptionText(QStringLiteral("Zanquil查排名反馈建议"));
    addCloseButton();

    auto* question = new QLabel(QStringLiteral("您有什么问题或建议想对我们说？"), this);
    question->setFont(SkinFont(13));
    question->setGeometry(20, 44, kDialogWidth - 40, 24);

    // The hint is real editor text, not a placeholder, and eventFilter detects it by comparing
    // against the same string.
    m_content = new QPlainTextEdit(Q(kFeedbackContentHint), this);
    m_content->setObjectName(QStringLiteral("contentEdit"));
    m_content->setFont(SkinFont(13));
    m_content->setGeometry(20, 72, kDialogWidth - 40, 158);
    m_content->installEventFilter(this);

    auto* contactLabel = new QLabel(QStringLiteral("联系方式："), this);
    contactLabel->setFont(SkinFont(13));
    contactLabel->setGeometry(20, 242, 80, 28);

    m_contactType = new QComboBox(this);
    m_contactType->setObjectName(QStringLiteral("contactTypeBox"));
    m_contactType->setFont(SkinFont(13));
    for (const char* type : kFeedbackContactTypes) m_contactType->addItem(Q(type));
    // The first entry of kFeedbackContactTypes is the default choice.
    m_contactType->setCurrentIndex(0);
    m_contactType->setGeometry(100, 242, 106, 28);

    m_contact = new QLineEdit(this);
    m_contact->setObjectName(QStringLiteral("contactEdit"));
    m_contact->setFont(SkinFont(13));
    // The width is 480 - 20 - 214 = 246, so the edit ends at x=460 and keeps the same 20px right
    // margin as the content editor.
    m_contact->setGeometry(214, 242, kDialogWidth - 20 - 214, 28);

    auto* contactHint =
        new QLabel(QStringLiteral("请留下您的联系方式，以方便我们快速定位问题的原因"), this);
    contactHint->setFont(SkinFont(12));
    contactHint->setStyleSheet(QStringLiteral("color: rgb(110, 118, 130);"));
    contactHint->setGeometry(100, 276, kDialogWidth - 120, 22);

    m_submit = addTextButton(QStringLiteral("提交问题"));
    m_submit->setObjectName(QStringLiteral("submitButton"));
    // The submit button sits left of the back button. The back button starts at 480 - w - 20 and
    // submit ends at 480 - 2w - 34 + w = 480 - w - 34, leaving a 14px gap.
    m_submit->move(kDialogWidth - 2 * m_submit->width() - 34,
                   kDialogHeight - m_submit->height() - 18);
    connect(m_submit, &CYButton::clicked, this, &CDialogFeedback::onSubmit);
    m_back = addTextButton(QStringLiteral("返回"));
    m_back->setObjectName(QStringLiteral("backButton"));
    m_back->move(kDialogWidth - m_back->width() - 20, kDialogHeight - m_back->height() - 18);
    connect(m_back, &CYButton::clicked, this, &QDialog::reject);
}

CDialogFeedback::~CDialogFeedback() = default;

FeedbackForm CDialogFeedback::readForm() const {
    return {U8(m_contactType->currentText()), U8(m_contact->text()), U8(m_content->toPlainText())};
}

void CDialogFeedback::onSubmit() {
    // Ignores further clicks while a request is still running.
    if (m_sending) return;
    const FeedbackForm form = readForm();
    // On a problem, the message is shown and nothing is sent, so the form keeps its contents.
    if (const auto problem = FeedbackFormProblem(form)) {
        Notifier().showMessage(*problem);
        return;
    }
    m_sending = true;
    m_submit->setEnabled(false);
    // The work keeps its own copies; leaving while the request runs is allowed, the answer then
    // reaches nothing.
    RunThenCallback(
        this,
        [hosts = m_hosts, settingsPath = m_settingsPath, facts = m_facts, form] {
            // This preset result is what is returned when SendFeedback throws.
            FeedbackResult result{FeedbackOutcome::NetworkFailure, kFeedbackNetworkError};
            try {
                // The machine identity is derived on the worker from the copied settings path for
                // each submission.
                result = SendFeedback(hosts, form, facts, ProcessMachineIdentity(settingsPath));
            } catch (const std::exception&) {
                // Reported as the network error below: the user may try again.
            }
            return result;
        },
        [this](const FeedbackResult& result) {
            // The outcome travels as an int and is cast back to FeedbackOutcome in onAnswer.
            onAnswer(static_cast<int>(result.outcome), result.message);
        },
        [] { return FeedbackResult{FeedbackOutcome::NetworkFailure, kFeedbackNetworkError}; });
}

void CDialogFeedback::onAnswer(int outcome, const std::string& message) {
    m_sending = false;
    m_submit->setEnabled(true);
    Notifier().showMessage(message);
    // Any outcome other than Sent leaves the dialog open with the form filled in, so the user can
    // retry.
    if (static_cast<FeedbackOutcome>(outcome) == FeedbackOutcome::Sent) accept();
}

// After the user edits the text, it no longer equals the hint, so later focus changes no longer
// select it.
bool CDialogFeedback::eventFilter(QObject* watched, QEvent* event) {
    // Whoever starts writing replaces the hint instead of writing after it.
    if (watched == m_content && event->type() == QEvent::FocusIn &&
        m_content->toPlainText() == Q(kFeedbackContentHint))
        QTimer::singleShot(0, m_content, [content = m_content] { content->selectAll(); });
    // The event is always passed on, never consumed, so the editor still receives its focus event.
    return CYUiEntity::eventFilter(watched, event);
}

}  // namespace velquist::ui
