/*
 * Lets the user compose one unattended-run schedule from combo boxes, a time edit, a plan field
 * and an alert checkbox, then hands it to the schedule library to write or clear. Every choice
 * change goes through updateChoices, which rebuilds a Schedule with chosenSchedule, checks it with
 * ScheduleProblem and describes it in words. reload fills the list widget and m_listed in the same
 * row order, so a clicked row can be put back into the choices through showSchedule. onSave and
 * onClear run the write or clear through RunThenCallback with m_busy held, then reread the list,
 * show a message and emit changeFinished.
 */
#include "ui/settings/schedule_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QStandardPaths>
#include <QTimeEdit>
#include <algorithm>
#include <filesystem>

#include "core/text.h"
#include "core/user_notifier.h"
#include "ui/common/async_task.h"
#include "ui/common/message_box.h"
#include "ui/common/qt_text.h"
#include "ui/skin/skin.h"
#include "ui/skin/ybutton.h"
#include "unattended/alert_settings.h"

namespace velquist::ui {

namespace {

// Margin inside the group box, in pixels, used by resizeEvent for every band.
constexpr int kPad = 10;
// Height of each control row in resizeEvent.
constexpr int kRow = 26;

// Monday first, as people read a week here; the values are tm_wday numbers.
const std::pair<const char*, int> kWeekdays[] = {{"周一", 1}, {"周二", 2}, {"周三", 3}, {"周四", 4},
                                                 {"周五", 5}, {"周六", 6}, {"周日", 0}};

// The command-line program the timers start: beside this program when installed together,
// else the build tree's cli folder, else the one on PATH.
std::string CommandLineProgram() {
    namespace fs = std::filesystem;
    // Looks beside the running program first, then in a cli folder one level up; a file check that
    // reports an error counts as not found.
    if (const auto self = RunningProgramPath()) {
        const fs::path folder = fs::path(*self).parent_path();
        for (const fs::path& candidate :
             {folder / "velquist", folder / ".." / "cli" / "velquist"}) {
            std::error_code error;
            if (fs::is_regular_file(candidate, error))
                return fs::weakly_canonical(candidate, error).string();
        }
    }
    // Falls back to a PATH search; an empty result makes onSave refuse with a message.
    return U8(QStandardPaths::findExecutable(QStringLiteral("velquist")));
}

// Describes the schedule and, when NextRun finds a coming run from now, appends its local time
// kept to its first 16 characters.
std::string ListedLine(const ListedSchedule& listed) {
    std::string line = DescribeSchedule(listed.schedule);
    if (const auto next = NextRun(listed.schedule, std::time(nullptr)))
        line += "，下次 " + FormatLocalTime(static_cast<std::int64_t>(*next)).substr(0, 16);
    return line;
}

}  // namespace

CSchedulePanel::CSchedulePanel(AppPaths paths, HostConfig hosts, QWidget* parent)
    : QGroupBox(QStringLiteral("定时查询"), parent),
      m_paths(std::move(paths)),
      m_hosts(std::move(hosts)) {
    setObjectName(QStringLiteral("schedulePanel"));
    setFont(SkinFont(13));
    m_kind = new QComboBox(this);
    m_kind->setObjectName(QStringLiteral("scheduleKind"));
    m_kind->addItem(QStringLiteral("自然排名"));
    m_kind->addItem(QStringLiteral("推广排名"));
    m_repeat = new QComboBox(this);
    m_repeat->setObjectName(QStringLiteral("scheduleRepeat"));
    m_repeat->addItem(QStringLiteral("每天"));
    m_repeat->addItem(QStringLiteral("每周"));
    m_weekday = new QComboBox(this);
    m_weekday->setObjectName(QStringLiteral("scheduleWeekday"));
    // Each entry carries its tm_wday number as item data, so findData and currentData convert
    // between list order and the Schedule's weekday.
    for (const auto& [name, day] : kWeekdays) m_weekday->addItem(Q(name), day);
    m_time = new QTimeEdit(QTime(8, 0), this);
    m_time->setObjectName(QStringLiteral("scheduleTime"));
    m_time->setDisplayFormat(QStringLiteral("HH:mm"));
    m_planLabel = new QLabel(QStringLiteral("推广计划："), this);
    m_plan = new QLineEdit(this);
    m_plan->setObjectName(QStringLiteral("schedulePlan"));
    m_plan->setPlaceholderText(QStringLiteral("空：全部计划"));
    m_notify = new QCheckBox(QStringLiteral("结束后发送提醒"), this);
    m_notify->setObjectName(QStringLiteral("scheduleNotify"));
    m_description = new QLabel(this);
    m_description->setObjectName(QStringLiteral("scheduleDescription"));
    m_description->setWordWrap(true);
    m_description->setStyleSheet(QStringLiteral("color: rgb(44,62,80);"));
    m_save = MakeSettingsButton(QStringLiteral("保存"), QStringLiteral("scheduleSaveButton"), this);
    m_clear =
        MakeSettingsButton(QStringLiteral("清除"), QStringLiteral("scheduleClearButton"), this);
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("scheduleList"));
    // A schedule's line wraps rather than running out of a panel a third of the page wide.
    m_list->setWordWrap(true);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setResizeMode(QListView::Adjust);
    for (QWidget* widget :
         std::initializer_list<QWidget*>{m_kind, m_repeat, m_weekday, m_time, m_planLabel, m_plan,
                                         m_notify, m_description, m_list})
        widget->setFont(SkinFont(12));

