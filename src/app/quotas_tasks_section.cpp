#include "app/quotas_tasks_section.hpp"

#include <QCheckBox>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/quota_pace_chart.hpp"

namespace vigilorb::app {

using namespace widgets;

namespace {

// "42% used" for a window; the bar itself stops at 100.
QString usedText(double percentage) {
    return QString::number(static_cast<long long>(std::lround(percentage))) + "% used";
}

bool sameQuotas(const std::vector<desktop::QuotaRow>& a, const std::vector<desktop::QuotaRow>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        // A new reading moves the pace even when the percentages stay.
        if (a[i].key != b[i].key || a[i].windows != b[i].windows || a[i].capturedAt != b[i].capturedAt) return false;
    return true;
}

}  // namespace

QuotasAndTasksSection::QuotasAndTasksSection(const runtime::ProviderRuntimeController& runtime,
                                             std::function<Date()> clock, Preferences* preferences, QWidget* parent)
    : Section("Quotas and Tasks", parent),
      runtime_(runtime),
      clock_(std::move(clock)),
      preferences_(preferences),
      tasks_(clock_) {
    auto* layout = new QVBoxLayout(this);
    auto* quotas = new QWidget(this);
    quotaGrid_ = new QGridLayout(quotas);
    quotaGrid_->setContentsMargins(0, 0, 0, 0);
    quotaGrid_->setColumnStretch(2, 1);
    layout->addWidget(quotas);
    noQuotas_ = secondaryText("No quota reported yet", this);
    layout->addWidget(noQuotas_);

    taskView_ = new QTableView(this);
    taskView_->setObjectName("taskList");
    taskView_->setAccessibleName("Tasks");
    taskView_->setModel(&tasks_);
    taskView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    taskView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    taskView_->setShowGrid(false);
    taskView_->setAlternatingRowColors(true);
    taskView_->setWordWrap(false);
    taskView_->setTextElideMode(Qt::ElideRight);
    taskView_->verticalHeader()->hide();
    taskView_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    auto* header = taskView_->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    header->setSectionResizeMode(TaskListModel::title, QHeaderView::Stretch);
    taskView_->setMinimumHeight(160);
    taskView_->setMaximumHeight(280);
    layout->addWidget(taskView_);
    noTasks_ = secondaryText("No task reported yet", this);
    layout->addWidget(noTasks_);

    auto* notify = new QCheckBox("Notify When an Agent Waits for Approval", this);
    notify->setObjectName("notifyApprovals");
    notify->setAccessibleName(notify->text());
    // Set before the connection: showing the stored value is not a change of it.
    notify->setChecked(preferences_ ? preferences_->boolean(notifyApprovalsKey).value_or(true) : true);
    connect(notify, &QCheckBox::toggled, this, [this](bool on) {
        if (preferences_) preferences_->setBoolean(notifyApprovalsKey, on);
        emit notifyApprovalsChanged(on);
    });
    layout->addWidget(notify);
}

void QuotasAndTasksSection::showSnapshot() {
    const auto& snapshot = runtime_.snapshot();
    showQuotas();
    tasks_.setSnapshot(snapshot);
    taskView_->setVisible(!snapshot.tasksByID.empty());
    noTasks_->setVisible(snapshot.tasksByID.empty());
}

void QuotasAndTasksSection::showQuotas() {
    auto rows = desktop::quotaRows(runtime_.snapshot());
    if (sameQuotas(rows, shownQuotas_) && !resetLabels_.empty() == !rows.empty()) return refreshTimes();
    shownQuotas_ = std::move(rows);
    resetLabels_.clear();
    foresights_.clear();
    while (auto* item = quotaGrid_->takeAt(0)) {
        // Hidden at once: deletion waits for the loop, and a frame painted before it must not
        // show the old row under the new one.
        if (auto* w = item->widget()) w->hide(), w->deleteLater();
        delete item;
    }
    QWidget* parent = quotaGrid_->parentWidget();
    int line = 0;
    auto now = clock_();
    for (const auto& row : shownQuotas_) {
        auto* name = text(QString::fromStdString(desktop::providerName(row.provider) + " \u00B7 " + row.accountID),
                          parent, false);
        QFont bold = name->font();
        bold.setBold(true);
        name->setFont(bold);
        quotaGrid_->addWidget(name, line++, 0, 1, 4);
        if (row.windows.empty()) {
            quotaGrid_->addWidget(secondaryText("No quota window reported", parent), line++, 1, 1, 3);
            continue;
        }
        for (const auto& window : row.windows) {
            auto* windowName = text(QString::fromStdString(desktop::quotaWindowName(window)), parent, false);
            auto* bar = new QProgressBar(parent);
            bar->setRange(0, 100);
            bar->setValue(static_cast<int>(std::clamp(std::lround(window.usedPercentage), 0L, 100L)));
            bar->setFormat(usedText(window.usedPercentage));
            bar->setTextVisible(true);
            bar->setAccessibleName(windowName->text() + " quota");
            bar->setMinimumWidth(160);
            auto* reset = secondaryText(QString::fromStdString(desktop::resetText(window.resetsAt, now)), parent);
            reset->setWordWrap(false);
            resetLabels_.emplace_back(reset, window.resetsAt);
            quotaGrid_->addWidget(windowName, line, 1);
            quotaGrid_->addWidget(bar, line, 2);
            quotaGrid_->addWidget(reset, line, 3);
            ++line;
            const auto& quota = runtime_.snapshot().quotasByAccount.at(row.key);
            auto* foresight = new QuotaForesight(runtime_.quotaHistory(), quota, window, now, parent);
            foresights_.push_back(foresight);
            quotaGrid_->addWidget(foresight, line++, 1, 1, 3);
        }
    }
    quotaGrid_->setColumnMinimumWidth(0, 12);
    noQuotas_->setVisible(shownQuotas_.empty());
}

void QuotasAndTasksSection::refreshTimes() {
    auto now = clock_();
    for (auto& [label, resetsAt] : resetLabels_) label->setText(QString::fromStdString(desktop::resetText(resetsAt, now)));
    // Without a new reading the pace still moves (it slows, and ends at the reset time). Each
    // foresight projects again from the readings it took when built, without the history.
    for (auto* foresight : foresights_) foresight->showTime(now);
    tasks_.refreshTimes();
}

}  // namespace vigilorb::app
