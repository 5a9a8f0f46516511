// The login dialog against the vendor service on loopback: remembered accounts, the status
// texts and messages of every outcome, auto-login, the duplicate-login lock, and what the main
// window gets from it (the title, the lock kept while logged in, the usage reports).

#include "ui/account/dialog_login.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QtTest>
#include <atomic>
#include <thread>

#include "../server/service_process.h"
#include "closed_port.h"
#include "services/account_lock.h"
#include "services/account_store.h"
#include "services/envelope.h"
#include "services/login.h"
#include "services/machine_facts.h"
#include "ui/common/async_task.h"
#include "ui/common/hyperlink.h"
#include "ui/common/qt_text.h"
#include "ui/service_hooks.h"
#include "ui/skin/ybutton.h"
#include "ui_test_support.h"

using namespace velquist;
using velquist::testing::DataFolder;
using velquist::testing::ScriptedNotifier;
using velquist::ui::CLoginDialog;

namespace {

// The password every test account is created with in initTestCase.
constexpr const char* kPassword = "secret123";
// The true name given to every account; login tests check it comes back from the service.
constexpr const char* kTrueName = "测试用户";

// Accounts of the test service; each test that logs in successfully has its own, since the
// service refuses a second login of one account within the same second.
const char* const kAccounts[] = {"张三",    "lisi",     "wangwu",  "stored1",   "stored2",
                                 "stored3", "autouser", "dupuser", "titleuser", "wrongpw"};

// A loopback host that answers every request with one fixed body, or never answers when
// `answer` is false (the connection is accepted by the system and left waiting). At most
// 20 requests and 60 seconds.
class FixedAnswerHost {
  public:
    // Binds to a system-chosen loopback port, as SilentPort in the feedback test does. The serving
    // thread starts only when answering is wanted. Without it, connections sit unaccepted in the
    // backlog of 8, and the client waits out its own limit.
    explicit FixedAnswerHost(std::string body, bool answer = true)
        : m_body(std::move(body)), m_answer(answer) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::listen(m_fd, 8) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
        if (m_answer) m_thread = std::thread([this] { serve(); });
    }
    // Setting m_stop before the join ends the serve loop within one 20 ms poll. Joining before
    // close keeps the thread from polling a closed descriptor.
    ~FixedAnswerHost() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        ::close(m_fd);
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }
    // Counts the requests answered so far. It is atomic because the serving thread writes it while
    // the test thread reads it.
    int requests() const { return m_requests; }

  private:
    // Polls with a 20 ms timeout so m_stop, the 20-request cap and the 60-second clock are checked
    // often. Each accepted connection is read in full, given the same HTTP 200 response and
    // closed.
    void serve() {
        QElapsedTimer clock;
        clock.start();
        while (!m_stop && m_requests < 20 && clock.elapsed() < 60000) {
            pollfd waiting{m_fd, POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0) continue;
            const int client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0) continue;
            readRequest(client);
            // Content-Length comes from the body's byte count, and "Connection: close" tells the
            // client that the response ends with the connection.
            const std::string response =
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                "Connection: close\r\nContent-Length: " +
                std::to_string(m_body.size()) + "\r\n\r\n" + m_body;
            ssize_t sent = 0;
            // send may write only part of the response, so the loop resends the rest. MSG_NOSIGNAL
            // turns a client that has gone into an error return instead of SIGPIPE.
            while (sent < ssize_t(response.size())) {
                const ssize_t n = ::send(client, response.data() + sent,
                                         response.size() - std::size_t(sent), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += n;
            }
            ::close(client);
            // Counted after the connection closes, even if sending stopped early.
            ++m_requests;
        }
    }

    // The head and a Content-Length body, within 5 seconds.
    static void readRequest(int client) {
        // Reads until the head ends with a blank line and the body is complete. "Content-Length:"
        // is 15 characters and stoul skips the blanks after it. For example, with the head ending
        // at offset 100 and a length of 20, it returns once 124 bytes are in. Without the field,
        // it returns as soon as the head is complete.
        std::string request;
        char buffer[4096];
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 5000) {
            const std::size_t headEnd = request.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                std::size_t bodyLength = 0;
                const std::size_t field = request.find("Content-Length:");
                // Only a field found before the end of the head counts, so body text cannot set
                // the length.
                if (field != std::string::npos && field < headEnd)
                    bodyLength = std::stoul(request.substr(field + 15));
                if (request.size() >= headEnd + 4 + bodyLength) return;
            }
            pollfd readable{client, POLLIN, 0};
            // A 50 ms poll keeps the 5-second clock checked while the client is silent.
            if (::poll(&readable, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
            // A closed connection or a read error ends reading with whatever arrived.
            if (n <= 0) return;
            request.append(buffer, std::size_t(n));
        }
    }

    std::string m_body;
    bool m_answer;
    int m_fd = -1;
    int m_port = 0;
    // m_stop is shared with the serving thread and only ever goes from false to true.
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

