// The update download dialog: its texts while the package comes in, and how it ends.

#include <QLabel>
#include <QRegularExpression>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <set>

#include "../services/update_test_keys.h"
#include "../services/update_test_server.h"
#include "services/update_package.h"
#include "ui/account/dialog_update_download.h"
#include "ui/common/qt_text.h"
#include "ui_test_support.h"

using velquist::UpdateOffer;
using velquist::testing::DataFolder;
using velquist::testing::OkAnswer;
using velquist::testing::RawHttpServer;
using velquist::testing::ScriptedNotifier;
using velquist::ui::CDialogUpdateDownload;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

UpdateOffer Offer(const RawHttpServer& server, const std::string& signature = "") {
    return {"Zanquil", "1.0.2.3", server.url("/download/Velquist_1.0.2.3.zip"), signature};
}

// The package signed with a key of the test's own, which the data folder's hosts file names
// as the one to trust.
std::string SignFor(const velquist::testing::DataFolder& data, const std::string& bytes) {
    const std::string folder = data.paths.dataFolder;
    std::ofstream(folder + "/signed.zip", std::ios::binary) << bytes;
    const velquist::testing::TestSigningKey key(folder);
    std::ofstream(folder + "/velquist.ini") << "[hosts]\nupdate_key = " << key.publicPath << "\n";
    const std::string signature = key.sign(folder + "/signed.zip", "1.0.2.3", "Zanquil").signature;
    fs::remove(folder + "/signed.zip");
    return signature;
}

}  // namespace

class UpdateDownloadTest : public QObject {
    Q_OBJECT

