#pragma once
// "Claude Cowork Local Event Observer": what it reads, its status line, the account ID, and
// "Scan Now" and "Start/Stop Observing".
#include "app/section_widgets.hpp"
#include "runtime/provider_runtime_controller.hpp"

class QLabel;
class QLineEdit;
class QPushButton;

namespace vigilorb::app {

class CoworkSection : public widgets::Section {
public:
    CoworkSection(runtime::ProviderRuntimeController& runtime, QWidget* parent);

    void showObserver();

private:
    runtime::ProviderRuntimeController& runtime_;
    QLabel* observerStatus_ = nullptr;
    QLineEdit* claudeAccountID_ = nullptr;
    QPushButton* observerToggle_ = nullptr;
};

}  // namespace vigilorb::app
