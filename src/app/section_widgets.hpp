#pragma once
// The small pieces every section of the status window is made of: plain-text labels, icons,
// health marks, named buttons and the titled group box.
#include <QGroupBox>
#include <QString>

#include <string_view>

#include "app/icons.hpp"

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace vigilorb::app::widgets {

inline QString qt(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A plain-text label (never rich text: the texts come from agents and files).
QLabel* text(const QString& s, QWidget* parent, bool wrap = true);
// The same in the palette's secondary colour.
QLabel* secondaryText(const QString& s, QWidget* parent);
QLabel* iconLabel(Icon icon, QWidget* parent, const QString& accessibleName = {});
// A health mark: its icon, and "Healthy" or "Needs attention" for screen readers and tooltips.
void setHealth(QLabel* label, bool healthy);
// A button whose accessible name is its text.
QPushButton* button(const QString& label, const char* objectName, QWidget* parent);
void setButtonText(QPushButton* b, const QString& label);
// An icon before a wrapped text.
QHBoxLayout* labelled(Icon icon, const QString& s, QWidget* parent);

// A titled section of the window; its accessible name is its title.
class Section : public QGroupBox {
public:
    Section(const QString& title, QWidget* parent) : QGroupBox(title, parent) { setAccessibleName(title); }
};

}  // namespace vigilorb::app::widgets
