/*
 * Shows the stored alert settings in a hand-laid-out form and turns the form back into settings
 * for saving or for a test. reload fills the fields from notify.ini; the password field stays
 * empty and only its placeholder tells that a password is stored. chosenSettings reads the file
 * again and checks the form, and both onSave and onTest go through it. onTest sends on the
 * background pool through RunThenCallback, with m_testing and the disabled button keeping a second
 * test from starting before the first answers.
 */
#include "ui/settings/alert_panel.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <algorithm>
#include <sstream>

#include "core/paths.h"
#include "core/user_notifier.h"
#include "unattended/desktop_notification.h"
#include "unattended/run_alert.h"
#include "ui/common/async_task.h"
#include "ui/common/message_box.h"
#include "ui/common/qt_text.h"
#include "ui/skin/skin.h"
#include "ui/skin/ybutton.h"

namespace velquist::ui {

namespace {

constexpr int kPad = 10;
constexpr int kRow = 26;
constexpr int kGap = 6;
constexpr const char* kPasswordKept = "已设置（留空则不变）";

// Separates with ", " except before the first address, so {"a","b"} gives "a, b" and an empty list
// gives an empty string.
std::string JoinAddresses(const std::vector<std::string>& addresses) {
    std::string joined;
    for (const auto& address : addresses) joined += (joined.empty() ? "" : ", ") + address;
    return joined;
}

// Builds e.g. "邮件：<outcome text>", followed by the detail in full-width parentheses only when the
// result has one.
QString ChannelLine(const char* channel, const ChannelResult& result) {
    QString line = Q(channel) + QStringLiteral("：") + Q(ChannelOutcomeText(result.outcome));
    if (!result.detail.empty()) line += QStringLiteral("（") + Q(result.detail) + QStringLiteral("）");
    return line;
}

}  // namespace

CAlertPanel::CAlertPanel(std::string dataFolder, QWidget* parent)
    : QGroupBox(QStringLiteral("提醒"), parent), m_dataFolder(std::move(dataFolder)) {
    setObjectName(QStringLiteral("alertPanel"));
    setFont(SkinFont(13));
    const auto label = [this](const char* text) {
        auto* made = new QLabel(Q(text), this);
        made->setFont(SkinFont(12));
        return made;
    };
    const auto edit = [this](const char* name, const char* placeholder) {
        auto* made = new QLineEdit(this);
        made->setObjectName(Q(name));
        made->setFont(SkinFont(12));
        made->setPlaceholderText(Q(placeholder));
        return made;
    };
    m_smtpLabel = label("邮件服务器");
    m_smtp = edit("alertSmtp", "smtp://主机:587 或 smtps://主机");
    m_fromLabel = label("发件人");
    m_from = edit("alertFrom", "me@example.com");
    m_toLabel = label("收件人");
    m_to = edit("alertTo", "多个地址用逗号分开");
    m_userLabel = label("用户名");
    m_user = edit("alertUser", "空：不登录");
    m_passwordLabel = label("密码");
    m_password = edit("alertPassword", "");
    m_password->setEchoMode(QLineEdit::Password);
    m_minMoveLabel = label("最小变动");
    m_minMove = new QSpinBox(this);
    m_minMove->setObjectName(QStringLiteral("alertMinMove"));
    m_minMove->setFont(SkinFont(12));
    // The spin box cannot go below kDefaultMinMove or above kMaxMinMove, so a saved value always
    // lies in that range.
    m_minMove->setRange(kDefaultMinMove, kMaxMinMove);
    m_minMove->setSuffix(QStringLiteral(" 名"));
    m_desktop = new QCheckBox(QStringLiteral("桌面通知"), this);
    m_desktop->setObjectName(QStringLiteral("alertDesktop"));
    m_desktop->setFont(SkinFont(12));
    m_save = MakeSettingsButton(QStringLiteral("保存"), QStringLiteral("alertSaveButton"), this);
    m_test = MakeSettingsButton(QStringLiteral("测试"), QStringLiteral("alertTestButton"), this);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("alertStatus"));
    m_status->setFont(SkinFont(12));
    m_status->setWordWrap(true);
    m_status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    connect(m_save, &CYButton::clicked, this, &CAlertPanel::onSave);
    connect(m_test, &CYButton::clicked, this, &CAlertPanel::onTest);
    // Filled at construction, so the form opens with what notify.ini holds.
    reload();
}

