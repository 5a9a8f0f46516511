// The settings page's panels of unattended checking, driven through their widgets: the proxy
// list (against a loopback CONNECT proxy and the search stand-in), the schedules (written to a
// unit folder of the test's own, with no user manager to take them) and the alerts (mailed to a
// loopback SMTP server).
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTimeEdit>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "../unattended/loopback_smtp_server.h"
#include "closed_port.h"
#include "core/settings.h"
#include "net/proxy_list.h"
#include "temp_folder.h"
#include "tools/connect_proxy/connect_proxy.h"
#include "tools/search_standin/search_standin.h"
#include "ui/common/report_control.h"
#include "ui/settings/alert_panel.h"
#include "ui/settings/dialog_setting.h"
#include "ui/settings/proxy_panel.h"
#include "ui/settings/schedule_panel.h"
#include "ui/skin/ybutton.h"
#include "ui_test_support.h"

using namespace velquist;
using namespace velquist::ui;
using velquist::testing::DataFolder;
using velquist::testing::ScriptedNotifier;

namespace {

constexpr int kWaitMs = 30000;
constexpr const char* kHiddenHost = "search.velquist.test";

QStringList Items(const QListWidget* list) {
    QStringList items;
    for (int row = 0; row < list->count(); ++row) items << list->item(row)->text();
    return items;
}

void Click(QWidget* button) { QTest::mouseClick(button, Qt::LeftButton); }

void Retype(QLineEdit* edit, const QString& text) {
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
}

void Retype(QSpinBox* box, int value) {
    box->selectAll();
    QTest::keyClicks(box, QString::number(value));
}

// A unit folder of the test's own for the schedules, and no systemctl on PATH, so no user
// manager is asked; both put back at the end.
class PrivateUnitFolder {
  public:
    PrivateUnitFolder()
        : m_oldConfig(qgetenv("XDG_CONFIG_HOME")), m_oldPath(qgetenv("PATH")) {
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.path()));
        qputenv("PATH", QByteArray::fromStdString(home.path()));
    }
    ~PrivateUnitFolder() {
        qputenv("XDG_CONFIG_HOME", m_oldConfig);
        qputenv("PATH", m_oldPath);
    }
    PrivateUnitFolder(const PrivateUnitFolder&) = delete;
    PrivateUnitFolder& operator=(const PrivateUnitFolder&) = delete;

    velquist::testing::TempFolder home;

  private:
    QByteArray m_oldConfig;
    QByteArray m_oldPath;
};

}  // namespace

class UnattendedPanelsTest : public QObject {
    Q_OBJECT

