/*
 * Builds the login dialog's fixed-position widgets, fills the name box from the remembered
 * accounts and keeps m_current as the account whose stored password hash the form may use. onLogin
 * reads the form, checks that name and password are not empty and runs RunLogin on the pool
 * through RunThenCallback. Status and message texts travel back through RelayListener and
 * PostWhileAlive, and the answer reaches onLoginAnswer on the dialog's thread. m_loggingIn stays
 * set for the whole run, so onLogin, Enter and reject refuse to start a second login or close the
 * dialog. On success the result waits in m_result for takeResult and the dialog accepts.
 */
#include "ui/account/dialog_login.h"

#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <exception>
#include <functional>

#include "services/account_store.h"
#include "ui/common/async_task.h"
#include "ui/common/hyperlink.h"
#include "ui/common/message_box.h"
#include "ui/common/qt_text.h"
#include "ui/skin/skin.h"
#include "ui/skin/ybutton.h"

namespace velquist::ui {

namespace {

// Dialog and field geometry in pixels: each label runs from x 30 to kFieldLeft - 4 = 88, and each
// link sits 12 pixels right of its field's end at 92 + 176 = 268.
constexpr int kDialogWidth = 360;
constexpr int kDialogHeight = 290;
constexpr int kFieldLeft = 92;
constexpr int kFieldWidth = 176;

// Hands what a login shows to two callables; the dialog's re-post them to its own thread.
class RelayListener final : public LoginListener {
  public:
    using Relay = std::function<void(const std::string&)>;
    RelayListener(Relay status, Relay message)
        : m_status(std::move(status)), m_message(std::move(message)) {}
    // Called on the pool thread, so each relay must hand the text over to the dialog's thread
    // itself, as the two built in onLogin do.
    void status(const std::string& text) override { m_status(text); }
    void message(const std::string& text) override { m_message(text); }

  private:
    Relay m_status;
    Relay m_message;
};

}  // namespace

// The order matters: buildControls creates the widgets that loadRememberedAccounts fills, and the
// remember box is checked last, after refreshFromAccount may have cleared it.
CLoginDialog::CLoginDialog(LoginSettings settings, QWidget* parent)
    : CYUiEntity(parent), m_settings(std::move(settings)) {
    setObjectName(QStringLiteral("loginDialog"));
    setFixedSize(kDialogWidth, kDialogHeight);
    setupSkin(Mode::Dialog);
    setCaptionText(QStringLiteral("用户登录"));
    buildControls();
    loadRememberedAccounts();
    // Offered even for an account whose password was not kept: most people want it kept.
    m_remember->setChecked(true);
}

// A login still running when the dialog goes finishes on its own; its news reaches nothing.
CLoginDialog::~CLoginDialog() = default;

void CLoginDialog::buildControls() {
    m_close = addCloseButton();

    // Each label is right-aligned in the column left of the fields, 28 pixels high to line up with
    // the field at the same y.
    const auto label = [this](const QString& text, int y) {
        auto* made = new QLabel(text, this);
        made->setFont(SkinFont(13));
        made->setGeometry(30, y, kFieldLeft - 34, 28);
        made->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        return made;
    };
    m_userLabel = label(QStringLiteral("账  号："), 56);
    m_userLabel->setObjectName(QStringLiteral("control1068"));
    m_passwordLabel = label(QStringLiteral("密  码："), 96);
    m_passwordLabel->setObjectName(QStringLiteral("control1069"));

    m_userName = new QComboBox(this);
    m_userName->setObjectName(QStringLiteral("userNameBox"));
    m_userName->setEditable(true);
    m_userName->setInsertPolicy(QComboBox::NoInsert);
    m_userName->setFont(SkinFont(13));
    m_userName->setGeometry(kFieldLeft, 56, kFieldWidth, 28);
    // Typed names are capped at kUserNameMaxChars, and NoInsert keeps them out of the list, so the
    // list holds only remembered accounts.
    m_userName->lineEdit()->setMaxLength(int(kUserNameMaxChars));
    // Remembered names are offered by the list only; completing a typed name would pick an
    // account the user did not choose.
    m_userName->setCompleter(nullptr);

    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("passwordEdit"));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setFont(SkinFont(13));
    m_password->setGeometry(kFieldLeft, 96, kFieldWidth, 28);

