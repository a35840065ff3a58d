#pragma once
// Marking of a panel's main button.
#include <QPushButton>

namespace tovrik {

// Sets the button's dynamic property "primary", which the application style sheet
// draws in blue, and returns the button so that it can wrap its construction.
QPushButton* primary(QPushButton* button);

}  // namespace tovrik
