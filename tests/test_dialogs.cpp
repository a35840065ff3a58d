#include <gtest/gtest.h>

#include <filesystem>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QSpinBox>

#include "support/fixtures.h"
#include "support/qt_app.h"
#include "tovrik/dialogs.h"
#include "tovrik/spin.h"

using namespace tovrik;

TOVRIK_QT_TEST_APPLICATION();

namespace {

// Every test reads and writes a settings store of its own in a temporary folder.
class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = tovrik::testing::make_temp_dir("dialogs");
    QCoreApplication::setOrganizationName("Tovrik");
    QCoreApplication::setApplicationName("Tovrik");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(folder.string()));
    QSettings().clear();
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  static QString stored(const char* key) { return QSettings().value(key).toString(); }

  std::filesystem::path folder;
};

struct UnitDefaults {
  Units units;
  double shape_size;
  double letter_height;
  double letter_depth;
  const char* suffix;
};

const UnitDefaults UNIT_DEFAULTS[] = {
    {Units::MILLIMETER, 20, 10, 2, " mm"},
    {Units::CENTIMETER, 2, 1, 0.2, " cm"},
    {Units::METER, 0.02, 0.01, 0.002, " m"},
    {Units::INCH, 1, 0.39, 0.079, " in"},
};

QString row_label(QFormLayout* form, QWidget* field) {
  return qobject_cast<QLabel*>(form->labelForField(field))->text();
}

}  // namespace

TEST_F(DialogTest, ShapeSizesStartAtTheUnitsRoundDefault) {
  for (const auto& row : UNIT_DEFAULTS) {
    SCOPED_TRACE(units_text(row.units));
    ShapeDialog dialog(nullptr, row.units, "Where it goes.");
    EXPECT_EQ(dialog.windowTitle(), "Add shape");
    for (SpinBox* field : {dialog.width_field, dialog.depth_field, dialog.height_field}) {
      EXPECT_DOUBLE_EQ(field->value(), row.shape_size);
      EXPECT_EQ(field->suffix().toStdString(), row.suffix);
      EXPECT_DOUBLE_EQ(field->minimum(), 0.0001);
      EXPECT_DOUBLE_EQ(field->maximum(), 1000000.0);
      EXPECT_EQ(field->decimals(), 4);
    }
    EXPECT_EQ(dialog.segments_field->value(), 64);
    EXPECT_EQ(dialog.kind(), "box");
  }
}

TEST_F(DialogTest, SwitchingShapesShowsTheRowsTheShapeNeedsAndKeepsHiddenValues) {
  ShapeDialog dialog(nullptr, Units::MILLIMETER, "");
  EXPECT_TRUE(dialog.form->isRowVisible(dialog.depth_field));
  EXPECT_TRUE(dialog.form->isRowVisible(dialog.height_field));
  EXPECT_FALSE(dialog.form->isRowVisible(dialog.segments_field));
  EXPECT_EQ(row_label(dialog.form, dialog.width_field), "Width (X):");
  dialog.depth_field->setValue(7);
  dialog.height_field->setValue(9);

  dialog.kind_box->setCurrentIndex(dialog.kind_box->findData("sphere"));
  EXPECT_FALSE(dialog.form->isRowVisible(dialog.depth_field));
  EXPECT_FALSE(dialog.form->isRowVisible(dialog.height_field));
  EXPECT_TRUE(dialog.form->isRowVisible(dialog.segments_field));
  EXPECT_EQ(row_label(dialog.form, dialog.width_field), "Diameter:");
  const ShapeSize sphere = dialog.size();
  EXPECT_EQ(sphere.width, 20);
  EXPECT_EQ(sphere.depth, 0);
  EXPECT_EQ(sphere.height, 0);

  dialog.kind_box->setCurrentIndex(dialog.kind_box->findData("box"));
  EXPECT_TRUE(dialog.form->isRowVisible(dialog.depth_field));
  EXPECT_EQ(dialog.depth_field->value(), 7);
  const ShapeSize box = dialog.size();
  EXPECT_EQ(box.depth, 7);
  EXPECT_EQ(box.height, 9);
}