    // Both links open pages whose addresses are built from the hosts setting.
    m_register =
        new CHyperLink(QStringLiteral("用户注册"), Q(RegisterPageUrl(m_settings.hosts)), this);
    m_register->setObjectName(QStringLiteral("registerLink"));
    m_register->setGeometry(kFieldLeft + kFieldWidth + 12, 56, 70, 28);
    m_lostPassword = new CHyperLink(QStringLiteral("忘记密码？"),
                                    Q(LostPasswordPageUrl(m_settings.hosts)), this);
    m_lostPassword->setObjectName(QStringLiteral("lostPasswordLink"));
    m_lostPassword->setGeometry(kFieldLeft + kFieldWidth + 12, 96, 70, 28);

    m_remember = new QCheckBox(QStringLiteral("记住密码"), this);
    m_remember->setObjectName(QStringLiteral("rememberBox"));
    m_remember->setFont(SkinFont(12));
    m_remember->setGeometry(kFieldLeft, 134, 84, 22);
    m_autoLogin = new QCheckBox(QStringLiteral("自动登录"), this);
    m_autoLogin->setObjectName(QStringLiteral("autoLoginBox"));
    m_autoLogin->setFont(SkinFont(12));
    m_autoLogin->setGeometry(kFieldLeft + 96, 134, 84, 22);

    m_login = new CYButton(this);
    m_login->setObjectName(QStringLiteral("loginButton"));
    m_login->setText(QStringLiteral("登录"));
    m_login->setImage(QStringLiteral("zql_login_button.png"), 4, true);
    m_login->setBold(true);
    m_login->setTextColors(QColor(255, 255, 255), QColor(230, 238, 245));
    if (m_login->width() < 40) m_login->resize(250, 36);  // the image is missing
    // Centred horizontally: with the 250-pixel fallback width the button's x is (360 - 250) / 2 =
    // 55.
    m_login->move((kDialogWidth - m_login->width()) / 2, 174);

    // Starts with the waiting text; showStatus replaces it with each text the login reports.
    m_status = new QLabel(Q(kLoginStatusWaiting), this);
    m_status->setObjectName(QStringLiteral("statusText"));
    m_status->setFont(SkinFont(12));
    m_status->setAlignment(Qt::AlignCenter);
    m_status->setStyleSheet(QStringLiteral("color: rgb(12, 91, 132);"));
    m_status->setGeometry(10, 228, kDialogWidth - 20, 24);

    connect(m_login, &CYButton::clicked, this, &CLoginDialog::onLogin);
    // The edit text changes only after the choice has been handled; read it a moment later.
    connect(m_userName, &QComboBox::activated, this,
            [this] { QTimer::singleShot(0, this, &CLoginDialog::onAccountChosen); });
    // textEdited fires only for the user's typing, not for setEditText in refreshFromAccount, so
    // refreshing the form never clears the placeholder it has just shown.
    connect(m_userName->lineEdit(), &QLineEdit::textEdited, this, &CLoginDialog::onUserNameEdited);
    connect(m_autoLogin, &QCheckBox::clicked, this, &CLoginDialog::onAutoLoginClicked);
}

// Maps the ids the commands use to widgets; 1068 and 1069 are the two labels, matching their
// object names, and any other id gives nullptr.
QWidget* CLoginDialog::control(int id) const {
    switch (id) {
        case kLoginButton:
            return m_login;
        case kUserName:
            return m_userName;
        case kRememberPassword:
            return m_remember;
        case kAutoLogin:
            return m_autoLogin;
        case kStatus:
            return m_status;
        case kPassword:
            return m_password;
        case kLostPasswordLink:
            return m_lostPassword;
        case kRegisterLink:
            return m_register;
        case kCloseButton:
            return m_close;
        case 1068:
            return m_userLabel;
        case 1069:
            return m_passwordLabel;
        default:
            return nullptr;
    }
}

