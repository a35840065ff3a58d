// Draws the program's two image resources, "tovrik.png" and "dock-close.png", into a
// folder (default: tovrik/resources of the source tree). Run it after changing the
// artwork and commit the images it writes.
#include <cmath>
#include <cstdio>

#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace {

// The application icon, 256 × 256: a dark tile holding a faceted solid in greens,
// the mesh a scan becomes in the editor.
QImage draw_icon() {
  QImage image(256, 256, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);

  QPainterPath tile;
  tile.addRoundedRect(QRectF(8, 8, 240, 240), 44, 44);
  QLinearGradient back(0, 8, 0, 248);
  back.setColorAt(0, QColor("#3a4656"));
  back.setColorAt(1, QColor("#1b2129"));
  p.fillPath(tile, back);
  p.strokePath(tile, QPen(QColor(255, 255, 255, 60), 2));

  // An isometric hexagon split into the three visible faces of a cube, each face cut
  // into two triangles.
  const QPointF c(128, 134);
  const double r = 86;
  QPointF v[6];
  for (int i = 0; i < 6; ++i) {
    const double a = (-90.0 + 60.0 * i) * M_PI / 180.0;
    v[i] = QPointF(c.x() + r * std::cos(a), c.y() + r * std::sin(a));
  }
  struct Facet {
    QPointF a, b, d;
    QColor colour;
  };
  const Facet facets[] = {
      {c, v[5], v[0], QColor(120, 232, 146)}, {c, v[0], v[1], QColor(98, 222, 128)},
      {c, v[1], v[2], QColor(52, 176, 86)},   {c, v[2], v[3], QColor(40, 158, 72)},
      {c, v[3], v[4], QColor(26, 120, 56)},   {c, v[4], v[5], QColor(34, 136, 64)},
  };
  for (const Facet& f : facets) {
    QPolygonF triangle;
    triangle << f.a << f.b << f.d;
    p.setBrush(f.colour);
    p.setPen(QPen(QColor(226, 255, 232, 200), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolygon(triangle);
  }
  // The vertices, as an editor shows them.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor("#f2f6fa"));
  for (const QPointF& point : v) p.drawEllipse(point, 6, 6);
  p.drawEllipse(c, 6, 6);
  return image;
}

// The close button of dock title bars, 32 × 32: a light cross.
QImage draw_close() {
  QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor("#c9d3de"), 3.2, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(9, 9), QPointF(23, 23));
  p.drawLine(QPointF(23, 9), QPointF(9, 23));
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                  : QStringLiteral(TOVRIK_SOURCE_DIR "/tovrik/resources");
  const bool ok = draw_icon().save(folder + "/tovrik.png") && draw_close().save(folder + "/dock-close.png");
  std::printf("%s\n", ok ? qPrintable(folder) : "could not write the images");
  return ok ? 0 : 1;
}
