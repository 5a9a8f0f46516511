// The small dialogs and the link label: their fixed texts and the checks behind OK.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QtTest>
#include <fstream>

#include "core/paths.h"
#include "core/process_state.h"
#include "records/natural_records.h"
#include "records/paid_records.h"
#include "services/user_agent.h"
#include "ui/account/dialog_about.h"
#include "ui/account/user_agent_dialog.h"
#include "ui/common/dialog_message.h"
#include "ui/common/hyperlink.h"
#include "ui/ranking/dialog_add_keywords.h"
#include "records/site_records.h"
#include "ui/settings/dialog_modify.h"
#include "ui/settings/dialog_setting.h"
#include "ui/skin/ybutton.h"
#include "ui_test_support.h"

using velquist::testing::DataFolder;
using velquist::testing::ScriptedNotifier;
using namespace velquist::ui;

namespace {

// Finds the dialog's OK button by its object name and clicks it with the left button. QVERIFY
// returns only from this helper, so a missing button records a failure, but the calling test still
// runs its own checks.
void ClickOk(QWidget& dialog) {
    auto* ok = dialog.findChild<CYButton*>(QStringLiteral("okButton"));
    QVERIFY(ok);
    QTest::mouseClick(ok, Qt::LeftButton);
}

// Chinese text arrives from the input method as a commit, not as key presses.
void TypeThroughInputMethod(QWidget* widget, const QString& text) {
    // A QInputMethodEvent carrying only a commit string inserts the whole text at the cursor in
    // one step, with no preedit text left. The editor gets the text as a finished composition, not
    // as separate key events.
    QInputMethodEvent commit;
    commit.setCommitString(text);
    QApplication::sendEvent(widget, &commit);
}

// Returns the keyword of each stored natural row, in the order the loader returns them. If the
// load fails, the vector stays empty, so any comparison against expected keywords fails.
std::vector<std::string> NaturalKeywords(const std::string& dbPath) {
    std::vector<std::string> keywords;
    const auto list = velquist::loadNaturalList(dbPath, {});
    if (list)
        for (const auto& row : list->rows) keywords.push_back(row.keyword);
    return keywords;
}

}  // namespace

