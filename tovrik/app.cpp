#include "tovrik/app.h"

#include <malloc.h>

#include <clocale>

#include <QApplication>
#include <QLocale>
#include <QStyleFactory>

#include "tovrik/main_window.h"
#include "tovrik/spin.h"
#include "tovrik/view.h"

namespace tovrik {

QString application_style() {
  return QStringLiteral(R"(
QMainWindow, QDockWidget { background: #222831; color: #e8edf3; }
QMenuBar, QMenu, QToolBar, QListWidget, QStatusBar { background: #2c343f; color: #e8edf3; }
QToolButton:hover, QListWidget::item:selected { background: #42546a; }
QMenu::item:selected, QMenuBar::item:selected { background: #3a7bd5; color: #ffffff; }
QMenu::item:disabled { color: #6b7581; }
QDockWidget::title { background: #2c343f; padding: 5px 6px; }
QTableWidget, QTextEdit { background: #2c343f; color: #e8edf3; }
QRadioButton::indicator { width: 12px; height: 12px; border-radius: 7px;
  border: 1px solid #8a96a3; background: #2c343f; }
QRadioButton::indicator:checked { border-color: #3a7bd5;
  background: qradialgradient(cx: 0.5, cy: 0.5, fx: 0.5, fy: 0.5, radius: 0.5,
    stop: 0 #ffffff, stop: 0.4 #ffffff, stop: 0.5 #3a7bd5, stop: 1 #3a7bd5); }
QRadioButton::indicator:disabled { border-color: #4a5563; }
QPushButton[primary="true"] { background: #3a7bd5; color: #ffffff; border: 1px solid #2f6cc0;
  border-radius: 3px; padding: 3px 12px; }
QPushButton[primary="true"]:hover { background: #4a8be5; }
QPushButton[primary="true"]:pressed { background: #2f6cc0; }
QPushButton[primary="true"]:disabled { background: #34465e; color: #8a96a3; border-color: #34465e; }
QDockWidget::close-button { border-radius: 3px; padding: 2px; }
QDockWidget::close-button:hover { background: #42546a; }
)");
}

int main(int argc, char** argv) {
  // glibc would hand large freed blocks back to the system and fault them in again on
  // every frame of a big mesh (three times slower drawing); keep them.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  View::set_default_format();
  QApplication app(argc, argv);
  // Qt has set the user's locale for the C library: numbers are read and written
  // with a decimal point whatever the system says.
  std::setlocale(LC_NUMERIC, "C");
  QLocale::setDefault(NUMBERS);
  QApplication::setOrganizationName("Tovrik");
  QApplication::setApplicationName("Tovrik");
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  app.setStyleSheet(application_style());

  MainWindow window;
  window.show();
  return app.exec();
}

}  // namespace tovrik
