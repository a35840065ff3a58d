/*
 * Drives a live View with Qt events and VTK camera calls, then judges it by pixels, depth values,
 * camera state and picks. The fixture waits until a 400 by 300 window is exposed, so drawing has a
 * real surface. Tests that need a scene add a mesh, place the camera, fit it to the mesh's bounds
 * and render before they sample anything. Pixels are read along two paths: capture returns the
 * rendered frame, while grabFramebuffer returns what went through the widget's own painting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>

#include <QApplication>
#include <QImageReader>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkPolyData.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>

#include "support/fixtures.h"
#include "support/qt_app.h"
#include "tovrik/view.h"

using namespace tovrik;
using tovrik::testing::closed_cube;
using tovrik::testing::grid;

TOVRIK_QT_TEST_APPLICATION();

namespace {

// The channels are 34, 40 and 49, so a centre pixel that shows only background fails both the
// above-100 and the below-30 checks.
const QColor BACKGROUND("#222831");

// Each test gets a new View, so camera moves and actors from one test can't reach the next.
class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    view = std::make_unique<View>();
    view->resize(400, 300);
    view->set_background(BACKGROUND);
    view->show();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so nothing is drawn into a
    // window that never appeared.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    // Works off the pending resize and paint events, so the tests start from a settled window.
    QApplication::processEvents();
  }

  // A unit cube at the origin, seen from the front.
  vtkActor* show_cube(const QColor& color) {
    cube = closed_cube(1.0);
    DrawStyle style;
    style.color = color;
    vtkActor* actor = view->add_mesh(cube, "cube", style);
    vtkCamera* camera = view->camera();
    // The camera looks along +Y with Z up, which makes the cube's face at Y = 0 the one in the
    // middle of the frame.
    camera->SetPosition(0.5, -5, 0.5);
    camera->SetFocalPoint(0.5, 0.5, 0.5);
    camera->SetViewUp(0, 0, 1);
    // The six numbers are bounds in VTK's order: lowest and highest X, then Y, then Z.
    view->reset_camera({0, 1, 0, 1, 0, 1});
    view->render();
    return actor;
  }

  // The button argument is the one whose state changes, and held is what remains down afterwards:
  // a move has no button but holds the left one, a release names the left one and holds none.
  // sendEvent delivers at once, so the event may live on the stack.
  void send_mouse(QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held) {
    QMouseEvent event(type, QPointF(at), view->mapToGlobal(QPointF(at)), button, held,
                      Qt::NoModifier);
    QApplication::sendEvent(view.get(), &event);
  }

  std::unique_ptr<View> view;
  Mesh cube;
};

// Compares channel by channel and ignores alpha, which is why the tests for an opaque frame check
// qAlpha separately.
bool near_colour(QRgb pixel, const QColor& expected, int tolerance = 3) {
  return std::abs(qRed(pixel) - expected.red()) <= tolerance &&
         std::abs(qGreen(pixel) - expected.green()) <= tolerance &&
         std::abs(qBlue(pixel) - expected.blue()) <= tolerance;
}

}  // namespace

TEST_F(ViewTest, RenderedFrameShowsTheScene) {
  show_cube(QColor(255, 0, 0));
  const QImage frame = view->capture(1);
  ASSERT_FALSE(frame.isNull());
  EXPECT_EQ(frame.width(), view->frame_size()[0]);
  const QRgb centre = frame.pixel(frame.width() / 2, frame.height() / 2);
  // Shading may darken the face, so the centre only has to be clearly red, while the background
  // corner must match its colour closely.
  EXPECT_GT(qRed(centre), 100);
  EXPECT_LT(qGreen(centre), 30);
  EXPECT_LT(qBlue(centre), 30);
  EXPECT_TRUE(near_colour(frame.pixel(frame.width() - 3, frame.height() - 3), BACKGROUND));

  // What Qt shows went through paintGL's blit: opaque, same picture.
  const QImage shown = view->grabFramebuffer();
  ASSERT_FALSE(shown.isNull());
  const QRgb shown_centre = shown.pixel(shown.width() / 2, shown.height() / 2);
  EXPECT_EQ(qAlpha(shown_centre), 255);
  EXPECT_GT(qRed(shown_centre), 100);
  EXPECT_LT(qGreen(shown_centre), 30);
  const QRgb shown_corner = shown.pixel(shown.width() - 3, 3);
  EXPECT_EQ(qAlpha(shown_corner), 255);
  EXPECT_TRUE(near_colour(shown_corner, BACKGROUND));
}

// A see-through object over the background still leaves an opaque frame.
TEST_F(ViewTest, TranslucentObjectsLeaveTheShownFrameOpaque) {
  cube = closed_cube(1.0);
  DrawStyle style;
  style.color = QColor(0, 0, 255);
  style.opacity = 0.3;
  view->add_mesh(cube, "glass", style);
  view->camera()->SetPosition(0.5, -5, 0.5);
  view->camera()->SetFocalPoint(0.5, 0.5, 0.5);
  view->camera()->SetViewUp(0, 0, 1);
  view->reset_camera({0, 1, 0, 1, 0, 1});
  view->render();
  const QImage shown = view->grabFramebuffer();
  ASSERT_FALSE(shown.isNull());
  const QRgb centre = shown.pixel(shown.width() / 2, shown.height() / 2);
  EXPECT_EQ(qAlpha(centre), 255);
  // An unshaded blue layer at 0.3 over the background's 49 gives 0.3 × 255 + 0.7 × 49, about 111,
  // so a blue above 49 shows that the cube was blended in.
  EXPECT_GT(qBlue(centre), qBlue(BACKGROUND.rgb()));
  EXPECT_EQ(qAlpha(shown.pixel(3, 3)), 255);
}

TEST_F(ViewTest, DragTurnsTheCamera) {
  show_cube(QColor(200, 200, 200));
  double before[3];
  // This overload copies the position; the pointer that the other one returns would show the
  // camera's later position after the drag.
  view->camera()->GetPosition(before);
  const QPoint start(200, 150);
  send_mouse(QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
  // Ten small moves lead from (200, 150) to (280, 180), where the button is then released, so the
  // release itself adds no distance.
  for (int step = 1; step <= 10; ++step)
    send_mouse(QEvent::MouseMove, start + QPoint(8 * step, 3 * step), Qt::NoButton, Qt::LeftButton);
  send_mouse(QEvent::MouseButtonRelease, start + QPoint(80, 30), Qt::LeftButton, Qt::NoButton);
  double after[3], focal[3];
  view->camera()->GetPosition(after);
  view->camera()->GetFocalPoint(focal);
  const double moved = std::hypot(after[0] - before[0], after[1] - before[1], after[2] - before[2]);
  EXPECT_GT(moved, 0.5);
  // A turn about the focal point keeps the distance.
  EXPECT_NEAR(std::hypot(after[0] - focal[0], after[1] - focal[1], after[2] - focal[2]),
              std::hypot(before[0] - 0.5, before[1] - 0.5, before[2] - 0.5), 1e-6);
}

TEST_F(ViewTest, WheelZoomsAndKeysAreNotForwarded) {
  vtkActor* actor = show_cube(QColor(200, 200, 200));
  const double distance = view->camera()->GetDistance();
  // An angle delta of 120 is one notch of an ordinary wheel, turned away from the user, and must
  // bring the camera closer. The pixel delta is left empty, as with a plain mouse.
  QWheelEvent wheel(QPointF(200, 150), view->mapToGlobal(QPointF(200, 150)), QPoint(), QPoint(0, 120),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(view.get(), &wheel);
  EXPECT_LT(view->camera()->GetDistance(), distance);

  // VTK's styles would switch to wireframe on "w"; the view keeps keys to itself.
  QTest::keyClick(view.get(), Qt::Key_W);
  EXPECT_EQ(actor->GetProperty()->GetRepresentation(), VTK_SURFACE);
}

// Projects the centre of a known triangle to the display and picks there, so the expected cell
// number comes from the mesh itself. The cells tried include the first and the last of the 32.
TEST_F(ViewTest, CellPickerFindsTheTriangleUnderThePixel) {
  Mesh plate = grid(4);  // 32 triangles over [0,1]^2 at Z = 0
  vtkActor* actor = view->add_mesh(plate, "plate");
  vtkCamera* camera = view->camera();
  camera->SetPosition(0.5, 0.5, 5);
  camera->SetFocalPoint(0.5, 0.5, 0);
  camera->SetViewUp(0, 1, 0);
  view->reset_camera({0, 1, 0, 1, 0, 0});
  view->render();
  for (vtkIdType cell : {0, 7, 13, 31}) {
    const vtkIdType* ids;
    vtkIdType count;
    plate->GetCellPoints(cell, count, ids);
    double centre[3] = {0, 0, 0}, p[3];
    for (int k = 0; k < 3; ++k) {
      plate->GetPoint(ids[k], p);
      for (int a = 0; a < 3; ++a) centre[a] += p[a] / 3;
    }
    vtkRenderer* renderer = view->renderer();
    // The fourth value is the homogeneous coordinate; 1 marks a point rather than a direction.
    renderer->SetWorldPoint(centre[0], centre[1], centre[2], 1.0);
    renderer->WorldToDisplay();
    const double* display = renderer->GetDisplayPoint();
    auto hit = view->pick_cell(display[0], display[1]);
    // Fatal, because the lines below dereference the hit.
    ASSERT_TRUE(hit.has_value()) << "cell " << cell;
    EXPECT_EQ(hit->cell, cell);
    EXPECT_EQ(hit->prop, actor);
    EXPECT_NEAR(hit->position[2], 0.0, 1e-6);
  }
  // Display (2, 2) lies in the lower left corner, outside the plate, and a miss must come back as
  // an empty result.
  EXPECT_FALSE(view->pick_cell(2, 2).has_value());
}

TEST_F(ViewTest, CaptureAtTwiceTheSize) {
  show_cube(QColor(0, 0, 255));
  const auto size = view->frame_size();
  const QImage image = view->capture(2);
  // The sizes are fatal checks because the pixel positions below are computed from them.
  ASSERT_EQ(image.width(), 2 * size[0]);
  ASSERT_EQ(image.height(), 2 * size[1]);
  const QRgb centre = image.pixel(image.width() / 2, image.height() / 2);
  EXPECT_GT(qBlue(centre), 100);
  EXPECT_LT(qRed(centre), 30);
  EXPECT_TRUE(near_colour(image.pixel(image.width() - 4, 4), BACKGROUND));
  // The camera is back where it was: a plain capture matches the frame before.
  const QImage again = view->capture(1);
  EXPECT_GT(qBlue(again.pixel(again.width() / 2, again.height() / 2)), 100);
}

TEST_F(ViewTest, DepthBufferSeesTheSurface) {
  show_cube(QColor(200, 200, 200));
  int width = 0, height = 0;
  const std::vector<float> depth = view->depth_buffer(width, height);
  ASSERT_EQ(depth.size(), static_cast<std::size_t>(width) * height);
  ASSERT_GT(width, 0);
  // The depths are stored row by row, so the centre of a 400 by 300 buffer is at 150 × 400 + 200 =
  // 60200. A depth of 1 is the far plane: a covered pixel lies below it and an empty one stays
  // exactly there.
  EXPECT_LT(depth[(height / 2) * width + width / 2], 1.0f);
  EXPECT_FLOAT_EQ(depth[(height - 2) * width + width - 2], 1.0f);
}

// Adding under a name already in use replaces the actor: the lookup gives the new one, the
// renderer drops the old one and the name is listed once. Removing reports whether there was
// anything to remove.
TEST_F(ViewTest, ActorsByName) {
  Mesh mesh = closed_cube();
  vtkActor* first = view->add_mesh(mesh, "part");
  EXPECT_EQ(view->actor("part"), first);
  vtkActor* second = view->add_mesh(mesh, "part");
  EXPECT_EQ(view->actor("part"), second);
  EXPECT_FALSE(view->renderer()->HasViewProp(first));
  EXPECT_EQ(view->actor_names(), std::vector<std::string>{"part"});
  EXPECT_TRUE(view->remove_actor("part"));
  EXPECT_FALSE(view->remove_actor("part"));
  EXPECT_EQ(view->actor("part"), nullptr);
  EXPECT_FALSE(view->renderer()->HasViewProp(second));
}

// Calls after close_view must return normally; capture signals that there is no picture with a
// null image, which callers have to check for.
TEST_F(ViewTest, ClosedViewDrawsNothingAndSurvivesCalls) {
  show_cube(QColor(200, 200, 200));
  view->close_view();
  EXPECT_TRUE(view->is_closed());
  view->render();
  EXPECT_TRUE(view->capture(1).isNull());
}

TEST_F(ViewTest, DisplayAndViewCoordinatesConvertBothWays) {
  show_cube(QColor(200, 200, 200));
  for (const Vector3& point : {Vector3(0.5, 0.0, 0.5), Vector3(0.0, 0.0, 0.0), Vector3(1.0, 1.0, 1.0)}) {
    // The display point carries a depth from 0 to 1 as its z. Without it a pixel would stand for a
    // whole line of sight, and the way back to one world point would be lost.
    const Vector3 display = view->world_to_display(point);
    EXPECT_GE(display.z(), 0.0);
    EXPECT_LE(display.z(), 1.0);
    EXPECT_LT((view->display_to_world(display.x(), display.y(), display.z()) - point).norm(), 1e-6);
  }
  // The cube's front face is where the picker finds it.
  const Vector3 front = view->world_to_display(Vector3(0.5, 0.0, 0.5));
  // Picking takes the same display coordinates that world_to_display returns, with no flip or
  // scaling in between.
  const auto hit = view->pick_cell(front.x(), front.y());
  ASSERT_TRUE(hit.has_value());
  EXPECT_NEAR(hit->position[1], 0.0, 1e-6);
}

// The suffix chooses the format whatever its case, hence "view.JPEG", and the scale multiplies the
// frame size in both directions.
TEST_F(ViewTest, ScreenshotsAtAScaleInTheFormatOfTheName) {
  show_cube(QColor(0, 0, 255));
  const auto folder = tovrik::testing::make_temp_dir("view-screenshots");
  const auto size = view->frame_size();
  for (const auto& [name, format] : {std::pair{"view.png", "png"}, std::pair{"view.JPEG", "jpeg"}}) {
    const QString path = QString::fromStdString((folder / name).string());
    view->save_screenshot(path, 2);
    QImageReader reader(path);
    EXPECT_EQ(reader.format().toStdString(), format);
    const QImage image = reader.read();
    EXPECT_EQ(image.width(), 2 * size[0]);
    EXPECT_EQ(image.height(), 2 * size[1]);
  }
  // The folder "missing" is never created, so the write must fail with an exception and not pass
  // silently.
  EXPECT_THROW(view->save_screenshot(QString::fromStdString((folder / "missing" / "view.png").string())),
               std::runtime_error);
  std::filesystem::remove_all(folder);
}
