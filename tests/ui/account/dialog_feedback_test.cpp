// The feedback dialog: its controls, the checks before sending, and every answer, against the
// vendor service on loopback; and the menu entry that opens it.

#include "ui/account/dialog_feedback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QtTest>

#include "../server/service_process.h"
#include "closed_port.h"
#include "ui/common/async_task.h"
#include "ui/common/qt_text.h"
#include "ui/service_hooks.h"
#include "ui/skin/ybutton.h"
#include "ui_test_support.h"

using namespace velquist;
using velquist::testing::DataFolder;
using velquist::testing::ScriptedNotifier;
using velquist::ui::CDialogFeedback;

namespace {

const QString kHint = QStringLiteral("请详细描述您的问题现象，以便我们快速解决问题！");

// A loopback port that takes connections and never answers them.
class SilentPort {
  public:
    // Binding to port 0 with the address zeroed lets the system pick a free loopback port, which
    // getsockname then reads back. m_port is set only when bind, listen and getsockname all
    // succeed; otherwise it stays 0. Nothing ever calls accept, so the system completes up to the
    // backlog of connections and leaves each client waiting until its own timeout.
    SilentPort() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::listen(m_fd, 8) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    // The socket lives exactly as long as the object, so the port stays taken and silent for the
    // whole scope that holds it.
    ~SilentPort() { ::close(m_fd); }
    // Gives the host:port form that the HostConfig fields take. If setup failed, it names port 0.
    std::string host() const { return "127.0.0.1:" + std::to_string(m_port); }

  private:
    // Stays -1 until the constructor creates the socket.
    int m_fd = -1;
    int m_port = 0;
};

// Sets the three inputs directly rather than by typing, so the hint is replaced outright.
// contactType is an index into the contact-type box, whose order the first test checks: 0 is the
// first type and 3 is "MSN".
void Fill(CDialogFeedback& dialog, const QString& content, int contactType,
          const QString& contact) {
    dialog.contentEdit()->setPlainText(content);
    dialog.contactTypeBox()->setCurrentIndex(contactType);
    dialog.contactEdit()->setText(contact);
}

}  // namespace

// One service process is shared by every test. init and cleanup give each test its own data folder
// and notifier, so messages recorded in one test never show up in the next.
class DialogFeedbackTest : public QObject {
    Q_OBJECT

  private slots:
    // If the service fails to start, the whole case stops here, with the service's log as the
    // failure text.
    void initTestCase() {
        ui::SetProgramFolder(QStringLiteral(VELQUIST_PROGRAM_DIR));
        m_service = std::make_unique<velquist::testing::ServiceProcess>(m_serviceData.path(),
                                                                        m_scratch.path(), 300);
        QVERIFY2(m_service->started(), m_service->log().c_str());
    }

    void init() {
        m_data = std::make_unique<DataFolder>();
        // Tests read the notifier's recorded messages and captions to learn what the dialog told
        // the user.
        m_notifier = std::make_unique<ScriptedNotifier>();
    }
    void cleanup() {
        // Released in the reverse of the order init created them.
        m_notifier.reset();
        m_data.reset();
    }

