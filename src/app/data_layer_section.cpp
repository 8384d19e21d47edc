#include "app/data_layer_section.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

namespace vigilorb::app {

using namespace widgets;

DataLayerSection::DataLayerSection(QWidget* parent) : Section("Local Data Layer", parent) {
    auto* layout = new QVBoxLayout(this);
    auto* counts = new QHBoxLayout;
    auto count = [&](const char* label, const char* name) {
        auto* cell = new QVBoxLayout;
        auto* number = text("0", this, false);
        number->setObjectName(name);
        QFont f = number->font();
        f.setPointSizeF(f.pointSizeF() * 1.5);
        f.setBold(true);
        number->setFont(f);
        cell->addWidget(number);
        cell->addWidget(secondaryText(label, this));
        counts->addLayout(cell, 1);
        return number;
    };
    accountCount_ = count("Account Snapshots", "accountSnapshotCount");
    taskCount_ = count("Task States", "taskStateCount");
    approvalCount_ = count("Approvals", "approvalCount");
    layout->addLayout(counts);
    auto* badges = new QHBoxLayout;
    badges->addLayout(labelled(Icon::key, "Authenticated Snapshot v1", this));
    badges->addLayout(labelled(Icon::shield, "No Global Writes", this));
    layout->addLayout(badges);
}

void DataLayerSection::showCounts(const store::CompanionSnapshot& snapshot) {
    QLocale locale;
    accountCount_->setText(locale.toString(static_cast<qlonglong>(snapshot.quotasByAccount.size())));
    taskCount_->setText(locale.toString(static_cast<qlonglong>(snapshot.tasksByID.size())));
    approvalCount_->setText(locale.toString(static_cast<qlonglong>(snapshot.pendingActionsByID.size())));
}

}  // namespace vigilorb::app
