#pragma once
// A fixture that builds the real main window for a test, with helpers to show it,
// read back its frames and stand in for a tool panel. Include qt_app.h's
// TOVRIK_QT_TEST_APPLICATION() once in the test file.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QTest>
#include <gtest/gtest.h>
#include <vtkActor.h>
#include <vtkMatrix4x4.h>
#include <vtkProperty.h>

#include "tovrik/main_window.h"
#include "tovrik/panels.h"
#include "tovrik/view.h"

namespace tovrik::testing {

class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<MainWindow>();
    window->resize(1000, 700);
  }
  void TearDown() override { window.reset(); }

  void show() {
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QApplication::processEvents();
  }

  // The colour at the centre of a freshly rendered frame.
  QColor centre_pixel() {
    const QImage frame = window->plotter->capture(1);
    return frame.pixelColor(frame.width() / 2, frame.height() / 2);
  }

  // Runs the job poll until `done` holds or about four seconds have passed.
  bool poll_until(const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) QTest::qWait(10);
    return done();
  }

  std::unique_ptr<MainWindow> window;
};

inline bool near_colour(const QColor& seen, const char* expected, int tolerance = 8) {
  const QColor want(expected);
  return std::abs(seen.red() - want.red()) <= tolerance && std::abs(seen.green() - want.green()) <= tolerance &&
         std::abs(seen.blue() - want.blue()) <= tolerance;
}

inline QColor actor_colour(vtkActor* actor) {
  double rgb[3];
  actor->GetProperty()->GetColor(rgb);
  return QColor::fromRgbF(static_cast<float>(rgb[0]), static_cast<float>(rgb[1]), static_cast<float>(rgb[2]));
}

inline Matrix4 user_matrix(vtkProp3D* prop) {
  Matrix4 m = Matrix4::Identity();
  if (vtkMatrix4x4* user = prop->GetUserMatrix())
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) m(r, c) = user->GetElement(r, c);
  return m;
}

inline Matrix4 translation(double x, double y, double z) {
  Matrix4 m = Matrix4::Identity();
  m.topRightCorner<3, 1>() = Eigen::Vector3d(x, y, z);
  return m;
}

// A tool panel that writes down every call the window makes on it.
class RecordingPanel : public ToolPanel {
 public:
  RecordingPanel(MainWindow* window, std::string name, std::vector<std::string>& log)
      : ToolPanel(QString::fromStdString(name), window, 300), name_(std::move(name)), log_(log) {}

  bool active() const override { return open; }
  std::optional<std::string> object_id() const override { return object; }
  bool owns_view() const override { return owner; }
  void close_tool() override {
    if (!open) return;
    open = false;
    log_.push_back(name_ + " closed");
  }
  void on_scene_event(EventKind kind, const std::string& object_id) override {
    log_.push_back(name_ + " " + event_kind_text(kind));
    if (on_event) on_event(kind, object_id);
  }
  void on_display_units_changed(Units previous) override {
    log_.push_back(name_ + " units from " + units_text(previous));
  }
  void on_selection_changed() override { log_.push_back(name_ + " selection"); }

  std::function<void(EventKind, const std::string&)> on_event;
  // Set by the test: whether the panel is open, on which object, and whether it
  // works on its object inside the view (as Sculpt, Cut and Transform do).
  bool open = false;
  std::optional<std::string> object;
  bool owner = false;

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

}  // namespace tovrik::testing
