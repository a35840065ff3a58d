#pragma once
// Keeps a window test's settings away from the user's own: the Qt settings store of
// this process is pointed at a fresh temporary folder while the fixture lives.
#include <QSettings>
#include <QTemporaryDir>

namespace tovrik::testing {

class SettingsSandbox {
 public:
  SettingsSandbox() {
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir_.path());
  }

 private:
  QTemporaryDir dir_;
};

}  // namespace tovrik::testing