    // Each choice change re-runs updateChoices, so the enabled states and the description follow
    // the widgets.
    connect(m_kind, &QComboBox::currentIndexChanged, this, &CSchedulePanel::updateChoices);
    connect(m_repeat, &QComboBox::currentIndexChanged, this, &CSchedulePanel::updateChoices);
    connect(m_weekday, &QComboBox::currentIndexChanged, this, &CSchedulePanel::updateChoices);
    connect(m_time, &QTimeEdit::timeChanged, this, &CSchedulePanel::updateChoices);
    connect(m_plan, &QLineEdit::textChanged, this, &CSchedulePanel::updateChoices);
    connect(m_notify, &QCheckBox::toggled, this, &CSchedulePanel::updateChoices);
    connect(m_save, &CYButton::clicked, this, &CSchedulePanel::onSave);
    connect(m_clear, &CYButton::clicked, this, &CSchedulePanel::onClear);
    // Rows map straight onto m_listed; the placeholder or error row has no entry there, so the
    // bounds check ignores clicks on it.
    connect(m_list, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row >= 0 && row < static_cast<int>(m_listed.size()))
            showSchedule(m_listed[static_cast<std::size_t>(row)].schedule);
    });
    // Sets the enabled states and description for the defaults before any saved schedule is found.
    updateChoices();
    reload();
    // After a restart the choices show what was saved, not the defaults.
    const std::string folder = ScheduleDataFolder(m_paths.dataFolder);
    // Takes the first listed schedule whose data folder is the one this window's data folder maps
    // to.
    const auto ours = std::find_if(m_listed.begin(), m_listed.end(), [&](const auto& listed) {
        return listed.dataFolder == folder;
    });
    if (ours != m_listed.end()) showSchedule(ours->schedule);
}

// Setting each widget fires updateChoices through the connections; the last call covers the case
// where no value changed and no signal fired.
void CSchedulePanel::showSchedule(const Schedule& schedule) {
    m_kind->setCurrentIndex(schedule.kind == RankKind::Paid ? 1 : 0);
    m_repeat->setCurrentIndex(schedule.repeat == ScheduleRepeat::Weekly ? 1 : 0);
    // A weekday value missing from the combo leaves the current selection as it is.
    const int weekday = m_weekday->findData(schedule.weekday);
    if (weekday >= 0) m_weekday->setCurrentIndex(weekday);
    m_time->setTime(QTime(schedule.hour, schedule.minute));
    // The plan text is shown even for the natural kind, where the field stays disabled and
    // chosenSchedule ignores it.
    m_plan->setText(Q(schedule.plan));
    m_notify->setChecked(schedule.notify);
    updateChoices();
}

void CSchedulePanel::alertsChanged() { updateChoices(); }