void CLoginDialog::loadRememberedAccounts() {
    // Each remembered name becomes one list entry. An empty store leaves m_current as constructed,
    // so refreshFromAccount shows it with an empty password.
    const std::vector<RememberedAccount> accounts = LoadRememberedAccounts(m_settings.databasePath);
    for (const RememberedAccount& account : accounts) m_userName->addItem(Q(account.name));
    // The auto-login account, else the one used last.
    if (!accounts.empty()) {
        m_current.userName = accounts.front().name;
        m_current.passwordHash = accounts.front().passwordHash;
        m_current.autoLogin = accounts.front().autoLogin;
    }
    refreshFromAccount();
}

void CLoginDialog::refreshFromAccount() {
    // The password field never holds a real stored password: a non-empty hash shows
    // kStoredPasswordPlaceholder, and readForm puts the hash back when the name still matches
    // m_current. The remember box follows whether a hash exists.
    m_userName->setEditText(Q(m_current.userName));
    const bool remembered = !m_current.passwordHash.empty();
    m_password->setText(remembered ? Q(kStoredPasswordPlaceholder) : QString());
    m_remember->setChecked(remembered);
    m_autoLogin->setChecked(m_current.autoLogin);
}

void CLoginDialog::onAccountChosen() {
    if (m_password->text() == Q(kStoredPasswordPlaceholder)) m_password->clear();
    const std::string name = U8(m_userName->currentText());
    // The chosen name is looked up in the store again rather than taken from the list, so a name
    // with no row gets an empty hash and auto-login off.
    const std::optional<RememberedAccount> row =
        FindRememberedAccount(m_settings.databasePath, name);
    m_current.userName = name;
    m_current.passwordHash = row ? row->passwordHash : std::string();
    m_current.autoLogin = row && row->autoLogin;
    refreshFromAccount();
}

void CLoginDialog::onUserNameEdited() {
    // Another name: the remembered password was someone else's.
    if (m_password->text() == Q(kStoredPasswordPlaceholder)) m_password->clear();
}

void CLoginDialog::onAutoLoginClicked(bool checked) {
    // Saved at once, before any login; a name not remembered yet takes it with its first login.
    SetAutoLogin(m_settings.databasePath, U8(m_userName->currentText()), checked);
    // Logging in by itself needs the password kept.
    if (checked) m_remember->setChecked(true);
}

LoginForm CLoginDialog::readForm() const {
    LoginForm form;
    // For an editable combo box currentText is the edit text, so a typed name counts as well as a
    // chosen one.
    form.userName = U8(m_userName->currentText());
    form.password = U8(m_password->text());
    // The placeholder stands for the hash of the account it was shown for, not of a name typed
    // since (typing clears it, but the user may type the placeholder itself).
    if (form.userName == m_current.userName) form.storedHash = m_current.passwordHash;
    form.rememberPassword = m_remember->isChecked();
    form.autoLogin = m_autoLogin->isChecked();
    return form;
}

