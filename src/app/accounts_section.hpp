#pragma once
// "Provider Accounts": connect a Codex account or prepare a Claude connector under an account
// ID, and one row per account status the runtime publishes, each with "Remove".
#include "app/section_widgets.hpp"
#include "runtime/provider_runtime_controller.hpp"

class QCheckBox;
class QLineEdit;
class QVBoxLayout;

namespace vigilorb::app {

class AccountsSection : public widgets::Section {
public:
    AccountsSection(runtime::ProviderRuntimeController& runtime, QWidget* parent);

    // Rebuilds the rows from the runtime's account statuses (also after a palette change, for
    // the alert colour).
    void showRows();

private:
    runtime::ProviderRuntimeController& runtime_;
    QLineEdit* accountID_ = nullptr;
    QCheckBox* isolated_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
};

}  // namespace vigilorb::app
