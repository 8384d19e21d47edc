#include "app/pairing_section.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace vigilorb::app {

using namespace widgets;

PairingSection::PairingSection(QWidget* parent) : Section("Local Pairing", parent) {
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    button_ = button("Generate Pairing Code", "generatePairingInvitation", this);
    button_->setIcon(themedIcon(Icon::phone));
    row->addWidget(button_);
    row->addStretch();
    layout->addLayout(row);
    caption_ = text({}, this);
    caption_->setObjectName("pairingCaption");
    QFont f = caption_->font();
    f.setPointSizeF(f.pointSizeF() * 0.9);
    caption_->setFont(f);
    layout->addWidget(caption_);
    connect(button_, &QPushButton::clicked, this, &PairingSection::generateRequested);
}

void PairingSection::showState(PairingPreparationState state, const QString& failure) {
    QPalette p = caption_->palette();
    switch (state) {
        case PairingPreparationState::idle:
            setButtonText(button_, "Generate Pairing Code");
            caption_->setText(QString::fromUtf8(
                "Generated only on this computer \u00B7 Valid for 2 minutes \u00B7 Reconnects automatically after pairing"));
            caption_->setForegroundRole(QPalette::PlaceholderText);
            break;
        case PairingPreparationState::preparing:
            setButtonText(button_, QString::fromUtf8("Preparing\u2026"));
            caption_->setText(
                QString::fromUtf8("Creating a one-time invitation and saving this computer's pairing identity\u2026"));
            caption_->setForegroundRole(QPalette::PlaceholderText);
            break;
        case PairingPreparationState::failed:
            setButtonText(button_, "Try Again");
            caption_->setText(failure);
            p.setColor(QPalette::WindowText, alertRed(p.color(QPalette::Window)));
            caption_->setForegroundRole(QPalette::WindowText);
            break;
    }
    caption_->setPalette(p);
    caption_->setAccessibleName(caption_->text());
    button_->setEnabled(state != PairingPreparationState::preparing);
}

}  // namespace vigilorb::app
