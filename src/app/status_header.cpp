#include "app/status_header.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/section_widgets.hpp"

namespace vigilorb::app {

using namespace widgets;

StatusHeader::StatusHeader(const std::string& version, const std::string& computerName, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* titleRow = new QHBoxLayout;
    auto* logo = new QLabel(this);
    logo->setPixmap(themedIcon(Icon::application).pixmap(40, 40));
    titleRow->addWidget(logo);
    auto* titles = new QVBoxLayout;
    auto* title = text("Tallyloom Companion", this);
    title->setObjectName("windowTitle");
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.6);
    big.setBold(true);
    title->setFont(big);
    auto* subtitle = secondaryText(
        QString::fromUtf8("v%1 \u00B7 %2 \u00B7 Local read-only companion").arg(qt(version), qt(computerName)), this);
    subtitle->setObjectName("windowSubtitle");
    titles->addWidget(title);
    titles->addWidget(subtitle);
    titleRow->addLayout(titles, 1);
    layout->addLayout(titleRow);

    auto* connectors = new QGridLayout;
    connectors->setColumnStretch(2, 1);
    connectors->addWidget(iconLabel(Icon::code, this), 0, 0);
    auto* codexName = text("Codex Connector", this, false);
    QFont bold = codexName->font();
    bold.setBold(true);
    codexName->setFont(bold);
    connectors->addWidget(codexName, 0, 1);
    codexSummary_ = text({}, this);
    codexSummary_->setObjectName("codexSummary");
    connectors->addWidget(codexSummary_, 0, 2);
    codexHealth_ = new QLabel(this);
    codexHealth_->setObjectName("codexHealth");
    connectors->addWidget(codexHealth_, 0, 3);
    connectors->addWidget(iconLabel(Icon::sparkles, this), 1, 0);
    auto* claudeName = text("Claude Connector", this, false);
    claudeName->setFont(bold);
    connectors->addWidget(claudeName, 1, 1);
    claudeSummary_ = text({}, this);
    claudeSummary_->setObjectName("claudeSummary");
    connectors->addWidget(claudeSummary_, 1, 2, 1, 2);
    layout->addLayout(connectors);
}

void StatusHeader::showSummaries(const runtime::ProviderRuntimeController& runtime) {
    codexSummary_->setText(qt(runtime.codexSummary()));
    setHealth(codexHealth_, runtime.codexIsHealthy());
    claudeSummary_->setText(qt(runtime.claudeSummary()));
}

}  // namespace vigilorb::app