// Each test slot runs between init and cleanup, so every test gets a fresh data folder and a fresh
// scripted notifier. The checks on m_notifier->messages rely on that list starting empty.
class DialogsTest : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        // Process flags are reset first so a flag set by an earlier test does not carry into this
        // one.
        velquist::testing::ResetProcessFlags();
        m_data = std::make_unique<DataFolder>();
        m_notifier = std::make_unique<ScriptedNotifier>();
    }
    void cleanup() {
        // The two objects are destroyed in the reverse of the order init created them.
        m_notifier.reset();
        m_data.reset();
    }

    // Besides the fixed caption and label texts, checks that the close button rejects the dialog
    // exactly once. The second about class is checked only for its text.
    void aboutShowsNameAndVersion() {
        CDialogAbout about;
        QCOMPARE(about.captionText(), QStringLiteral("关于我们"));
        QCOMPARE(about.findChild<QLabel*>(QStringLiteral("versionText"))->text(),
                 QStringLiteral("版本：1.0.2.2"));
        QCOMPARE(about.findChild<QLabel*>(QStringLiteral("programName"))->text(),
                 QStringLiteral("Zanquil关键词排名查询软件（360版-永久免费）"));
        about.show();
        // The spy is attached after show() and before the click, so only a rejection caused by the
        // close button is counted.
        QSignalSpy rejected(&about, &QDialog::rejected);
        QTest::mouseClick(about.findChild<CYButton*>(QStringLiteral("closeButton")),
                          Qt::LeftButton);
        QCOMPARE(rejected.count(), 1);

        CAboutDlg plain;
        QCOMPARE(plain.findChild<QLabel*>(QStringLiteral("aboutText"))->text(),
                 QStringLiteral("Velquist，1.0 版"));
    }

    // Both rows must count as no keyword at all: an empty editor, and one holding only CR, LF,
    // spaces and a tab.
    void addNaturalRefusesAnEmptyEdit_data() {
        QTest::addColumn<QString>("typed");
        QTest::newRow("nothing") << QString();
        QTest::newRow("only line breaks and blanks") << QStringLiteral("\n  \r\n\t");
    }

    // A refused OK shows exactly one message with its caption. The dialog stays open, with no
    // accepted signal, and no row is written to seokeyword.
    void addNaturalRefusesAnEmptyEdit() {
        QFETCH(QString, typed);
        CDialogAddSeo dialog(m_data->paths.databasePath);
        dialog.editor()->setPlainText(typed);
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        ClickOk(dialog);
        QCOMPARE(m_notifier->messages, std::vector<std::string>{"请输入关键词！"});
        QCOMPARE(m_notifier->captions, std::vector<std::string>{"提示"});
        QCOMPARE(accepted.count(), 0);
        QCOMPARE(m_data->count("SELECT COUNT(*) FROM seokeyword"), 0);
    }

    // The input mixes CRLF, LF and an empty line. The empty line is dropped and the inner space of
    // the last keyword is kept, giving three keywords in typed order, which the callback reports
    // as added == 3.
    void addNaturalAddsOneKeywordPerLine() {
        CDialogAddSeo dialog(m_data->paths.databasePath);
        int committed = -1;
        // The callback captures committed by reference; it stays -1 if the dialog never commits.
        dialog.setOnCommitted(
            [&committed](const velquist::AddOutcome& outcome) { committed = outcome.added; });
        dialog.editor()->setPlainText(QStringLiteral("鲜花速递\r\nflowers\n\n北京 鲜花"));
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        ClickOk(dialog);
        QCOMPARE(accepted.count(), 1);
        QCOMPARE(committed, 3);
        QCOMPARE(m_notifier->messages, std::vector<std::string>{"添加完毕"});
        QCOMPARE(NaturalKeywords(m_data->paths.databasePath),
                 (std::vector<std::string>{"鲜花速递", "flowers", "北京 鲜花"}));
    }

    // Typed keywords are stored as an import stores them: trimmed, at most 63 characters.
    void addTrimsTypedKeywordsLikeAnImport() {
        CDialogAddSeo natural(m_data->paths.databasePath);
        // The dialog is shown so that the simulated key clicks and input-method events reach the
        // editor.
        natural.show();
        QPlainTextEdit* edit = natural.editor();
        QTest::keyClicks(edit, QStringLiteral("  "));
        TypeThroughInputMethod(edit, QStringLiteral("玫瑰花"));
        QTest::keyClicks(edit, QStringLiteral(" "));
        TypeThroughInputMethod(edit, QStringLiteral("批发"));
        QTest::keyClicks(edit, QStringLiteral("  "));
        QTest::keyClick(edit, Qt::Key_Return);
        // This line is 70 'k' plus a trailing space, so it trims to 70 characters and is then cut
        // to 63. The final line holds only U+3000, which trims to nothing, so only two keywords
        // are stored.
        QTest::keyClicks(edit, QString(70, QLatin1Char('k')) + QStringLiteral(" "));
        QTest::keyClick(edit, Qt::Key_Return);
        TypeThroughInputMethod(edit, QStringLiteral("\u3000"));
        // Confirms the editor still holds every leading and trailing blank before OK, which shows
        // the trimming happens on commit, not while typing.
        QCOMPARE(edit->toPlainText(), QStringLiteral("  玫瑰花 批发  \n") +
                                          QString(70, QLatin1Char('k')) +
                                          QStringLiteral(" \n\u3000"));
        ClickOk(natural);
        QCOMPARE(NaturalKeywords(m_data->paths.databasePath),
                 (std::vector<std::string>{"玫瑰花 批发", std::string(63, 'k')}));

        // The paid dialog writes to the keyword table, not seokeyword. The two leading spaces and
        // the trailing tab and space are trimmed, the inner space is kept, and exactly one row
        // results.
        CDialogAddSem paid(m_data->paths.databasePath);
        paid.show();
        QTest::keyClicks(paid.editor(), QStringLiteral("  "));
        TypeThroughInputMethod(paid.editor(), QStringLiteral("鲜花 速递"));
        QTest::keyClicks(paid.editor(), QStringLiteral("\t "));
        ClickOk(paid);
        QCOMPARE(m_data->count("SELECT COUNT(*) FROM keyword WHERE keyword='鲜花 速递'"), 1);
        QCOMPARE(m_data->count("SELECT COUNT(*) FROM keyword"), 1);
    }

    void addNaturalKeepsTheTextWhenTheAddFails() {
        // A folder where the database should be: every write fails.
        velquist::testing::TempFolder broken;
        const std::string dbPath = broken.path();
        // The dialog is given a folder as its database path.
        CDialogAddSeo dialog(dbPath);
        dialog.editor()->setPlainText(QStringLiteral("鲜花速递"));
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        ClickOk(dialog);
        QCOMPARE(accepted.count(), 0);
        QCOMPARE(m_notifier->messages, std::vector<std::string>{"添加失败"});
        // On failure the dialog stays open, shows one message and keeps the typed text in the
        // editor.
        QCOMPARE(dialog.editor()->toPlainText(), QStringLiteral("鲜花速递"));
    }

    void addPaidOffersTheStoredPlansAndTheirUnits() {
        velquist::SilentNotifier silent;
        // Three keywords over two plans: 计划乙 has units A and B, and 计划甲 has unit C.
        velquist::addPaidKeywords(
            m_data->paths.databasePath,
            {{"k1", "单元A", "计划乙"}, {"k2", "单元B", "计划乙"}, {"k3", "单元C", "计划甲"}},
            silent);
        CDialogAddSem dialog(m_data->paths.databasePath);
        QStringList plans;
        for (int i = 0; i < dialog.planBox()->count(); ++i) plans << dialog.planBox()->itemText(i);
        // The expected order is taken from the same loader rather than from a fixed list, so the
        // test holds whatever order the stored plans come back in; each plan still appears once.
        const auto stored = velquist::loadPlanChoices(m_data->paths.databasePath, silent);
        QVERIFY(stored);
        QStringList expected;
        for (const auto& plan : *stored) expected << QString::fromStdString(plan.name);
        QCOMPARE(plans, expected);
        QCOMPARE(plans.size(), 2);

        const auto unitsOf = [&dialog] {
            QStringList units;
            for (int i = 0; i < dialog.unitBox()->count(); ++i)
                units << dialog.unitBox()->itemText(i);
            return units;
        };
        // Plans are selected by text through indexOf, because their positions come from storage.
        // Changing the plan refills the unit box with only that plan's units.
        dialog.planBox()->setCurrentIndex(plans.indexOf(QStringLiteral("计划乙")));
        QCOMPARE(unitsOf(), (QStringList{QStringLiteral("单元A"), QStringLiteral("单元B")}));
        dialog.planBox()->setCurrentIndex(plans.indexOf(QStringLiteral("计划甲")));
        QCOMPARE(unitsOf(), QStringList{QStringLiteral("单元C")});
        // Reading an existing tree must not show any message.
        QVERIFY(m_notifier->messages.empty());
    }

    void addPaidChecksAndFillsInDefaultNames() {
        // With no keywords typed, OK is refused and nothing is written.
        CDialogAddSem empty(m_data->paths.databasePath);
        ClickOk(empty);
        QCOMPARE(m_notifier->messages, std::vector<std::string>{"请输入关键词！"});
        QCOMPARE(m_data->count("SELECT COUNT(*) FROM keyword"), 0);

        CDialogAddSem dialog(m_data->paths.databasePath);
        // An empty plan text and a blank unit text are both replaced by the default name on
        // commit, so both keywords are stored under plan '默认' and unit '默认'.
        dialog.planBox()->setEditText(QString());
        dialog.unitBox()->setEditText(QStringLiteral("  "));
        dialog.editor()->setPlainText(QStringLiteral("鲜花\n蛋糕"));
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        ClickOk(dialog);
        QCOMPARE(accepted.count(), 1);
        QCOMPARE(m_data->count("SELECT COUNT(*) FROM keyword WHERE plan='默认' AND unit='默认'"),
                 2);

        // A typed new plan and unit are created with the keywords.
        CDialogAddSem typed(m_data->paths.databasePath);
        typed.planBox()->setEditText(QStringLiteral("春季活动"));
        typed.unitBox()->setEditText(QStringLiteral("北京"));
        typed.editor()->setPlainText(QStringLiteral("鲜花"));
        ClickOk(typed);
        QCOMPARE(
            m_data->count("SELECT COUNT(*) FROM keyword WHERE plan='春季活动' AND unit='北京'"), 1);
        // The default plan and the typed plan give two rows in the plan table; a plan name not yet
        // stored is created, not refused.
        QCOMPARE(m_data->count("SELECT COUNT(*) FROM plan"), 2);
    }

    void addPaidReportsAnUnreadableTree() {
        velquist::testing::TempFolder broken;
        // A text file at the database path cannot be read as a database. The dialog reports this
        // once while it is being constructed, before any click, and leaves the plan box empty.
        const std::string notADatabase = broken.file("main_360.db");
        std::ofstream(notADatabase) << "this is not a database file, only some text";
        CDialogAddSem dialog(notADatabase);
        QCOMPARE(m_notifier->messages,
                 std::vector<std::string>{"连接数据失败，账户树未能读取成功！"});
        QCOMPARE(dialog.planBox()->count(), 0);
    }

    void modifyChecksTheAddress_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("message");  // empty: accepted
        QTest::addColumn<QString>("address");
        QTest::newRow("empty") << QString() << QStringLiteral("网址为空，请输入正确的网址！")
                               << QString();
        QTest::newRow("blank") << QStringLiteral("   ")
                               << QStringLiteral("网址为空，请输入正确的网址！") << QString();
        QTest::newRow("Http prefix removed") << QStringLiteral("Http://www.example.com/shop")
                                             << QString() << QStringLiteral("www.example.com/shop");
        QTest::newRow("HTTP prefix removed") << QStringLiteral("HTTP://shop.example.cn")
                                             << QString() << QStringLiteral("shop.example.cn");
        QTest::newRow("not an address")
            << QStringLiteral("鲜花") << QStringLiteral("您输入的 【 鲜花 】 不是正确的网址 ！")
            << QString();
        QTest::newRow("upper-case country code")
            << QStringLiteral("www.example.CN") << QString() << QStringLiteral("www.example.cn");
        QTest::newRow("upper-case host, slash at the end")
            << QStringLiteral("HTTP://WWW.EXAMPLE.COM/") << QString()
            << QStringLiteral("www.example.com");
        QTest::newRow("cleaned address named")
            << QStringLiteral("http://Shop.Example") << QStringLiteral("您输入的 【 shop.example 】 不是正确的网址 ！")
            << QString();
    }

    // The dialog starts with the address it was built with. After OK there are two outcomes:
    // exactly the expected message and no accept, or no message, one accept and address()
    // returning the cleaned form.
    void modifyChecksTheAddress() {
        QFETCH(QString, typed);
        QFETCH(QString, message);
        QFETCH(QString, address);
        CDialogModify dialog(QStringLiteral("www.before.com"));
        QCOMPARE(dialog.captionText(), QStringLiteral("修改网址"));
        QCOMPARE(dialog.editor()->text(), QStringLiteral("www.before.com"));
        dialog.editor()->setText(typed);
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        ClickOk(dialog);
        if (message.isEmpty()) {
            QVERIFY(m_notifier->messages.empty());
            QCOMPARE(accepted.count(), 1);
            QCOMPARE(dialog.address(), address);
        } else {
            QCOMPARE(m_notifier->messages, std::vector<std::string>{message.toStdString()});
            QCOMPARE(accepted.count(), 0);
        }
    }

    void messageBoxShowsItsTextCentredOverTheWindow() {
        QWidget owner;
        // The owner spans x 100..1099 and y 80..779, so its QRect centre is (599, 429). The
        // 400x200 box must therefore sit with its top-left at (400, 330).
        owner.setGeometry(100, 80, 1000, 700);
        owner.show();
        CDialogMessage box(&owner);
        // Constructing the box does not show it; only showText does.
        QVERIFY(!box.isVisible());
        QCOMPARE(box.size(), QSize(400, 200));
        box.showText(QStringLiteral("查询完毕！"));
        QVERIFY(box.isVisible());
        QCOMPARE(box.text(), QStringLiteral("查询完毕！"));
        QCOMPARE(box.geometry().center(), owner.geometry().center());
        // The close button hides the box without destroying it, so a later showText shows it
        // again.
        QTest::mouseClick(box.findChild<CYButton*>(QStringLiteral("closeButton")), Qt::LeftButton);
        QVERIFY(!box.isVisible());
        box.showText(QStringLiteral("第二次"));
        QVERIFY(box.isVisible());
    }

    // "添加成功！" is told in the application's plain message box, captioned with its name; a
    // refusal keeps the caption "提示". The real boxes, answered as a user would.
    void aSiteAddedIsToldInThePlainMessageBox() {
        // The scripted notifier is dropped so that messages appear in real message boxes instead
        // of being recorded.
        m_notifier.reset();
        const std::string& db = m_data->paths.databasePath;
        QVERIFY(velquist::SaveSites(db, {}));
        // The site list is saved empty and reloaded, so the page starts with no sites; the
        // reloaded count is kept in the process state.
        velquist::Process().siteColumnCount = velquist::ReloadSiteList(db);
        CDialogSetting page(db);
        page.resize(900, 600);
        page.show();
        std::vector<std::pair<QString, QString>> boxes;  // caption and text of each box shown
        // Each box's caption and text are recorded, then the box is accepted as a user pressing OK
        // would. That lets the modal call return so the next add can run.
        const std::function<void(QMessageBox*)> read = [&boxes](QMessageBox* box) {
            boxes.emplace_back(box->windowTitle(), box->text());
            box->accept();
        };
        const struct {
            const char* typed;
            const char* caption;
            const char* text;
        } adds[] = {
            {"www.example.cn", "Velquist", "添加成功！"},
            {"example", "提示", "您输入的 【 example 】 不是正确的网址 ！"},
        };
        for (const auto& add : adds) {
            const std::size_t before = boxes.size();
            // The watcher is armed before the click, because the modal box blocks inside the
            // click. It gets 3000 as its timeout, while the wait for the recorded box allows up to
            // 30000 ms.
            velquist::testing::WhenModalShown<QMessageBox>(read, 3000);
            page.addressEdit()->clear();
            QTest::keyClicks(page.addressEdit(), QString::fromUtf8(add.typed));
            QTest::mouseClick(page.addButton(), Qt::LeftButton);
            // Each add must produce exactly one box; the last one recorded is then compared with
            // the expected caption and text.
            QTRY_COMPARE_WITH_TIMEOUT(boxes.size(), before + 1, 30000);
            QCOMPARE(boxes.back(), (std::pair<QString, QString>(QString::fromUtf8(add.caption),
                                                                QString::fromUtf8(add.text))));
        }
    }

    // Each listed code has a fixed reason, and the trailing space in row 26 is part of it. Code 17
    // is not listed, so it gives the generic text with the number inserted.
    void hyperlinkErrorTexts_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason");
        QTest::newRow("0") << 0
                           << QStringLiteral(
                                  "The operating system is out\nof memory or resources.");
        QTest::newRow("2") << 2 << QStringLiteral("The specified file was not found.");
        QTest::newRow("3") << 3 << QStringLiteral("The specified path was not found.");
        QTest::newRow("5") << 5
                           << QStringLiteral(
                                  "The operating system denied\naccess to the specified file.");
        QTest::newRow("8") << 8
                           << QStringLiteral(
                                  "There was not enough memory to complete the operation.");
        QTest::newRow("11")
            << 11
            << QStringLiteral("The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image).");
        QTest::newRow("26") << 26 << QStringLiteral("A sharing violation occurred. ");
        QTest::newRow("27") << 27
                            << QStringLiteral(
                                   "The filename association is\nincomplete or invalid.");
        QTest::newRow("28")
            << 28
            << QStringLiteral(
                   "The DDE transaction could not\nbe completed because the request timed out.");
        QTest::newRow("29") << 29 << QStringLiteral("The DDE transaction failed.");
        QTest::newRow("30") << 30
                            << QStringLiteral(
                                   "The DDE transaction could not\nbe completed because other DDE "
                                   "transactions\nwere being processed.");
        QTest::newRow("31")
            << 31
            << QStringLiteral(
                   "There is no application associated\nwith the given filename extension.");
        QTest::newRow("32") << 32
                            << QStringLiteral("The specified dynamic-link library was not found.");
        QTest::newRow("other") << 17 << QStringLiteral("Unknown Error (17) occurred.");
    }

    void hyperlinkErrorTexts() {
        QFETCH(int, code);
        QFETCH(QString, reason);
        // An opener built with a code reports that code for any open request.
        velquist::testing::RecordingOpener browser(code);
        CHyperLink link(QStringLiteral("忘记密码？"),
                        QStringLiteral("http://account.example/forgot"));
        // Clicking at (2, 2) inside the link widget passes the URL to the opener once. The failure
        // code then becomes a single message of the fixed prefix plus the reason.
        QTest::mouseClick(&link, Qt::LeftButton, {}, QPoint(2, 2));
        QCOMPARE(browser.opened,
                 std::vector<QString>{QStringLiteral("http://account.example/forgot")});
        QCOMPARE(
            m_notifier->messages,
            std::vector<std::string>{("Unable to open hyperlink:\n\n" + reason).toStdString()});
    }

    void hyperlinkThatOpensShowsNothing() {
        // An opener built without a code reports success.
        velquist::testing::RecordingOpener browser;
        CHyperLink link(QStringLiteral("用户注册"), QStringLiteral("http://account.example/join"));
        QSignalSpy clicked(&link, &CHyperLink::clicked);
        // A click emits clicked once and opens the URL once; a successful open shows no message.
        QTest::mouseClick(&link, Qt::LeftButton, {}, QPoint(2, 2));
        QCOMPARE(clicked.count(), 1);
        QCOMPARE(int(browser.opened.size()), 1);
        QVERIFY(m_notifier->messages.empty());
    }

    // A non-empty page text is stored exactly as given. An empty page makes the dialog store the
    // local fallback value and show one error message.
    void userAgentDialogStoresWhatThePageSays_data() {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("complains");
        QTest::newRow("page text")
            << QStringLiteral("Mozilla/5.0 (Windows NT 6.1; Trident/7.0)")
            << QStringLiteral("Mozilla/5.0 (Windows NT 6.1; Trident/7.0)") << false;
        QTest::newRow("empty page")
            << QString() << QString::fromUtf8(velquist::kUserAgentLocalFallback) << true;
    }

    void userAgentDialogStoresWhatThePageSays() {
        QFETCH(QString, page);
        QFETCH(QString, stored);
        QFETCH(bool, complains);
        // The lambda copies the page text by value and is the dialog's only source of page text.
        UserAgentDlg dialog(nullptr, [page] { return page.toStdString(); });
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        dialog.show();
        // The dialog accepts on its own some time after show(), so QTRY_COMPARE polls until the
        // accepted count reaches one.
        QTRY_COMPARE(accepted.count(), 1);
        QCOMPARE(QString::fromStdString(velquist::Process().userAgent()), stored);
        if (complains)
            QCOMPARE(m_notifier->messages,
                     std::vector<std::string>{"获取计算机信息出错（-101），请联系Zanquil客服！"});
        else
            QVERIFY(m_notifier->messages.empty());
    }

  private:
    // Held in unique_ptr so that init and cleanup can create and release them around each test.
    std::unique_ptr<DataFolder> m_data;
    std::unique_ptr<ScriptedNotifier> m_notifier;
};

// QTEST_MAIN creates the application object that widget tests need. The moc include is required
// because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(DialogsTest)
#include "dialogs_test.moc"