  private slots:
    void proxiesAreAddedCheckedRemovedAndTested() {
        DataFolder data;
        ScriptedNotifier notifier;
        standin::SearchStandin server;
        standin::StandinOptions options;
        options.worldJson = R"({"planted_sites": [], "keywords": {}})";
        options.lifetimeSeconds = 120;
        options.caFile = data.folder.file("standin-ca.pem");
        options.certificateNames = {kHiddenHost};
        QVERIFY(server.start(options));
        standin::ConnectProxy proxy;
        QVERIFY(proxy.start({{{kHiddenHost, server.port()}}}));
        HostConfig hosts;
        hosts.searchHost = std::string(kHiddenHost) + ":" + std::to_string(server.port());
        hosts.httpTimeoutSeconds = 10;
        hosts.caFile = options.caFile;
        CProxyPanel panel(data.paths.dataFolder, hosts);
        panel.resize(560, 260);
        panel.show();
        QVERIFY(Items(panel.proxyList()).isEmpty());

        // A bad address is refused with its reason and nothing is stored.
        panel.urlEdit()->setText(QStringLiteral("ftp://bad:21"));
        Click(panel.addButton());
        QCOMPARE(notifier.messages.size(), std::size_t{1});
        QVERIFY(notifier.messages.back().find("代理地址不可用") == 0);
        QVERIFY(Items(panel.proxyList()).isEmpty());

        const std::string dead =
            "http://127.0.0.1:" + std::to_string(velquist::testing::ClosedPort());
        for (const std::string& url :
             {dead, std::string("socks5h://me:secret@10.0.0.2:1080"), proxy.url()}) {
            panel.urlEdit()->setText(QString::fromStdString(url));
            Click(panel.addButton());
        }
        QCOMPARE(Items(panel.proxyList()),
                 (QStringList{QString::fromStdString(dead), "socks5h://me:***@10.0.0.2:1080",
                              QString::fromStdString(proxy.url())}));
        QVERIFY(panel.urlEdit()->text().isEmpty());
        struct stat info {};
        QCOMPARE(::stat(ProxyListPath(data.paths.dataFolder).c_str(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0600u);

        panel.proxyList()->setCurrentRow(1);
        Click(panel.removeButton());
        QCOMPARE(ReadProxyList(ProxyListPath(data.paths.dataFolder)).urls,
                 (std::vector<std::string>{dead, proxy.url()}));

        QSignalSpy tested(&panel, &CProxyPanel::testFinished);
        Click(panel.testButton());
        QVERIFY(panel.testing());
        QVERIFY(tested.wait(kWaitMs));
        const QStringList lines = Items(panel.proxyList());
        QVERIFY2(lines[0].startsWith(QString::fromStdString(dead) + "  代理无法连接"),
                 qPrintable(lines[0]));
        QVERIFY2(lines[1].startsWith(QString::fromStdString(proxy.url()) + "  可用"),
                 qPrintable(lines[1]));
        QCOMPARE(proxy.tunnelsOpened(), 1);
        QCOMPARE(notifier.messages.size(), std::size_t{1});  // nothing more to say
    }

    // The cap on a run's workers is stored as soon as it is set, read by the next panel and by
    // the runs (through the settings file); "不限" stores 0.
    void theWorkerCapIsStoredAndShownAgain() {
        DataFolder data;
        ScriptedNotifier notifier;
        const RankSettings settings(data.paths.settingsPath);
        {
            CProxyPanel panel(data.paths.dataFolder, HostConfig{});
            QCOMPARE(panel.workerCapBox()->value(), 0);
            QCOMPARE(panel.workerCapBox()->text(), QStringLiteral("不限"));
            panel.workerCapBox()->setValue(12);
            QCOMPARE(settings.readWorkerCap(), 12);
        }
        CProxyPanel again(data.paths.dataFolder, HostConfig{});
        QCOMPARE(again.workerCapBox()->value(), 12);
        again.workerCapBox()->setValue(0);
        QCOMPARE(settings.readWorkerCap(), 0);
        QVERIFY(notifier.messages.empty());
    }

    void aScheduleIsDescribedSavedListedAndCleared() {
        DataFolder data;
        ScriptedNotifier notifier;
        PrivateUnitFolder units;
        const auto& home = units.home;

        // The timer's run trusts what the window trusts.
        HostConfig hosts;
        hosts.caFile = data.folder.file("demo-ca.pem");
        CSchedulePanel panel(data.paths, hosts);
        panel.resize(560, 260);
        panel.show();
        QCOMPARE(Items(panel.scheduleList()), QStringList{"还没有定时查询"});
        QVERIFY(!panel.weekdayBox()->isEnabled());
        QVERIFY(!panel.planEdit()->isEnabled());

        panel.kindBox()->setCurrentIndex(1);
        panel.repeatBox()->setCurrentIndex(1);
        panel.weekdayBox()->setCurrentIndex(2);  // 周三
        panel.timeEdit()->setTime(QTime(7, 45));
        panel.planEdit()->setText(QStringLiteral("春季"));
        panel.notifyBox()->setChecked(true);
        QVERIFY(panel.weekdayBox()->isEnabled());
        const QString said = panel.description()->text();
        QVERIFY2(said.startsWith(QStringLiteral("将会：每周三 07:45")), qPrintable(said));
        QVERIFY2(said.contains(QStringLiteral("春季")) && said.contains(QStringLiteral("提醒")),
                 qPrintable(said));

        QSignalSpy changed(&panel, &CSchedulePanel::changeFinished);
        Click(panel.saveButton());
        QVERIFY(changed.wait(kWaitMs));
        QCOMPARE(notifier.messages.size(), std::size_t{1});
        const std::string& message = notifier.messages.back();
        QVERIFY2(message.find("尚未启用") != std::string::npos &&
                     message.find("systemctl --user") != std::string::npos,
                 message.c_str());
        const std::string folder = home.path() + "/systemd/user";
        const std::string unit = ScheduleUnitName(RankKind::Paid, "春季");
        QVERIFY(std::filesystem::exists(folder + "/" + unit + ".timer"));
        QVERIFY(std::filesystem::exists(folder + "/" + unit + ".service"));
        std::ifstream serviceFile(folder + "/" + unit + ".service");
        const std::string service((std::istreambuf_iterator<char>(serviceFile)),
                                  std::istreambuf_iterator<char>());
        QVERIFY2(service.find("\"--ca-file\" \"" + hosts.caFile + "\"") != std::string::npos,
                 service.c_str());
        const QStringList listed = Items(panel.scheduleList());
        QCOMPARE(listed.size(), 1);
        QVERIFY2(listed[0].startsWith(QStringLiteral("每周三 07:45")) &&
                     listed[0].contains(QStringLiteral("下次 ")),
                 qPrintable(listed[0]));

        Click(panel.clearButton());
        QVERIFY(changed.wait(kWaitMs));
        QVERIFY(!std::filesystem::exists(folder + "/" + unit + ".timer"));
        QVERIFY(!std::filesystem::exists(folder + "/" + unit + ".service"));
        QCOMPARE(Items(panel.scheduleList()), QStringList{"还没有定时查询"});
        QVERIFY2(notifier.messages.back().find("定时查询已清除") == 0,
                 notifier.messages.back().c_str());
    }

    // The three panels share the page's width at 1280 x 800 and maximised on a 1600 x 1000
    // screen: every text and example stays whole and nothing overlaps.
    void thePanelsFitThePageWithoutClipping() {
        DataFolder data;
        ScriptedNotifier notifier;
        PrivateUnitFolder units;
        CDialogSetting page(data.paths.databasePath);
        page.addUnattendedPanels(data.paths, HostConfig{});
        page.show();
        const QList<QWidget*> panels = {page.proxyPanel(), page.schedulePanel(), page.alertPanel()};
        // The page's part of the window: its width less the frame, its height less the header
        // and the status line.
        for (const QSize size : {QSize(1278, 679), QSize(1598, 879)}) {
            page.resize(size);
            QCoreApplication::processEvents();
            for (int i = 0; i < panels.size(); ++i) {
                QWidget* panel = panels[i];
                QVERIFY(page.rect().contains(panel->geometry()));
                QVERIFY(!panel->geometry().intersects(page.siteList()->geometry()));
                if (i > 0) QVERIFY(!panel->geometry().intersects(panels[i - 1]->geometry()));
                const QList<QWidget*> children =
                    panel->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
                for (QWidget* child : children) {
                    const QString what = panel->objectName() + "/" + child->metaObject()->className() +
                                         " " + child->objectName();
                    QVERIFY2(panel->contentsRect().contains(child->geometry()), qPrintable(what));
                    for (QWidget* other : children)
                        QVERIFY2(other == child || !other->geometry().intersects(child->geometry()),
                                 qPrintable(what + " / " + other->objectName()));
                    const auto* label = qobject_cast<QLabel*>(child);
                    if (label && label->wordWrap())
                        QVERIFY2(label->heightForWidth(label->width()) <= label->height(),
                                 qPrintable(what + ": " + label->text()));
                    else if (label || qobject_cast<QCheckBox*>(child) ||
                             qobject_cast<QComboBox*>(child) ||
                             qobject_cast<QAbstractSpinBox*>(child))
                        QVERIFY2(child->width() >= child->sizeHint().width(), qPrintable(what));
                    if (const auto* edit = qobject_cast<QLineEdit*>(child))
                        QVERIFY2(edit->fontMetrics().horizontalAdvance(edit->placeholderText()) + 12 <=
                                     edit->width(),
                                 qPrintable(what + ": " + edit->placeholderText()));
                }
            }
        }
    }

    // After a restart the form shows what was saved, a listed schedule clicked shows its own,
    // and a schedule that asks for an alert says so while none is set up.
    void theScheduleFormShowsWhatWasSavedAndWhetherAlertsAreSet() {
        DataFolder data;
        ScriptedNotifier notifier;
        PrivateUnitFolder units;
        const HostConfig hosts;
        {
            CDialogSetting page(data.paths.databasePath);
            page.addUnattendedPanels(data.paths, hosts);
            page.resize(1240, 700);
            page.show();
            CSchedulePanel* panel = page.schedulePanel();
            QSignalSpy changed(panel, &CSchedulePanel::changeFinished);
            panel->timeEdit()->setTime(QTime(6, 15));
            Click(panel->saveButton());
            QVERIFY(changed.wait(kWaitMs));

            panel->kindBox()->setCurrentIndex(1);
            panel->repeatBox()->setCurrentIndex(1);
            panel->weekdayBox()->setCurrentIndex(2);  // 周三
            panel->timeEdit()->setTime(QTime(7, 45));
            panel->planEdit()->setText(QStringLiteral("春季"));
            Click(panel->notifyBox());
            QVERIFY(panel->notifyBox()->isChecked());
            const QString unset = QStringLiteral("还没有设置提醒方式");
            QVERIFY2(panel->description()->text().contains(unset),
                     qPrintable(panel->description()->text()));
            // Desktop alerts saved in the alerts panel: the schedule's words follow.
            Click(page.alertPanel()->desktopBox());
            Click(page.alertPanel()->saveButton());
            QVERIFY2(!panel->description()->text().contains(unset),
                     qPrintable(panel->description()->text()));
            Click(panel->saveButton());
            QVERIFY(changed.wait(kWaitMs));
            QCOMPARE(Items(panel->scheduleList()).size(), 2);
            // Each listed schedule wraps inside the list's width instead of running out of it.
            const QListWidget* list = panel->scheduleList();
            for (int row = 0; row < list->count(); ++row)
                QVERIFY2(list->viewport()->rect().contains(list->visualItemRect(list->item(row))),
                         qPrintable(list->item(row)->text()));
        }

        CSchedulePanel panel(data.paths, hosts);
        panel.resize(560, 260);
        panel.show();
        QCOMPARE(panel.kindBox()->currentText(), QStringLiteral("自然排名"));
        QCOMPARE(panel.repeatBox()->currentText(), QStringLiteral("每天"));
        QCOMPARE(panel.timeEdit()->time(), QTime(6, 15));
        QVERIFY(!panel.notifyBox()->isChecked());

        const QListWidget* list = panel.scheduleList();
        const QRect paidRow = list->visualItemRect(list->item(1));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, paidRow.center());
        QCOMPARE(panel.kindBox()->currentText(), QStringLiteral("推广排名"));
        QCOMPARE(panel.repeatBox()->currentText(), QStringLiteral("每周"));
        QCOMPARE(panel.weekdayBox()->currentText(), QStringLiteral("周三"));
        QCOMPARE(panel.timeEdit()->time(), QTime(7, 45));
        QCOMPARE(panel.planEdit()->text(), QStringLiteral("春季"));
        QVERIFY(panel.notifyBox()->isChecked());
        QVERIFY2(panel.description()->text().startsWith(QStringLiteral("将会：每周三 07:45")),
                 qPrintable(panel.description()->text()));
    }

    void alertsAreSetTestedAndKeptInTheCommandLinesFile() {
        DataFolder data;
        ScriptedNotifier notifier;
        testing::SmtpServerOptions options;
        options.mechanisms = {"PLAIN"};
        options.user = "rank@example.cn";
        options.password = "s3cret word";
        testing::LoopbackSmtpServer server(options);
        QVERIFY(server.start());
        const std::string path = AlertSettingsPath(data.paths.dataFolder);

        CAlertPanel panel(data.paths.dataFolder);
        panel.resize(420, 260);
        panel.show();
        QVERIFY(panel.smtpEdit()->text().isEmpty());
        QCOMPARE(panel.minMoveBox()->value(), 1);
        QVERIFY(!panel.desktopBox()->isChecked());
        QVERIFY(panel.statusLabel()->text().startsWith(QStringLiteral("还没有设置提醒")));

        QTest::keyClicks(panel.smtpEdit(), QString::fromStdString(server.url()));
        QTest::keyClicks(panel.fromEdit(), QStringLiteral("rank@example.cn"));
        QTest::keyClicks(panel.toEdit(), QStringLiteral("boss@example.cn, team@example.com"));
        QTest::keyClicks(panel.userEdit(), QStringLiteral("rank@example.cn"));
        QTest::keyClicks(panel.passwordEdit(), QStringLiteral("s3cret word"));
        Retype(panel.minMoveBox(), 3);
        Click(panel.desktopBox());
        Click(panel.saveButton());
        QCOMPARE(notifier.messages, std::vector<std::string>{});

        // The file "velquist notify" reads, owner-only; the password is not shown again.
        AlertSettings expected;
        expected.smtpUrl = server.url();
        expected.from = "rank@example.cn";
        expected.to = {"boss@example.cn", "team@example.com"};
        expected.user = "rank@example.cn";
        expected.password = "s3cret word";
        expected.minMove = 3;
        expected.desktop = true;
        const LoadedAlertSettings stored = LoadAlertSettings(path);
        QCOMPARE(stored.problem, std::string());
        QVERIFY(stored.settings == expected);
        struct stat info {};
        QCOMPARE(::stat(path.c_str(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0600u);
        QVERIFY(panel.passwordEdit()->text().isEmpty());
        QCOMPARE(panel.passwordEdit()->placeholderText(), QStringLiteral("已设置（留空则不变）"));

        // The test mails with the stored password; desktop notifications are switched off first.
        Click(panel.desktopBox());
        QSignalSpy tested(&panel, &CAlertPanel::testFinished);
        Click(panel.testButton());
        QVERIFY(tested.wait(kWaitMs));
        const auto mails = server.mails();
        QCOMPARE(mails.size(), std::size_t{1});
        QCOMPARE(mails[0].authPassword, std::string("s3cret word"));
        QCOMPARE(mails[0].recipients,
                 (std::vector<std::string>{"boss@example.cn", "team@example.com"}));
        QVERIFY2(panel.statusLabel()->text().contains(QStringLiteral("邮件：已发送")),
                 qPrintable(panel.statusLabel()->text()));

        // After a restart the form shows the file; an empty password field keeps the password.
        CAlertPanel again(data.paths.dataFolder);
        again.resize(420, 260);
        again.show();
        QCOMPARE(again.smtpEdit()->text(), QString::fromStdString(server.url()));
        QCOMPARE(again.toEdit()->text(), QStringLiteral("boss@example.cn, team@example.com"));
        QCOMPARE(again.minMoveBox()->value(), 3);
        QVERIFY(again.desktopBox()->isChecked());
        Retype(again.minMoveBox(), 5);
        Click(again.saveButton());
        expected.minMove = 5;
        QVERIFY(LoadAlertSettings(path).settings == expected);

        // What cannot be used is named and changes nothing.
        const struct {
            QLineEdit* edit;
            QString typed;
            std::string message;
        } refusals[] = {
            {again.smtpEdit(), QStringLiteral("ftp://mail.example.cn"),
             "提醒设置未保存：the SMTP address must start with smtp:// or smtps://"},
            {again.toEdit(), QStringLiteral("boss@example.cn,"),
             "提醒设置未保存：收件人：the address list has an empty entry"},
            {again.userEdit(), QStringLiteral("other@example.cn"), "提醒设置未保存：请输入邮件账号的密码"},
            {again.fromEdit(), QString(), "提醒设置未保存：发送邮件需要发件人和至少一个收件人"},
        };
        for (const auto& refusal : refusals) {
            const QString before = refusal.edit->text();
            notifier.messages.clear();
            Retype(refusal.edit, refusal.typed);
            Click(again.saveButton());
            QCOMPARE(notifier.messages, std::vector<std::string>{refusal.message});
            QVERIFY(LoadAlertSettings(path).settings == expected);
            Retype(refusal.edit, before);
        }
    }
};

QTEST_MAIN(UnattendedPanelsTest)
#include "unattended_panels_test.moc"
