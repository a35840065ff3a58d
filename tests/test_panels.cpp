/*
 * Checks the helpers behind the panels: warning and refusal text, the object chooser, the default
 * partner, and the tests for whether an object was merely moved or resized. Most cases build a
 * small Scene of closed cubes, change it through the scene's own calls and compare what the helper
 * then reports. The steps inside a test share one scene or widget, so each expectation depends on
 * the changes made before it. Widget tests also count signals, since a refill or rescale must not
 * look like a user's edit.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <QComboBox>
#include <QLabel>
#include <QSignalSpy>

#include "support/fixtures.h"
#include "support/qt_app.h"
#include "tovrik/core/commands.h"
#include "tovrik/core/scene.h"
#include "tovrik/panels.h"
#include "tovrik/spin.h"

using namespace tovrik;
using tovrik::testing::closed_cube;

// Qt needs a QApplication before any widget is constructed, and several tests here create labels,
// combo boxes and spin boxes.
TOVRIK_QT_TEST_APPLICATION();

namespace {

// Scales the upper-left 3x3 block and leaves the last row and column alone, so the matrix stays
// affine and the product scaled(2) * moved(5) has its translation at 10.
Matrix4 scaled(double s) {
  Matrix4 m = Matrix4::Identity();
  m.topLeftCorner<3, 3>() *= s;
  return m;
}

Matrix4 moved(double x) {
  Matrix4 m = Matrix4::Identity();
  m(0, 3) = x;
  return m;
}

}  // namespace

TEST(Warning, Markup) {
  EXPECT_EQ(warning("Careful").toStdString(), "<span style='color:#f0a04b'>⚠ Careful</span>");
}

// Three trailing stops shrink to one, and a message without a stop gains one. Text already in the
// label is kept, with a line break before the refusal; an empty label gets no leading break.
TEST(ShowRefusal, AppendsOneLineEndingInOneFullStop) {
  QLabel empty;
  show_refusal(&empty, QString("The mesh is open..."));
  EXPECT_EQ(empty.text().toStdString(),
            "<span style='color:#f0a04b'>⚠ Not applied: The mesh is open.</span>");

  QLabel report("Found 3 holes");
  show_refusal(&report, std::invalid_argument("Cancelled — nothing was changed"));
  EXPECT_EQ(report.text().toStdString(),
            "Found 3 holes<br><span style='color:#f0a04b'>⚠ Not applied: Cancelled — nothing was "
            "changed.</span>");

  // The object name reaches a rich-text label, so its "<" must be escaped or Qt would read "<b" as
  // the start of a tag.
  QLabel named;
  show_refusal(&named, ObjectLockedError("a<b"));
  EXPECT_TRUE(named.text().contains("'a&lt;b' is locked."));
}

// Both conditions must hold: the first number has to exceed 200000, and the second has to be below
// the third. So 200001 with 3 of 4 passes, while 4 of 4 fails, as does 100 with 0 of 4.
TEST(ScanInBackground, Rule) {
  EXPECT_FALSE(scan_in_background(200000, 0, 4));
  EXPECT_TRUE(scan_in_background(200001, 3, 4));
  EXPECT_FALSE(scan_in_background(200001, 4, 4));
  EXPECT_FALSE(scan_in_background(100, 0, 4));
}

TEST(FillObjectBox, KeepsTheChoiceWithoutSignals) {
  Scene scene;
  auto a = scene.add("a", closed_cube());
  auto b = scene.add("b", closed_cube());
  auto c = scene.add("c", closed_cube());
  QComboBox box;
  QSignalSpy changed(&box, &QComboBox::currentIndexChanged);
  fill_object_box(&box, scene.objects());
  ASSERT_EQ(box.count(), 3);
  EXPECT_EQ(box.itemText(1), "b");
  EXPECT_EQ(box.itemData(1).toString().toStdString(), b->id());
  EXPECT_EQ(box.currentIndex(), 0);
  box.setCurrentIndex(2);
  // Selecting index 2 emits a signal of its own; clearing the spy leaves just those caused by the
  // refills below.
  changed.clear();

  // The order becomes c, a, b. The choice follows the id stored as item data, so c stays selected
  // although its index drops from 2 to 0.
  scene.move(c->id(), 0);
  fill_object_box(&box, scene.objects());
  EXPECT_EQ(box.currentData().toString().toStdString(), c->id());
  EXPECT_EQ(box.currentIndex(), 0);

  // With the chosen object gone, the selection falls back to the first entry, again without a
  // signal.
  scene.remove(c->id());
  fill_object_box(&box, scene.objects());
  EXPECT_EQ(box.currentData().toString().toStdString(), a->id());
  EXPECT_EQ(changed.count(), 0);

  scene.clear();
  fill_object_box(&box, scene.objects());
  EXPECT_EQ(box.count(), 0);
  EXPECT_EQ(box.currentIndex(), -1);
}

TEST(PlacedScale, Table) {
  Scene scene;
  auto object = scene.add("part", closed_cube());
  EXPECT_DOUBLE_EQ(placed_scale(*object), 1.0);
  scene.set_transform(object->id(), scaled(2.0));
  EXPECT_DOUBLE_EQ(placed_scale(*object), 2.0);
  // A mirror has determinant -1, yet its scale counts as a positive 1.
  Matrix4 mirror = Matrix4::Identity();
  mirror(0, 0) = -1;
  scene.set_transform(object->id(), mirror);
  EXPECT_DOUBLE_EQ(placed_scale(*object), 1.0);
  Matrix4 turn = Matrix4::Identity();
  // AngleAxisd expects a unit axis, hence normalized(). The sines and cosines round, so the result
  // is compared within a tolerance.
  turn.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).matrix();
  scene.set_transform(object->id(), turn);
  EXPECT_NEAR(placed_scale(*object), 1.0, 1e-12);
  // Flattening Z makes the determinant 0; the expected answer is 1 and not 0.
  Matrix4 flat = Matrix4::Identity();
  flat(2, 2) = 0;
  scene.set_transform(object->id(), flat);
  EXPECT_DOUBLE_EQ(placed_scale(*object), 1.0);
}

// Combine's B, Compare's reference and Auto-Fit's fixed part: a visible object near A,
// never a hidden one while another is visible, measured across units.
TEST(DefaultPartner, AVisibleObjectNearestToA) {
  struct Object {
    const char* name;
    double x;  // placement along X, in the object's unit
    Units units;
    bool visible;
  };
  struct Case {
    const char* name;
    std::vector<Object> others;  // in scene order, before A (a 1 mm cube at the origin)
    std::optional<std::string> partner;
  };
  const std::vector<Case> cases = {
      {"a hidden far statue first", {{"statue", 500, Units::MILLIMETER, false}, {"part", 5, Units::MILLIMETER, true}},
       "part"},
      {"the nearer of two visible", {{"far", 40, Units::MILLIMETER, true}, {"near", 3, Units::MILLIMETER, true}}, "near"},
      {"a hidden near one loses to a visible far one",
       {{"hidden", 2, Units::MILLIMETER, false}, {"shown", 90, Units::MILLIMETER, true}}, "shown"},
      {"only hidden ones: the nearest", {{"far", 90, Units::MILLIMETER, false}, {"near", 4, Units::MILLIMETER, false}},
       "near"},
      {"nearness in millimetres, whatever the unit",
       {{"mm", 20, Units::MILLIMETER, true}, {"cm", 1, Units::CENTIMETER, true}}, "cm"},
      {"overlapping ones in scene order", {{"first", -0.5, Units::MILLIMETER, true}, {"second", 0.25, Units::MILLIMETER, true}},
       "first"},
      {"A alone", {}, std::nullopt},
  };
  // A is added last, so any partner precedes it in scene order. In the overlapping case both
  // offsets are smaller than the cube's edge, and "first" wins although "second" is offset less.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    for (const Object& o : c.others) {
      const std::string id = scene.add(o.name, closed_cube(), o.units)->id();
      scene.set_transform(id, moved(o.x));
      scene.set_visible(id, o.visible);
    }
    const std::string a = scene.add("A", closed_cube())->id();
    const std::optional<std::string> partner = default_partner(scene, a);
    // Stops the whole test on a mismatch, which keeps the dereferences below from touching an
    // empty optional.
    ASSERT_EQ(partner.has_value(), c.partner.has_value());
    if (partner) EXPECT_EQ(scene.get(*partner)->name(), *c.partner);
  }
}

TEST(MovedOnly, AfterEachKindOfChange) {
  Scene scene;
  auto object = scene.add("part", closed_cube());
  const std::string id = object->id();
  EXPECT_FALSE(moved_only(scene, id, 1.0));  // just added: revision == mesh revision
  scene.set_transform(id, moved(5));
  EXPECT_TRUE(moved_only(scene, id, 1.0));
  // Without a known earlier scale there is nothing to compare with, so the answer is false.
  EXPECT_FALSE(moved_only(scene, id, std::nullopt));
  // The scale is now 2, so the change counts as a pure move against 2.0 but not against 1.0.
  scene.set_transform(id, scaled(2) * moved(5));
  EXPECT_FALSE(moved_only(scene, id, 1.0));
  EXPECT_TRUE(moved_only(scene, id, 2.0));
  // New geometry is not a move even at an unchanged scale; the next transform makes the answer
  // true again.
  scene.replace_mesh(id, closed_cube(3));
  EXPECT_FALSE(moved_only(scene, id, 2.0));
  scene.set_transform(id, scaled(2) * moved(7));
  // The scales are compared with a tolerance: a relative difference of 1e-10 still counts as
  // equal.
  EXPECT_TRUE(moved_only(scene, id, 2.0 * (1 + 1e-10)));
  // An id no longer in the scene gives false instead of an error.
  scene.remove(id);
  EXPECT_FALSE(moved_only(scene, id, 2.0));
}

TEST(ResizeFactor, ConvertRelabelUndoAndOtherObject) {
  Scene scene;
  auto object = scene.add("part", closed_cube(10));
  auto other = scene.add("other", closed_cube(10));
  const std::optional<Sizing> sized = sizing(*object);
  EXPECT_NEAR(sized->diagonal, 10 * std::sqrt(3.0), 1e-12);
  EXPECT_EQ(resize_factor(*object, sized), 1.0);
  // Both cubes have the same size, so the refusal comes from the sizing belonging to another
  // object.
  EXPECT_FALSE(resize_factor(*other, sized).has_value());
  EXPECT_FALSE(resize_factor(*object, std::nullopt).has_value());

  // Convert mm → cm: the coordinates shrink by 10 with the unit.
  scene.replace_mesh(object->id(), closed_cube(1));
  scene.set_units(object->id(), Units::CENTIMETER);
  // The factor is the new diagonal over the recorded one, in raw coordinates: √3 / 10√3 = 0.1.
  EXPECT_DOUBLE_EQ(*resize_factor(*object, sized), 0.1);
  // Undo of that conversion, against the settings made in centimetres.
  const std::optional<Sizing> in_cm = sizing(*object);
  scene.replace_mesh(object->id(), closed_cube(10));
  scene.set_units(object->id(), Units::MILLIMETER);
  EXPECT_DOUBLE_EQ(*resize_factor(*object, in_cm), 10.0);

  // Relabel mm → cm: coordinates unchanged.
  scene.set_units(object->id(), Units::CENTIMETER);
  // The factor ignores the unit label: 10√3 / 10√3 = 1.
  EXPECT_DOUBLE_EQ(*resize_factor(*object, sized), 1.0);

  // An empty mesh has no extent; a diagonal of 1 keeps it usable as a divisor.
  auto empty = scene.add("empty", empty_mesh());
  EXPECT_DOUBLE_EQ(sizing(*empty).diagonal, 1.0);
}

TEST(ScaleLength, RoundTripsThroughInches) {
  SpinBox field;
  field.setRange(0.001, 1e6);
  field.setDecimals(3);
  field.setSingleStep(1.0);
  field.setValue(25.4);
  QSignalSpy changed(&field, &QDoubleSpinBox::valueChanged);

  scale_length(&field, 1.0);
  EXPECT_DOUBLE_EQ(field.value(), 25.4);
  EXPECT_DOUBLE_EQ(field.singleStep(), 1.0);
  EXPECT_EQ(field.decimals(), 3);

  // Value and step scale together: 25.4 becomes 1 and the step about 0.039, while 3 decimals still
  // suffice.
  scale_length(&field, 1 / 25.4);
  EXPECT_DOUBLE_EQ(field.value(), 1.0);
  EXPECT_DOUBLE_EQ(field.singleStep(), 1 / 25.4);
  EXPECT_EQ(field.decimals(), 3);
  scale_length(&field, 25.4);
  EXPECT_DOUBLE_EQ(field.value(), 25.4);
  EXPECT_EQ(changed.count(), 0);

  // Small values get the decimals they need before they are set.
  scale_length(&field, 0.001);
  // A QDoubleSpinBox rounds to its decimals, so at 3 the value 0.0254 would be stored as 0.025.
  // The minimum ends at the smallest positive number 5 decimals can hold, not at zero.
  EXPECT_EQ(field.decimals(), 5);
  EXPECT_DOUBLE_EQ(field.value(), 0.0254);
  EXPECT_DOUBLE_EQ(field.minimum(), 0.00001);
}
