#pragma once
// The toolbar icons, drawn with Qt's painter on a 64 × 64 canvas (x to the right, y
// downwards) instead of being loaded from files, so they stay sharp at any screen
// scale. A drawing can also show its tool at work at a moment t of a loop, 0 to 1;
// at t = 0 and t = 1 it is the still icon. `HoverAnimation` plays that loop while
// the mouse rests on an enabled button and finishes the loop in progress when the
// mouse leaves.
#include <string_view>

#include <QColor>
#include <QIcon>
#include <QObject>
#include <QPolygonF>
#include <initializer_list>

class QAction;
class QPainter;
class QToolButton;
class QVariantAnimation;

namespace tovrik {

inline constexpr int CANVAS = 64;
inline constexpr int HOVER_CYCLE_MS = 1600;

// The colours of a drawing: top-bar drawings use a main and a detail colour, strip
// drawings only the main one.
struct IconColours {
  QColor main;
  QColor detail;
};

// A drawing: paints on a painter scaled to the canvas, whose pen is the main colour
// at width 4 with no fill, at the moment t (0 for the still icon). It may change the
// painter's state freely.
using Drawing = void (*)(QPainter& painter, const IconColours& colours, double t);

struct NamedDrawing {
  std::string_view name;
  Drawing drawing;
};

// The 22 top-bar drawings and the 14 strip drawings, in toolbar order.
extern const NamedDrawing TOP_DRAWINGS[22];
extern const NamedDrawing STRIP_DRAWINGS[14];

// The drawing of that name in either table; none for an unknown name.
Drawing find_drawing(std::string_view name);

// The drawing kit.
// Outlines in `colour` and `width` with round caps and joins, dashed when asked; no fill.
void pen(QPainter& painter, const QColor& colour, double width = 4, bool dashed = false);
// Fills shapes with `colour`; without `outline` the pen is removed.
void fill(QPainter& painter, const QColor& colour, bool outline = false);
// 0 for t ≤ 0 or t ≥ 1, else sin²(πt): the amount of a there-and-back motion.
double wave(double t);
// The colour with its opacity multiplied by the factor clamped to 0..1.
QColor faded(const QColor& colour, double factor);
// Red, green, blue and opacity each `amount` of the way from a to b (not clamped).
QColor mixed(const QColor& a, const QColor& b, double amount);
QPolygonF polygon(std::initializer_list<QPointF> points);

// A closed padlock: the body filled in the main colour with a keyhole in the detail
// colour, the shackle drawn in the main colour. The Scene list's lock mark.
void draw_padlock(QPainter& painter, const IconColours& colours, double t);

// One square image of `pixels` pixels of the drawing at moment t, transparent around.
QImage render_drawing(Drawing drawing, int pixels, const IconColours& colours, double t = 0.0);

// The still drawing at 1, 2 and 3 times `size` in the normal colours (Normal mode) and
// in the disabled colours (Disabled mode).
QIcon drawn_icon(Drawing drawing, int size, const IconColours& normal, const IconColours& disabled);
// One pixmap of size × ratio pixels (rounded) at moment t, marked with that ratio.
QIcon drawn_frame(Drawing drawing, int size, const IconColours& colours, double t,
                  double device_pixel_ratio = 1.0);

// Plays a button's drawing while the mouse rests on it. A child of the button; it
// filters the button's events (never consuming one) and follows the action's changes.
class HoverAnimation : public QObject {
  Q_OBJECT

 public:
  HoverAnimation(QToolButton* button, QAction* action, Drawing drawing, int size,
                 IconColours colours);

  QVariantAnimation* animation() const { return animation_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void settle();
  void show_frame(double t);
  void show_still();
  void action_changed();

  QToolButton* button_;
  QAction* action_;
  Drawing drawing_;
  int size_;
  IconColours colours_;
  QVariantAnimation* animation_;
};

}  // namespace tovrik