void CAlertPanel::resizeEvent(QResizeEvent* event) {
    QGroupBox::resizeEvent(event);
    // Floored at 160 so a very narrow box still gives every field some room.
    const int inner = std::max(width() - 2 * kPad, 160);
    const QFontMetrics metrics(m_smtpLabel->font());
    int labelWidth = 0;
    // The label column is as wide as the widest of these five labels plus 8; the password label
    // sits mid-row and is measured on its own.
    for (QLabel* label : {m_smtpLabel, m_fromLabel, m_toLabel, m_userLabel, m_minMoveLabel})
        labelWidth = std::max(labelWidth, metrics.horizontalAdvance(label->text()) + 8);
    const int field = std::max(inner - labelWidth, 80);
    int y = 24;
    const auto row = [&](QLabel* label, QWidget* widget) {
        label->setGeometry(kPad, y, labelWidth, kRow);
        widget->setGeometry(kPad + labelWidth, y, field, kRow);
        y += kRow + kGap;
    };
    row(m_smtpLabel, m_smtp);
    row(m_fromLabel, m_from);
    row(m_toLabel, m_to);

    // User and password share a row: half of the field each.
    const int passwordLabel = metrics.horizontalAdvance(m_passwordLabel->text()) + 8;
    // The user field gets half of what is left after the gap and the password label; with field
    // 300 and a password label 40 wide, (300 - 6 - 40) / 2 = 127, and the password field then
    // takes the rest up to the inner right edge.
    const int userField = (field - kGap - passwordLabel) / 2;
    m_userLabel->setGeometry(kPad, y, labelWidth, kRow);
    m_user->setGeometry(kPad + labelWidth, y, userField, kRow);
    int x = kPad + labelWidth + userField + kGap;
    m_passwordLabel->setGeometry(x, y, passwordLabel, kRow);
    m_password->setGeometry(x + passwordLabel, y, kPad + inner - x - passwordLabel, kRow);
    y += kRow + kGap;

    const QSize button(60, 26);
    m_minMoveLabel->setGeometry(kPad, y, labelWidth, kRow);
    x = kPad + labelWidth;
    const int spinWidth = m_minMove->sizeHint().width() + 8;
    m_minMove->setGeometry(x, y, spinWidth, kRow);
    x += spinWidth + 2 * kGap;
    // The two 60-wide buttons and the gap between them are pinned to the right edge; the checkbox
    // fills the space between the spin box and the buttons, at least 40 wide.
    const int buttonsLeft = kPad + inner - 2 * button.width() - kGap;
    m_desktop->setGeometry(x, y, std::max(buttonsLeft - kGap - x, 40), kRow);
    m_save->setGeometry(buttonsLeft, y, button.width(), button.height());
    m_test->setGeometry(buttonsLeft + button.width() + kGap, y, button.width(), button.height());
    y += kRow + kGap;
    // The status label takes the height left below the last row, never less than 18, since wrapped
    // messages may need several lines.
    m_status->setGeometry(kPad, y, inner, std::max(height() - y - 4, 18));
}

void CAlertPanel::showStatus(const QString& text, bool trouble) {
    // Problems are shown in red, everything else in dark text.
    m_status->setStyleSheet(trouble ? QStringLiteral("color: rgb(234,56,6);")
                                    : QStringLiteral("color: rgb(44,62,80);"));
    m_status->setText(text);
}

void CAlertPanel::reload() {
    const LoadedAlertSettings loaded = LoadAlertSettings(AlertSettingsPath(m_dataFolder));
    const AlertSettings& settings = loaded.settings;
    m_smtp->setText(Q(settings.smtpUrl));
    m_from->setText(Q(settings.from));
    m_to->setText(Q(JoinAddresses(settings.to)));
    m_user->setText(Q(settings.user));
    m_password->clear();
    // The stored password is never put into the field; the placeholder only says that one is kept,
    // and an empty field is read as "keep it" by chosenSettings.
    m_password->setPlaceholderText(settings.password.empty() ? QString() : Q(kPasswordKept));
    m_minMove->setValue(settings.minMove);
    m_desktop->setChecked(settings.desktop);
    // A load problem outranks the hint for a form with no channel; otherwise the status is
    // cleared.
    if (!loaded.problem.empty())
        showStatus(Q(loaded.problem), true);
    else if (!settings.anyChannel())
        showStatus(QStringLiteral("还没有设置提醒：填写邮件服务器或勾选桌面通知后保存。"), false);
    else
        showStatus(QString(), false);
}

