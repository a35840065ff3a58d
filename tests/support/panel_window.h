#pragma once
// The real main window for tests of its tool panels, with the helpers those tests
// share.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <QApplication>
#include <QListWidget>
#include <QStatusBar>
#include <QTest>
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "tovrik/core/commands.h"
#include "tovrik/cut_tool.h"
#include "tovrik/main_window.h"
#include "tovrik/transform_tool.h"

namespace tovrik::testing {

// A placement that moves by (x, y, z).
inline Matrix4 shifted(double x, double y, double z) {
  Matrix4 m = Matrix4::Identity();
  m.block<3, 1>(0, 3) = Vector3(x, y, z);
  return m;
}

// The unit cube without its top face, scaled to `side`: one square hole of that
// diameter.
inline Mesh open_box(double side) {
  MeshBuffers b = to_buffers(open_cube());
  b.points *= side;
  return mesh_from_buffers(b);
}

class PanelWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<MainWindow>();
    window->resize(1000, 700);
  }

  void TearDown() override { window.reset(); }

  // Adds an object as one undo step and returns its id.
  std::string add(const std::string& name, const Mesh& mesh, Units units = Units::MILLIMETER) {
    auto command = std::make_shared<AddObjectCommand>(name, mesh, units);
    window->undo_stack.push(command);
    return command->object->id();
  }

  void show() {
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QApplication::processEvents();
  }

  // Lets the panels' deferred refreshes run.
  static void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }

  // Makes the object's row of the Scene list current (and so the object active); none
  // leaves no row current.
  void select(const std::optional<std::string>& id) {
    window->scene_list->setCurrentItem(nullptr);
    for (int row = 0; id && row < window->scene_list->count(); ++row)
      if (window->scene_list->item(row)->data(Qt::UserRole).toString().toStdString() == *id)
        window->scene_list->setCurrentRow(row);
  }

  QString status() const { return window->statusBar()->currentMessage(); }

  // Lets the job poll collect every job (at most half a minute).
  void finish_jobs() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (window->jobs.busy() && std::chrono::steady_clock::now() < end) {
      QApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    QApplication::processEvents();
  }

  // Processes events, the job poll and the panels' timers included, until the
  // condition holds (at most half a minute); returns whether it does.
  static bool wait_until(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition() && std::chrono::steady_clock::now() < end) {
      QApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
  }

  std::unique_ptr<MainWindow> window;
};

}  // namespace tovrik::testing
