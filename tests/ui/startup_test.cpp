// Morvane's start-up: the command line, the folders and database before the window, and the
// silent end when the database cannot be used.

#include <QDir>
#include <QtTest>
#include <filesystem>
#include <fstream>

#include "app/velquist_app.h"
#include "ui/skin/skin.h"
#include "ui_test_support.h"

using velquist::app::ParseArguments;
using velquist::app::StartupOptions;
using velquist::testing::ScriptedNotifier;
using velquist::testing::TempFolder;

class StartupTest : public QObject {
    Q_OBJECT

  private slots:
    // Every row gets the program name prepended. A valid row with no data folder compares as an
    // empty string, because value_or("") supplies it.
    void arguments_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("dataFolder");
        QTest::newRow("none") << QStringList{} << true << QString();
        QTest::newRow("data folder") << QStringList{"--data-dir", "/tmp/d"} << true << "/tmp/d";
        // Pictures are the screenshot tool's: the program itself has no picture mode.
        QTest::newRow("screenshots are not the program's")
            << QStringList{"--screenshot-dir", "/tmp/s", "--data-dir", "/tmp/d"} << false
            << QString();
        // An option with its value missing is rejected, the same as an unknown option, and the
        // error text must not be empty.
        QTest::newRow("missing value") << QStringList{"--data-dir"} << false << QString();
        QTest::newRow("unknown") << QStringList{"--maximise"} << false << QString();
    }

    void arguments() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, valid);
        QFETCH(QString, dataFolder);
        QString error;
        const auto options = ParseArguments(QStringList{"Morvane"} + arguments, &error);
        QCOMPARE(options.has_value(), valid);
        if (!valid) {
            QVERIFY(!error.isEmpty());
            return;
        }
        QCOMPARE(QString::fromStdString(options->dataFolder.value_or("")), dataFolder);
    }

    void startMakesTheDataFolderAndDatabase() {
        TempFolder home;
        ScriptedNotifier notifier;
        StartupOptions options;
        // The data folder is a path that does not yet exist under a temporary home; PrepareStart
        // must create it and the database beneath it.
        options.dataFolder = home.path() + "/data/Velquist";
        // Started from another folder, the program folder is still the program's own.
        const QString ownFolder = QCoreApplication::applicationDirPath();
        const QString before = QDir::currentPath();
        // The working directory is moved to the temporary home during start-up. This shows the
        // program folder comes from the executable's location, not the working directory, and it
        // is put back before any check can fail.
        QVERIFY(QDir::setCurrent(QString::fromStdString(home.path())));
        const auto start = velquist::app::PrepareStart(options, notifier);
        QVERIFY(QDir::setCurrent(before));
        QVERIFY(start.databaseReady);
        QVERIFY(notifier.messages.empty());
        QCOMPARE(QString::fromStdString(start.paths.programFolder), ownFolder);
        QCOMPARE(velquist::ui::ProgramFolder(), ownFolder);
        // The database file is expected at data/Velquist/database/main_360.db. The query then
        // counts all five named tables in sqlite_master.
        QVERIFY(
            std::filesystem::is_regular_file(home.path() + "/data/Velquist/database/main_360.db"));
        velquist::DbConnection db(start.paths.databasePath);
        QCOMPARE(velquist::ReadSingleInt(db,
                                         "SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                                         "('seokeyword','keyword','website','seorank','semrank')"),
                 5);
    }

    void unusableDatabaseEndsWithoutAWindow() {
        TempFolder home;
        // A file where the database folder should be: nothing can be created under it.
        std::ofstream(home.file("database")) << "in the way";
        ScriptedNotifier notifier;
        StartupOptions options;
        options.dataFolder = home.path();
        // RunVelquist returns 1. The notifier must record exactly this one message, and no
        // top-level widget may exist afterwards.
        QCOMPARE(velquist::app::RunVelquist(options), 1);
        QCOMPARE(notifier.messages, std::vector<std::string>{"数据库打开失败！"});
        QVERIFY(QApplication::topLevelWidgets().isEmpty());
    }
};

QTEST_MAIN(StartupTest)
#include "startup_test.moc"