std::optional<AlertSettings> CAlertPanel::chosenSettings(std::string& problem) const {
    // Read now, not when the panel was filled: "velquist notify set" may have changed the
    // password meanwhile, and an empty field keeps the one stored.
    const AlertSettings stored = LoadAlertSettings(AlertSettingsPath(m_dataFolder)).settings;
    AlertSettings settings;
    settings.smtpUrl = U8(m_smtp->text().trimmed());
    settings.from = U8(m_from->text().trimmed());
    const std::string to = U8(m_to->text().trimmed());
    // An empty recipient field leaves the list empty; a list that does not parse fails with the
    // parser's words prefixed by "收件人：".
    if (!to.empty()) {
        auto list = ParseAddressList(to, problem);
        if (!list) {
            problem = "收件人：" + problem;
            return std::nullopt;
        }
        settings.to = std::move(*list);
    }
    if (settings.mailWanted() && (settings.from.empty() || settings.to.empty())) {
        problem = "发送邮件需要发件人和至少一个收件人";
        return std::nullopt;
    }
    // Taken as typed, like the password: a login may begin or end with a space.
    settings.user = U8(m_user->text());
    settings.password = U8(m_password->text());
    // With no user name, any typed password is dropped. With a name and an empty field, the stored
    // password is reused only if the name is unchanged and a password is stored. For example,
    // stored "a" with a password and typed "a" reuses it, while typed "b" asks for one.
    if (settings.user.empty()) {
        settings.password.clear();
    } else if (settings.password.empty()) {
        if (settings.user != stored.user || stored.password.empty()) {
            problem = "请输入邮件账号的密码";
            return std::nullopt;
        }
        settings.password = stored.password;
    }
    settings.minMove = m_minMove->value();
    settings.desktop = m_desktop->isChecked();
    // After the form's own checks, AlertSettingsProblem has the last word on whether the settings
    // can be used.
    if (auto bad = AlertSettingsProblem(settings)) {
        problem = *bad;
        return std::nullopt;
    }
    return settings;
}

void CAlertPanel::onSave() {
    std::string problem;
    const auto settings = chosenSettings(problem);
    if (!settings) {
        Notifier().showMessage("提醒设置未保存：" + problem);
        return;
    }
    std::string error;
    // When the folder cannot be created, no error text is set, so the message names the folder
    // instead.
    if (!EnsurePrivateFolder(m_dataFolder) ||
        !SaveAlertSettings(AlertSettingsPath(m_dataFolder), *settings, error)) {
        Notifier().showMessage("提醒设置未保存：" +
                               (error.empty() ? "cannot create " + m_dataFolder : error));
        return;
    }
    // Reloading shows what was written, with the password field emptied again behind its
    // placeholder.
    reload();
    showStatus(settings->anyChannel()
                   ? QStringLiteral("已保存。查询结束后按这些设置发送提醒。")
                   : QStringLiteral("已保存：没有设置邮件或桌面通知，不会发送提醒。"),
               false);
    emit saved();
}

void CAlertPanel::onTest() {
    // Clicks while a test is out are ignored; the button is also disabled until the answer comes.
    if (m_testing) return;
    std::string problem;
    const auto settings = chosenSettings(problem);
    if (!settings) {
        Notifier().showMessage("无法测试：" + problem);
        return;
    }
    if (!settings->anyChannel()) {
        Notifier().showMessage("请先填写邮件服务器或勾选桌面通知");
        return;
    }
    m_testing = true;
    m_test->setEnabled(false);
    showStatus(QStringLiteral("正在发送测试提醒…"), false);
    RunThenCallback(
        this,
        [settings = *settings] {
            // The outcomes carry their reasons; the log would only repeat them.
            std::ostringstream log;
            return SendTestAlert(settings, SessionBusAddressFromEnvironment(), log);
        },
        [this, mailWanted = settings->mailWanted(),
         desktopWanted = settings->desktop](const AlertDelivery& delivery) {
            m_testing = false;
            m_test->setEnabled(true);
            // Only the channels asked for must be Sent; with mail Sent and desktop off, the test
            // counts as delivered whatever the desktop outcome says.
            const bool delivered =
                (!mailWanted || delivery.mail.outcome == ChannelOutcome::Sent) &&
                (!desktopWanted || delivery.desktop.outcome == ChannelOutcome::Sent);
            showStatus(QStringLiteral("测试：") + ChannelLine("邮件", delivery.mail) +
                           QStringLiteral("；") + ChannelLine("桌面通知", delivery.desktop),
                       !delivered);
            emit testFinished();
        },
        [mailWanted = settings->mailWanted(), desktopWanted = settings->desktop] {
            // The test itself broke: every channel asked for is told as failed.
            AlertDelivery broken;
            // Only the channels asked for are marked failed; the others keep the default result.
            const ChannelResult failed{ChannelOutcome::Failed, "测试中断"};
            if (mailWanted) broken.mail = failed;
            if (desktopWanted) broken.desktop = failed;
            return broken;
        });
}

}  // namespace velquist::ui
