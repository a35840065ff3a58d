/*
 * Paints the start-up card, runs the warm-ups behind it and hands over to the main window. The
 * fixed artwork is drawn once into the pixmap given to the base class, and drawContents lays the
 * message, percentage and bar over it at each repaint. load_with_progress walks STEPS in order and
 * reports through progress, which stores the state that drawContents reads. show_window then waits
 * for the 3D view's first frame before it closes the splash. Positions are in logical pixels of
 * the card, whatever the screen's scale.
 */
#include "tovrik/splash.h"

#include <cmath>
#include <exception>

#include <Eigen/Dense>
#include <Eigen/SparseLU>
#include <QApplication>
#include <QEventLoop>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QScreen>
#include <QSurfaceFormat>
#include <QTimer>
#include <vtkCellPicker.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkGenericRenderWindowInteractor.h>
#include <vtkInteractorStyleTrackballCamera.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkPolyDataNormals.h>
#include <vtkRenderer.h>
#include <vtkSmartPointer.h>
#include <vtkSphereSource.h>
#include <vtkXMLPolyDataReader.h>
#include <vtkXMLPolyDataWriter.h>

#include "tovrik/primitives.h"
#include "tovrik/resource_files.h"
#include "tovrik/text3d.h"
#include "tovrik/topology.h"
#include "tovrik/triangulate.h"
#include "tovrik/view.h"

namespace tovrik {

namespace {

constexpr int CARD_WIDTH = 560;
constexpr int CARD_HEIGHT = 300;
constexpr double CARD_RADIUS = 18;
const QRectF BAR{40, 252, 480, 12};
const QColor GREEN{82, 214, 112};

// ---- the warm-ups: each touches its facilities once, so their code is paged in and
// their one-time set-up (caches, factories, font lists) is done behind the splash.

void load_numerics() {
  Eigen::MatrixXd a = Eigen::MatrixXd::Random(24, 24);
  // A product with its own transpose plus the identity is symmetric positive definite, so the LDLT
  // solve below is well posed for whatever random values came up.
  a = a * a.transpose() + Eigen::MatrixXd::Identity(24, 24);
  const Eigen::VectorXd b = Eigen::VectorXd::Ones(24);
  // Writes to a volatile must be carried out, so the compiler cannot drop the solves as unused
  // work.
  volatile double sink = a.ldlt().solve(b).sum();
  sink = sink + Eigen::JacobiSVD<Eigen::MatrixXd>(a).singularValues()(0);
  Eigen::SparseMatrix<double> s(64, 64);
  std::vector<Eigen::Triplet<double>> entries;
  // A tridiagonal matrix with 4 on the diagonal and −1 beside it: each diagonal entry outweighs
  // its row's other entries (at most 2 together), so the matrix is regular and the factorisation
  // succeeds.
  for (int i = 0; i < 64; ++i) {
    entries.emplace_back(i, i, 4.0);
    if (i > 0) entries.emplace_back(i, i - 1, -1.0);
    if (i < 63) entries.emplace_back(i, i + 1, -1.0);
  }
  s.setFromTriplets(entries.begin(), entries.end());
  Eigen::SparseLU<Eigen::SparseMatrix<double>> lu(s);
  sink = sink + lu.solve(Eigen::VectorXd::Ones(64)).sum();
  (void)sink;
}

// Runs a small sphere through a source, a filter, the XML writer and the reader. Each Update or
// Write pulls its input through the pipeline; nothing is rendered.
void load_engine() {
  auto sphere = vtkSmartPointer<vtkSphereSource>::New();
  sphere->SetThetaResolution(24);
  sphere->SetPhiResolution(12);
  auto normals = vtkSmartPointer<vtkPolyDataNormals>::New();
  normals->SetInputConnection(sphere->GetOutputPort());
  normals->Update();
  // The project file's mesh format, written and read back in memory.
  auto writer = vtkSmartPointer<vtkXMLPolyDataWriter>::New();
  writer->SetInputData(normals->GetOutput());
  // Must be set before Write, which would otherwise look for a file name.
  writer->WriteToOutputStringOn();
  writer->Write();
  auto reader = vtkSmartPointer<vtkXMLPolyDataReader>::New();
  reader->ReadFromInputStringOn();
  reader->SetInputString(writer->GetOutputString());
  reader->Update();
  auto renderer = vtkSmartPointer<vtkRenderer>::New();
  auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
  mapper->SetInputData(reader->GetOutput());
}

// The objects live only until the function returns; making them once is what loads their classes.
void connect_view() {
  // The render window and interactor the view hosts; no GL context is made here.
  auto window = vtkSmartPointer<vtkGenericOpenGLRenderWindow>::New();
  auto interactor = vtkSmartPointer<vtkGenericRenderWindowInteractor>::New();
  auto style = vtkSmartPointer<vtkInteractorStyleTrackballCamera>::New();
  interactor->SetInteractorStyle(style);
  auto picker = vtkSmartPointer<vtkCellPicker>::New();
  (void)QSurfaceFormat::defaultFormat();
}

void load_mesh_tools() {
  // A small box is enough: the results are thrown away and only the calls matter.
  const Mesh box = make_shape(BOX, ShapeSize{10, 10, 10, 16});
  const TriangleArray faces = faces_of(box);
  (void)edge_stats(faces, box->GetNumberOfPoints());
  const Polygons square{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}};
  (void)triangulate(square);
}

void load_program_tools() {
  (void)make_shape(CYLINDER, ShapeSize{10, 10, 10, 32});
  // The font outlines of 3D text: the first use reads the font list.
  TextSettings text;
  text.text = "Tovrik";
  text.height = 5;
  text.depth = 1;
  (void)make_text(text);
}

// A rounded card path with the given outline offsets.
QPainterPath card_path() {
  QPainterPath path;
  // The half-pixel inset keeps the rim, stroked 1.2 wide around this path, almost wholly inside
  // the pixmap instead of cutting half of it off.
  path.addRoundedRect(QRectF(0.5, 0.5, CARD_WIDTH - 1, CARD_HEIGHT - 1), CARD_RADIUS, CARD_RADIUS);
  return path;
}

QPixmap draw_card(const QString& version) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  const double ratio = screen != nullptr ? screen->devicePixelRatio() : 1.0;
  // The pixmap is sized in device pixels: at a ratio of 1.5 it is 840 × 450. With the ratio set
  // before the painter opens, all drawing below still uses the 560 × 300 layout.
  QPixmap pixmap(static_cast<int>(CARD_WIDTH * ratio), static_cast<int>(CARD_HEIGHT * ratio));
  pixmap.setDevicePixelRatio(ratio);
  // A new pixmap's content is undefined; the clear fill also leaves the corners outside the
  // rounded card see-through.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QPainterPath card = card_path();

