#pragma once
// "Local Data Layer": how many account snapshots, task states and approvals the store holds.
#include "app/section_widgets.hpp"
#include "store/snapshot.hpp"

class QLabel;

namespace vigilorb::app {

class DataLayerSection : public widgets::Section {
public:
    explicit DataLayerSection(QWidget* parent);

    void showCounts(const store::CompanionSnapshot& snapshot);

private:
    QLabel* accountCount_ = nullptr;
    QLabel* taskCount_ = nullptr;
    QLabel* approvalCount_ = nullptr;
};

}  // namespace vigilorb::app