// Places everything by hand in three bands below the title: kind, repeat, weekday and time; then
// plan label, plan field and checkbox; then the description with the two buttons to its right; the
// list takes the rest.
void CSchedulePanel::resizeEvent(QResizeEvent* event) {
    QGroupBox::resizeEvent(event);
    // The usable width never drops below 120, even in a very narrow box.
    const int inner = std::max(width() - 2 * kPad, 120);
    int y = 24;
    int x = kPad;
    const auto place = [&](QWidget* widget, int w) {
        widget->setGeometry(x, y, w, kRow);
        x += w + 6;
    };
    place(m_kind, 96);
    place(m_repeat, 66);
    place(m_weekday, 66);
    place(m_time, 70);
    y += kRow + 6;
    x = kPad;
    const int notifyWidth = m_notify->sizeHint().width() + 4;
    place(m_planLabel, 72);
    // The plan field gets what the label, two 6-pixel gaps and the checkbox leave: with inner 400
    // and a checkbox hint of 100 (width 104), 400 - 72 - 12 - 104 = 212, never under 60.
    place(m_plan, std::max(inner - 72 - 6 - 6 - notifyWidth, 60));
    place(m_notify, notifyWidth);
    y += kRow + 6;
    const QSize button(60, 26);
    // Leaves room for two 60-pixel buttons with a 6-pixel gap each: inner 400 gives 400 - 132 =
    // 268 for the text, at least 80.
    const int descriptionWidth = std::max(inner - 2 * (button.width() + 6), 80);
    m_description->setGeometry(kPad, y, descriptionWidth, 36);
    x = kPad + descriptionWidth + 6;
    for (CYButton* b : {m_save, m_clear}) {
        // Centres each 26-pixel button in the 36-pixel description band: offset (36 - 26) / 2 = 5.
        b->setGeometry(x, y + (36 - button.height()) / 2, button.width(), button.height());
        x += button.width() + 6;
    }
    y += 40;
    // The list fills down to the bottom margin but keeps at least 30 pixels.
    m_list->setGeometry(kPad, y, inner, std::max(height() - y - kPad, 30));
}

// Reads every widget into a Schedule; weekday, hour and minute are filled even for a daily repeat,
// and the plan is kept trimmed only for the paid kind.
Schedule CSchedulePanel::chosenSchedule() const {
    Schedule schedule;
    schedule.kind = m_kind->currentIndex() == 1 ? RankKind::Paid : RankKind::Natural;
    schedule.plan = schedule.kind == RankKind::Paid ? U8(m_plan->text().trimmed()) : std::string();
    schedule.repeat =
        m_repeat->currentIndex() == 1 ? ScheduleRepeat::Weekly : ScheduleRepeat::Daily;
    schedule.weekday = m_weekday->currentData().toInt();
    schedule.hour = m_time->time().hour();
    schedule.minute = m_time->time().minute();
    schedule.notify = m_notify->isChecked();
    return schedule;
}

void CSchedulePanel::updateChoices() {
    // The weekday only matters for a weekly repeat, the plan only for the paid kind.
    m_weekday->setEnabled(m_repeat->currentIndex() == 1);
    const bool paid = m_kind->currentIndex() == 1;
    m_plan->setEnabled(paid);
    m_planLabel->setEnabled(paid);
    const Schedule schedule = chosenSchedule();
    // A problem replaces the whole description and skips the alert check below.
    if (const auto problem = ScheduleProblem(schedule)) {
        m_description->setText(Q(*problem));
        return;
    }
    // The alert settings are read from their file on each call, which is why alertsChanged only
    // has to call this again.
    QString said = QStringLiteral("将会：") + Q(DescribeSchedule(schedule));
    // Ticked without a way to send, the run would end silently.
    if (schedule.notify &&
        !LoadAlertSettings(AlertSettingsPath(m_paths.dataFolder)).settings.anyChannel())
        said += QStringLiteral("（还没有设置提醒方式，请在“提醒”中设置）");
    m_description->setText(said);
}

// Only the config home is filled; an empty string is passed when UserConfigHome finds none.
UserUnits CSchedulePanel::units() const {
    UserUnits units;
    units.configHome = UserConfigHome().value_or(std::string());
    return units;
}

// Builds what a timer starts: the program path, this data folder, and global options only for host
// settings that differ from a default-constructed HostConfig.
ScheduleCommand CSchedulePanel::command() const {
    ScheduleCommand command;
    command.program = CommandLineProgram();
    command.dataFolder = m_paths.dataFolder;
    // The hosts the window uses now, where they differ from what the program finds by itself.
    const HostConfig defaults;
    // Each option goes in as two entries, the flag and then its value.
    if (m_hosts.searchHost != defaults.searchHost)
        command.globalOptions.insert(command.globalOptions.end(),
                                     {"--search-host", m_hosts.searchHost});
    if (m_hosts.searchDomain != defaults.searchDomain)
        command.globalOptions.insert(command.globalOptions.end(),
                                     {"--search-domain", m_hosts.searchDomain});
    if (m_hosts.httpTimeoutSeconds != defaults.httpTimeoutSeconds)
        command.globalOptions.insert(
            command.globalOptions.end(),
            {"--http-timeout", std::to_string(m_hosts.httpTimeoutSeconds)});
    if (!m_hosts.caFile.empty()) {
        // The timer's run starts in another folder.
        std::error_code ignored;
        // The CA file is made absolute against the current folder and normalised; an error from
        // absolute is not checked.
        command.globalOptions.insert(
            command.globalOptions.end(),
            {"--ca-file",
             std::filesystem::absolute(m_hosts.caFile, ignored).lexically_normal().string()});
    }
    return command;
}

