#pragma once
// The one QApplication of a window test executable, made when the tests run (not
// when they are only listed), with the view's surface format set before it.
#include <clocale>

#include <QApplication>
#include <gtest/gtest.h>

#include "tovrik/view.h"

namespace tovrik::testing {

class QtApplicationEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (QApplication::instance() != nullptr) return;
    tovrik::View::set_default_format();
    static int argc = 1;
    static char name[] = "tovrik-test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
  }
  void TearDown() override {
    delete app_;
    app_ = nullptr;
  }

 private:
  QApplication* app_ = nullptr;
};

// Registers the environment from a test file: `TOVRIK_QT_TEST_APPLICATION();`.
#define TOVRIK_QT_TEST_APPLICATION()                                             \
  [[maybe_unused]] static ::testing::Environment* const _tovrik_qt_environment = \
      ::testing::AddGlobalTestEnvironment(new ::tovrik::testing::QtApplicationEnvironment)

}  // namespace tovrik::testing
