/*
 * Tags an existing button in place, without subclassing QPushButton.
 */
#include "tovrik/buttons.h"

namespace tovrik {

QPushButton* primary(QPushButton* button) {
  // The button must not be null.
  button->setProperty("primary", true);
  return button;
}

}  // namespace tovrik
