#include "app/continuous_sync_section.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace vigilorb::app {

using namespace widgets;

ContinuousSyncSection::ContinuousSyncSection(TransportPanel& transport, QWidget* parent)
    : Section("Continuous Sync", parent), transport_(transport) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text(QString::fromUtf8(
                               "Paired phones reconnect automatically. The cloud stores only end-to-end encrypted "
                               "quota and task snapshots\u2014never provider credentials, chat text, or files."),
                           this));
    status_ = text({}, this);
    status_->setObjectName("transportStatus");
    layout->addWidget(status_);
    launchAtLogin_ = new QCheckBox("Launch at Login", this);
    launchAtLogin_->setObjectName("launchAtLogin");
    launchAtLogin_->setAccessibleName("Launch at Login");
    launchAtLogin_->setIcon(themedIcon(Icon::power));
    layout->addWidget(launchAtLogin_);
    // However it is toggled (mouse, keyboard, an assistive tool's Toggle action), the setting
    // follows; showTransport blocks the signal while it shows the real state.
    connect(launchAtLogin_, &QCheckBox::toggled, this, [this](bool on) { transport_.setLaunchesAtLogin(on); });
    auto* relayRow = new QHBoxLayout;
    auto* relayLabel = text("Cloud Sync Address", this, false);
    relayAddress_ = new QLineEdit(transport_.relayAddress(), this);
    relayAddress_->setObjectName("relayAddress");
    relayAddress_->setAccessibleName("Cloud Sync Address");
    relayAddress_->setPlaceholderText("https://relay.example.com");
    relayLabel->setBuddy(relayAddress_);
    auto* save = button("Save Cloud Sync Address", "saveRelayAddress", this);
    relayRow->addWidget(relayLabel);
    relayRow->addWidget(relayAddress_, 1);
    relayRow->addWidget(save);
    layout->addLayout(relayRow);
    connect(save, &QPushButton::clicked, this, [this] { transport_.changeRelayAddress(relayAddress_->text()); });
    connect(relayAddress_, &QLineEdit::returnPressed, save, &QPushButton::click);
}

void ContinuousSyncSection::showTransport() {
    status_->setText(transport_.status());
    const QSignalBlocker quiet(launchAtLogin_);
    launchAtLogin_->setChecked(transport_.launchesAtLogin());
}

}  // namespace vigilorb::app
