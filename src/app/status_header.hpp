#pragma once
// The top of the status window: the title, the version and computer name, and one line for each
// connector (Codex with its health mark, Claude) with the runtime's summary.
#include <QWidget>

#include <string>

#include "runtime/provider_runtime_controller.hpp"

class QLabel;

namespace vigilorb::app {

class StatusHeader : public QWidget {
public:
    StatusHeader(const std::string& version, const std::string& computerName, QWidget* parent);

    void showSummaries(const runtime::ProviderRuntimeController& runtime);

private:
    QLabel* codexSummary_ = nullptr;
    QLabel* codexHealth_ = nullptr;
    QLabel* claudeSummary_ = nullptr;
};

}  // namespace vigilorb::app
