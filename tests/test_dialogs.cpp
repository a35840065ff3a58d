/*
 * Drives the shape, text, units and recovery dialogs through their own widgets and methods,
 * without a user, and checks what they show, return and store. The shape and text dialogs take
 * their starting values from QSettings and write back on accept, so their tests share a fixture
 * that gives them an empty store. The units and recovery tests do without it: they build their
 * input by hand, and the recovery dialogs work on real files in a temporary folder. Where a dialog
 * opens a question box of its own, the answer has to be queued before the call that opens it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QPushButton>
#include <QListWidget>
#include <QSettings>
#include <QSpinBox>

#include "support/fixtures.h"
#include "support/modal.h"
#include "support/qt_app.h"
#include "tovrik/dialogs.h"
#include "tovrik/spin.h"

using namespace tovrik;

TOVRIK_QT_TEST_APPLICATION();

namespace {

// Every test reads and writes a settings store of its own in a temporary folder.
class DialogTest : public ::testing::Test {
 protected:
  // The order matters: a default-constructed QSettings finds its store from the organization name,
  // the application name and the path, and setPath does not affect objects that already exist. So
  // all three are set before the first QSettings is created, and the clear then leaves every key
  // absent.
  void SetUp() override {
    folder = tovrik::testing::make_temp_dir("dialogs");
    QCoreApplication::setOrganizationName("Tovrik");
    QCoreApplication::setApplicationName("Tovrik");
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(folder.string()));
    QSettings().clear();
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // Reads through a fresh QSettings each time. A missing key comes back as an empty string, so
  // tests that must tell "absent" from "empty" ask contains() instead.
  static QString stored(const char* key) { return QSettings().value(key).toString(); }

  std::filesystem::path folder;
};

// Expected starting values of the size fields for one unit, each number counted in that unit. The
// shape test and the text test both walk the same table.
struct UnitDefaults {
  Units units;
  double shape_size;
  double letter_height;
  double letter_depth;
  const char* suffix;
};

// The metric rows are the same lengths exactly: 20 mm, 2 cm and 0.02 m. The inch row is rounded to
// a handy number instead: 20 mm would be 0.787 in and becomes 1, 10 mm is 0.3937 in and becomes
// 0.39, 2 mm is 0.0787 in and becomes 0.079.
const UnitDefaults UNIT_DEFAULTS[] = {
    {Units::MILLIMETER, 20, 10, 2, " mm"},
    {Units::CENTIMETER, 2, 1, 0.2, " cm"},
    {Units::METER, 0.02, 0.01, 0.002, " m"},
    {Units::INCH, 1, 0.39, 0.079, " in"},
};

// The field must sit in the form with a QLabel beside it, because the result of the lookup is used
// unchecked.
QString row_label(QFormLayout* form, QWidget* field) {
  return qobject_cast<QLabel*>(form->labelForField(field))->text();
}

}  // namespace

TEST_F(DialogTest, ShapeSizesStartAtTheUnitsRoundDefault) {
  for (const auto& row : UNIT_DEFAULTS) {
    // Names the unit in any failure below, since the same checks run once per row.
    SCOPED_TRACE(units_text(row.units));
    ShapeDialog dialog(nullptr, row.units, "Where it goes.");
    EXPECT_EQ(dialog.windowTitle(), "Add shape");
    for (SpinBox* field : {dialog.width_field, dialog.depth_field, dialog.height_field}) {
      EXPECT_DOUBLE_EQ(field->value(), row.shape_size);
      EXPECT_EQ(field->suffix().toStdString(), row.suffix);
      // The smallest step that four decimals can show, so a size of zero cannot be entered.
      EXPECT_DOUBLE_EQ(field->minimum(), 0.0001);
      EXPECT_DOUBLE_EQ(field->maximum(), 1000000.0);
      EXPECT_EQ(field->decimals(), 4);
    }
    EXPECT_EQ(dialog.segments_field->value(), 64);
    EXPECT_EQ(dialog.kind(), "box");
  }
}

// The width field doubles as the diameter, so only its label changes between shapes. Depth and
// height are hidden for a sphere but keep what was typed.
TEST_F(DialogTest, SwitchingShapesShowsTheRowsTheShapeNeedsAndKeepsHiddenValues) {
  ShapeDialog dialog(nullptr, Units::MILLIMETER, "");
  EXPECT_TRUE(dialog.form->isRowVisible(dialog.depth_field));
  EXPECT_TRUE(dialog.form->isRowVisible(dialog.height_field));
  EXPECT_FALSE(dialog.form->isRowVisible(dialog.segments_field));
  EXPECT_EQ(row_label(dialog.form, dialog.width_field), "Width (X):");
  // Values other than the default of 20, so that the checks after switching back can tell a kept
  // value from a reset one.
  dialog.depth_field->setValue(7);
  dialog.height_field->setValue(9);

  // Shapes are picked by the item's data and not by its position or visible text, so reordering or
  // rewording the list does not break the test.
  dialog.kind_box->setCurrentIndex(dialog.kind_box->findData("sphere"));
  EXPECT_FALSE(dialog.form->isRowVisible(dialog.depth_field));
  EXPECT_FALSE(dialog.form->isRowVisible(dialog.height_field));
  EXPECT_TRUE(dialog.form->isRowVisible(dialog.segments_field));
  EXPECT_EQ(row_label(dialog.form, dialog.width_field), "Diameter:");
  const ShapeSize sphere = dialog.size();
  EXPECT_EQ(sphere.width, 20);
  // The hidden field still holds 7 at this point; size() reports 0 for a dimension the shape does
  // not use.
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
  // Must be written before the dialog is built, because the choice is expected right after
  // construction.
  QSettings().setValue("shape/kind", "cylinder");
  ShapeDialog cylinder(nullptr, Units::MILLIMETER, "");
  EXPECT_EQ(cylinder.kind(), "cylinder");
  EXPECT_FALSE(cylinder.form->isRowVisible(cylinder.depth_field));
  EXPECT_TRUE(cylinder.form->isRowVisible(cylinder.height_field));
  EXPECT_TRUE(cylinder.form->isRowVisible(cylinder.segments_field));
  EXPECT_EQ(row_label(cylinder.form, cylinder.width_field), "Diameter:");
  const ShapeSize size = cylinder.size();
  EXPECT_EQ(size.depth, 0);
  // Height is a visible row for a cylinder, so its default of 20 comes through, while the hidden
  // depth reads 0.
  EXPECT_EQ(size.height, 20);

  QSettings().setValue("shape/kind", "cone");
  ShapeDialog unknown(nullptr, Units::MILLIMETER, "");
  EXPECT_EQ(unknown.kind(), "box");
}

TEST_F(DialogTest, AddStoresTheShapeKindAndCancelStoresNothing) {
  {
    // The shape is changed before cancelling, which shows that the change alone writes nothing;
    // only accept() does.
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
    // With an empty store the text, the font and the tick come from built-in defaults. A missing
    // bold key therefore counts as ticked.
    EXPECT_EQ(dialog.text_field->text(), "Tovrik");
    EXPECT_EQ(dialog.font_box->currentData().toString(), "sans");
    EXPECT_TRUE(dialog.bold_box->isChecked());
  }
}

TEST_F(DialogTest, BackslashNBecomesALineBreakWhileTheStoredTextKeepsIt) {
  TextDialog dialog(nullptr, Units::MILLIMETER, "");
  // In the C++ literal the doubled backslash is one character, so the field holds a backslash
  // followed by the letter n, as a user would type it into a single-line field.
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
  // The typed form is stored, not the converted one, so the next dialog can show the text in its
  // one-line field exactly as it was entered.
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
  // Only the first element spells out its type; the braced ones after it take the same pair type.
  // "yes" stands for any unexpected value and leaves the box unticked, unlike a missing key, which
  // ticks it.
  for (const auto& [value, ticked] : {std::pair{"true", true}, {"false", false}, {"yes", false}}) {
    QSettings().setValue("text/bold", value);
    TextDialog dialog(nullptr, Units::MILLIMETER, "");
    EXPECT_EQ(dialog.bold_box->isChecked(), ticked) << value;
  }
  QSettings().setValue("text/font", "gothic");
  TextDialog unknown_font(nullptr, Units::MILLIMETER, "");
  EXPECT_EQ(unknown_font.font_box->currentData().toString(), "sans");
}

// One key exists beforehand and two do not. Cancelling must neither overwrite the first nor write
// defaults into the others.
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

// ---- units and recovery dialogs ----


namespace {

using namespace tovrik::testing;
namespace fs = std::filesystem;

// Finds the row by the unit stored as an integer in the item data. A unit that is not listed
// leaves the selection alone. Callers read the size label straight afterwards, so the dialog has
// to update it during the index change.
void select_units(UnitsDialog& dialog, Units units) {
  for (int i = 0; i < dialog.chooser()->count(); ++i)
    if (static_cast<Units>(dialog.chooser()->itemData(i).toInt()) == units) dialog.chooser()->setCurrentIndex(i);
}

// Recognises a note by its leading warning sign, as the dialog has other labels too. The pointers
// belong to the dialog and must not outlive it.
std::vector<QLabel*> notes_of(const UnitsDialog& dialog) {
  std::vector<QLabel*> notes;
  for (QLabel* label : dialog.findChildren<QLabel*>())
    if (label->text().startsWith(QString::fromUtf8("⚠ "))) notes.push_back(label);
  return notes;
}

// Makes an entry along with the three files that share its session name. The object count and size
// are only claimed: each file holds a single byte. No project path is set, so the entry is shown
// as "Unsaved work".
Recoverable entry_in(const fs::path& folder, const std::string& session, const std::string& saved_at,
                     std::int64_t objects, std::uintmax_t size) {
  Recoverable entry;
  entry.path = folder / (session + ".tovrik");
  entry.saved_at = saved_at;
  entry.objects = objects;
  entry.size = size;
  // Each stream is a temporary that closes at the end of the statement, so the files are complete
  // on disk before the entry is returned.
  for (const char* suffix : {".tovrik", ".json", ".lock"}) std::ofstream(folder / (session + suffix)) << "x";
  return entry;
}

}  // namespace

TEST(FormatSize, FourDigitsWithThousands) {
  struct Case {
    std::array<double, 3> extent;
    Units units;
    const char* text;
  };
  // Small numbers keep four significant digits, so 0.123456 becomes 0.1235, and trailing zeros are
  // dropped.
  const Case cases[] = {
      {{12.5, 30, 1234}, Units::MILLIMETER, "12.5 × 30 × 1,234 mm"},
      {{0.123456, 2, 3}, Units::INCH, "0.1235 × 2 × 3 in"},
      {{1270, 508, 254}, Units::MILLIMETER, "1,270 × 508 × 254 mm"},
      {{0, 0, 0}, Units::METER, "0 × 0 × 0 m"},
      // Past four digits the whole number, never an exponent; tiny sides in decimals.
      {{10440, 6397, 3403}, Units::MILLIMETER, "10,440 × 6,397 × 3,403 mm"},
      {{1234567, 0.00005, 99999.4}, Units::INCH, "1,234,567 × 0.00005 × 99,999 in"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_size(c.extent, c.units), c.text);
}

TEST(UnitsDialogTest, ImportShowsTheSizeInMillimetresBeside) {
  // No source unit is given, so choosing another unit reinterprets the numbers instead of
  // converting them: 50 stays 50, and the size in millimetres appears in brackets, 50 × 25.4 =
  // 1,270.
  UnitsDialog dialog(nullptr, "Import units", "a.stl does not store units.", {50, 20, 10}, Units::MILLIMETER);
  EXPECT_EQ(dialog.windowTitle(), "Import units");
  EXPECT_EQ(dialog.size_label()->text().toStdString(), "50 × 20 × 10 mm");
  select_units(dialog, Units::INCH);
  EXPECT_EQ(dialog.units(), Units::INCH);
  EXPECT_EQ(dialog.size_label()->text().toStdString(), "50 × 20 × 10 in  (= 1,270 × 508 × 254 mm)");
  ASSERT_EQ(dialog.chooser()->count(), 4);
  EXPECT_EQ(dialog.chooser()->itemText(0), "Millimetres (mm)");
  EXPECT_EQ(dialog.chooser()->itemText(3), "Inches (in)");
}

TEST(UnitsDialogTest, AScanInCentimetresReadsWithoutAnExponentInMillimetres) {
  // 1044 cm is 10,440 mm, which has five digits; a plain four-digit format would switch to an
  // exponent here.
  UnitsDialog dialog(nullptr, "Import units", "scan.ply does not store units.", {1044, 639.7, 340.3},
                     Units::CENTIMETER);
  EXPECT_EQ(dialog.size_label()->text().toStdString(), "1,044 × 639.7 × 340.3 cm  (= 10,440 × 6,397 × 3,403 mm)");
}

TEST(UnitsDialogTest, ExportConvertsFromTheSourceUnit) {
  // The last argument is the unit the size is measured in. With it, the choice converts the
  // numbers: 25.4 mm reads 1 in or 2.54 cm, and no bracketed size follows.
  UnitsDialog dialog(nullptr, "Export units", "Choose.", {25.4, 50.8, 2.54}, Units::MILLIMETER, Units::MILLIMETER);
  EXPECT_EQ(dialog.size_label()->text().toStdString(), "25.4 × 50.8 × 2.54 mm");
  select_units(dialog, Units::INCH);
  EXPECT_EQ(dialog.size_label()->text().toStdString(), "1 × 2 × 0.1 in");
  select_units(dialog, Units::CENTIMETER);
  EXPECT_EQ(dialog.size_label()->text().toStdString(), "2.54 × 5.08 × 0.254 cm");
}

TEST(UnitsDialogTest, StartsAtTheDefaultAndShowsEveryNote) {
  UnitsDialog dialog(nullptr, "Import units", "p", {1, 1, 1}, Units::CENTIMETER, std::nullopt,
                     {"Dropped 3 stray points.", "Split 2 polygons."});
  EXPECT_EQ(dialog.units(), Units::CENTIMETER);
  const auto notes = notes_of(dialog);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0]->text().toStdString(), "⚠ Dropped 3 stray points.");
  EXPECT_EQ(notes[1]->text().toStdString(), "⚠ Split 2 polygons.");
}

TEST(RecoveryTexts, RowsAndTimes) {
  // Times are shown in local time, so the zone is pinned to UTC to keep 09:05 as 09:05 on every
  // machine. tzset() makes the C library take up the new value.
  qputenv("TZ", "UTC");
  tzset();
  Recoverable one;
  one.saved_at = "2026-12-04T09:05:33+00:00";
  one.objects = 1;
  // Megabytes are decimal: 2,345,678 bytes give 2.3, where dividing by 1024 twice would give 2.2.
  one.size = 2'345'678;
  EXPECT_EQ(recovery_row_text(one).toStdString(),
            "Unsaved work — autosaved 04 Dec 2026, 09:05 — 1 object, 2.3 MB");
  Recoverable many = one;
  // Only the file name of the project path appears in the row, in place of "Unsaved work".
  many.project_path = "/home/me/bracket.tovrik";
  many.objects = 3;
  many.saved_at = "";
  EXPECT_EQ(recovery_row_text(many).toStdString(), "bracket.tovrik — autosaved unknown time — 3 objects, 2.3 MB");
  // Text that is not a time is shown unchanged, while an empty one reads "unknown time".
  EXPECT_EQ(recovery_time_text("yesterday").toStdString(), "yesterday");
  many.objects = 0;
  EXPECT_TRUE(recovery_row_text(many).contains("0 objects"));
}

TEST(RecoveryDialogTest, RecoverChoosesTheCurrentRow) {
  const fs::path folder = make_temp_dir("recovery-dialog");
  std::vector<Recoverable> entries{entry_in(folder, "aaaaaaaaaaaa", "2026-12-04T10:00:00+00:00", 2, 10),
                                   entry_in(folder, "bbbbbbbbbbbb", "2026-12-04T09:00:00+00:00", 1, 10)};
  RecoveryDialog dialog(nullptr, entries);
  EXPECT_EQ(dialog.windowTitle(), "Recover unsaved work");
  EXPECT_EQ(dialog.size(), QSize(560, 260));
  ASSERT_EQ(dialog.list()->count(), 2);
  EXPECT_EQ(dialog.list()->currentRow(), 0);
  // Finds the button by its caption. The cast gives both returns the same type, which the lambda
  // needs to deduce its result.
  auto* recover = [&] {
    for (QPushButton* b : dialog.findChildren<QPushButton*>())
      if (b->text() == "Recover") return b;
    return static_cast<QPushButton*>(nullptr);
  }();
  ASSERT_NE(recover, nullptr);
  EXPECT_TRUE(recover->isDefault());
  // Moves off the row selected at the start, so the check on the chosen path fails if the dialog
  // just takes the first entry.
  dialog.list()->setCurrentRow(1);
  dialog.recover_current();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  ASSERT_TRUE(dialog.chosen.has_value());
  EXPECT_EQ(dialog.chosen->path, entries[1].path);
}

TEST(RecoveryDialogTest, NotNowAndNoRowChooseNothing) {
  const fs::path folder = make_temp_dir("recovery-later");
  RecoveryDialog dialog(nullptr, {entry_in(folder, "cccccccccccc", "", 1, 1)});
  // Row -1 is Qt's way of having no current item; recovering must then leave the choice empty.
  dialog.list()->setCurrentRow(-1);
  dialog.recover_current();
  EXPECT_FALSE(dialog.chosen.has_value());
  for (QPushButton* b : dialog.findChildren<QPushButton*>())
    if (b->text() == "Not now") b->click();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_FALSE(dialog.chosen.has_value());
}

TEST(RecoveryDialogTest, DeleteAsksAndDeletingTheLastRowCloses) {
  const fs::path folder = make_temp_dir("recovery-delete");
  const Recoverable entry = entry_in(folder, "dddddddddddd", "", 1, 1);
  RecoveryDialog dialog(nullptr, {entry});
  // The dialog has to be visible first, or the closing check at the end would hold without
  // anything having closed.
  dialog.show();
  {
    // Must be alive before delete_current(), which opens a modal question and would otherwise wait
    // for a click. Each block has its own answer.
    ModalAnswers answers({press(QMessageBox::No)});
    dialog.delete_current();
    ASSERT_EQ(answers.boxes().size(), 1u);
    EXPECT_EQ(answers.boxes()[0].title, "Delete autosave");
    EXPECT_EQ(answers.boxes()[0].text, "Delete Unsaved work for good? It cannot be recovered afterwards.");
  }
  EXPECT_TRUE(fs::exists(entry.path));
  EXPECT_EQ(dialog.list()->count(), 1);
  {
    ModalAnswers answers({press(QMessageBox::Yes)});
    dialog.delete_current();
  }
  EXPECT_FALSE(fs::exists(entry.path));
  // The companion files go with the autosave, so no stray metadata or lock is left for that
  // session.
  EXPECT_FALSE(fs::exists(folder / "dddddddddddd.json"));
  EXPECT_FALSE(fs::exists(folder / "dddddddddddd.lock"));
  EXPECT_EQ(dialog.list()->count(), 0);
  // With no entry left there is nothing to recover, so the dialog closes itself as rejected and
  // chooses nothing.
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_FALSE(dialog.chosen.has_value());
}
