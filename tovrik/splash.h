#pragma once
// The start-up splash: a card with the logo, the name and the version, and a
// progress bar that moves while the program warms up its facilities stage by stage.
#include <array>
#include <functional>

#include <QSplashScreen>
#include <QString>

class QPainter;
class QWidget;

namespace tovrik {

class View;

// One start-up stage: its share of the bar, its message and the warm-up it runs.
struct StartupStep {
  double share;
  const char* message;
  void (*load)();
};

// The five stages; their shares add up to 0.85.
extern const std::array<StartupStep, 5> STEPS;
// The share of the bar left for building and showing the window.
inline constexpr double WINDOW_SHARE = 0.15;

class SplashScreen : public QSplashScreen {
 public:
  explicit SplashScreen(const QString& version);

  // Clamps the fraction to 0 … 1, stores both, repaints at once and processes
  // pending events (the stages block the event loop between calls).
  void progress(double fraction, const QString& message);

  // Shows the window, see-through until its 3D view has put its first frame on
  // screen, and then closes the splash; events are processed meanwhile (at most
  // `timeout_ms`). So the splash never stands over an unpainted, black window, and
  // whatever opens next opens in a window that shows it. True when the frame was
  // shown in time.
  bool show_window(QWidget* window, View* view, int timeout_ms = 5000);

  double fraction() const { return fraction_; }
  const QString& message() const { return message_; }

 protected:
  void drawContents(QPainter* painter) override;

 private:
  double fraction_ = 0.0;
  QString message_ = "Starting";
};

// Runs the five stages, moving the splash's bar; without a splash they run without
// display.
void load_with_progress(SplashScreen* splash);

}  // namespace tovrik
