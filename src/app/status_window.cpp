#include "app/status_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/accounts_section.hpp"
#include "app/boundaries_section.hpp"
#include "app/continuous_sync_section.hpp"
#include "app/cowork_section.hpp"
#include "app/data_layer_section.hpp"
#include "app/icons.hpp"
#include "app/status_header.hpp"

namespace vigilorb::app {

CompanionStatusWindow::CompanionStatusWindow(runtime::ProviderRuntimeController& runtime, TransportPanel& transport,
                                             const security::CompanionIdentity& identity, Options options, QWidget* parent)
    : QMainWindow(parent),
      runtime_(runtime),
      transport_(transport),
      identity_(identity),
      options_(std::move(options)) {
    setObjectName("companionStatusWindow");
    setWindowTitle("Tallyloom Companion");
    setWindowIcon(themedIcon(Icon::application));

    // The column before its sections: the order widgets are made in is the order their layout
    // requests are handled, and so how soon the scroll area takes a new height after a publish.
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(14);
    // Made in the order they stand, which is also the order Tab walks.
    header_ = new StatusHeader(options_.version, identity_.name, this);
    dataLayer_ = new DataLayerSection(this);
    quotasAndTasks_ = new QuotasAndTasksSection(runtime_, options_.clock, options_.preferences, this);
    accounts_ = new AccountsSection(runtime_, this);
    cowork_ = new CoworkSection(runtime_, this);
    pairing_ = new PairingSection(this);
    continuousSync_ = new ContinuousSyncSection(transport_, this);
    auto* boundaries = new BoundariesSection(transport_, this);
    for (QWidget* part : std::initializer_list<QWidget*>{header_, dataLayer_, quotasAndTasks_, accounts_, cowork_,
                                                         pairing_, continuousSync_, boundaries})
        layout->addWidget(part);
    layout->addStretch();

    scroll_ = new QScrollArea;
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidget(column);
    setCentralWidget(scroll_);
    resize(760, 900);

    // Keyboard users see what has focus: the scroll area follows it.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (now && scroll_->widget()->isAncestorOf(now)) scroll_->ensureWidgetVisible(now, 20, 40);
    });

    connect(quotasAndTasks_, &QuotasAndTasksSection::notifyApprovalsChanged, this,
            &CompanionStatusWindow::notifyApprovalsChanged);
    connect(pairing_, &PairingSection::generateRequested, this, &CompanionStatusWindow::generatePairingInvitation);

    connect(&runtime_, &runtime::ProviderRuntimeController::snapshotChanged, this, &CompanionStatusWindow::showSnapshot);
    connect(&runtime_, &runtime::ProviderRuntimeController::accountStatusesChanged, accounts_, &AccountsSection::showRows);
    auto showSummaries = [this] { header_->showSummaries(runtime_); };
    connect(&runtime_, &runtime::ProviderRuntimeController::codexSummaryChanged, this, showSummaries);
    connect(&runtime_, &runtime::ProviderRuntimeController::claudeSummaryChanged, this, showSummaries);
    connect(&runtime_, &runtime::ProviderRuntimeController::claudeDesktopObserverChanged, cowork_,
            &CoworkSection::showObserver);
    connect(&transport_, &TransportPanel::statusChanged, continuousSync_, &ContinuousSyncSection::showTransport);
    connect(&transport_, &TransportPanel::launchesAtLoginChanged, continuousSync_,
            &ContinuousSyncSection::showTransport);

    timeRefresh_.setInterval(options_.timeRefreshPeriod);
    connect(&timeRefresh_, &QTimer::timeout, this, &CompanionStatusWindow::refreshTimes);
    timeRefresh_.start();

    showSnapshot();
    accounts_->showRows();
    showSummaries();
    cowork_->showObserver();
    showPairingState();
    continuousSync_->showTransport();
}

void CompanionStatusWindow::showSnapshot() {
    dataLayer_->showCounts(runtime_.snapshot());
    quotasAndTasks_->showSnapshot();
}

void CompanionStatusWindow::refreshTimes() { quotasAndTasks_->refreshTimes(); }

void CompanionStatusWindow::showPairingState() {
    pairing_->showState(pairingState_, pairingState_ == PairingPreparationState::failed ? transport_.pairingFailure()
                                                                                        : QString());
}

void CompanionStatusWindow::generatePairingInvitation() {
    if (pairingState_ == PairingPreparationState::preparing) return;
    pairingState_ = PairingPreparationState::preparing;
    showPairingState();
    QPointer<CompanionStatusWindow> self(this);
    transport_.generatePairingInvitation([self](const transport::CompanionTransportController::PairingResult& result) {
        if (!self) return;
        // Another invitation already being prepared (asked for from the command line) is no
        // failure of this one: the button comes back as it was.
        bool failed = !result && result.error() != transport::PairingFailure::alreadyPreparing;
        self->pairingState_ = failed ? PairingPreparationState::failed : PairingPreparationState::idle;
        self->showPairingState();
        if (result) self->presentSheet(*result);
    });
}

void CompanionStatusWindow::presentSheet(const security::PairingInvitation& invitation) {
    // A newer invitation replaces the one on screen (its key is no longer the active one).
    if (sheet_) sheet_->reject();
    if (!isVisible()) present();
    sheet_ = new PairingInvitationSheet(invitation, options_.clock, this);
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet_, &QDialog::finished, sheet_, &QWidget::close);
    sheet_->open();
    emit pairingSheetShown(sheet_);
}

void CompanionStatusWindow::present() {
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
}

void CompanionStatusWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The desktop switched between light and dark: the alert colours follow. Queued, because
    // this window hears of the change before its children take the new palette.
    if (event->type() == QEvent::PaletteChange && accounts_ && pairing_) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                accounts_->showRows();
                showPairingState();
            },
            Qt::QueuedConnection);
    }
}

void CompanionStatusWindow::closeEvent(QCloseEvent* event) {
    if (closesToTray_) {
        hide();
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

}  // namespace vigilorb::app
