#pragma once
// "Local Pairing": the "Generate Pairing Code" button and the caption under it, which follow
// the window's pairing state (idle, preparing, failed with the reason).
#include <QObject>

#include "app/section_widgets.hpp"

class QLabel;
class QPushButton;

namespace vigilorb::app {

enum class PairingPreparationState { idle, preparing, failed };

class PairingSection : public widgets::Section {
    Q_OBJECT

public:
    explicit PairingSection(QWidget* parent);

    // `failure` is the caption of the failed state.
    void showState(PairingPreparationState state, const QString& failure);

signals:
    void generateRequested();

private:
    QPushButton* button_ = nullptr;
    QLabel* caption_ = nullptr;
};

}  // namespace vigilorb::app
