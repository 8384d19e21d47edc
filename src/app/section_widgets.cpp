#include "app/section_widgets.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace vigilorb::app::widgets {

QLabel* text(const QString& s, QWidget* parent, bool wrap) {
    auto* label = new QLabel(s, parent);
    label->setWordWrap(wrap);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* secondaryText(const QString& s, QWidget* parent) {
    auto* label = text(s, parent);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QLabel* iconLabel(Icon icon, QWidget* parent, const QString& accessibleName) {
    auto* label = new QLabel(parent);
    label->setPixmap(themedIcon(icon).pixmap(16, 16));
    label->setFixedSize(18, 18);
    if (!accessibleName.isEmpty()) label->setAccessibleName(accessibleName);
    return label;
}

void setHealth(QLabel* label, bool healthy) {
    label->setPixmap(themedIcon(healthy ? Icon::healthy : Icon::unhealthy).pixmap(16, 16));
    label->setAccessibleName(healthy ? "Healthy" : "Needs attention");
    label->setToolTip(label->accessibleName());
}

QPushButton* button(const QString& label, const char* objectName, QWidget* parent) {
    auto* b = new QPushButton(label, parent);
    b->setObjectName(objectName);
    b->setAccessibleName(label);
    return b;
}

void setButtonText(QPushButton* b, const QString& label) {
    b->setText(label);
    b->setAccessibleName(label);
}

QHBoxLayout* labelled(Icon icon, const QString& s, QWidget* parent) {
    auto* row = new QHBoxLayout;
    row->addWidget(iconLabel(icon, parent));
    row->addWidget(text(s, parent), 1);
    return row;
}

}  // namespace vigilorb::app::widgets