void CLoginDialog::onLogin() {
    // A second press while a login runs is ignored; only onLoginAnswer clears m_loggingIn.
    if (m_loggingIn) return;
    const LoginForm form = readForm();
    // An empty name or password stops here with a message and nothing is sent; the placeholder
    // counts as a non-empty password.
    if (form.userName.empty()) {
        Notifier().showMessage(kLoginEmptyName);
        return;
    }
    if (form.password.empty()) {
        Notifier().showMessage(kLoginEmptyPassword);
        return;
    }
    // Set together with disabling the button before the worker starts, so Enter, which checks
    // isEnabled, and reject both see the running login.
    m_loggingIn = true;
    m_login->setEnabled(false);
    // The work gets copies of the settings and the form, so the pool never reads the dialog's
    // members. The answer callback runs on the dialog's thread, and the third callable builds a
    // bare NetworkFailure result for RunThenCallback's own use.
    RunThenCallback(
        this,
        [dialog = this, guard = QPointer<QObject>(this), settings = m_settings, form] {
            // On the pool: the dialog is reached only through calls queued to its thread, and
            // only while it exists.
            RelayListener listener(
                [dialog, guard](const std::string& text) {
                    // The raw dialog pointer is used only inside the posted call, which
                    // PostWhileAlive makes depend on the guard.
                    PostWhileAlive(guard, [dialog, text] { dialog->showStatus(text); });
                },
                [guard](const std::string& text) {
                    // Messages go to Notifier rather than to the dialog, but still only while the
                    // dialog exists.
                    PostWhileAlive(guard, [text] { Notifier().showMessage(text); });
                });
            auto result = std::make_shared<LoginResult>();
            try {
                *result = RunLogin(settings, form, listener);
            } catch (const std::exception&) {
                // Any std::exception becomes a NetworkFailure with an empty account, and its
                // status goes out through the same relay as the login's own statuses.
                result = std::make_shared<LoginResult>();
                result->outcome = LoginOutcome::NetworkFailure;
                listener.status(kLoginStatusNetworkFailed);
            }
            return result;
        },
        [this](const std::shared_ptr<LoginResult>& result) { onLoginAnswer(result); },
        [] {
            auto failed = std::make_shared<LoginResult>();
            failed->outcome = LoginOutcome::NetworkFailure;
            return failed;
        });
}

void CLoginDialog::showStatus(const std::string& text) {
    // repaint paints the label at once instead of waiting for the next update pass.
    m_status->setText(Q(text));
    m_status->repaint();
    // The signal carries the text as the label holds it after conversion.
    emit statusShown(m_status->text());
}

void CLoginDialog::onLoginAnswer(const std::shared_ptr<LoginResult>& result) {
    m_loggingIn = false;
    // When the answer names an account, its name and hash are kept even if the login failed, so a
    // retry in the same dialog gets them through readForm.
    if (!result->account.userName.empty()) {
        m_current.userName = result->account.userName;
        m_current.passwordHash = result->account.passwordHash;
    }
    // After a failure the button is enabled again; after a success it stays disabled while the
    // dialog closes.
    if (result->outcome != LoginOutcome::LoggedIn) {
        m_login->setEnabled(true);
        return;
    }
    // Only a successful login takes the account's auto-login flag and fields and moves the whole
    // result into m_result before accepting.
    m_current.autoLogin = result->account.autoLogin;
    m_current.fields = result->account.fields;
    m_result = std::move(*result);
    accept();
}

std::optional<LoginResult> CLoginDialog::takeResult() {
    // Moving out of an optional leaves it engaged with a moved-from value, so the reset is what
    // makes a second call return empty.
    std::optional<LoginResult> taken = std::move(m_result);
    m_result.reset();
    return taken;
}

void CLoginDialog::reject() {
    // While a login runs the dialog stays open and says why; otherwise it closes as usual.
    if (m_loggingIn) {
        Notifier().showMessage(kLoginBusyOnClose);
        return;
    }
    CYUiEntity::reject();
}

void CLoginDialog::showEvent(QShowEvent* event) {
    CYUiEntity::showEvent(event);
    // Focus and the auto-login check happen on the first showing only; m_opened keeps a dialog
    // that is hidden and shown again from logging in twice.
    if (m_opened) return;
    m_opened = true;
    m_userName->setFocus();
    // Once per opening: an account that logs in by itself does so as soon as it is shown.
    QTimer::singleShot(1, this, [this] {
        // onLogin still checks the fields, so an auto-login account with a remembered hash sends
        // that hash through readForm, since the placeholder fills the password.
        if (m_current.autoLogin) onLogin();
    });
}

void CLoginDialog::keyPressEvent(QKeyEvent* event) {
    // Return and Enter are consumed here even when the button is disabled, so during a login they
    // never reach the base class.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (m_login->isEnabled()) onLogin();
        return;
    }
    CYUiEntity::keyPressEvent(event);
}

}  // namespace velquist::ui
