#include "app/accounts_section.hpp"

#include <QCheckBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "runtime/claude_code_runtime_side.hpp"
#include "runtime/codex_runtime_side.hpp"

namespace vigilorb::app {

using namespace widgets;

AccountsSection::AccountsSection(runtime::ProviderRuntimeController& runtime, QWidget* parent)
    : Section("Provider Accounts", parent), runtime_(runtime) {
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    accountID_ = new QLineEdit("codex-default", this);
    accountID_->setObjectName("accountID");
    accountID_->setAccessibleName("Account ID");
    form->addRow("Account ID", accountID_);
    layout->addLayout(form);
    isolated_ = new QCheckBox("Isolated CODEX_HOME", this);
    isolated_->setObjectName("isolatedCodexHome");
    isolated_->setAccessibleName(isolated_->text());
    layout->addWidget(isolated_);
    layout->addWidget(secondaryText("Authorization files for an isolated account stay in the companion's data folder. "
                                    "Sign in to Codex locally with this CODEX_HOME first.",
                                    this));
    auto* buttons = new QHBoxLayout;
    auto* start = button("Start Codex", "startCodex", this);
    start->setToolTip("Start read-only Codex quota and task capture");
    auto* prepare = button("Prepare Claude", "prepareClaude", this);
    prepare->setToolTip("Prepare an isolated Claude Status Line and Hooks connector");
    auto* refresh = button("Refresh", "refreshCodex", this);
    buttons->addWidget(start);
    buttons->addWidget(prepare);
    buttons->addWidget(refresh);
    buttons->addStretch();
    layout->addLayout(buttons);
    connect(start, &QPushButton::clicked, this, [this] {
        if (auto* codex = runtime_.side<runtime::CodexRuntimeSide>())
            codex->connectAccount(accountID_->text().toStdString(), isolated_->isChecked());
    });
    connect(prepare, &QPushButton::clicked, this, [this] {
        if (auto* claude = runtime_.side<runtime::ClaudeCodeRuntimeSide>())
            claude->prepareConnector(accountID_->text().toStdString());
    });
    connect(refresh, &QPushButton::clicked, this, [this] {
        if (auto* codex = runtime_.side<runtime::CodexRuntimeSide>()) codex->refresh();
    });
    auto* rows = new QWidget(this);
    rows->setObjectName("accountRows");
    rows_ = new QVBoxLayout(rows);
    rows_->setContentsMargins(0, 4, 0, 0);
    layout->addWidget(rows);
}

void AccountsSection::showRows() {
    while (auto* item = rows_->takeAt(0)) {
        // Hidden at once: deletion waits for the loop, and a frame painted before it must not
        // show the old row under the new one.
        if (auto* w = item->widget()) w->hide(), w->deleteLater();
        delete item;
    }
    QWidget* parent = rows_->parentWidget();
    auto* codex = runtime_.side<runtime::CodexRuntimeSide>();
    for (const auto& status : runtime_.accountStatuses()) {
        auto* row = new QFrame(parent);
        row->setObjectName(QString::fromStdString("accountRow:" + status.id));
        row->setFrameShape(QFrame::StyledPanel);
        auto* line = new QHBoxLayout(row);
        auto* health = new QLabel(row);
        setHealth(health, status.isHealthy);
        line->addWidget(health, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        auto* id = text(QString::fromStdString(status.id), row);
        QFont bold = id->font();
        bold.setBold(true);
        id->setFont(bold);
        texts->addWidget(id);
        texts->addWidget(text(QString::fromStdString(status.detail), row));
        if (codex) {
            if (auto diagnostics = codex->diagnostics(status.id))
                texts->addWidget(secondaryText(QString::fromStdString(*diagnostics), row));
        }
        line->addLayout(texts, 1);
        auto* remove = button("Remove", "removeAccount", row);
        remove->setAccessibleDescription(QString::fromStdString(status.id));
        QPalette red = remove->palette();
        red.setColor(QPalette::ButtonText, alertRed(red.color(QPalette::Button)));
        remove->setPalette(red);
        line->addWidget(remove, 0, Qt::AlignTop);
        connect(remove, &QPushButton::clicked, this, [this, accountID = status.id] {
            if (auto* c = runtime_.side<runtime::CodexRuntimeSide>()) c->removeAccount(accountID);
        });
        rows_->addWidget(row);
    }
}

}  // namespace vigilorb::app
