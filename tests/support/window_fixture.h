#pragma once
// A main window for file and project tests: its own autosave folder and settings
// store, so that no test touches the user's.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include <QApplication>
#include <QSettings>
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "tovrik/main_window.h"

namespace tovrik::testing {

class FileWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = make_temp_dir("window-files");
    autosave_folder = folder / "autosave";
    ::setenv("TOVRIK_AUTOSAVE_DIR", autosave_folder.c_str(), 1);
    QApplication::setOrganizationName("Tovrik");
    QApplication::setApplicationName("Tovrik");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString((folder / "settings").string()));
    QSettings().clear();
    window = std::make_unique<MainWindow>();
    window->resize(900, 600);
  }

  void TearDown() override {
    window.reset();
    ::unsetenv("TOVRIK_AUTOSAVE_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // Lets the job poll collect every job (at most a few seconds).
  void finish_jobs() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (window->jobs.busy() && std::chrono::steady_clock::now() < end) {
      QApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    QApplication::processEvents();
  }

  // Adds an object through the undo stack, as an import does.
  std::string add(const std::string& name, Mesh mesh, Units units = Units::MILLIMETER) {
    auto command = window->undo_stack.push(std::make_shared<AddObjectCommand>(name, mesh, units));
    return command->object->id();
  }

  std::filesystem::path folder;
  std::filesystem::path autosave_folder;
  std::unique_ptr<MainWindow> window;
};

}  // namespace tovrik::testing
