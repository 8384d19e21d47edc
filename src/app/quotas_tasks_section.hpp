#pragma once
// "Quotas and Tasks": a bar per quota window with its "resets in …" text and pace chart, the
// task list, and the switch for approval notifications.
#include <QObject>

#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/section_widgets.hpp"
#include "app/task_list_model.hpp"
#include "desktop/snapshot_view.hpp"
#include "model/preferences.hpp"
#include "runtime/provider_runtime_controller.hpp"

class QGridLayout;
class QLabel;
class QTableView;

namespace vigilorb::app {

class QuotaForesight;

inline constexpr std::string_view notifyApprovalsKey = "notifications.pendingApprovals.v1";

class QuotasAndTasksSection : public widgets::Section {
    Q_OBJECT

public:
    // `preferences` (not owned; may be null) keeps the notification switch.
    QuotasAndTasksSection(const runtime::ProviderRuntimeController& runtime, std::function<Date()> clock,
                          Preferences* preferences, QWidget* parent);

    // The runtime's current snapshot: quota rows (rebuilt only when they changed) and tasks.
    void showSnapshot();
    // Re-reads the clock for the "resets in …" and "… ago" texts and the pace lines and charts.
    void refreshTimes();
    TaskListModel& taskModel() { return tasks_; }

signals:
    void notifyApprovalsChanged(bool enabled);

private:
    void showQuotas();

    const runtime::ProviderRuntimeController& runtime_;
    std::function<Date()> clock_;
    Preferences* preferences_;
    TaskListModel tasks_;
    QGridLayout* quotaGrid_ = nullptr;
    QLabel* noQuotas_ = nullptr;
    std::vector<desktop::QuotaRow> shownQuotas_;
    std::vector<std::pair<QLabel*, std::optional<Date>>> resetLabels_;
    std::vector<QuotaForesight*> foresights_;
    QTableView* taskView_ = nullptr;
    QLabel* noTasks_ = nullptr;
};

}  // namespace vigilorb::app