// Enciphers the JSON as hex with the login key. This lets a fixed answer carry fields the test
// chooses in the form the dialog decodes; a plain body fails differently, as the "answer not
// enciphered" row shows.
std::string LoginAnswer(const std::string& json) { return EncipherToHex(kLoginKey, json); }

// Types `text` key by key, as a person would; QTest::keyClicks knows only ASCII.
void Type(QWidget* widget, const QString& text) {
    // Sends a press and a release per character, each carrying only its text.
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &release);
    }
}

// Collects the first argument of each recorded signal, in emission order.
QStringList Texts(const QSignalSpy& spy) {
    QStringList texts;
    for (const auto& arguments : spy) texts << arguments.at(0).toString();
    return texts;
}

// Builds QStrings from UTF-8 literals, because the expected texts are given as const char*
// literals.
QStringList Q8(std::initializer_list<const char*> texts) {
    QStringList list;
    for (const char* text : texts) list << QString::fromUtf8(text);
    return list;
}

}  // namespace

// One service process, with every test account, serves all tests. init gives each test a fresh
// data folder and notifier, so remembered accounts and shown messages never leak between tests.
class DialogLoginTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() {
        ui::SetProgramFolder(QStringLiteral(VELQUIST_PROGRAM_DIR));
        // Each account is added through the service's own command before the service process
        // starts. A failed add stops the case with the command's stderr.
        for (const char* name : kAccounts) {
            const auto added = velquist::testing::RunServiceCommand(
                m_serviceData.path(), {"--data", m_serviceData.path(), "account", "add", name,
                                       kPassword, "--truename", kTrueName});
            QVERIFY2(added.exitCode == 0, added.err.c_str());
        }
        m_service = std::make_unique<velquist::testing::ServiceProcess>(m_serviceData.path(),
                                                                        m_scratch.path(), 300);
        QVERIFY2(m_service->started(), m_service->log().c_str());
    }

    void init() {
        velquist::testing::ResetProcessFlags();
        m_data = std::make_unique<DataFolder>();
        m_notifier = std::make_unique<ScriptedNotifier>();
    }
    void cleanup() {
        m_notifier.reset();
        m_data.reset();
    }

    void withoutAccountsTheFormIsEmptyAndNothingStarts() {
        // A fresh data folder has no remembered accounts.
        CLoginDialog dialog(settings(m_service->host()));
        QCOMPARE(dialog.captionText(), QStringLiteral("用户登录"));
        QCOMPARE(dialog.userNameBox()->count(), 0);
        QCOMPARE(dialog.userNameBox()->currentText(), QString());
        QCOMPARE(dialog.passwordEdit()->text(), QString());
        QCOMPARE(dialog.passwordEdit()->echoMode(), QLineEdit::Password);
        QVERIFY(dialog.rememberBox()->isChecked());
        QVERIFY(!dialog.autoLoginBox()->isChecked());
        QCOMPARE(dialog.statusLabel()->text(), QStringLiteral("等待登录"));
        dialog.show();
        // Even after 100 ms shown, no login has started, because nothing is set to log in by
        // itself.
        QTest::qWait(100);
        QVERIFY(!dialog.loggingIn());
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.statusLabel()->text(), QStringLiteral("等待登录"));
    }

    void rememberedAccountsAreOfferedAutoLoginFirstThenLatest() {
        // Stored hashes are uppercase hex MD5 digests of the password, the form the dialog
        // compares.
        const std::string hashOld = Md5HexUpper("old-password");
        const std::string hashAuto = Md5HexUpper("auto-password");
        QVERIFY(remember("old", hashOld, 0, "2015-01-01 10:00:00"));
        QVERIFY(remember("recent", "", 0, "2016-01-01 10:00:00"));
        QVERIFY(remember("auto", hashAuto, 1, "2014-01-01 10:00:00"));
        QVERIFY(remember("", "", 0, "2017-01-01 10:00:00"));  // a nameless row is not offered

        // Not shown: an auto-login account would log in by itself.
        CLoginDialog dialog(settings(m_service->host()));
        QComboBox* names = dialog.userNameBox();
        // Three of the four rows are offered. The auto-login row comes first even though it is
        // oldest, then the rest by lasttime, newest first: recent (2016), then old (2015).
        QCOMPARE(names->count(), 3);
        QCOMPARE(names->itemText(0), QStringLiteral("auto"));
        QCOMPARE(names->itemText(1), QStringLiteral("recent"));
        QCOMPARE(names->itemText(2), QStringLiteral("old"));
        QCOMPARE(names->currentText(), QStringLiteral("auto"));
        // A stored hash is shown as six asterisks, never as the hash itself.
        QCOMPARE(dialog.passwordEdit()->text(), QStringLiteral("******"));
        QVERIFY(dialog.rememberBox()->isChecked());
        QVERIFY(dialog.autoLoginBox()->isChecked());
        // The current account carries the stored hash, so a login can send it without the
        // password.
        QCOMPARE(dialog.currentAccount().passwordHash, hashAuto);

        // The next name of the list, chosen with the arrow key.
        const auto chooseNext = [names] {
            QTest::keyClick(names, Qt::Key_Down);
            QTest::qWait(20);
        };
        // The down arrow moves to "recent", which has no hash. The password is empty and both
        // boxes are unchecked, so "remember" follows whether a hash is stored.
        chooseNext();
        QCOMPARE(names->currentText(), QStringLiteral("recent"));
        QCOMPARE(dialog.passwordEdit()->text(), QString());
        QVERIFY(!dialog.rememberBox()->isChecked());
        QVERIFY(!dialog.autoLoginBox()->isChecked());

        chooseNext();
        // "old" has a hash, so the placeholder and "remember" return; auto-login stays off because
        // its row has 0.
        QCOMPARE(dialog.passwordEdit()->text(), QStringLiteral("******"));
        QVERIFY(dialog.rememberBox()->isChecked());
        QCOMPARE(dialog.currentAccount().userName, std::string("old"));
        QCOMPARE(dialog.currentAccount().passwordHash, hashOld);

        // Typing another name drops the placeholder of the remembered one.
        Type(names->lineEdit(), QStringLiteral("x"));
        // Once the name no longer matches a remembered row, the placeholder is dropped.
        QCOMPARE(dialog.passwordEdit()->text(), QString());
        QVERIFY(m_notifier->messages.empty());
    }

    void aSuccessfulLoginSavesTheChoices_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("remember");
        QTest::addColumn<bool>("autoLogin");
        QTest::newRow("remembered") << QStringLiteral("张三") << true << false;
        QTest::newRow("password not kept") << QStringLiteral("lisi") << false << false;
        QTest::newRow("auto-login") << QStringLiteral("wangwu") << true << true;
    }

    // Each row uses its own account, because the service refuses a second login of one account
    // within the same second.
    void aSuccessfulLoginSavesTheChoices() {
        QFETCH(QString, name);
        QFETCH(bool, remember);
        QFETCH(bool, autoLogin);
        CLoginDialog dialog(settings(m_service->host()));
        dialog.show();
        Type(dialog.userNameBox()->lineEdit(), name);
        Type(dialog.passwordEdit(), QString::fromUtf8(kPassword));
        // Clicked only when its state differs, so the box ends up as the row asks whatever its
        // starting state.
        if (dialog.rememberBox()->isChecked() != remember) dialog.rememberBox()->click();
        if (autoLogin) dialog.autoLoginBox()->click();
        QSignalSpy statuses(&dialog, &CLoginDialog::statusShown);
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        QTest::mouseClick(dialog.loginButton(), Qt::LeftButton);
        // The button is disabled at once, so a second click cannot start a second login.
        QVERIFY(!dialog.loginButton()->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(accepted.count(), 1, 15000);
        // A success shows exactly the two progress statuses, in this order, and no message.
        QCOMPARE(Texts(statuses), Q8({"正在登录......", "正在登录..."}));
        QVERIFY(m_notifier->messages.empty());

        const std::string user = ui::U8(name);
        QCOMPARE(dialog.currentAccount().fields.trueName, std::string(kTrueName));
        std::optional<LoginResult> result = dialog.takeResult();
        // The result carries an account lock that this process holds while the result lives.
        QVERIFY(result && result->lock && result->lock->held());
        QCOMPARE(result->account.userName, user);

        const auto row = FindRememberedAccount(m_data->paths.databasePath, user);
        QVERIFY(row);
        // A row is saved even when the password is not kept; its hash is then empty.
        QCOMPARE(row->passwordHash, remember ? Md5HexUpper(kPassword) : std::string());
        QCOMPARE(row->autoLogin, autoLogin);
    }

    void everyFailureShowsItsStatusAndMessage_data() {
        QTest::addColumn<QString>("where");  // service, closed, or a fixed answer's body
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QStringList>("statuses");
        QTest::addColumn<QStringList>("messages");
        const QString service = QStringLiteral("service");
        const QString wrongpw = QStringLiteral("wrongpw");
        const QString x = QStringLiteral("x");
        // Builds the status list of a request that was sent: the two progress statuses, then the
        // given last one.
        const auto sent = [](const char* last) {
            return Q8({"正在登录......", "正在登录...", last});
        };
        const auto fixed = [](const std::string& json) { return ui::Q(LoginAnswer(json)); };
        // An empty name or password is refused before anything is sent: there is no status, only a
        // message.
        QTest::newRow("empty name")
            << service << QString() << x << QStringList() << Q8({"用户名不能为空!"});
        QTest::newRow("empty password")
            << service << wrongpw << QString() << QStringList() << Q8({"密码不能为空!"});
        // A network failure shows only its status, with no message box.
        QTest::newRow("network down") << QStringLiteral("closed") << wrongpw << x
                                      << sent("登录失败，请检查网络!") << QStringList();
        // A refused password shows the same status as a network failure, followed by a message
        // box.
        QTest::newRow("wrong password")
            << service << wrongpw << QStringLiteral("not-it-at-all")
            << sent("登录失败，请检查网络!") << Q8({"登录失败，请检查您的用户名和密码是否正确!"});
        QTest::newRow("unknown name")
            << service << QStringLiteral("nobody") << QStringLiteral("whatever1")
            << sent("登录失败，请检查网络!") << Q8({"登录失败，请检查您的用户名和密码是否正确!"});
        // An answer without "servertime" counts as unreadable and gets its own status, as does a
        // body that is not enciphered.
        QTest::newRow("answer without servertime")
            << fixed("{\"time\":\"0123456789ABCDEF\"}") << wrongpw << x
            << sent("登录失败，请检查网络是否正常") << QStringList();
        QTest::newRow("answer not enciphered")
            << QStringLiteral("<html>servertime</html>") << wrongpw << x
            << sent("登录失败，请检查网络是否正常") << QStringList();
        // A readable answer without "time" gets the short failure status.
        QTest::newRow("answer without time")
            << fixed("{\"servertime\":\"2015-03-01 08:05:10\",\"truename\":\"x\"}") << wrongpw << x
            << sent("登录失败!") << QStringList();
        // A "time" field that does not belong to this request fails the same way as having no
        // "time" at all.
        QTest::newRow("answer for another request")
            << fixed("{\"servertime\":\"2015-03-01 08:05:10\",\"time\":\"" +
                     EncipherToHex(kAnswerCheckKey, Md5HexUpper("other")) + "\"}")
            << wrongpw << x << sent("登录失败!") << QStringList();
    }

    void everyFailureShowsItsStatusAndMessage() {
        QFETCH(QString, where);
        QFETCH(QString, name);
        QFETCH(QString, password);
        QFETCH(QStringList, statuses);
        QFETCH(QStringList, messages);
        std::unique_ptr<FixedAnswerHost> fixed;
        std::string host = m_service->host();
        if (where == QStringLiteral("closed")) {
            host = "127.0.0.1:" + std::to_string(velquist::testing::ClosedPort());
        } else if (where != QStringLiteral("service")) {
            // where holds the fixed body itself, sent as UTF-8.
            fixed = std::make_unique<FixedAnswerHost>(ui::U8(where));
            host = fixed->host();
        }
        CLoginDialog dialog(settings(host));
        dialog.show();
        Type(dialog.userNameBox()->lineEdit(), name);
        Type(dialog.passwordEdit(), password);
        QSignalSpy shown(&dialog, &CLoginDialog::statusShown);
        QTest::mouseClick(dialog.loginButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.loggingIn(), 15000);
        QTest::qWait(20);  // anything posted after the answer would show up now

        QCOMPARE(Texts(shown), statuses);
        QStringList shownMessages;
        for (const auto& text : m_notifier->messages) shownMessages << ui::Q(text);
        QCOMPARE(shownMessages, messages);
        // The label keeps the last status shown.
        if (!statuses.isEmpty()) QCOMPARE(dialog.statusLabel()->text(), statuses.last());
        QVERIFY(dialog.loginButton()->isEnabled());
        QVERIFY(dialog.isVisible());
        QVERIFY(!dialog.takeResult());
        // No failure saves an account row.
        QCOMPARE(m_data->count("SELECT COUNT(*) FROM ZQLaccount"), 0);
        // Exactly one request reached the fixed host, so no failure is retried.
        if (fixed) QCOMPARE(fixed->requests(), 1);
    }

    void thePlaceholderSendsTheStoredHashAndTypingSendsANewOne_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("storedPassword");
        QTest::addColumn<QString>("typed");  // empty: the placeholder is left as it is
        QTest::addColumn<bool>("loggedIn");
        const QString password = QString::fromUtf8(kPassword);
        const QString stale = QStringLiteral("old-password");
        QTest::newRow("placeholder, right hash")
            << QStringLiteral("stored1") << password << QString() << true;
        QTest::newRow("typed over a stale hash")
            << QStringLiteral("stored2") << stale << password << true;
        QTest::newRow("placeholder, stale hash")
            << QStringLiteral("stored3") << stale << QString() << false;
    }

    void thePlaceholderSendsTheStoredHashAndTypingSendsANewOne() {
        QFETCH(QString, name);
        QFETCH(QString, storedPassword);
        QFETCH(QString, typed);
        QFETCH(bool, loggedIn);
        // The row holds the hash of storedPassword. With "old-password" that hash is stale,
        // because the service knows kPassword.
        QVERIFY(
            remember(ui::U8(name), Md5HexUpper(ui::U8(storedPassword)), 0, "2015-01-01 10:00:00"));
        CLoginDialog dialog(settings(m_service->host()));
        dialog.show();
        // The remembered row is offered on opening, with its placeholder.
        QCOMPARE(dialog.passwordEdit()->text(), QStringLiteral("******"));
        if (!typed.isEmpty()) {
            // The placeholder is cleared first, so the typed password replaces it rather than
            // adding to it.
            dialog.passwordEdit()->clear();
            Type(dialog.passwordEdit(), typed);
        }
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        QTest::mouseClick(dialog.loginButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.loggingIn(), 15000);
        // Only the row with the stale hash and the placeholder left in place is refused.
        QCOMPARE(accepted.count(), loggedIn ? 1 : 0);
        const auto row = FindRememberedAccount(m_data->paths.databasePath, ui::U8(name));
        QVERIFY(row);
        // A success keeps the hash that worked; a refusal leaves the row alone.
        QCOMPARE(row->passwordHash,
                 Md5HexUpper(ui::U8(loggedIn ? QString::fromUtf8(kPassword) : storedPassword)));
    }

    void autoLoginIsSavedAtOnceAndKeepsThePassword() {
        QVERIFY(remember("stored1", Md5HexUpper("anything"), 0, "2015-01-01 10:00:00"));
        CLoginDialog dialog(settings(m_service->host()));
        dialog.show();
        // Turns "remember" off before auto-login is tried.
        dialog.rememberBox()->click();
        QVERIFY(!dialog.rememberBox()->isChecked());
        // Checking auto-login also checks "remember" and writes autologin=1 to the row at once,
        // without logging in.
        QTest::mouseClick(dialog.autoLoginBox(), Qt::LeftButton);
        QVERIFY(dialog.rememberBox()->isChecked());
        QCOMPARE(m_data->count("SELECT autologin FROM ZQLaccount WHERE accname='stored1'"), 1);
        // Unchecking auto-login writes 0 straight away.
        QTest::mouseClick(dialog.autoLoginBox(), Qt::LeftButton);
        QCOMPARE(m_data->count("SELECT autologin FROM ZQLaccount WHERE accname='stored1'"), 0);
        QVERIFY(!dialog.loggingIn());
    }

    void anAutoLoginAccountLogsInByItself() {
        QVERIFY(remember("autouser", Md5HexUpper(kPassword), 1, "2015-01-01 10:00:00"));
        // A more recent row without auto-login does not take precedence over the auto-login one.
        QVERIFY(remember("recent", Md5HexUpper("x"), 0, "2016-01-01 10:00:00"));
        CLoginDialog dialog(settings(m_service->host()));
        // The spies are set before show, because the auto-login starts when the dialog is shown.
        QSignalSpy statuses(&dialog, &CLoginDialog::statusShown);
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        dialog.show();
        QTRY_COMPARE_WITH_TIMEOUT(accepted.count(), 1, 15000);
        QCOMPARE(Texts(statuses), Q8({"正在登录......", "正在登录..."}));
        QCOMPARE(dialog.currentAccount().userName, std::string("autouser"));
        QVERIFY(m_notifier->messages.empty());
    }

    void aSecondCopyCannotLogInWithAnAccountInUse() {
        // Another copy of the program holds the account.
        FixedAnswerHost untouched("err");
        // A second Acquire on the same data folder plays the other copy of the program.
        std::optional<AccountLock> other =
            AccountLock::Acquire(m_data->paths.dataFolder, "dupuser");
        QVERIFY(other->held());
        {
            CLoginDialog dialog(settings(untouched.host()));
            dialog.show();
            Type(dialog.userNameBox()->lineEdit(), QStringLiteral("dupuser"));
            Type(dialog.passwordEdit(), QString::fromUtf8(kPassword));
            QSignalSpy statuses(&dialog, &CLoginDialog::statusShown);
            QTest::mouseClick(dialog.loginButton(), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!dialog.loggingIn(), 15000);
            // Only the duplicate-login status appears, with no progress statuses, and the host got
            // no request, so the lock is checked before anything is sent.
            QCOMPARE(Texts(statuses), Q8({"重复登录"}));
            QCOMPARE(m_notifier->messages,
                     std::vector<std::string>{"您的账户【dupuser】已经登录，请不要重复登录！"});
            QVERIFY(dialog.loginButton()->isEnabled());
            QVERIFY(dialog.isVisible());
            QCOMPARE(untouched.requests(), 0);
        }

        // Once the other copy has gone the login goes through, and this one holds the account.
        other.reset();
        // A new dialog against the real service, now that the lock is free.
        CLoginDialog dialog(settings(m_service->host()));
        dialog.show();
        Type(dialog.userNameBox()->lineEdit(), QStringLiteral("dupuser"));
        Type(dialog.passwordEdit(), QString::fromUtf8(kPassword));
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        QTest::mouseClick(dialog.loginButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(accepted.count(), 1, 15000);
        std::optional<LoginResult> result = dialog.takeResult();
        QVERIFY(result && result->lock);
        // While the result lives, another Acquire finds the account held elsewhere.
        QCOMPARE(AccountLock::Acquire(m_data->paths.dataFolder, "dupuser").state(),
                 AccountLock::State::HeldElsewhere);
        // Dropping the result releases its lock, so a fresh Acquire gets it; that one is released
        // again at the end of its statement.
        result.reset();
        QVERIFY(AccountLock::Acquire(m_data->paths.dataFolder, "dupuser").held());
    }

    void closingWhileLoggingInIsRefused() {
        // A host that takes the connection and never answers: the login waits for its limit.
        FixedAnswerHost silent("", false);
        LoginSettings slow = settings(silent.host());
        // A two-second limit bounds how long the login waits on the silent host.
        slow.hosts.httpTimeoutSeconds = 2;
        CLoginDialog dialog(slow);
        dialog.show();
        Type(dialog.userNameBox()->lineEdit(), QStringLiteral("wrongpw"));
        Type(dialog.passwordEdit(), QStringLiteral("x"));
        QSignalSpy rejected(&dialog, &QDialog::rejected);
        // Enter in the password box logs in as the button does.
        QTest::keyClick(dialog.passwordEdit(), Qt::Key_Return);
        QVERIFY(dialog.loggingIn());
        QVERIFY(!dialog.loginButton()->isEnabled());
        // The close button, found by its object name, and Escape are each refused with the same
        // message while logging in.
        QTest::mouseClick(dialog.findChild<ui::CYButton*>(QStringLiteral("closeButton")),
                          Qt::LeftButton);
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QCOMPARE(m_notifier->messages,
                 (std::vector<std::string>{"正在登录中，请勿关闭!", "正在登录中，请勿关闭!"}));
        QVERIFY(dialog.isVisible());
        QCOMPARE(rejected.count(), 0);

        // When the limit runs out the login fails with the network status, and closing then works.
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.loggingIn(), 15000);
        QCOMPARE(dialog.statusLabel()->text(), QStringLiteral("登录失败，请检查网络!"));
        QTest::mouseClick(dialog.findChild<ui::CYButton*>(QStringLiteral("closeButton")),
                          Qt::LeftButton);
        QCOMPARE(rejected.count(), 1);
    }

    void theLinksOpenTheAccountPages() {
        // The opener records the links it is asked to open instead of starting a browser.
        velquist::testing::RecordingOpener opener;
        LoginSettings where = settings("accounts.example.com");
        CLoginDialog dialog(where);
        dialog.show();
        QCOMPARE(dialog.lostPasswordLink()->text(), QStringLiteral("忘记密码？"));
        QCOMPARE(dialog.registerLink()->text(), QStringLiteral("用户注册"));
        QTest::mouseClick(dialog.lostPasswordLink(), Qt::LeftButton);
        QTest::mouseClick(dialog.registerLink(), Qt::LeftButton);
        QCOMPARE(
            opener.opened,
            (std::vector<QString>{
                QStringLiteral("http://accounts.example.com/index.php?act=lostpassword"),
                QStringLiteral("http://accounts.example.com/index.php?act=register&fromid=")}));
        QVERIFY(m_notifier->messages.empty());
    }

    void theWindowTakesTheTitleAndKeepsTheAccountWhileLoggedIn() {
        velquist::testing::RecordedDiscovery discovery;
        ui::MainWindowSettings windowSettings = velquist::testing::FastSettings(m_data->paths);
        windowSettings.hosts = hosts(m_service->host());
        ui::MainWindowHooks hooks = velquist::testing::QuietHooks(discovery);
        hooks.startupReport = [] {};
        // The returned session is used afterwards to read the logged-in account and its lock.
        const auto session = ui::PlugServiceHooks(hooks, windowSettings);
        ui::CVelquistDlg window(windowSettings, hooks);
        bool filled = false;
        // The window shows the login dialog modally, so the callback fills it in and logs in from
        // inside it, then waits until it closes.
        velquist::testing::WhenModalShown<CLoginDialog>([&filled](CLoginDialog* dialog) {
            Type(dialog->userNameBox()->lineEdit(), QStringLiteral("titleuser"));
            Type(dialog->passwordEdit(), QString::fromUtf8(kPassword));
            QTest::mouseClick(dialog->loginButton(), Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), 15000);
            filled = true;
        });
        window.openWindow();
        QTRY_VERIFY_WITH_TIMEOUT(window.loggedIn(), 20000);
        QVERIFY(filled);
        // The title is the user name, a hyphen, then the fixed program title.
        QCOMPARE(window.windowTitle(),
                 QStringLiteral("titleuser-Zanquil关键词排名查询软件（360版-永久免费）"));
        QCOMPARE(session->account().userName, std::string("titleuser"));
        QCOMPARE(session->account().fields.trueName, std::string(kTrueName));
        QVERIFY(session->holdsAccountLock());
        // The session keeps the account lock while logged in, so this Acquire from the test finds
        // it held elsewhere.
        QCOMPARE(AccountLock::Acquire(m_data->paths.dataFolder, "titleuser").state(),
                 AccountLock::State::HeldElsewhere);
        QVERIFY(m_notifier->messages.empty());
    }

    void usageReportsAreSentAtStartAndExit() {
        ui::MainWindowSettings windowSettings = velquist::testing::FastSettings(m_data->paths);
        windowSettings.hosts = hosts(m_service->host());
        // The service keeps usage records from earlier tests, so only the growth is checked.
        const auto before = usageRows();
        bool exited = false;
        {
            velquist::testing::RecordedDiscovery discovery;
            ui::MainWindowHooks hooks = velquist::testing::QuietHooks(discovery);
            hooks.login = [](QWidget*) { return std::optional<std::string>("demo"); };
            const auto session = ui::PlugServiceHooks(hooks, windowSettings);
            ui::CVelquistDlg window(windowSettings, hooks);
            QSignalSpy finished(&window, &ui::CVelquistDlg::exitFinished);
            window.openWindow();
            // The start-up report has come back once it has stored a ranklogid.
            QTRY_VERIFY_WITH_TIMEOUT(!session->reporter().ids().ranklogid.empty(), 15000);
            const std::string ranklogid = session->reporter().ids().ranklogid;
            QCOMPARE(session->reporter().osText(), OsText(GatherMachineFacts()));

            // One true answer is scripted for the notifier before the exit is requested.
            m_notifier->answers = {true};
            window.requestExit();
            QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 15000);
            QVERIFY(session->reporter().exitReportDone());
            const auto rows = usageRows();
            // Exactly two new records: the login report first, then the exit report, which carries
            // the ranklogid from start-up in column 6.
            QCOMPARE(rows.size(), before.size() + 2);
            QCOMPARE(rows[rows.size() - 2].value(1), QStringLiteral("login"));
            QCOMPARE(rows.back().value(1), QStringLiteral("exit"));
            QCOMPARE(rows.back().value(6), ui::Q(ranklogid));
            exited = true;
        }
        QVERIFY(exited);
    }

    void theExitIsNotHeldWhenTheNetworkIsDown() {
        ui::MainWindowSettings windowSettings = velquist::testing::FastSettings(m_data->paths);
        windowSettings.hosts =
            hosts("127.0.0.1:" + std::to_string(velquist::testing::ClosedPort()));
        // The exit may wait up to 20 seconds. The check below needs it to finish in under 5
        // seconds, so with the network down the exit does not wait out its limit.
        windowSettings.exitWaitLimit = std::chrono::milliseconds(20000);
        velquist::testing::RecordedDiscovery discovery;
        ui::MainWindowHooks hooks = velquist::testing::QuietHooks(discovery);
        hooks.login = [](QWidget*) { return std::optional<std::string>("demo"); };
        const auto session = ui::PlugServiceHooks(hooks, windowSettings);
        ui::CVelquistDlg window(windowSettings, hooks);
        QSignalSpy finished(&window, &ui::CVelquistDlg::exitFinished);
        window.openWindow();
        // The start-up report has ended against the closed port and kept nothing.
        QTRY_VERIFY_WITH_TIMEOUT(session->reporter().loginReportDone(), 15000);
        // The failed start-up report left no ids, so the exit report has none to send.
        QVERIFY(session->reporter().ids().ranklogid.empty());
        QVERIFY(session->reporter().ids().accinfo.empty());
        QElapsedTimer clock;
        clock.start();
        m_notifier->answers = {true};
        window.requestExit();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
        // The elapsed time goes into the failure text, so a slow exit shows how long it took.
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(session->reporter().exitReportDone());
    }

    // The browser identity's exchange polls the service for a minute when no browser reports
    // to it. The exit ends that polling: the window's exit waits for nothing but what matters
    // (the exit report, the window's own background work), and leaves nothing running that
    // would keep the process.
    void theExitEndsTheBrowserIdentityPolling() {
        ui::MainWindowSettings windowSettings = velquist::testing::FastSettings(m_data->paths);
        windowSettings.hosts = hosts(m_service->host());
        // The user-agent host points at the service, so the browser identity exchange runs against
        // it.
        windowSettings.hosts.uaHost = m_service->host();
        windowSettings.exitWaitLimit = std::chrono::milliseconds(30000);
        ui::MainWindowHooks hooks;  // the real discovery, reports and login session
        hooks.login = [](QWidget*) { return std::optional<std::string>("demo"); };
        const auto session = ui::PlugServiceHooks(hooks, windowSettings);
        ui::CVelquistDlg window(windowSettings, hooks);
        QSignalSpy finished(&window, &ui::CVelquistDlg::exitFinished);
        window.openWindow();
        QTRY_VERIFY_WITH_TIMEOUT(session->reporter().loginReportDone(), 15000);
        // The polling goes on beside the window.
        QVERIFY(ui::BackgroundTasksPending() > 0);

        m_notifier->answers = {true};
        window.requestExit();
        // The 40-second wait exceeds the 30-second exit limit, so a hung exit would show as
        // exitSettled failing rather than as a timeout here.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 40000);
        QVERIFY(session->reporter().exitReportDone());
        // Everything it waited for ended before its bound, and nothing is left working.
        QVERIFY(window.exitSettled());
        QCOMPARE(ui::BackgroundTasksPending(), 0);
    }

  private:
    static HostConfig hosts(const std::string& host) {
        HostConfig config;
        // The account, statistics and report hosts share the host under test. The other two get a
        // fixed loopback address that is not the service's.
        config.accountHost = config.statisticsHost = config.reportHost = host;
        config.uaHost = config.downloadHost = "127.0.0.1:9";
        config.httpTimeoutSeconds = 10;
        return config;
    }

    // Every dialog uses this test's fresh data folder and database, so remembered rows never carry
    // over.
    LoginSettings settings(const std::string& host) const {
        return {hosts(host), m_data->paths.dataFolder, m_data->paths.databasePath};
    }

    // Writes a remembered row directly to the database. autoLogin is stored as 0 or 1, and the
    // time text decides the offering order. Returns whether the insert step succeeded.
    bool remember(const std::string& name, const std::string& hash, int autoLogin,
                  const std::string& time) {
        DbConnection db(m_data->paths.databasePath);
        DbStatement insert(db,
                           "INSERT INTO ZQLaccount(accname,accpwd,autologin,lasttime) "
                           "VALUES(?,?,?,?)");
        insert.bindText(1, name);
        insert.bindText(2, hash);
        insert.bindInt(3, autoLogin);
        insert.bindText(4, time);
        return StepSucceeded(insert.step());
    }

    // The service's usage records, one list of columns each.
    std::vector<QStringList> usageRows() {
        const auto listed = velquist::testing::RunServiceCommand(
            m_scratch.path(), {"--data", m_serviceData.path(), "usage", "list", "--format", "tsv"});
        std::vector<QStringList> rows;
        const QStringList lines = ui::Q(listed.out).split('\n', Qt::SkipEmptyParts);
        // Starting at 1 skips the header line.
        for (qsizetype i = 1; i < lines.size(); ++i) rows.push_back(lines[i].split('\t'));
        return rows;
    }

    // Declared before m_service, so the service process ends before its folders are removed.
    velquist::testing::TempFolder m_serviceData;
    velquist::testing::TempFolder m_scratch;
    std::unique_ptr<velquist::testing::ServiceProcess> m_service;
    std::unique_ptr<DataFolder> m_data;
    std::unique_ptr<ScriptedNotifier> m_notifier;
};

QTEST_MAIN(DialogLoginTest)
#include "dialog_login_test.moc"
