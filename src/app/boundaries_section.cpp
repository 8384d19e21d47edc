#include "app/boundaries_section.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace vigilorb::app {

using namespace widgets;

BoundariesSection::BoundariesSection(const TransportPanel& transport, QWidget* parent)
    : Section("Security Boundaries", parent) {
    auto* layout = new QVBoxLayout(this);
    for (const char* statement :
         {"Does not read or sync provider credentials", "Does not execute remote tasks",
          "Does not approve permission requests", "Does not modify existing global configuration",
          "Claude Cowork reads only local titles and lifecycle states"})
        layout->addLayout(labelled(Icon::lock, statement, this));
    auto* keys = labelled(Icon::key, transport.keyStorage(), this);
    keys->itemAt(keys->count() - 1)->widget()->setObjectName("keyStorage");
    layout->addLayout(keys);
}

}  // namespace vigilorb::app
