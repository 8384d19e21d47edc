#include "app/cowork_section.hpp"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "runtime/claude_desktop_runtime_side.hpp"

namespace vigilorb::app {

using namespace widgets;

CoworkSection::CoworkSection(runtime::ProviderRuntimeController& runtime, QWidget* parent)
    : Section("Claude Cowork Local Event Observer", parent), runtime_(runtime) {
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QHBoxLayout;
    intro->addWidget(iconLabel(Icon::observer, this), 0, Qt::AlignTop);
    // The observer reads the session files Claude Desktop writes under its own folder; it never
    // looks at Claude's window, neither through the accessibility bus nor the screen.
    intro->addWidget(text(QString::fromUtf8(
                              "Observes local Cowork session metadata and lifecycle events from the files Claude "
                              "writes, without reading its window or screen. Only titles, states, and update times "
                              "are synced\u2014never message text, tool input, attachments, or credentials."),
                          this),
                     1);
    layout->addLayout(intro);
    observerStatus_ = text({}, this);
    observerStatus_->setObjectName("claudeDesktopObserverStatus");
    layout->addWidget(observerStatus_);
    auto* form = new QFormLayout;
    claudeAccountID_ = new QLineEdit(qt(runtime::claude_desktop_texts::defaultAccount), this);
    claudeAccountID_->setObjectName("claudeAccountID");
    claudeAccountID_->setAccessibleName("Claude Account ID");
    form->addRow("Claude Account ID", claudeAccountID_);
    layout->addLayout(form);
    auto* buttons = new QHBoxLayout;
    auto* scan = button("Scan Now", "scanNow", this);
    observerToggle_ = button("Start Observing", "toggleClaudeDesktopObserver", this);
    buttons->addWidget(scan);
    buttons->addWidget(observerToggle_);
    buttons->addStretch();
    layout->addLayout(buttons);
    connect(scan, &QPushButton::clicked, this, [this] {
        auto* desktopSide = runtime_.side<runtime::ClaudeDesktopRuntimeSide>();
        if (!desktopSide || !desktopSide->accountID()) return;
        desktopSide->start(*desktopSide->accountID());
    });
    connect(observerToggle_, &QPushButton::clicked, this, [this] {
        auto* desktopSide = runtime_.side<runtime::ClaudeDesktopRuntimeSide>();
        if (!desktopSide) return;
        if (runtime_.claudeDesktopObserverEnabled()) desktopSide->stop();
        else desktopSide->start(claudeAccountID_->text().toStdString());
    });
}

void CoworkSection::showObserver() {
    observerStatus_->setText(qt(runtime_.claudeDesktopObserverStatus()));
    setButtonText(observerToggle_, runtime_.claudeDesktopObserverEnabled() ? "Stop Observing" : "Start Observing");
}

}  // namespace vigilorb::app
