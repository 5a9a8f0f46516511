// The settings page's panels of unattended checking, driven through their widgets: the proxy
// list (against a loopback CONNECT proxy and the search stand-in) and the schedules (written to
// a unit folder of the test's own, with no user manager to take them).
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalSpy>
#include <QTest>
#include <QTimeEdit>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "closed_port.h"
#include "net/proxy_list.h"
#include "temp_folder.h"
#include "tools/connect_proxy/connect_proxy.h"
#include "tools/search_standin/search_standin.h"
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

void Click(CYButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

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

    void aScheduleIsDescribedSavedListedAndCleared() {
        DataFolder data;
        ScriptedNotifier notifier;
        velquist::testing::TempFolder home;
        // A unit folder of the test's own; no systemctl on PATH, so no user manager is asked.
        const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
        const QByteArray oldPath = qgetenv("PATH");
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(home.path()));
        qputenv("PATH", QByteArray::fromStdString(home.path()));
        struct Restore {
            QByteArray config, path;
            ~Restore() {
                qputenv("XDG_CONFIG_HOME", config);
                qputenv("PATH", path);
            }
        } restore{oldConfig, oldPath};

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
};

QTEST_MAIN(UnattendedPanelsTest)
#include "unattended_panels_test.moc"
