#include "tovrik/icons.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <QAction>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QToolButton>
#include <QVariantAnimation>

namespace tovrik {

// ---- drawing kit -------------------------------------------------------------------------

void pen(QPainter& painter, const QColor& colour, double width, bool dashed) {
  QPen p(QBrush(colour), width, dashed ? Qt::DashLine : Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(p);
  painter.setBrush(Qt::NoBrush);
}

void fill(QPainter& painter, const QColor& colour, bool outline) {
  painter.setBrush(colour);
  if (!outline) painter.setPen(Qt::NoPen);
}

double wave(double t) {
  if (t <= 0.0 || t >= 1.0) return 0.0;
  const double s = std::sin(M_PI * t);
  return s * s;
}

QColor faded(const QColor& colour, double factor) {
  QColor out = colour;
  out.setAlphaF(static_cast<float>(colour.alphaF() * std::clamp(factor, 0.0, 1.0)));
  return out;
}

QColor mixed(const QColor& a, const QColor& b, double amount) {
  auto lerp = [amount](double x, double y) { return static_cast<float>(x + (y - x) * amount); };
  return QColor::fromRgbF(lerp(a.redF(), b.redF()), lerp(a.greenF(), b.greenF()),
                          lerp(a.blueF(), b.blueF()), lerp(a.alphaF(), b.alphaF()));
}

QPolygonF polygon(std::initializer_list<QPointF> points) { return QPolygonF(QList<QPointF>(points)); }

void draw_padlock(QPainter& p, const IconColours& c, double) {
  pen(p, c.main, 7);
  QPainterPath shackle;
  shackle.moveTo(19, 30);
  shackle.lineTo(19, 20);
  shackle.arcTo(QRectF(19, 6, 26, 26), 180, -180);
  shackle.lineTo(45, 30);
  p.drawPath(shackle);
  fill(p, c.main);
  p.drawRoundedRect(QRectF(10, 28, 44, 32), 5, 5);
  fill(p, c.detail);
  p.drawEllipse(QPointF(32, 41), 5, 5);
  p.drawRect(QRectF(30, 43, 4, 9));
}

namespace {

// sin(2πkt), exactly 0 at the ends of the loop so that t = 1 draws the still icon.
double cycle_sin(double t, double k) {
  if (t <= 0.0 || t >= 1.0) return 0.0;
  return std::sin(2.0 * M_PI * k * t);
}

void rotate_about(QPainter& p, QPointF centre, double degrees) {
  p.translate(centre);
  p.rotate(degrees);
  p.translate(-centre);
}

void scale_about(QPainter& p, QPointF centre, double factor) {
  p.translate(centre);
  p.scale(factor, factor);
  p.translate(-centre);
}

QPolygonF moved(QPolygonF shape, double dx, double dy) {
  shape.translate(dx, dy);
  return shape;
}

void folder(QPainter& p, const QColor& colour, double dy) {
  fill(p, colour);
  p.drawPolygon(moved(polygon({{6, 18}, {24, 18}, {29, 24}, {58, 24}, {58, 54}, {6, 54}}), 0, dy));
}

// ---- top-bar drawings --------------------------------------------------------------------

void draw_open(QPainter& p, const IconColours& c, double t) {
  folder(p, c.main, 0);
  const double d = 9 * wave(t);
  pen(p, c.detail, 5);
  p.drawLine(QPointF(32, 4 + d), QPointF(32, 40 + d));
  p.drawPolyline(polygon({{22, 30 + d}, {32, 40 + d}, {42, 30 + d}}));
}

void draw_export(QPainter& p, const IconColours& c, double t) {
  const double w = wave(t);
  folder(p, c.main, 6 * w);
  fill(p, c.detail);
  p.drawPolygon(moved(polygon({{32, 2}, {44, 16}, {37, 16}, {37, 40}, {27, 40}, {27, 16}, {20, 16}}),
                      0, -2 * w));
}

void draw_transform(QPainter& p, const IconColours& c, double t) {
  pen(p, c.main, 4);
  p.drawLine(QPointF(32, 6), QPointF(32, 58));
  p.drawLine(QPointF(6, 32), QPointF(58, 32));
  fill(p, c.main);
  p.drawPolygon(polygon({{32, 4}, {24, 14}, {40, 14}}));
  p.drawPolygon(polygon({{32, 60}, {24, 50}, {40, 50}}));
  p.drawPolygon(polygon({{4, 32}, {14, 24}, {14, 40}}));
  p.drawPolygon(polygon({{60, 32}, {50, 24}, {50, 40}}));
  fill(p, c.detail);
  p.drawRoundedRect(QRectF(24 + 9 * cycle_sin(t, 1), 24 + 6 * cycle_sin(t, 2), 16, 16), 3, 3);
}

void draw_cut(QPainter& p, const IconColours& c, double t) {
  fill(p, c.main);
  p.drawRect(QRectF(QPointF(12, 34), QPointF(52, 58)));
  const double lift = 5 * wave(t);
  pen(p, c.main, 3);
  p.drawPolyline(moved(polygon({{12, 30}, {12, 8}, {52, 8}, {52, 30}}), 0, -lift));
  fill(p, c.detail);
  p.drawPolygon(polygon({{2, 36}, {18, 26}, {62, 26}, {46, 36}}));
}

void draw_split(QPainter& p, const IconColours& c, double t) {
  const double d = 5 * wave(t);
  fill(p, c.main);
  p.drawPolygon(moved(polygon({{6, 10}, {28, 10}, {22, 32}, {28, 54}, {6, 54}}), -d, 0));
  p.drawPolygon(moved(polygon({{36, 10}, {58, 10}, {58, 54}, {36, 54}, {30, 32}}), d, 0));
  pen(p, c.detail, 5);
  p.drawLine(QPointF(10 - d, 32), QPointF(17 - d, 32));
  p.drawLine(QPointF(47 + d, 32), QPointF(54 + d, 32));
}

void draw_lay_flat(QPainter& p, const IconColours& c, double t) {
  fill(p, c.main);
  p.drawRoundedRect(QRectF(4, 54, 56, 5), 2, 2);
  p.save();
  p.translate(50, 54);
  p.rotate(30 * (1 - wave(t)));  // clockwise on screen: the left end is raised
  fill(p, c.main);
  p.drawRect(QRectF(-40, -26, 40, 20));
  fill(p, c.detail);
  p.drawRect(QRectF(-40, -6, 40, 6));
  p.restore();
}

void draw_autorepair(QPainter& p, const IconColours& c, double t) {
  const double w = wave(t);
  p.save();
  rotate_about(p, {34, 30}, -16 * cycle_sin(t, 1));
  pen(p, c.main, 10);
  p.drawLine(QPointF(14, 50), QPointF(34, 30));
  QPainterPath ring;
  const QRectF box(30, 10, 24, 24);
  ring.arcMoveTo(box, 200);
  ring.arcTo(box, 200, 270);
  p.drawPath(ring);
  p.restore();
  p.save();
  rotate_about(p, {50, 50}, 90 * t);
  scale_about(p, {50, 50}, 1 + 0.45 * w);
  fill(p, c.detail);
  p.drawPolygon(polygon(
      {{50, 38}, {53, 47}, {62, 50}, {53, 53}, {50, 62}, {47, 53}, {38, 50}, {47, 47}}));
  p.restore();
}

void draw_fill_holes(QPainter& p, const IconColours& c, double t) {
  const double w = wave(t);
  QPainterPath blob;
  blob.moveTo(10, 30);
  blob.cubicTo(8, 8, 40, 2, 52, 14);
  blob.cubicTo(62, 26, 58, 52, 40, 58);
  blob.cubicTo(20, 64, 12, 48, 10, 30);
  fill(p, c.main);
  p.drawPath(blob);
  QPen rim(QBrush(c.detail), 3, Qt::DashLine, Qt::RoundCap, Qt::RoundJoin);
  // The dash pattern (4 on, 2 off) is 6 pen widths long: one full period per loop.
  rim.setDashOffset(t >= 1.0 ? 0.0 : 6 * t);
  p.setPen(rim);
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(22, 20, 22, 20));
  fill(p, c.detail);
  p.drawEllipse(QPointF(33, 30), 4 + 7 * w, 4 + 6 * w);
}

// The first `fraction` of a polyline's length, as the polyline's corners up to
// there (the whole polyline for 1).
QPolygonF partial_polyline(const QPolygonF& line, double fraction, int samples) {
  if (fraction >= 1.0) return line;
  QPainterPath path;
  path.addPolygon(line);
  QPolygonF out;
  if (fraction <= 0.0) return out;
  for (int i = 0; i < samples; ++i)
    out << path.pointAtPercent(fraction * i / (samples - 1));
  return out;
}

void draw_cleanup(QPainter& p, const IconColours& c, double t) {
  fill(p, c.main);
  p.drawPolygon(polygon({{32, 6}, {60, 54}, {4, 54}}));
  pen(p, c.detail, 5);
  const QPolygonF tick = polygon({{20, 38}, {29, 46}, {44, 28}});
  const QPolygonF drawn = partial_polyline(tick, 1 - wave(t), 24);
  if (drawn.size() >= 2) p.drawPolyline(drawn);
}

void draw_islands(QPainter& p, const IconColours& c, double t) {
  const double w = wave(t);
  fill(p, c.main);
  p.drawPolygon(polygon({{6, 58}, {40, 58}, {23, 24}}));
  const QPointF from(23, 40);
  const std::array<std::pair<QPointF, double>, 3> dots{
      {{{46, 14}, 5.0}, {{56, 26}, 4.0}, {{40, 30}, 3.0}}};
  fill(p, faded(c.detail, 1 - 0.85 * w));
  for (const auto& [centre, radius] : dots) {
    const QPointF away = centre - from;
    const double length = std::hypot(away.x(), away.y());
    p.drawEllipse(centre + away * (9 * w / length), radius, radius);
  }
}

void draw_reduce(QPainter& p, const IconColours& c, double t) {
  fill(p, c.main);
  p.drawPolygon(polygon({{32, 4}, {60, 56}, {4, 56}}));
  pen(p, c.detail, 2.5);
  p.drawPolygon(polygon({{32, 56}, {18, 30}, {46, 30}}));
  pen(p, faded(c.detail, 1 - wave(t)), 2.5);
  p.drawLine(QPointF(25, 43), QPointF(39, 43));
  p.drawLine(QPointF(25, 43), QPointF(32, 56));
  p.drawLine(QPointF(39, 43), QPointF(32, 56));
}

void draw_smooth(QPainter& p, const IconColours& c, double t) {
  fill(p, c.main);
  p.drawPolygon(polygon({{8, 6}, {8, 58}, {58, 58}}));
  QPainterPath curve;
  curve.moveTo(10, 10);
  curve.cubicTo(14, 40, 30, 54, 56, 56);
  pen(p, c.detail, 3.5, true);
  const double r = 5 * wave(t);
  if (r <= 0) {
    p.drawPath(curve);
    return;
  }
  QPolygonF zigzag;
  zigzag << QPointF(10, 10);
  for (int i = 1; i <= 14; ++i) {
    const double at = i / 14.0;
    QPointF point = curve.pointAtPercent(at);
    if (i < 14) {
      // The normal of the curve's direction (Qt's angles run counter-clockwise, y up).
      const double angle = curve.angleAtPercent(at) * M_PI / 180.0;
      const QPointF normal(std::sin(angle), std::cos(angle));
      point += normal * (i % 2 == 1 ? r : -r);
    }
    zigzag << point;
  }
  p.drawPolyline(zigzag);
}

// How far the ends of the remesh grid lines move at the height of the loop.
constexpr std::array<std::pair<double, double>, 4> REMESH_JITTER{{{3, -2}, {-2, 3}, {2, 2}, {-3, -1}}};

void draw_remesh(QPainter& p, const IconColours& c, double t) {
  const double w = wave(t);
  fill(p, c.main);
  p.drawRoundedRect(QRectF(QPointF(6, 6), QPointF(58, 58)), 4, 4);
  pen(p, c.detail, 3.5);
  for (int i = 1; i <= 2; ++i) {
    const double at = 6 + 52.0 * i / 3;
    const auto [a, cc] = REMESH_JITTER[2 * i - 2];
    const auto [d, e] = REMESH_JITTER[2 * i - 1];
    p.drawLine(QPointF(6, at + a * w), QPointF(58, at + cc * w));
    p.drawLine(QPointF(at + d * w, 6), QPointF(at + e * w, 58));
  }
  const double third = 6 + 52.0 / 3, two_thirds = 6 + 104.0 / 3;
  p.drawLine(QPointF(6, 58), QPointF(58, 6));
  p.drawLine(QPointF(6, two_thirds), QPointF(two_thirds, 6));
  p.drawLine(QPointF(third, 58), QPointF(58, third));
}

void draw_boolean(QPainter& p, const IconColours& c, double t) {
  const double d = 7 * wave(t);
  QPainterPath left, right;
  left.addEllipse(QRectF(4 - d, 12, 36, 36));
  right.addEllipse(QRectF(24 + d, 12, 36, 36));
  fill(p, c.main);
  p.drawPath(left);
  p.drawPath(right);
  fill(p, c.detail);
  p.drawPath(left.intersected(right));
}

void draw_autofit(QPainter& p, const IconColours& c, double t) {
  const double w = wave(t);
  fill(p, c.main);
  p.drawPolygon(moved(
      polygon({{4, 22}, {30, 22}, {30, 30}, {36, 30}, {36, 42}, {30, 42}, {30, 50}, {4, 50}}),
      -9 * w, 0));
  pen(p, c.detail, 3);
  p.drawRect(QRectF(QPointF(42, 22), QPointF(60, 50)));
  pen(p, faded(c.detail, 1 - 0.6 * w), 3.5);
  p.drawLine(QPointF(40, 12), QPointF(28, 12));
  p.drawPolyline(polygon({{33, 7}, {28, 12}, {33, 17}}));
}

void draw_sculpt(QPainter& p, const IconColours& c, double t) {
  const double w = wave(t);
  const double h = 7 * w;
  QPainterPath hill;
  hill.moveTo(2, 58);
  hill.cubicTo(14, 58, 18, 30 - h, 32, 30 - h);
  hill.cubicTo(46, 30 - h, 50, 58, 62, 58);
  hill.closeSubpath();
  fill(p, c.main);
  p.drawPath(hill);
  const double lift = 2 * w;
  pen(p, c.detail, 3);
  p.drawEllipse(QRectF(20, 6 - lift, 24, 16));
  p.drawLine(QPointF(32, 22 - lift), QPointF(32, 28 - lift));
}

void draw_printcheck(QPainter& p, const IconColours& c, double t) {
  const double w = wave(t);
  const std::array<QRectF, 3> layers{
      {QRectF(8, 44, 40, 10), QRectF(12, 32, 32, 10), QRectF(16, 20, 24, 10)}};
  for (int i = 0; i < 3; ++i) {
    double opacity = 1.0;
    if (t < 0.5) opacity = 1 - w * std::min(std::max(i - 3 * t + 0.5, 0.0), 1.0);
    fill(p, faded(c.main, opacity));
    p.drawRoundedRect(layers[i], 2, 2);
  }
  fill(p, c.main);
  p.drawRect(QRectF(4, 56, 48, 4));
  p.save();
  scale_about(p, {50, 16}, 1 + 0.3 * w);
  fill(p, c.detail);
  p.drawEllipse(QPointF(50, 16), 12, 12);
  pen(p, c.main, 4);
  p.drawPolyline(polygon({{44, 16}, {49, 21}, {57, 11}}));
  p.restore();
}

void draw_measure(QPainter& p, const IconColours& c, double t) {
  const double e = 56 - 16 * wave(t);
  fill(p, c.main);
  p.drawRoundedRect(QRectF(4, 38, 56, 18), 3, 3);
  pen(p, c.detail, 2.5);
  for (int i = 1; i <= 8; ++i) {
    const double x = 4 + 6.2 * i;
    p.drawLine(QPointF(x, 38), QPointF(x, 38 + (i % 4 == 0 ? 10 : 5)));
  }
  pen(p, c.detail, 4);
  p.drawLine(QPointF(8, 8), QPointF(8, 28));
  p.drawLine(QPointF(e, 8), QPointF(e, 28));
  pen(p, c.main, 4);
  p.drawLine(QPointF(14, 18), QPointF(e - 6, 18));
  fill(p, c.main);
  p.drawPolygon(polygon({{10, 18}, {18, 12}, {18, 24}}));
  p.drawPolygon(polygon({{e - 2, 18}, {e - 10, 12}, {e - 10, 24}}));
}

void draw_fit(QPainter& p, const IconColours& c, double t) {
  const double w = wave(t);
  const double k = 5 * w;
  pen(p, c.main, 5);
  // Each corner: its position and the directions of its two arms, inwards.
  const std::array<std::array<double, 4>, 4> corners{
      {{6, 6, 1, 1}, {58, 6, -1, 1}, {6, 58, 1, -1}, {58, 58, -1, -1}}};
  for (const auto& [x, y, sx, sy] : corners) {
    const QPointF at(x + sx * k, y + sy * k);
    p.drawPolyline(polygon({at + QPointF(0, sy * 14), at, at + QPointF(sx * 14, 0)}));
  }
  const double g = 4 * w;
  fill(p, c.detail);
  p.drawRoundedRect(QRectF(22 - g, 22 - g, 20 + 2 * g, 20 + 2 * g), 3, 3);
}

void draw_ortho(QPainter& p, const IconColours& c, double t) {
  const double w = wave(t);
  fill(p, mixed(c.main, c.detail, w));
  p.drawPolygon(polygon({{32, 4}, {58, 18}, {32, 32}, {6, 18}}));
  fill(p, c.main);
  p.drawPolygon(polygon({{6, 22}, {30, 35}, {30, 60}, {6, 46}}));
  fill(p, mixed(c.detail, c.main, w));
  p.drawPolygon(polygon({{34, 35}, {58, 22}, {58, 46}, {34, 60}}));
}

void draw_grid(QPainter& p, const IconColours& c, double t) {
  pen(p, c.main, 3);
  for (double at : {8.0, 20.0, 32.0, 44.0, 56.0}) {
    p.drawLine(QPointF(8, at), QPointF(56, at));
    p.drawLine(QPointF(at, 8), QPointF(at, 56));
  }
  const std::array<QPointF, 5> stops{{{32, 32}, {44, 32}, {44, 20}, {32, 20}, {32, 32}}};
  const double along = std::clamp(t, 0.0, 1.0) * 4;
  const int leg = std::min(static_cast<int>(along), 3);
  const double s = along - leg;
  const double eased = s * s * (3 - 2 * s);
  const QPointF dot = stops[leg] + (stops[leg + 1] - stops[leg]) * eased;
  fill(p, c.detail);
  p.drawEllipse(dot, 5, 5);
}

void draw_wireframe(QPainter& p, const IconColours& c, double t) {
  const double w = wave(t);
  const std::array<QPointF, 6> corners{{{32, 4}, {58, 18}, {58, 46}, {32, 60}, {6, 46}, {6, 18}}};
  const QPointF centre(32, 32);
  pen(p, c.main, 3);
  p.drawPolygon(QPolygonF(QList<QPointF>(corners.begin(), corners.end())));
  for (const QPointF& corner : corners) p.drawLine(centre, corner);
  fill(p, c.detail);
  p.drawEllipse(centre, 3.5, 3.5);
  const double swell = std::pow(w, 0.25);
  for (int i = 0; i < 6; ++i) {
    const double d = std::abs(std::fmod(std::fmod(6 * t - i + 3, 6.0) + 6.0, 6.0) - 3);
    const double radius = 3.5 + 2.5 * std::max(0.0, 1 - d) * swell;
    p.drawEllipse(corners[i], radius, radius);
  }
}

// ---- strip drawings ------------------------------------------------------------------------

void draw_pick_object(QPainter& p, const IconColours& c, double t) {
  const double w = wave(t);
  if (w > 0) {
    pen(p, faded(c.main, 1 - w), 2);
    const double r = 3 + 6 * w;
    p.drawEllipse(QPointF(18, 12), r, r);
  }
  pen(p, c.main, 4);
  p.drawPolygon(moved(polygon({{18, 10}, {18, 50}, {28, 40}, {36, 56}, {43, 53}, {35, 37}, {48, 37}}),
                      2 * w, 3 * w));
}

void draw_pick_triangle(QPainter& p, const IconColours& c, double t) {
  const double w = wave(t);
  const QPolygonF triangle = polygon({{32, 10}, {55, 52}, {9, 52}});
  if (w > 0) fill(p, faded(c.main, 0.55 * w), true);
  p.drawPolygon(triangle);
  fill(p, c.main, true);
  for (const QPointF& corner : triangle) p.drawEllipse(corner, 3.5, 3.5);
}

void draw_pick_region(QPainter& p, const IconColours& c, double t) {
  const double w = wave(t);
  const QPolygonF pentagon = polygon({{10, 18}, {34, 10}, {54, 26}, {48, 52}, {20, 54}});
  const QPointF inner(32, 34);
  if (w > 0) {
    fill(p, faded(c.main, 0.45 * w));
    p.drawPolygon(pentagon);
    pen(p, c.main, 4);
  }
  p.drawPolygon(pentagon);
  for (const QPointF& corner : pentagon) p.drawLine(inner, corner);
  fill(p, c.main, true);
  p.drawPolygon(polygon({inner, {48, 52}, {20, 54}}));
}

void draw_lasso(QPainter& p, const IconColours& c, double t) {
  const double sweep = 360 * (1 - wave(t));
  const QRectF box(10, 10, 44, 30);
  if (sweep > 0) {
    QPainterPath loop;
    loop.arcMoveTo(box, 240);
    loop.arcTo(box, 240, -sweep);  // negative: clockwise on screen
    p.drawPath(loop);
  }
  QPainterPath rope;
  rope.moveTo(22, 37);
  rope.cubicTo(14, 46, 24, 54, 30, 48);
  rope.cubicTo(34, 44, 26, 40, 22, 46);
  rope.lineTo(18, 56);
  p.drawPath(rope);
}

void draw_brush(QPainter& p, const IconColours& c, double t) {
  p.translate(7 * cycle_sin(t, 1), 0);
  p.drawEllipse(QRectF(9, 9, 46, 46));
  pen(p, c.main, 3);
  for (double o : {-12.0, 0.0, 12.0}) p.drawLine(QPointF(16, 36 + o), QPointF(48, 28 + o));
}

void draw_invert(QPainter& p, const IconColours& c, double t) {
  const double w = wave(t);
  const QPolygonF upper = polygon({{10, 54}, {10, 10}, {54, 10}});
  if (w > 0) {
    fill(p, faded(c.main, w));
    p.drawPolygon(upper);
    pen(p, c.main, 4);
  }
  fill(p, faded(c.main, 1 - w), true);
  p.drawPolygon(polygon({{54, 10}, {54, 54}, {10, 54}}));
  pen(p, c.main, 3, true);
  p.drawPolyline(upper);
}

void draw_clear(QPainter& p, const IconColours& c, double t) {
  rotate_about(p, {32, 32}, 14 * cycle_sin(t, 2) * wave(t));
  p.drawEllipse(QRectF(12, 12, 40, 40));
  p.drawLine(QPointF(12, 52), QPointF(52, 12));
}

void draw_delete(QPainter& p, const IconColours& c, double t) {
  const double w = wave(t);
  p.drawPolyline(polygon({{15, 16}, {19, 56}, {45, 56}, {49, 16}}));
  for (double x : {26.0, 32.0, 38.0}) p.drawLine(QPointF(x, 26), QPointF(x, 46));
  p.save();
  p.translate(0, -2 * w);
  rotate_about(p, {10, 16}, -11 * w);  // counter-clockwise on screen: the right end rises
  p.drawLine(QPointF(10, 16), QPointF(54, 16));
  p.drawPolyline(polygon({{24, 16}, {24, 9}, {40, 9}, {40, 16}}));
  p.restore();
}

void draw_extract(QPainter& p, const IconColours& c, double t) {
  const double d = 5 * wave(t);
  p.drawPolygon(polygon({{8, 54}, {30, 54}, {19, 34}}));
  p.drawRect(QRectF(30 + d, 10 - d, 24, 24));
  p.drawLine(QPointF(19, 30), QPointF(30 + d, 20 - d));
  p.drawPolyline(moved(polygon({{23, 20}, {30, 20}, {30, 27}}), d, -d));
}

void grow_or_shrink(QPainter& p, const IconColours& c, double g, bool plus) {
  pen(p, c.main, 3, true);
  p.drawRect(QRectF(10 - g, 10 - g, 44 + 2 * g, 44 + 2 * g));
  pen(p, c.main, 4);
  p.drawLine(QPointF(22, 32), QPointF(42, 32));
  if (plus) p.drawLine(QPointF(32, 22), QPointF(32, 42));
}

void draw_grow(QPainter& p, const IconColours& c, double t) { grow_or_shrink(p, c, 5 * wave(t), true); }

void draw_shrink(QPainter& p, const IconColours& c, double t) {
  grow_or_shrink(p, c, -5 * wave(t), false);
}

void draw_hidden(QPainter& p, const IconColours& c, double t) {
  const double d = 6 * wave(t);
  p.drawRoundedRect(QRectF(8 - d, 8 - d, 32, 32), 4, 4);
  p.drawRoundedRect(QRectF(24 + d, 24 + d, 32, 32), 4, 4);
}

void draw_undo(QPainter& p, const IconColours& c, double t) {
  rotate_about(p, {34, 34}, -24 * wave(t));  // counter-clockwise on screen
  QPainterPath arrow;
  arrow.moveTo(16, 28);
  arrow.cubicTo(30, 14, 54, 20, 52, 48);
  p.drawPath(arrow);
  fill(p, c.main, true);
  p.drawPolygon(polygon({{8, 30}, {24, 16}, {26, 36}}));
}

void draw_redo(QPainter& p, const IconColours& c, double t) {
  p.translate(CANVAS, 0);
  p.scale(-1, 1);
  draw_undo(p, c, t);
}

}  // namespace

const NamedDrawing TOP_DRAWINGS[22] = {
    {"open", draw_open},           {"export", draw_export},
    {"transform", draw_transform}, {"cut", draw_cut},
    {"split", draw_split},         {"lay_flat", draw_lay_flat},
    {"autorepair", draw_autorepair}, {"fill_holes", draw_fill_holes},
    {"cleanup", draw_cleanup},     {"islands", draw_islands},
    {"reduce", draw_reduce},       {"smooth", draw_smooth},
    {"remesh", draw_remesh},       {"boolean", draw_boolean},
    {"autofit", draw_autofit},     {"sculpt", draw_sculpt},
    {"printcheck", draw_printcheck}, {"measure", draw_measure},
    {"fit", draw_fit},             {"ortho", draw_ortho},
    {"grid", draw_grid},           {"wireframe", draw_wireframe},
};

const NamedDrawing STRIP_DRAWINGS[14] = {
    {"pick_object", draw_pick_object}, {"pick_triangle", draw_pick_triangle},
    {"pick_region", draw_pick_region}, {"lasso", draw_lasso},
    {"brush", draw_brush},             {"invert", draw_invert},
    {"clear", draw_clear},             {"delete", draw_delete},
    {"extract", draw_extract},         {"grow", draw_grow},
    {"shrink", draw_shrink},           {"hidden", draw_hidden},
    {"undo", draw_undo},               {"redo", draw_redo},
};

Drawing find_drawing(std::string_view name) {
  for (const auto& entry : TOP_DRAWINGS)
    if (entry.name == name) return entry.drawing;
  for (const auto& entry : STRIP_DRAWINGS)
    if (entry.name == name) return entry.drawing;
  return nullptr;
}

// ---- rendering ---------------------------------------------------------------------------

QImage render_drawing(Drawing drawing, int pixels, const IconColours& colours, double t) {
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(pixels / double(CANVAS), pixels / double(CANVAS));
  pen(painter, colours.main, 4);
  drawing(painter, colours, t);
  painter.end();
  return image;
}

QIcon drawn_icon(Drawing drawing, int size, const IconColours& normal, const IconColours& disabled) {
  QIcon icon;
  for (int scale = 1; scale <= 3; ++scale) {
    icon.addPixmap(QPixmap::fromImage(render_drawing(drawing, size * scale, normal)), QIcon::Normal);
    icon.addPixmap(QPixmap::fromImage(render_drawing(drawing, size * scale, disabled)),
                   QIcon::Disabled);
  }
  return icon;
}

QIcon drawn_frame(Drawing drawing, int size, const IconColours& colours, double t,
                  double device_pixel_ratio) {
  const int pixels = static_cast<int>(std::lround(size * device_pixel_ratio));
  QPixmap pixmap = QPixmap::fromImage(render_drawing(drawing, pixels, colours, t));
  pixmap.setDevicePixelRatio(device_pixel_ratio);
  return QIcon(pixmap);
}

// ---- hover animation -----------------------------------------------------------------------

HoverAnimation::HoverAnimation(QToolButton* button, QAction* action, Drawing drawing, int size,
                               IconColours colours)
    : QObject(button),
      button_(button),
      action_(action),
      drawing_(drawing),
      size_(size),
      colours_(std::move(colours)),
      animation_(new QVariantAnimation(this)) {
  animation_->setStartValue(0.0);
  animation_->setEndValue(1.0);
  animation_->setDuration(HOVER_CYCLE_MS);
  connect(animation_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& value) { show_frame(value.toDouble()); });
  connect(animation_, &QVariantAnimation::finished, this, [this] { show_still(); });
  connect(action_, &QAction::changed, this, [this] { action_changed(); });
  button_->installEventFilter(this);
}

bool HoverAnimation::eventFilter(QObject* watched, QEvent* event) {
  if (watched == button_) {
    switch (event->type()) {
      case QEvent::Enter:
        if (button_->isEnabled()) {
          animation_->setLoopCount(-1);
          if (animation_->state() != QAbstractAnimation::Running) animation_->start();
        }
        break;
      case QEvent::Leave:
      case QEvent::Hide: settle(); break;
      default: break;
    }
  }
  return false;
}

void HoverAnimation::settle() {
  if (animation_->state() == QAbstractAnimation::Running)
    animation_->setLoopCount(animation_->currentLoop() + 1);
}

void HoverAnimation::show_frame(double t) {
  // Only while the animation runs: the value also changes when it is set up or stopped.
  if (animation_->state() == QAbstractAnimation::Stopped) return;
  button_->setIcon(drawn_frame(drawing_, size_, colours_, t, button_->devicePixelRatioF()));
}

void HoverAnimation::show_still() { button_->setIcon(action_->icon()); }

void HoverAnimation::action_changed() {
  if (action_->isEnabled() || animation_->state() == QAbstractAnimation::Stopped) return;
  animation_->stop();
  show_still();
}

}  // namespace tovrik
