#pragma once
// The companion's main window: a scrolling column of sections (status_header.hpp and the
// *_section.hpp widgets) showing what the provider runtime and the transport side publish,
// and the few actions a user can take. It holds no rules of its own: every text comes from
// their published state, every button calls one of their operations. The window itself keeps
// the pairing state and the invitation sheet, and closing to the tray.
#include <QMainWindow>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <string>

#include "app/pairing_section.hpp"
#include "app/pairing_sheet.hpp"
#include "app/quotas_tasks_section.hpp"
#include "app/task_list_model.hpp"
#include "app/transport_panel.hpp"
#include "model/preferences.hpp"
#include "runtime/provider_runtime_controller.hpp"
#include "security/identity.hpp"

class QScrollArea;

namespace vigilorb::app {

class AccountsSection;
class ContinuousSyncSection;
class CoworkSection;
class DataLayerSection;
class StatusHeader;

class CompanionStatusWindow : public QMainWindow {
    Q_OBJECT

public:
    struct Options {
        std::string version;
        std::function<Date()> clock = &Date::now;
        Preferences* preferences = nullptr;  // not owned; for the notifications toggle
        // Period of the live "resets in …" and "… ago" texts and of the pace lines and charts.
        std::chrono::milliseconds timeRefreshPeriod{30000};
    };

    CompanionStatusWindow(runtime::ProviderRuntimeController& runtime, TransportPanel& transport,
                          const security::CompanionIdentity& identity, Options options, QWidget* parent = nullptr);

    PairingPreparationState pairingState() const { return pairingState_; }
    // The sheet while it is shown.
    PairingInvitationSheet* pairingSheet() const { return sheet_; }
    TaskListModel& taskModel() { return quotasAndTasks_->taskModel(); }

    // What "Generate Pairing Code" does; also reachable from the tray.
    void generatePairingInvitation();
    // With a tray to come back from, closing the window only hides it.
    void setClosesToTray(bool closesToTray) { closesToTray_ = closesToTray; }
    // Shows, raises and activates the window (a second start, the tray).
    void present();

signals:
    void pairingSheetShown(vigilorb::app::PairingInvitationSheet* sheet);
    void notifyApprovalsChanged(bool enabled);

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void showSnapshot();
    void refreshTimes();
    void showPairingState();
    void presentSheet(const security::PairingInvitation& invitation);

    runtime::ProviderRuntimeController& runtime_;
    TransportPanel& transport_;
    security::CompanionIdentity identity_;
    Options options_;

    PairingPreparationState pairingState_ = PairingPreparationState::idle;
    QPointer<PairingInvitationSheet> sheet_;
    bool closesToTray_ = false;

    QScrollArea* scroll_ = nullptr;
    StatusHeader* header_ = nullptr;
    DataLayerSection* dataLayer_ = nullptr;
    QuotasAndTasksSection* quotasAndTasks_ = nullptr;
    AccountsSection* accounts_ = nullptr;
    CoworkSection* cowork_ = nullptr;
    PairingSection* pairing_ = nullptr;
    ContinuousSyncSection* continuousSync_ = nullptr;
    QTimer timeRefresh_;
};

}  // namespace vigilorb::app
