#pragma once
// "Security Boundaries": what the companion never does, and where its pairing keys are kept.
#include "app/section_widgets.hpp"
#include "app/transport_panel.hpp"

namespace vigilorb::app {

class BoundariesSection : public widgets::Section {
public:
    BoundariesSection(const TransportPanel& transport, QWidget* parent);
};

}  // namespace vigilorb::app
