/*
 * Checks the splash screen from its drawing to its handover to the main window. Progress calls set
 * a fraction and a message, which drawContents paints; the tests read these back through
 * accessors, through a subclass that records repaints, or as pixels of an image. The pixel
 * positions rest on a card 560 wide and a bar running from about x = 40 to 520.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QTest>

#include "support/qt_app.h"
#include "tovrik/main_window.h"
#include "tovrik/splash.h"
#include "tovrik/view.h"

using namespace tovrik;

TOVRIK_QT_TEST_APPLICATION();

namespace {

// Records what every repaint draws.
class RecordingSplash : public SplashScreen {
 public:
  RecordingSplash() : SplashScreen("0.1.1") {}
  std::vector<std::pair<int, std::string>> shown;

 protected:
  void drawContents(QPainter* painter) override {
    SplashScreen::drawContents(painter);
    // Whole percentages let the test compare with ==, which sums of fractional shares would not
    // allow reliably.
    shown.emplace_back(static_cast<int>(std::lround(fraction() * 100)), message().toStdString());
  }
};

// The using-declaration makes the protected drawContents public, so contents_at can hand it a
// painter of its own without showing a window.
class OpenSplash : public SplashScreen {
 public:
  OpenSplash() : SplashScreen("0.1.1") {}
  using SplashScreen::drawContents;
};

// The contents drawn over a blank canvas at a fraction.
QImage contents_at(double fraction) {
  OpenSplash splash;
  splash.progress(fraction, "Loading");
  QImage image(560, 300, QImage::Format_ARGB32);
  // Black is not green by is_green, so a green pixel found later was painted by drawContents.
  image.fill(Qt::black);
  QPainter painter(&image);
  splash.drawContents(&painter);
  return image;
}

// Green must beat red by more than 40, so white and grey do not count however bright they are.
bool is_green(QRgb pixel) { return qGreen(pixel) > 100 && qGreen(pixel) > qRed(pixel) + 40; }

}  // namespace

TEST(Splash, StagesAddUpAndLeaveTheWindowItsShare) {
  double total = 0;
  for (const StartupStep& step : STEPS) total += step.share;
  EXPECT_NEAR(total, 0.85, 1e-12);
  EXPECT_NEAR(total + WINDOW_SHARE, 1.0, 1e-12);
}

TEST(Splash, LoadWithProgressShowsEveryStage) {
  RecordingSplash splash;
  splash.show();
  // Waits until the window is on screen, then drops the paints that showing it caused, so the
  // record starts with the loading itself.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&splash));
  splash.shown.clear();
  load_with_progress(&splash);
  std::vector<std::pair<int, std::string>> distinct;
  // One state may be painted several times in a row, so neighbouring repeats are merged. A stage
  // that came back later would still show up as an extra entry.
  for (const auto& shown : splash.shown)
    if (distinct.empty() || distinct.back() != shown) distinct.push_back(shown);
  // The percentage beside a message is what was done before that stage: 23 is the first two
  // shares, 8 + 15. The last entry, 85, leaves the rest to the window.
  const std::vector<std::pair<int, std::string>> expected{
      {0, "Loading numerics"},   {8, "Loading the 3D engine"}, {23, "Connecting the 3D view"},
      {48, "Loading mesh tools"}, {73, "Loading Tovrik tools"}, {85, "Opening the window"}};
  EXPECT_EQ(distinct, expected);
}

TEST(Splash, RunsWithoutADisplayToo) { load_with_progress(nullptr); }

TEST(Splash, ProgressClampsAndKeepsTheMessage) {
  SplashScreen splash("0.1.1");
  EXPECT_EQ(splash.fraction(), 0.0);
  EXPECT_EQ(splash.message(), "Starting");
  splash.progress(1.7, "Done");
  EXPECT_EQ(splash.fraction(), 1.0);
  EXPECT_EQ(splash.message(), "Done");
  // The fraction follows the latest call, even downwards from 1, and is held at 0.
  splash.progress(-0.5, "Back");
  EXPECT_EQ(splash.fraction(), 0.0);
}

TEST(Splash, EmptyTrackAtZeroAndAFullCircleAtOnePercent) {
  // The bar's row, through its middle; the track alone is dark.
  const int y = 258;
  const QImage zero = contents_at(0.0);
  for (int x = 40; x < 520; ++x) ASSERT_FALSE(is_green(zero.pixel(x, y))) << x;
  const QImage one = contents_at(0.01);
  int green = 0;
  for (int x = 40; x < 520; ++x) green += is_green(one.pixel(x, y)) ? 1 : 0;
  // One percent of 480 columns is under 5 pixels, yet 9 to 13 must be green: the fill starts as a
  // whole circle instead of a sliver.
  EXPECT_GE(green, 9);
  EXPECT_LE(green, 13);
  const QImage full = contents_at(1.0);
  // Both columns lie 5 pixels inside the bar's ends.
  EXPECT_TRUE(is_green(full.pixel(515, y)));
  EXPECT_TRUE(is_green(full.pixel(45, y)));
}

TEST(Splash, CardIsRoundedAndTransparentOutside) {
  SplashScreen splash("0.1.1");
  const QImage card = splash.pixmap().toImage();
  // The pixmap is measured in device pixels, so on a high-density display each logical position
  // below is multiplied by this ratio.
  const double ratio = splash.pixmap().devicePixelRatio();
  EXPECT_EQ(card.width(), static_cast<int>(560 * ratio));
  EXPECT_EQ(qAlpha(card.pixel(1, 1)), 0);
  EXPECT_EQ(qAlpha(card.pixel(card.width() / 2, card.height() / 2)), 255);
  // The logo's glow greens the card beside the logo, not far from it on the same row.
  const QRgb glow = card.pixel(static_cast<int>(40 * ratio), static_cast<int>(112 * ratio));
  const QRgb plain = card.pixel(static_cast<int>(530 * ratio), static_cast<int>(112 * ratio));
  // Green minus red measures the tint apart from the brightness, and the margin of 4 keeps a tiny
  // colour difference from passing as a glow.
  EXPECT_GT(qGreen(glow) - qRed(glow), qGreen(plain) - qRed(plain) + 4);
}

// The splash stays until the window has drawn its first frame, so it never stands
// over a black, unpainted window, and what opens next opens in a drawn window.
TEST(Splash, GoesOnceTheWindowHasDrawnItsFirstFrame) {
  SplashScreen splash("0.1.1");
  splash.show();
  tovrik::MainWindow window;
  int frames = 0;
  // An opacity lies between 0 and 1, so -1 remaining here means that no frame was reported.
  double opacity_then = -1.0;
  // Connected before show_window, since the first frame is expected during that call. Only that
  // frame records the opacity; later ones may come once the window is opaque.
  QObject::connect(window.plotter, &View::frame_shown, [&] {
    if (frames++ == 0) opacity_then = window.windowOpacity();
  });
  EXPECT_TRUE(splash.show_window(&window, window.plotter));
  // No events are processed between the call and this check, so show_window itself must have
  // waited for the frame.
  EXPECT_GE(frames, 1);
  EXPECT_EQ(opacity_then, 0.0);  // see-through until then
  EXPECT_EQ(window.windowOpacity(), 1.0);
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(splash.isVisible());
}
