#pragma once
// "Continuous Sync": the transport status line, "Launch at Login" and the cloud sync address.
#include "app/section_widgets.hpp"
#include "app/transport_panel.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;

namespace vigilorb::app {

class ContinuousSyncSection : public widgets::Section {
public:
    ContinuousSyncSection(TransportPanel& transport, QWidget* parent);

    // The status line and the real launch-at-login state (a toggle that failed snaps back).
    void showTransport();

private:
    TransportPanel& transport_;
    QLabel* status_ = nullptr;
    QCheckBox* launchAtLogin_ = nullptr;
    QLineEdit* relayAddress_ = nullptr;
};

}  // namespace vigilorb::app