TEST_F(DialogTest, StoredShapeKindChoosesTheShapeAndUnknownKindsFallBackToBox) {
  QSettings().setValue("shape/kind", "cylinder");
  ShapeDialog cylinder(nullptr, Units::MILLIMETER, "");
  EXPECT_EQ(cylinder.kind(), "cylinder");
  EXPECT_FALSE(cylinder.form->isRowVisible(cylinder.depth_field));
  EXPECT_TRUE(cylinder.form->isRowVisible(cylinder.height_field));
  EXPECT_TRUE(cylinder.form->isRowVisible(cylinder.segments_field));
  EXPECT_EQ(row_label(cylinder.form, cylinder.width_field), "Diameter:");
  const ShapeSize size = cylinder.size();
  EXPECT_EQ(size.depth, 0);
  EXPECT_EQ(size.height, 20);

  QSettings().setValue("shape/kind", "cone");
  ShapeDialog unknown(nullptr, Units::MILLIMETER, "");
  EXPECT_EQ(unknown.kind(), "box");
}

TEST_F(DialogTest, AddStoresTheShapeKindAndCancelStoresNothing) {
  {
    ShapeDialog dialog(nullptr, Units::MILLIMETER, "");
    dialog.kind_box->setCurrentIndex(dialog.kind_box->findData("sphere"));
    dialog.reject();
    EXPECT_FALSE(QSettings().contains("shape/kind"));
  }
  ShapeDialog dialog(nullptr, Units::MILLIMETER, "");
  dialog.kind_box->setCurrentIndex(dialog.kind_box->findData("sphere"));
  dialog.accept();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(stored("shape/kind"), "sphere");
}

TEST_F(DialogTest, TextFieldsStartAtTheUnitsRoundedDefaults) {
  for (const auto& row : UNIT_DEFAULTS) {
    SCOPED_TRACE(units_text(row.units));
    TextDialog dialog(nullptr, row.units, "");
    EXPECT_EQ(dialog.windowTitle(), "Add text");
    EXPECT_DOUBLE_EQ(dialog.height_field->value(), row.letter_height);
    EXPECT_DOUBLE_EQ(dialog.depth_field->value(), row.letter_depth);
    EXPECT_EQ(dialog.height_field->suffix().toStdString(), row.suffix);
    EXPECT_EQ(dialog.text_field->text(), "Tovrik");
    EXPECT_EQ(dialog.font_box->currentData().toString(), "sans");
    EXPECT_TRUE(dialog.bold_box->isChecked());
  }
}

TEST_F(DialogTest, BackslashNBecomesALineBreakWhileTheStoredTextKeepsIt) {
  TextDialog dialog(nullptr, Units::MILLIMETER, "");
  dialog.text_field->setText("Left\\nRight");
  dialog.font_box->setCurrentIndex(dialog.font_box->findData("mono"));
  dialog.bold_box->setChecked(false);
  const TextSettings settings = dialog.settings();
  EXPECT_EQ(settings.text, "Left\nRight");
  EXPECT_EQ(settings.font, "mono");
  EXPECT_FALSE(settings.bold);
  EXPECT_DOUBLE_EQ(settings.height, 10);
  EXPECT_DOUBLE_EQ(settings.depth, 2);

  dialog.accept();
  EXPECT_EQ(stored("text/last"), "Left\\nRight");
  EXPECT_EQ(stored("text/font"), "mono");
  // Stored as text, not as a boolean.
  EXPECT_EQ(QSettings().value("text/bold").typeId(), QMetaType::QString);
  EXPECT_EQ(stored("text/bold"), "false");

  TextDialog again(nullptr, Units::MILLIMETER, "");
  EXPECT_EQ(again.text_field->text(), "Left\\nRight");
  EXPECT_EQ(again.font_box->currentData().toString(), "mono");
  EXPECT_FALSE(again.bold_box->isChecked());
}

TEST_F(DialogTest, BoldIsTickedOnlyForTheTextTrue) {
  for (const auto& [value, ticked] : {std::pair{"true", true}, {"false", false}, {"yes", false}}) {
    QSettings().setValue("text/bold", value);
    TextDialog dialog(nullptr, Units::MILLIMETER, "");
    EXPECT_EQ(dialog.bold_box->isChecked(), ticked) << value;
  }
  QSettings().setValue("text/font", "gothic");
  TextDialog unknown_font(nullptr, Units::MILLIMETER, "");
  EXPECT_EQ(unknown_font.font_box->currentData().toString(), "sans");
}

TEST_F(DialogTest, CancellingTheTextDialogLeavesEverySettingAsItWas) {
  QSettings().setValue("text/last", "Old");
  TextDialog dialog(nullptr, Units::MILLIMETER, "");
  dialog.text_field->setText("New");
  dialog.bold_box->setChecked(false);
  dialog.reject();
  EXPECT_EQ(stored("text/last"), "Old");
  EXPECT_FALSE(QSettings().contains("text/font"));
  EXPECT_FALSE(QSettings().contains("text/bold"));
}
