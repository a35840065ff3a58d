/*
 * Checks the drawn toolbar icons at three levels: the small colour and timing helpers, the
 * rendering of every drawing in the two tables, and the hover animation on a button. The link
 * between them is that progress 0 and progress 1 give the same pixels as the still icon, so an
 * animation can start, loop and stop without a jump. The hover tests send events to the button and
 * set the animation's time by hand, so they don't wait for a clock.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QEnterEvent>
#include <QImage>
#include <QToolButton>
#include <QVariantAnimation>

#include "support/qt_app.h"
#include "tovrik/icons.h"

using namespace tovrik;

TOVRIK_QT_TEST_APPLICATION();

namespace {

const IconColours TWO_TONE{QColor("#4a9eff"), QColor("#e8f2ff")};

std::vector<NamedDrawing> all_drawings() {
  std::vector<NamedDrawing> all(std::begin(TOP_DRAWINGS), std::end(TOP_DRAWINGS));
  all.insert(all.end(), std::begin(STRIP_DRAWINGS), std::end(STRIP_DRAWINGS));
  return all;
}

// The size is in logical pixels, so 30 at ratio 2 gives an image 60 wide. QImage equality also
// compares the format, hence the conversion to one common format.
QImage pixels_of(const QIcon& icon, int size, double ratio = 1.0) {
  return icon.pixmap(QSize(size, size), ratio).toImage().convertToFormat(
      QImage::Format_ARGB32_Premultiplied);
}

}  // namespace

TEST(Icons, KitFunctions) {
  // Zero at both ends and outside them, with the peak of 1 halfway. The 0.5 at a quarter rules out
  // a plain half sine, which would give 0.707.
  EXPECT_EQ(wave(0.0), 0.0);
  EXPECT_EQ(wave(1.0), 0.0);
  EXPECT_EQ(wave(-0.5), 0.0);
  EXPECT_EQ(wave(1.5), 0.0);
  EXPECT_DOUBLE_EQ(wave(0.5), 1.0);
  EXPECT_NEAR(wave(0.25), 0.5, 1e-12);

  QColor half("#80ff0000");
  // Replaces the alpha from the string, 0x80 or 128 / 255 = 0.502, with an even half.
  half.setAlphaF(0.5f);
  EXPECT_NEAR(faded(half, 2.0).alphaF(), 0.5, 1e-3) << "a factor above 1 keeps the opacity";
  EXPECT_NEAR(faded(half, 0.5).alphaF(), 0.25, 1e-3);
  EXPECT_NEAR(faded(half, -1.0).alphaF(), 0.0, 1e-3);

  const QColor a("#000000"), b("#ffffff");
  EXPECT_EQ(mixed(a, b, 0.0), a);
  EXPECT_EQ(mixed(a, b, 1.0), b);
  EXPECT_NEAR(mixed(a, b, 0.5).redF(), 0.5, 1e-3);

  EXPECT_EQ(polygon({{1, 2}, {3, 4}}).size(), 2);
}

TEST(Icons, TablesHoldEveryName) {
  // The counts are fixed, so adding or removing a drawing means changing them here too.
  EXPECT_EQ(std::size(TOP_DRAWINGS), 22u);
  EXPECT_EQ(std::size(STRIP_DRAWINGS), 14u);
  // A name used twice for different drawings would fail here, as the lookup can return only one of
  // them.
  for (const auto& entry : all_drawings()) EXPECT_EQ(find_drawing(entry.name), entry.drawing);
  EXPECT_EQ(find_drawing("nothing"), nullptr);
}

// Every loop starts and ends on the still icon, and the drawing does move in between.
TEST(Icons, LoopStartsAndEndsOnTheStillIcon) {
  for (const auto& [name, drawing] : all_drawings()) {
    SCOPED_TRACE(std::string(name));
    for (int pixels : {30, 60, 90}) {
      const QImage still = render_drawing(drawing, pixels, TWO_TONE);
      // The still image leaves the progress out; giving 0 must mean the same.
      EXPECT_EQ(render_drawing(drawing, pixels, TWO_TONE, 0.0), still);
      EXPECT_EQ(render_drawing(drawing, pixels, TWO_TONE, 1.0), still) << pixels << " px";
    }
    const QImage still = render_drawing(drawing, 64, TWO_TONE);
    EXPECT_NE(render_drawing(drawing, 64, TWO_TONE, 0.3), still) << "no motion";
    // Something is drawn, and inside the canvas.
    EXPECT_FALSE(still.isNull());
    // Both loops stop at the first pixel that isn't fully transparent.
    bool any = false;
    for (int y = 0; y < 64 && !any; ++y)
      for (int x = 0; x < 64 && !any; ++x) any = qAlpha(still.pixel(x, y)) > 0;
    EXPECT_TRUE(any);
  }
}

TEST(Icons, IconAndFramePixmapsAgree) {
  // Differs from the normal colours, so a disabled pixmap drawn with the wrong set would be
  // noticed.
  const IconColours disabled{QColor("#56606c"), QColor("#3e4650")};
  for (const auto& [name, drawing] : all_drawings()) {
    SCOPED_TRACE(std::string(name));
    const QIcon icon = drawn_icon(drawing, 30, TWO_TONE, disabled);
    for (double ratio : {1.0, 2.0}) {
      const QImage still = pixels_of(icon, 30, ratio);
      EXPECT_EQ(still.width(), static_cast<int>(30 * ratio));
      EXPECT_EQ(pixels_of(drawn_frame(drawing, 30, TWO_TONE, 0.0, ratio), 30, ratio), still);
      EXPECT_EQ(pixels_of(drawn_frame(drawing, 30, TWO_TONE, 1.0, ratio), 30, ratio), still);
    }
    const QImage grey =
        icon.pixmap(QSize(30, 30), 1.0, QIcon::Disabled).toImage().convertToFormat(
            QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(grey, render_drawing(drawing, 30, disabled));
  }
  // A fractional ratio: 30 × 1.5 = 45 device pixels, with the ratio kept on the pixmap so that it
  // still measures 30 in the layout.
  const QPixmap frame = drawn_frame(find_drawing("open"), 30, TWO_TONE, 0.5, 1.5).pixmap(
      QSize(30, 30), 1.5);
  EXPECT_EQ(frame.width(), 45);
  EXPECT_DOUBLE_EQ(frame.devicePixelRatio(), 1.5);
}

namespace {

// The action and the animation are children of the button, which deletes them, so the fixture
// holds plain pointers.
class HoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    action = new QAction("Grow", &button);
    action->setIcon(drawn_icon(find_drawing("grow"), 28, TWO_TONE, TWO_TONE));
    button.setDefaultAction(action);
    hover = new HoverAnimation(&button, action, find_drawing("grow"), 28, TWO_TONE);
  }

  void send(QEvent::Type type) {
    // Qt's widget code treats an Enter event as a QEnterEvent, so a plain QEvent of that type
    // won't do. sendEvent() delivers at once, and the state can be checked on the next line.
    if (type == QEvent::Enter) {
      QEnterEvent event(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
      QApplication::sendEvent(&button, &event);
    } else {
      QEvent event(type);
      QApplication::sendEvent(&button, &event);
    }
  }

  QAbstractAnimation::State state() const { return hover->animation()->state(); }

  QToolButton button;
  QAction* action = nullptr;
  HoverAnimation* hover = nullptr;
};

}  // namespace

TEST_F(HoverTest, EnterLoopsLeaveFinishesTheLoopInProgress) {
  EXPECT_EQ(hover->parent(), &button);
  EXPECT_EQ(hover->animation()->duration(), HOVER_CYCLE_MS);
  send(QEvent::Enter);
  EXPECT_EQ(state(), QAbstractAnimation::Running);
  // In Qt a loop count of -1 means looping without end.
  EXPECT_EQ(hover->animation()->loopCount(), -1);
  hover->animation()->setCurrentTime(HOVER_CYCLE_MS + 400);  // in the second loop
  EXPECT_NE(button.icon().cacheKey(), action->icon().cacheKey()) << "a frame is shown";
  send(QEvent::Leave);
  EXPECT_EQ(state(), QAbstractAnimation::Running) << "the loop in progress goes on";
  // Leaving sets the count to the loops begun so far: the second is running, so the animation ends
  // with it.
  EXPECT_EQ(hover->animation()->loopCount(), 2);
  send(QEvent::Enter);
  EXPECT_EQ(hover->animation()->loopCount(), -1) << "entering again loops on";
  // Hiding the button ends the looping just as leaving does.
  send(QEvent::Hide);
  EXPECT_EQ(hover->animation()->loopCount(), 2);
  // The end of two loops is the whole length now, so reaching it stops the animation.
  hover->animation()->setCurrentTime(2 * HOVER_CYCLE_MS);
  EXPECT_EQ(state(), QAbstractAnimation::Stopped);
  EXPECT_EQ(button.icon().cacheKey(), action->icon().cacheKey()) << "the still icon is back";
}

TEST_F(HoverTest, DisabledButtonsNeverAnimate) {
  send(QEvent::Enter);
  hover->animation()->setCurrentTime(300);
  ASSERT_EQ(state(), QAbstractAnimation::Running);
  // Unlike leaving, disabling stops in mid-loop and puts the still icon back at once. The button
  // follows because this is its default action.
  action->setEnabled(false);
  EXPECT_EQ(state(), QAbstractAnimation::Stopped);
  EXPECT_EQ(button.icon().cacheKey(), action->icon().cacheKey());
  send(QEvent::Leave);
  send(QEvent::Enter);
  EXPECT_EQ(state(), QAbstractAnimation::Stopped) << "entering a disabled button starts nothing";
  action->setEnabled(true);
  // Enabling alone starts nothing, even though the last event sent was an Enter.
  EXPECT_EQ(state(), QAbstractAnimation::Stopped);
}