  QLinearGradient fill(0, 0, 0, CARD_HEIGHT);
  fill.setColorAt(0, QColor("#323c4a"));
  fill.setColorAt(1, QColor("#1b2129"));
  p.fillPath(card, fill);

  QLinearGradient gloss(0, 0, 0, CARD_HEIGHT * 0.45);
  gloss.setColorAt(0, QColor(255, 255, 255, 34));
  gloss.setColorAt(1, QColor(255, 255, 255, 0));
  p.fillPath(card, gloss);

  QLinearGradient rim(0, 0, 0, CARD_HEIGHT);
  rim.setColorAt(0, QColor(255, 255, 255, 70));
  rim.setColorAt(0.25, QColor("#46556a"));
  rim.setColorAt(1, QColor("#11151a"));
  p.strokePath(card, QPen(QBrush(rim), 1.2));

  const QPointF centre(108, 112);
  QRadialGradient glow(centre, 96);
  QColor inner = GREEN;
  inner.setAlpha(70);
  QColor outer = GREEN;
  // Fading to the same green with alpha 0 lets the glow end at its radius without a visible edge.
  outer.setAlpha(0);
  glow.setColorAt(0, inner);
  glow.setColorAt(1, outer);
  p.setPen(Qt::NoPen);
  p.setBrush(glow);
  p.drawEllipse(centre, 96, 96);
  const QPixmap logo(resource_path("tovrik.png"));
  // Without the logo file the card is still drawn, with the glow alone.
  if (!logo.isNull()) p.drawPixmap(QRectF(44, 48, 128, 128), logo, QRectF(0, 0, 256, 256));

  QFont title = QApplication::font();
  title.setPixelSize(46);
  title.setWeight(QFont::Black);
  p.setFont(title);
  // The shadow goes first, two pixels right of and below the title that covers it.
  p.setPen(QColor(0, 0, 0, 90));
  p.drawText(QPointF(200, 114), "Tovrik");
  p.setPen(QColor("#f2f6fa"));
  p.drawText(QPointF(198, 112), "Tovrik");

  QFont small = QApplication::font();
  small.setPixelSize(13);
  p.setFont(small);
  p.setPen(QColor("#6b7581"));
  p.drawText(QPointF(200, 166), "Version " + version);
  return pixmap;
}

}  // namespace

const std::array<StartupStep, 5> STEPS{{
    {0.08, "Loading numerics", load_numerics},
    {0.15, "Loading the 3D engine", load_engine},
    {0.25, "Connecting the 3D view", connect_view},
    {0.25, "Loading mesh tools", load_mesh_tools},
    {0.12, "Loading Tovrik tools", load_program_tools},
}};

SplashScreen::SplashScreen(const QString& version) : QSplashScreen(draw_card(version)) {
  setWindowFlag(Qt::FramelessWindowHint);
  // Lets the desktop show through the transparent corners of the card.
  setAttribute(Qt::WA_TranslucentBackground);
}