void CSchedulePanel::reload() {
    // Rows are taken away before the schedules they stand for.
    const QSignalBlocker quiet(m_list);
    // The widget and m_listed are emptied together and refilled in the same order, which keeps row
    // i tied to m_listed[i].
    m_list->clear();
    m_listed.clear();
    ScheduleList listed = ListSchedules(units());
    // On a listing error the only row is the error text and m_listed stays empty.
    if (!listed.ok) {
        m_list->addItem(Q(listed.error));
        return;
    }
    // With nothing written, a single placeholder row is shown with no schedule behind it.
    if (listed.schedules.empty()) m_list->addItem(QStringLiteral("还没有定时查询"));
    for (const ListedSchedule& one : listed.schedules) m_list->addItem(Q(ListedLine(one)));
    m_listed = std::move(listed.schedules);
}

// Disables both buttons while a write or clear runs; onSave and onClear also check m_busy
// themselves.
void CSchedulePanel::setBusy(bool busy) {
    m_busy = busy;
    m_save->setEnabled(!busy);
    m_clear->setEnabled(!busy);
}

namespace {

// Empty when the manager applied the change; otherwise the problem and each manual command go on
// their own lines, each after a newline, ready to append to a message.
std::string ManagerNote(const ManagerOutcome& manager) {
    if (manager.applied) return "";
    std::string note;
    if (!manager.problem.empty()) note += "\n" + manager.problem;
    if (!manager.manualCommands.empty()) {
        note += "\n请在终端运行：";
        for (const std::string& line : manager.manualCommands) note += "\n" + line;
    }
    return note;
}

}  // namespace

// The schedule and the program path are checked before going busy, so a rejected save leaves the
// buttons enabled.
void CSchedulePanel::onSave() {
    if (m_busy) return;
    const Schedule schedule = chosenSchedule();
    if (const auto problem = ScheduleProblem(schedule)) {
        Notifier().showMessage(*problem);
        return;
    }
    ScheduleCommand how = command();
    if (how.program.empty()) {
        Notifier().showMessage("找不到命令行程序 velquist，无法设置定时查询");
        return;
    }
    setBusy(true);
    // The work lambda captures units, schedule and command by value, so it touches no widget; the
    // third lambda yields a not-written result with an internal-error text.
    RunThenCallback(
        this, [units = units(), schedule, how] { return WriteSchedule(units, schedule, how); },
        [this](WriteScheduleResult result) {
            // Busy ends and the list is reread before the message, so the list already shows the
            // outcome when the user reads it.
            setBusy(false);
            reload();
            // Three outcomes: not written, written and enabled, or written but not enabled, the
            // last with the manager's note.
            if (!result.written)
                Notifier().showMessage("定时查询保存失败：" + result.error);
            else if (result.manager.applied)
                Notifier().showMessage("定时查询已保存并启用");
            else
                Notifier().showMessage("定时查询已保存，但尚未启用。" +
                                       ManagerNote(result.manager));
            emit changeFinished();
        },
        [] { return WriteScheduleResult{false, "内部错误", {}, false, {}}; });
}

// Clears by the chosen kind and plan only; time, repeat and notify play no part, and no
// ScheduleProblem check runs.
void CSchedulePanel::onClear() {
    if (m_busy) return;
    const Schedule schedule = chosenSchedule();
    setBusy(true);
    RunThenCallback(
        this,
        [units = units(), kind = schedule.kind, plan = schedule.plan] {
            return ClearSchedule(units, kind, plan);
        },
        [this](ClearScheduleResult result) {
            setBusy(false);
            reload();
            // Only a successful clear carries the manager's note; a missing schedule and a failure
            // each get their own message.
            switch (result.status) {
                case ClearStatus::Cleared:
                    Notifier().showMessage("定时查询已清除" + ManagerNote(result.manager));
                    break;
                case ClearStatus::NotFound:
                    Notifier().showMessage("没有这样的定时查询");
                    break;
                case ClearStatus::Failed:
                    Notifier().showMessage("定时查询清除失败：" + result.error);
                    break;
            }
            emit changeFinished();
        },
        [] { return ClearScheduleResult{ClearStatus::Failed, "内部错误", {}, {}}; });
}

}  // namespace velquist::ui