    void theDialogOpensWithTheHintAndTheContactTypes() {
        // The starting state is read before the dialog is shown, so no event has run yet.
        CDialogFeedback dialog(hosts(m_service->host()), m_data->paths.settingsPath);
        QCOMPARE(dialog.captionText(), QStringLiteral("Zanquil查排名反馈建议"));
        QCOMPARE(dialog.contentEdit()->toPlainText(), kHint);
        QStringList types;
        for (int i = 0; i < dialog.contactTypeBox()->count(); ++i)
            types << dialog.contactTypeBox()->itemText(i);
        QCOMPARE(types, (QStringList{"QQ", "飞信", "旺旺", "MSN", "邮箱", "电话/手机", "其他"}));
        QCOMPARE(dialog.contactTypeBox()->currentIndex(), 0);
        QCOMPARE(dialog.contactEdit()->text(), QString());

        // Whoever starts writing replaces the hint.
        dialog.show();
        // Key events go to the focused widget, so the window must be active and the content box
        // focused. The short wait lets focus settle before typing.
        dialog.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        dialog.contentEdit()->setFocus();
        QTest::qWait(20);
        // Each character is sent as a Key_unknown press that carries only its text, because
        // QTest::keyClicks handles only ASCII.
        for (const QChar c : QStringLiteral("打不开")) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QApplication::sendEvent(dialog.contentEdit(), &press);
        }
        // The box holds exactly the three typed characters, so the first keystroke removed the
        // whole hint.
        QCOMPARE(dialog.contentEdit()->toPlainText(), QStringLiteral("打不开"));
    }

    // Each row gives the content, the contact and the one message expected. The contact type stays
    // at index 0 in every row.
    void anIncompleteFormIsRefusedBeforeSending_data() {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("contact");
        QTest::addColumn<QString>("message");
        const QString needsContent = QStringLiteral("请填写您的问题或建议！");
        const QString needsContact = QStringLiteral("请填写您的联系方式！");
        QTest::newRow("hint untouched, no contact") << kHint << QString() << needsContent;
        // Blanks and a trailing newline around the hint still count as the untouched hint, so the
        // content is trimmed before it is compared.
        QTest::newRow("hint with blanks around") << "  " + kHint + "\n"
                                                 << "12345" << needsContent;
        // Content made only of whitespace counts as no content, even with a valid contact.
        QTest::newRow("blank content") << QStringLiteral(" \n\t ") << "12345" << needsContent;
        QTest::newRow("no contact") << QStringLiteral("打不开") << QString() << needsContact;
        QTest::newRow("blank contact")
            << QStringLiteral("打不开") << QStringLiteral("   ") << needsContact;
    }

    void anIncompleteFormIsRefusedBeforeSending() {
        QFETCH(QString, content);
        QFETCH(QString, contact);
        QFETCH(QString, message);
        // Nothing may reach a host: a request here would end in the network error instead.
        const int closed = velquist::testing::ClosedPort();
        CDialogFeedback dialog(hosts("127.0.0.1:" + std::to_string(closed)),
                               m_data->paths.settingsPath);
        dialog.show();
        Fill(dialog, content, 0, contact);
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        QTest::mouseClick(dialog.submitButton(), Qt::LeftButton);
        // sending() is false straight after the click, so the refusal happens at once, before any
        // background request starts.
        QVERIFY(!dialog.sending());
        // The wait gives any later posted message time to arrive, so the comparison below proves
        // there was exactly one.
        QTest::qWait(50);
        QCOMPARE(m_notifier->messages, std::vector<std::string>{ui::U8(message)});
        QCOMPARE(m_notifier->captions, std::vector<std::string>{"提示"});
        QCOMPARE(accepted.count(), 0);
        // The form stays open and unaccepted, so the user can complete it.
        QVERIFY(dialog.isVisible());
    }

    void sentFeedbackReachesTheService() {
        CDialogFeedback dialog(hosts(m_service->host()), m_data->paths.settingsPath);
        dialog.show();
        // The blanks around content and contact test trimming, and "&" and "%" test that such
        // characters reach the service unchanged. Type index 3 is "MSN".
        Fill(dialog, QStringLiteral("  查询结果不对 & 100%  "), 3, QStringLiteral(" me "));
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        QTest::mouseClick(dialog.submitButton(), Qt::LeftButton);
        // The button is disabled while the request runs, so a second click cannot send the
        // feedback twice.
        QVERIFY(!dialog.submitButton()->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(accepted.count(), 1, 15000);
        QCOMPARE(m_notifier->messages,
                 std::vector<std::string>{
                     "提交成功，感谢您对Zanquil查排名的支持，我们会尽快处理您的问题！"});

        // The service's own command lists the stored feedback as TSV with a header line. At least
        // two lines therefore means at least one record.
        const auto listed = velquist::testing::RunServiceCommand(
            m_scratch.path(),
            {"--data", m_serviceData.path(), "feedback", "list", "--format", "tsv"});
        const QStringList lines = ui::Q(listed.out).split('\n', Qt::SkipEmptyParts);
        QVERIFY2(lines.size() >= 2, listed.out.c_str());
        // The last line is taken as the record just sent.
        const QStringList row = lines.last().split('\t');
        // id received address machine appversion contact content cpu memory os
        QCOMPARE(row.value(5), QStringLiteral("MSN：me"));
        // The contact is stored as the type name, a full-width colon and the trimmed contact; the
        // content is stored trimmed.
        QCOMPARE(row.value(6), QStringLiteral("查询结果不对 & 100%"));
        // Only the prefix is checked, because the memory figure depends on the machine.
        QVERIFY2(row.value(8).startsWith(QStringLiteral("RAM: ")), qPrintable(row.value(8)));
        QCOMPARE(row.value(9), ui::Q(OsText(GatherMachineFacts())));
    }

    void failedSendingKeepsTheDialogOpen_data() {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("message");
        QTest::newRow("network down") << "closed" << QStringLiteral("网络错误，请重试!");
        // A service that answers, but not the feedback path: its refusal is not "200".
        QTest::newRow("answer not 200") << "elsewhere" << QStringLiteral("数据错误，请重试!");
    }

    void failedSendingKeepsTheDialogOpen() {
        QFETCH(QString, where);
        QFETCH(QString, message);
        // "elsewhere" appends a path to the service's host. The service answers that request, but
        // with something other than "200".
        const std::string host =
            where == QStringLiteral("closed")
                ? "127.0.0.1:" + std::to_string(velquist::testing::ClosedPort())
                : m_service->host() + "/elsewhere";
        CDialogFeedback dialog(hosts(host), m_data->paths.settingsPath);
        dialog.show();
        Fill(dialog, QStringLiteral("打不开"), 0, QStringLiteral("12345"));
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        QTest::mouseClick(dialog.submitButton(), Qt::LeftButton);
        // Both failures end the sending state; the wait covers the network error, which can take
        // longer.
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.sending(), 15000);
        QCOMPARE(m_notifier->messages, std::vector<std::string>{ui::U8(message)});
        QCOMPARE(accepted.count(), 0);
        QVERIFY(dialog.isVisible());
        // The button is enabled again and the text is kept, so the user can retry without typing
        // anything.
        QVERIFY(dialog.submitButton()->isEnabled());
        QCOMPARE(dialog.contentEdit()->toPlainText(), QStringLiteral("打不开"));
    }

    void leavingWhileSendingDropsTheAnswer() {
        SilentPort silent;
        HostConfig slow = hosts(silent.host());
        // A one-second limit makes the abandoned request end quickly against a port that never
        // answers.
        slow.httpTimeoutSeconds = 1;
        {
            // The dialog is destroyed at the end of this block while its request is still waiting.
            CDialogFeedback dialog(slow, m_data->paths.settingsPath);
            dialog.show();
            Fill(dialog, QStringLiteral("打不开"), 0, QStringLiteral("12345"));
            QTest::mouseClick(dialog.submitButton(), Qt::LeftButton);
            QVERIFY(dialog.sending());
            QSignalSpy rejected(&dialog, &QDialog::rejected);
            // The back button rejects the dialog even while a send is under way.
            QTest::mouseClick(dialog.backButton(), Qt::LeftButton);
            QCOMPARE(rejected.count(), 1);
        }
        // The request runs into its limit; its answer, handed to the GUI thread, goes nowhere.
        QVERIFY(ui::WaitForBackgroundWork(std::chrono::seconds(15)));
        // Delivering the queued events after the background work ends gives a stray answer its
        // chance to show a message; none appears.
        QCoreApplication::processEvents();
        QVERIFY(m_notifier->messages.empty());
    }

    void theMenuEntryOpensTheDialog() {
        velquist::testing::RecordedDiscovery discovery;
        ui::MainWindowSettings settings = velquist::testing::FastSettings(m_data->paths);
        settings.hosts = hosts(m_service->host());
        ui::MainWindowHooks hooks = velquist::testing::QuietHooks(discovery);
        // With the start-up report a no-op and the login answering "demo" at once, the window
        // opens without a real login dialog.
        hooks.startupReport = [] {};
        hooks.login = [](QWidget*) { return std::optional<std::string>("demo"); };
        ui::PlugServiceHooks(hooks, settings);
        ui::CVelquistDlg window(settings, hooks);
        window.openWindow();
        QAction* entry = nullptr;
        // The entry is found by its text; if several entries matched, the last one would win.
        for (QAction* action : window.popupMenu()->actions())
            if (action->text() == QStringLiteral("意见反馈")) entry = action;
        QVERIFY(entry && entry->isEnabled());
        QString caption;
        // The callback is registered before the trigger, because the entry opens the dialog
        // modally and the caption must be read while it is shown.
        velquist::testing::WhenModalShown<CDialogFeedback>(
            [&caption](CDialogFeedback* dialog) { caption = dialog->captionText(); });
        entry->trigger();
        QCOMPARE(caption, QStringLiteral("Zanquil查排名反馈建议"));
    }

  private:
    static HostConfig hosts(const std::string& host) {
        HostConfig config;
        // The account, statistics and report hosts all point at the host under test. The other two
        // get a fixed loopback address that is not the service's.
        config.accountHost = config.statisticsHost = config.reportHost = host;
        config.uaHost = config.downloadHost = "127.0.0.1:9";
        config.httpTimeoutSeconds = 10;
        return config;
    }

    // m_serviceData is declared before m_service, so it is destroyed after it: the service process
    // is gone before its folders are removed.
    velquist::testing::TempFolder m_serviceData;
    velquist::testing::TempFolder m_scratch;
    std::unique_ptr<velquist::testing::ServiceProcess> m_service;
    std::unique_ptr<DataFolder> m_data;
    std::unique_ptr<ScriptedNotifier> m_notifier;
};

QTEST_MAIN(DialogFeedbackTest)
#include "dialog_feedback_test.moc"