void SplashScreen::progress(double fraction, const QString& message) {
  fraction_ = std::clamp(fraction, 0.0, 1.0);
  message_ = message;
  // Painted synchronously, since the caller goes straight on to blocking work and a queued update
  // would wait.
  repaint();
  QApplication::processEvents();
}

bool SplashScreen::show_window(QWidget* window, View* view, int timeout_ms) {
  bool shown = false;
  QEventLoop loop;
  // Connected before the window is shown, so a frame that arrives during show() is not missed.
  // Quitting a loop that is not yet running has no effect, which is why the flag is checked before
  // exec().
  const auto connection = QObject::connect(view, &View::frame_shown, &loop, [&] {
    shown = true;
    loop.quit();
  });
  // The loop is the timer's receiver, so a timeout still pending when this function returns is
  // dropped along with it.
  QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
  // Until its first frame the window is see-through where the desktop composes
  // windows: a mapped window shows black there before it has drawn.
  const double opacity = window->windowOpacity();
  window->setWindowOpacity(0.0);
  window->show();
  if (!shown) loop.exec();
  // The handler refers to local variables and must not outlive the wait.
  QObject::disconnect(connection);
  // Restored after a timeout too, so the window never stays invisible.
  window->setWindowOpacity(opacity);
  finish(window);
  return shown;
}

void SplashScreen::drawContents(QPainter* painter) {
  QPainter& p = *painter;
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  QFont font = QApplication::font();
  font.setPixelSize(13);
  p.setFont(font);
  p.setPen(QColor("#c9d3de"));
  p.drawText(QPointF(40, 242), message_ + QString::fromUtf8("…"));
  const QString percent = QString("%1%").arg(std::lround(fraction_ * 100));
  p.setPen(QColor("#9aa5b1"));
  // The percentage is aligned to the bar's right end, so its start moves left as it gains digits.
  const int width = QFontMetrics(font).horizontalAdvance(percent);
  p.drawText(QPointF(BAR.right() - width, 242), percent);

  QPainterPath track;
  track.addRoundedRect(BAR, 6, 6);
  QLinearGradient track_fill(0, BAR.top(), 0, BAR.bottom());
  track_fill.setColorAt(0, QColor("#0e1216"));
  track_fill.setColorAt(1, QColor("#1f262f"));
  p.fillPath(track, track_fill);
  p.setPen(QPen(QColor(255, 255, 255, 28), 1));
  // Lies just under the bar, which ends at y = 264; the half pixel makes a line one pixel wide
  // fill a single row at scale 1. Its ends stop short by the corner radius of 6.
  p.drawLine(QPointF(46, 264.5), QPointF(514, 264.5));

  if (fraction_ > 0) {
    // At least 12 wide, twice the corner radius, so the bar keeps round ends at small fractions.
    // At 0.48 it is 230.4 wide; below 0.025 the minimum applies.
    const QRectF filled(BAR.left(), BAR.top(), std::max(12.0, BAR.width() * fraction_), BAR.height());
    QPainterPath bar;
    bar.addRoundedRect(filled, 6, 6);
    QLinearGradient bar_fill(0, filled.top(), 0, filled.bottom());
    bar_fill.setColorAt(0, GREEN);
    bar_fill.setColorAt(1, QColor(18, 138, 58));
    p.fillPath(bar, bar_fill);

    const QRectF shine_rect(filled.left() + 1.5, filled.top() + 1, filled.width() - 3, 5);
    QPainterPath shine;
    shine.addRoundedRect(shine_rect, 3, 3);
    QLinearGradient shine_fill(0, filled.top(), 0, filled.center().y());
    shine_fill.setColorAt(0, QColor(255, 255, 255, 120));
    shine_fill.setColorAt(1, QColor(255, 255, 255, 10));
    p.fillPath(shine, shine_fill);

    p.setPen(QPen(QColor(0, 70, 25, 160), 1));
    // Without this, drawPath would also fill the outline with whatever brush the painter holds.
    p.setBrush(Qt::NoBrush);
    p.drawPath(bar);
  }
  p.restore();
}

// Each stage is announced with the sum of the shares before it, so the bar stands at 0, 0.08,
// 0.23, 0.48 and 0.73 while the stages run, and at 0.85 after them. A failed stage still adds its
// share.
void load_with_progress(SplashScreen* splash) {
  double total = 0.0;
  for (const StartupStep& step : STEPS) {
    if (splash != nullptr) splash->progress(total, step.message);
    try {
      step.load();
    } catch (const std::exception& error) {
      // A warm-up that fails only means its facility sets itself up on first use.
      qWarning("Start-up stage \"%s\" failed: %s", step.message, error.what());
    }
    total += step.share;
  }
  if (splash != nullptr) splash->progress(total, "Opening the window");
}

}  // namespace tovrik
