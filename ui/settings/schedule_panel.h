#pragma once

#include <QGroupBox>
#include <string>
#include <vector>

#include "core/host_config.h"
#include "core/paths.h"
#include "unattended/schedule_units.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QTimeEdit;

namespace velquist::ui {

class CYButton;

// "定时查询": the schedules of unattended query runs, written as systemd user timers through the
// same library as "velquist schedule". The choices start as the first schedule written for this
// data folder (a listed schedule clicked shows its own) and say in words what they will do
// before they are saved, also when they ask for an alert that is not set up; saving and clearing
// run on the background pool, since the user manager may be slow to answer.
class CSchedulePanel : public QGroupBox {
    Q_OBJECT

  public:
    CSchedulePanel(AppPaths paths, HostConfig hosts, QWidget* parent = nullptr);

    QComboBox* kindBox() const { return m_kind; }
    QComboBox* repeatBox() const { return m_repeat; }
    QComboBox* weekdayBox() const { return m_weekday; }
    QTimeEdit* timeEdit() const { return m_time; }
    QLineEdit* planEdit() const { return m_plan; }
    QCheckBox* notifyBox() const { return m_notify; }
    QLabel* description() const { return m_description; }
    QListWidget* scheduleList() const { return m_list; }
    CYButton* saveButton() const { return m_save; }
    CYButton* clearButton() const { return m_clear; }
    bool busy() const { return m_busy; }

    // The schedule the choices make now.
    Schedule chosenSchedule() const;
    // Reads the written schedules again and lists them with their next runs.
    void reload();

    // Shows `schedule` in the choices.
    void showSchedule(const Schedule& schedule);

  public slots:
    void onSave();
    void onClear();
    // The alert settings changed: the words about "结束后发送提醒" follow them.
    void alertsChanged();

  signals:
    // A save or clear has ended and its message has been shown.
    void changeFinished();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void updateChoices();
    UserUnits units() const;
    ScheduleCommand command() const;
    void setBusy(bool busy);

    AppPaths m_paths;
    HostConfig m_hosts;
    bool m_busy = false;
    QComboBox* m_kind = nullptr;
    QComboBox* m_repeat = nullptr;
    QComboBox* m_weekday = nullptr;
    QTimeEdit* m_time = nullptr;
    QLabel* m_planLabel = nullptr;
    QLineEdit* m_plan = nullptr;
    QCheckBox* m_notify = nullptr;
    QLabel* m_description = nullptr;
    CYButton* m_save = nullptr;
    CYButton* m_clear = nullptr;
    QListWidget* m_list = nullptr;
    std::vector<ListedSchedule> m_listed;  // as listed, row by row
};

}  // namespace velquist::ui