  private slots:
    void showsProgressThenNotesTheVersionAndTheMarker() {
        // Two MiB of filler, so the finished progress text reads "2.00MB/2.00MB" exactly.
        const std::string package(2 * 1048576, 'p');
        RawHttpServer server([&](RawHttpServer::Connection& connection) {
            const std::string answer = OkAnswer(package);
            // With the one added byte, eight pieces always cover the answer. With 150 ms between
            // sends, the transfer lasts about a second, long enough for the 20 ms sampler to see
            // percentages between 0 and 100.
            const std::size_t piece = answer.size() / 8 + 1;
            for (std::size_t at = 0; at < answer.size(); at += piece) {
                // A failed send means the client has gone, so the handler stops instead of
                // sleeping through the remaining pieces.
                if (!connection.send(std::string_view(answer).substr(at, piece))) return;
                std::this_thread::sleep_for(150ms);
            }
        });
        DataFolder data;
        ScriptedNotifier notifier;
        // SignFor runs first, so its key and the ini naming that key are in the data folder before
        // the dialog exists or downloads anything.
        CDialogUpdateDownload dialog(Offer(server, SignFor(data, package)), data.paths);
        QCOMPARE(dialog.captionText(),
                 QStringLiteral("Zanquil关键词排名查询软件（360版-永久免费）升级"));
        QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("downloadText"))->text(),
                 QStringLiteral("正在下载升级包"));
        // Nothing has arrived before open(), so the progress text starts at zero.
        QCOMPARE(dialog.progressText(), QStringLiteral("0.00MB"));

        // A set keeps each distinct percent text once. The timer fires only while QTRY below spins
        // the event loop, so sampling covers just the download.
        std::set<QString> percents;
        QTimer sampler;
        connect(&sampler, &QTimer::timeout, [&] { percents.insert(dialog.percentText()); });
        sampler.start(20);
        dialog.open();
        // downloadResult() gets a value when the download ends, whether it succeeded or failed, so
        // this wait alone does not prove success.
        QTRY_VERIFY_WITH_TIMEOUT(dialog.downloadResult().has_value(), 20000);
        sampler.stop();

        QVERIFY(dialog.downloadResult()->ok());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // On success the dialog closes itself as Accepted, with no click needed.
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.percentText(), QStringLiteral("已下载 100%"));
        QVERIFY(
            QRegularExpression(QStringLiteral(R"(^2\.00MB/2\.00MB - 下载速度 \d+\.\d\d(MB|KB)/S$)"))
                .match(dialog.progressText())
                .hasMatch());
        QCOMPARE(dialog.fraction(), 1.0);
        // At least one sampled text must lie strictly between 0% and 100%, which proves the texts
        // changed while bytes were still arriving.
        const bool sawProgress =
            std::any_of(percents.begin(), percents.end(), [](const QString& t) {
                return t != QStringLiteral("已下载 0%") && t != QStringLiteral("已下载 100%");
            });
        QVERIFY2(sawProgress, "no percentage between 0 and 100 was shown");

        // The path is normalized so it can be compared as a string with the path the marker
        // records.
        const std::string path =
            fs::path(data.paths.dataFolder + "/download/Velquist_1.0.2.3.zip").lexically_normal();
        QCOMPARE(fs::file_size(path), package.size());
        QCOMPARE(velquist::ReadUpdateMarker(data.paths.dataFolder).value_or(""), path);
        // A successful download also records the offered version in the database.
        QCOMPARE(velquist::RecordedAppVersion(data.paths.databasePath), std::string("1.0.2.3"));
        QVERIFY(notifier.messages.empty());
    }

    // "blocked" picks the failure. Empty means the server answers 404. "-" means the served bytes
    // differ from the signed ones. Any other value is a path under the data folder that is made to
    // get in the way.
    void failuresAreToldOnceAndLeaveNoMarker_data() {
        QTest::addColumn<QString>("blocked");
        QTest::addColumn<QString>("message");
        QTest::newRow("not found") << QString() << QStringLiteral("升级包下载失败，请稍后再试！");
        // The bytes that arrive are not the ones signed.
        QTest::newRow("signature refused")
            << QStringLiteral("-") << QStringLiteral("升级包签名校验失败，已放弃本次升级");
        // A folder is made beneath the package's own name, so the package path already exists as a
        // folder and no file can be created there.
        QTest::newRow("file cannot be made") << QStringLiteral("download/Velquist_1.0.2.3.zip/x")
                                             << QStringLiteral("HTTP下载[创建文件失败]!");
        // A file where the download folder belongs.
        QTest::newRow("folder cannot be made")
            << QStringLiteral("download") << QStringLiteral("HTTP下载[创建文件失败]!");
    }

    void failuresAreToldOnceAndLeaveNoMarker() {
        QFETCH(QString, blocked);
        QFETCH(QString, message);
        RawHttpServer server([&](RawHttpServer::Connection& connection) {
            // Every blocked case serves a real body, so the failure must come from the signature
            // or the file system, not from HTTP.
            connection.send(!blocked.isEmpty()
                                ? OkAnswer("package")
                                : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
        });
        DataFolder data;
        std::string signature;
        if (blocked == QStringLiteral("-"))
            signature = SignFor(data, "the package as published");
        else if (blocked == QStringLiteral("download"))
            std::ofstream(data.paths.dataFolder + "/download") << "not a folder";
        else if (!blocked.isEmpty())
            fs::create_directories(data.paths.dataFolder + "/" + blocked.toStdString());
        ScriptedNotifier notifier;
        CDialogUpdateDownload dialog(Offer(server, signature), data.paths);
        dialog.open();
        QTRY_VERIFY_WITH_TIMEOUT(dialog.downloadResult().has_value(), 10000);
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        // Exactly one message is expected, with the row's text converted to UTF-8 because the
        // notifier keeps std::string.
        QCOMPARE(notifier.messages, std::vector<std::string>{velquist::ui::U8(message)});
        // Every failure leaves no update.txt marker and records no version, so nothing points at a
        // package that is not there.
        QVERIFY(!fs::exists(data.paths.dataFolder + "/update.txt"));
        QCOMPARE(velquist::RecordedAppVersion(data.paths.databasePath), std::string());
    }

    void theCloseButtonCancelsTheDownload() {
        RawHttpServer server([](RawHttpServer::Connection& connection) {
            // The header promises a million bytes, but only a few are sent. holdOpen keeps the
            // socket up, so the download stays in progress until it is cancelled.
            connection.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nthe start");
            connection.holdOpen(20s);
        });
        DataFolder data;
        ScriptedNotifier notifier;
        CDialogUpdateDownload dialog(Offer(server), data.paths);
        dialog.open();
        // The test waits until the server has the request, so the click below lands during the
        // download rather than before it starts.
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), std::size_t(1), 5000);
        auto* close = dialog.findChild<QWidget*>(QStringLiteral("closeButton"));
        QVERIFY(close);
        QTest::mouseClick(close, Qt::LeftButton);
        // The click hides and rejects the dialog at once, before the download itself has wound
        // down.
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        // The download's result comes later and must say Cancelled rather than failed.
        QTRY_VERIFY_WITH_TIMEOUT(dialog.downloadResult().has_value(), 3000);
        QCOMPARE(int(dialog.downloadResult()->download.result),
                 int(velquist::CHttpDownFile::Result::Cancelled));
        // A cancel tells the user nothing, writes no marker and leaves the download folder empty,
        // with no partial file.
        QVERIFY(notifier.messages.empty());
        QVERIFY(!fs::exists(data.paths.dataFolder + "/update.txt"));
        QVERIFY(fs::is_empty(data.paths.dataFolder + "/download"));
    }
};

QTEST_MAIN(UpdateDownloadTest)
#include "update_download_test.moc"
