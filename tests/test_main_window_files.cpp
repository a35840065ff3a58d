/*
 * Tests how files enter and leave the window: import with its units dialog, 3MF packages, opening
 * several paths, drag and drop, the question before vertex colours are lost, export and
 * screenshots. Each test works on real files in the fixture's folder and queues its replies to
 * dialogs in a ModalAnswers before the call that opens them, in the order the dialogs appear. The
 * result is then read from the scene, the status line, the stored settings or the written file.
 * Projects load as background jobs, so those tests call finish_jobs() before they look at the
 * scene.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDragEnterEvent>
#include <QImageReader>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QSettings>
#include <QStatusBar>
#include <QTest>
#include <QUrl>
#include <vtkPointData.h>
#include <vtkUnsignedCharArray.h>

#include "support/fixtures.h"
#include "support/modal.h"
#include "support/qt_app.h"
#include "support/window_fixture.h"
#include "tovrik/dialogs.h"
#include "tovrik/geometry.h"
#include "tovrik/main_window.h"
#include "tovrik/threemf.h"
#include "tovrik/view.h"

using namespace tovrik;
using namespace tovrik::testing;
namespace fs = std::filesystem;

TOVRIK_QT_TEST_APPLICATION();

namespace {

// Returns a copy with one colour per vertex and leaves the given mesh alone. The array has three
// unsigned char components and as many tuples as there are points; the tests rely on the window
// seeing it as vertex colours that a plain closed_cube does not have.
Mesh coloured(Mesh mesh) {
  Mesh copy = deep_copy(mesh);
  auto colours = vtkSmartPointer<vtkUnsignedCharArray>::New();
  colours->SetName("RGB");
  colours->SetNumberOfComponents(3);
  for (vtkIdType i = 0; i < copy->GetNumberOfPoints(); ++i) colours->InsertNextTuple3(200, 10, 10);
  copy->GetPointData()->AddArray(colours);
  return copy;
}

// Chooses a unit in the units dialog and accepts it.
ModalAnswers::Answer answer_units(Units units) {
  return with<UnitsDialog>([units](UnitsDialog* dialog) {
    // Looks the unit up by the number stored with each entry, not by its text or position. If no
    // entry matches, the dialog keeps the unit it offered.
    for (int i = 0; i < dialog->chooser()->count(); ++i)
      if (static_cast<Units>(dialog->chooser()->itemData(i).toInt()) == units) dialog->chooser()->setCurrentIndex(i);
  });
}

// Adds short helpers to the shared window fixture: one writes a cube into the test folder, the
// others read the status line and pick a row by id.
class Files : public FileWindowTest {
 protected:
  // STL holds no unit, so importing one of these files always leads to the units dialog. A test
  // that opens one needs an answer for it.
  fs::path stl(const std::string& name, double size = 10.0) {
    const fs::path path = folder / name;
    export_surface(closed_cube(size), path);
    return path;
  }
  std::string message() const { return window->statusBar()->currentMessage().toStdString(); }
  // Returns the id it was given, so the call can wrap add(). An id without a row leaves the
  // current row unchanged.
  std::string select_only(const std::string& id) {
    for (int row = 0; row < window->scene_list->count(); ++row)
      if (window->scene_list->item(row)->data(Qt::UserRole).toString().toStdString() == id)
        window->scene_list->setCurrentRow(row);
    return id;
  }
};

}  // namespace

TEST_F(Files, ImportAsksForTheUnitAndRemembersIt) {
  const fs::path path = stl("a.stl");
  std::string prompt, size;
  ModalAnswers answers({with<UnitsDialog>([&](UnitsDialog* dialog) {
    EXPECT_EQ(dialog->windowTitle(), "Import units");
    EXPECT_EQ(dialog->units(), Units::MILLIMETER);
    // Read before the unit is changed, so the text still describes the 10 mm cube in the offered
    // unit.
    size = dialog->size_label()->text().toStdString();
    for (int i = 0; i < dialog->chooser()->count(); ++i)
      if (dialog->chooser()->itemText(i) == "Inches (in)") dialog->chooser()->setCurrentIndex(i);
  })});
  window->import_file(path.string());
  EXPECT_EQ(size, "10 × 10 × 10 mm");
  ASSERT_EQ(window->scene.size(), 1u);
  const ObjectPtr object = window->scene.objects()[0];
  EXPECT_EQ(object->name(), "a.stl");
  EXPECT_EQ(object->units(), Units::INCH);
  EXPECT_EQ(object->source_path(), path.string());
  EXPECT_EQ(window->undo_stack.undo_label(), "Import a.stl");
  EXPECT_EQ(window->selected_id(), object->id());
  // The choice is stored as the short text "in", which the next import reads back as its first
  // offer.
  EXPECT_EQ(QSettings().value("import/units").toString(), "in");
  // The next import starts at inches; cancelling it adds nothing and keeps the setting.
  Units offered = Units::MILLIMETER;
  ModalAnswers again({[&](QWidget* w) {
    offered = dynamic_cast<UnitsDialog*>(w)->units();
    // Rejecting the dialog cancels the import as a whole: the scene keeps its one object and the
    // stored unit is not rewritten.
    static_cast<QDialog*>(w)->reject();
  }});
  window->import_file(stl("b.stl").string());
  EXPECT_EQ(offered, Units::INCH);
  EXPECT_EQ(window->scene.size(), 1u);
  EXPECT_EQ(QSettings().value("import/units").toString(), "in");
}

TEST_F(Files, StoredUnitTextThatIsNoUnitCountsAsMillimetres) {
  QSettings().setValue("import/units", "furlong");
  // Starts at inches so that the final check can pass only if the dialog really opened and offered
  // millimetres.
  Units offered = Units::INCH;
  ModalAnswers answers({[&](QWidget* w) {
    offered = dynamic_cast<UnitsDialog*>(w)->units();
    static_cast<QDialog*>(w)->reject();
  }});
  window->import_file(stl("a.stl").string());
  EXPECT_EQ(offered, Units::MILLIMETER);
}

TEST_F(Files, HostileFilesShowTheReadersSentence) {
  const fs::path ply = folder / "cut.ply";
  // The header promises 1000 vertices of three floats, 12 bytes each and so 12000 bytes, but just
  // two bytes follow it. The reader has to notice the shortfall and throw.
  write_bytes(ply, "ply\nformat binary_little_endian 1.0\nelement vertex 1000\nproperty float x\n"
                   "property float y\nproperty float z\nelement face 10\n"
                   "property list uchar int vertex_indices\nend_header\n\x01\x02");
  // The reader is called directly first to learn its own sentence, which the box must then show
  // word for word. Its wording can change without touching this test.
  std::string expected;
  try {
    import_mesh(ply);
  } catch (const std::exception& error) {
    expected = error.what();
  }
  ASSERT_FALSE(expected.empty());
  ModalAnswers answers({press(QMessageBox::Ok)});
  window->import_file(ply.string());
  ASSERT_EQ(answers.boxes().size(), 1u);
  EXPECT_EQ(answers.boxes()[0].title, "Import failed");
  EXPECT_EQ(answers.boxes()[0].text, expected);
  EXPECT_TRUE(window->scene.empty());

  const fs::path three = folder / "junk.3mf";
  write_bytes(three, "PK\x03\x04 this is not a package");
  ModalAnswers more({press(QMessageBox::Ok)});
  // A package that cannot be read gives an empty list of ids. The window has already reported the
  // error by then, so the caller does not need a second message.
  EXPECT_TRUE(window->import_3mf(three.string()).empty());
  ASSERT_EQ(more.boxes().size(), 1u);
  EXPECT_EQ(more.boxes()[0].title, "Import failed");
  EXPECT_NE(more.boxes()[0].text.find("junk.3mf"), std::string::npos);
  EXPECT_TRUE(window->scene.empty());
}

TEST_F(Files, ThreeMfOfThreeItemsIsOneUndoStep) {
  std::vector<ThreeMFItem> items;
  for (int i = 0; i < 3; ++i) {
    Matrix4 placed = Matrix4::Identity();
    // Puts the items at x = 0, 20 and 40, which is how the third one can be recognised by its 40
    // after the import.
    placed(0, 3) = 20.0 * i;
    items.push_back({"part " + std::to_string(i), closed_cube(5), placed, Units::MILLIMETER});
  }
  const fs::path path = write_3mf(folder / "three.3mf", items, Units::MILLIMETER);
  // No answers are prepared because a 3MF file states its own unit, so no units dialog opens on
  // this path.
  const auto ids = window->import_3mf(path.string());
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(window->scene.size(), 3u);
  EXPECT_EQ(window->undo_stack.undo_count(), 1u);
  EXPECT_EQ(window->undo_stack.undo_label(), "Import three.3mf");
  EXPECT_EQ(window->selected_id(), ids[0]);
  EXPECT_NEAR(window->scene.get(ids[2])->transform()(0, 3), 40.0, 1e-9);
  EXPECT_EQ(message(), "Imported 3 object(s) from three.3mf in mm (units and placement from the file).");
  // One undo has to take all three objects away again, since they came in as a single step.
  window->undo_stack.undo();
  EXPECT_TRUE(window->scene.empty());
}

TEST_F(Files, OpenPathsSortsAndRefusesOtherFiles) {
  const fs::path notes = folder / "notes.txt";
  write_bytes(notes, "hello");
  // The order matters: the text file is refused in a box first, then the mesh asks for its unit.
  // The refusal does not stop the other path from being opened.
  ModalAnswers answers({press(QMessageBox::Ok), answer_units(Units::MILLIMETER)});
  window->open_paths({notes.string(), stl("c.stl").string()});
  ASSERT_GE(answers.boxes().size(), 1u);
  EXPECT_EQ(answers.boxes()[0].title, "Open");
  EXPECT_EQ(answers.boxes()[0].text,
            "Tovrik cannot open notes.txt. It opens .tovrik projects and STL, OBJ, PLY and 3MF meshes.");
  EXPECT_EQ(window->scene.size(), 1u);
}

TEST_F(Files, OneProjectAtATimeThenTheMeshes) {
  Project project;
  ObjectRecord record;
  record.name = "from a";
  record.mesh = closed_cube();
  project.objects.push_back(record);
  const fs::path a = write_project(folder / "a.tovrik", project);
  const fs::path b = write_project(folder / "b.tovrik", project);
  const fs::path c = stl("c.stl");
  ModalAnswers answers({answer_units(Units::CENTIMETER)});
  // The first project wins and the second is only named out by the status message. The mesh has to
  // wait until the project is in, which the order of the two objects shows after the jobs are
  // finished.
  window->open_paths({a.string(), b.string(), c.string()});
  EXPECT_EQ(message(), "Opening a.tovrik; one project can be open at a time.");
  EXPECT_TRUE(window->scene.empty());  // the project loads in the background
  finish_jobs();
  ASSERT_EQ(window->scene.size(), 2u);
  EXPECT_EQ(window->scene.objects()[0]->name(), "from a");
  EXPECT_EQ(window->scene.objects()[1]->name(), "c.stl");
  EXPECT_EQ(window->scene.objects()[1]->units(), Units::CENTIMETER);
  EXPECT_EQ(window->project_path, a);
}

TEST_F(Files, DropsTakeOnlyMeshesAndProjects) {
  // A folder whose name ends like a mesh file. The suffix alone would let it through, so the
  // filter also has to look at what the path is.
  fs::create_directories(folder / "folder.stl");
  auto drag = [&](const std::vector<fs::path>& paths) {
    QMimeData data;
    QList<QUrl> urls;
    for (const auto& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p.string()));
    // Every drag also carries a remote address. It must neither make a drag acceptable on its own
    // nor turn up among the paths.
    urls << QUrl("https://example.com/remote.stl");
    data.setUrls(urls);
    QDragEnterEvent event(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    window->dragEnterEvent(&event);
    return std::make_pair(event.isAccepted(), window->_dropped_paths(&data));
  };
  auto [refused, none] = drag({folder / "notes.txt"});
  EXPECT_FALSE(refused);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(drag({folder / "folder.stl"}).first);
  auto [accepted, paths] = drag({folder / "a.STL", folder / "notes.txt", folder / "p.tovrik"});
  EXPECT_TRUE(accepted);
  // One usable path is enough to accept the drag, and the rest are dropped from the list in
  // silence. The suffix is compared without regard to case, and a.STL passes although no such file
  // was created.
  EXPECT_EQ(paths, (std::vector<std::string>{(folder / "a.STL").string(), (folder / "p.tovrik").string()}));
}

TEST_F(Files, DropOpensOnTheNextTurnOfTheLoop) {
  const fs::path a = stl("a.stl");
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(QString::fromStdString(a.string()))});
  QDropEvent event(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  ModalAnswers answers({answer_units(Units::MILLIMETER)});
  // Accepts the drop and returns with the import still to come. The scene is therefore empty right
  // after the call, and the units dialog opens from the event loop in the loop below.
  window->dropEvent(&event);
  EXPECT_TRUE(event.isAccepted());
  EXPECT_TRUE(window->scene.empty());
  for (int i = 0; i < 20 && window->scene.empty(); ++i) QApplication::processEvents();
  EXPECT_EQ(window->scene.size(), 1u);
}

TEST_F(Files, GuardAsksBeforeAppearanceDataIsLost) {
  const std::string scan = add("Scan", coloured(closed_cube()));
  const std::string other = add("Other", coloured(closed_cube(2)));
  {
    ModalAnswers answers({press(QMessageBox::Cancel)});
    // The push throws when the user cancels, so code that follows a push does not run on a mesh
    // that was never replaced. 'Scan' keeps its colours, which is why the next block can be asked
    // about it again.
    EXPECT_THROW(window->undo_stack.push(std::make_shared<ReplaceMeshCommand>(scan, closed_cube())),
                 OperationCancelled);
    ASSERT_EQ(answers.boxes().size(), 1u);
    EXPECT_EQ(answers.boxes()[0].title, "Appearance data will be lost");
    EXPECT_EQ(answers.boxes()[0].text,
              "This change rebuilds the surface of 'Scan' and removes its vertex colours. They cannot be "
              "recreated afterwards, only brought back with Undo.\n\nContinue?");
  }
  {
    ModalAnswers answers({press(QMessageBox::Yes)});
    std::vector<CommandPtr> steps{std::make_shared<ReplaceMeshCommand>(scan, closed_cube()),
                                  std::make_shared<ReplaceMeshCommand>(other, closed_cube())};
    // A composite step is asked about once, with every affected object named in the same box,
    // rather than once for each command inside it.
    window->undo_stack.push(std::make_shared<CompositeCommand>("Both", steps));
    ASSERT_EQ(answers.boxes().size(), 1u);
    EXPECT_NE(answers.boxes()[0].text.find("'Scan' and removes its vertex colours; it also rebuilds 'Other' "
                                           "and removes its vertex colours."),
              std::string::npos);
  }
  // A replacement that keeps every kind does not ask.
  ModalAnswers none({press(QMessageBox::Cancel)});
  const std::string kept = add("Kept", coloured(closed_cube()));
  // The new mesh has vertex colours as well, so nothing is lost. Had the question come up, the
  // prepared Cancel would have been used and the push would have thrown.
  window->undo_stack.push(std::make_shared<ReplaceMeshCommand>(kept, coloured(closed_cube(3))));
  QApplication::processEvents();
  EXPECT_EQ(none.used(), 0u);
}

TEST_F(Files, ExportLossesAsk) {
  const std::string id = add("Scan", coloured(closed_cube()));
  const auto objects = std::vector<ObjectPtr>{window->scene.get(id)};
  // PLY and 3MF can hold vertex colours, so both calls return true without a box. No answer is
  // prepared yet, and a box opening here would find none.
  EXPECT_TRUE(window->_confirm_export_losses(objects, ".ply"));
  EXPECT_TRUE(window->_confirm_export_losses(objects, ".3mf"));
  ModalAnswers answers({press(QMessageBox::Cancel)});
  EXPECT_FALSE(window->_confirm_export_losses(objects, ".stl"));
  ASSERT_EQ(answers.boxes().size(), 1u);
  EXPECT_EQ(answers.boxes()[0].title, "Export without appearance data");
  EXPECT_EQ(answers.boxes()[0].text,
            "STL files cannot store vertex colours; the file will hold the geometry only. OBJ, PLY, 3MF and "
            "Tovrik projects keep them.\n\nExport anyway?");
}

TEST_F(Files, SavePathCompletesTheSuffix) {
  const std::vector<std::pair<QString, QString>> types{{"STL mesh", ".stl"}, {"OBJ mesh", ".obj"}};
  // Plays the file dialog with a typed name and a chosen filter, then any further answers, such as
  // the one to the overwrite question. Each call makes its own ModalAnswers, so unused replies do
  // not carry over.
  auto save = [&](const std::string& typed, const QString& filter, std::vector<ModalAnswers::Answer> more = {}) {
    std::vector<ModalAnswers::Answer> all{choose_file(QString::fromStdString((folder / typed).string()), filter)};
    all.insert(all.end(), more.begin(), more.end());
    ModalAnswers answers(all);
    return window->_save_path("Export mesh", QString::fromStdString(folder.string()), types);
  };
  // A name without a suffix takes the one of the chosen filter. A name that already ends in a
  // listed suffix keeps it as typed, even with another filter chosen, as part.OBJ shows.
  EXPECT_EQ(save("part", "OBJ mesh (*.obj)"), (folder / "part.obj").string());
  EXPECT_EQ(save("part.OBJ", "STL mesh (*.stl)"), (folder / "part.OBJ").string());
  // ".v2" is not one of the listed types, so it counts as part of the name and .stl is added after
  // it.
  EXPECT_EQ(save("part.v2", "STL mesh (*.stl)"), (folder / "part.v2.stl").string());
  write_bytes(folder / "part.v2.stl", "x");
  // The file dialog saw "part.v2", which does not exist, so the question about overwriting has to
  // be asked for the completed name. Cancel gives no path, Yes gives the existing one.
  EXPECT_EQ(save("part.v2", "STL mesh (*.stl)", {press(QMessageBox::Cancel)}), std::nullopt);
  EXPECT_EQ(save("part.v2", "STL mesh (*.stl)", {press(QMessageBox::Yes)}), (folder / "part.v2.stl").string());
  ModalAnswers cancelled({reject()});
  EXPECT_EQ(window->_save_path("Export mesh", QString(), types), std::nullopt);
}

TEST_F(Files, ExportWritesTheChosenUnit) {
  {
    ModalAnswers answers({press(QMessageBox::Ok)});
    window->export_mesh();
    ASSERT_EQ(answers.boxes().size(), 1u);
    EXPECT_EQ(answers.boxes()[0].text, "Select a mesh in the Scene panel first.");
  }
  select_only(add("cube", closed_cube(25.4)));
  const fs::path target = folder / "out.ply";
  ModalAnswers answers({choose_file(QString::fromStdString(target.string()), "PLY mesh (*.ply)"),
                        answer_units(Units::INCH)});
  window->export_mesh();
  ASSERT_TRUE(fs::exists(target));
  const auto bounds = bounds_of(load_surface(target));
  // bounds[0] and bounds[1] are the limits along x. The 25.4 mm cube written in inches is 1 unit
  // wide in the file, which shows that the coordinates were converted and not just labelled.
  EXPECT_NEAR(bounds[1] - bounds[0], 1.0, 1e-6);
  EXPECT_EQ(message(), "Exported in in: " + target.string());
}

TEST_F(Files, ExportFailureShowsTheWritersSentence) {
  select_only(add("cube", closed_cube()));
  // The folder to write into cannot exist: a file stands in its place.
  write_bytes(folder / "blocker", "a file");
  const fs::path target = folder / "blocker" / "out.stl";
  // Three dialogs are answered, the file name, the unit as offered and the error, but boxes()
  // lists message boxes and so holds a single entry.
  ModalAnswers answers({choose_file(QString::fromStdString(target.string()), "STL mesh (*.stl)"), accept(),
                        press(QMessageBox::Ok)});
  window->export_mesh();
  ASSERT_EQ(answers.boxes().size(), 1u);
  EXPECT_EQ(answers.boxes()[0].title, "Export failed");
  EXPECT_FALSE(answers.boxes()[0].text.empty());
  // The failed export must not remove or overwrite the file that stood in its way.
  EXPECT_EQ(read_bytes(folder / "blocker"), "a file");
}

TEST_F(Files, VisibleObjectsGoToOne3mfInTheFirstObjectsUnit) {
  {
    ModalAnswers answers({press(QMessageBox::Ok)});
    window->export_visible_3mf();
    ASSERT_EQ(answers.boxes().size(), 1u);
    EXPECT_EQ(answers.boxes()[0].text, "There are no visible objects to export.");
  }
  add("mm part", closed_cube(10), Units::MILLIMETER);
  add("inch part", closed_cube(1), Units::INCH);
  const std::string hidden = add("hidden", closed_cube(1));
  window->scene.set_visible(hidden, false);
  std::string size;
  Units offered = Units::INCH;
  // The name is typed without a suffix, and the file is later read back as all.3mf.
  ModalAnswers answers({choose_file(QString::fromStdString((folder / "all").string())),
                        with<UnitsDialog>([&](UnitsDialog* d) {
                          offered = d->units();
                          size = d->size_label()->text().toStdString();
                        })});
  window->export_visible_3mf();
  EXPECT_EQ(offered, Units::MILLIMETER);
  // Both cubes start at the origin, 10 mm and 1 inch wide, so together they span 25.4 mm. The
  // hidden object counts neither here nor in the two items read back.
  EXPECT_EQ(size, "25.4 × 25.4 × 25.4 mm");
  const ThreeMFImport back = read_3mf(folder / "all.3mf");
  EXPECT_EQ(back.items.size(), 2u);
  EXPECT_EQ(message(), "Exported 2 object(s) in mm: " + (folder / "all.3mf").string());
}

TEST_F(Files, ScreenshotIsTwiceTheViewAndNamedAfterTheObject) {
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  // The slash in the name cannot stay in a file name, so the proposed one has a dash in its place.
  select_only(add("a/b", closed_cube()));
  QString proposed;
  const fs::path typed = folder / "shot.JPG";
  ModalAnswers answers({[&](QWidget* w) {
    auto* dialog = qobject_cast<QFileDialog*>(w);
    proposed = dialog->selectedFiles().value(0);
    type_file(dialog, QString::fromStdString(typed.string()));
    static_cast<QDialog*>(dialog)->accept();
  }});
  window->save_screenshot();
  EXPECT_TRUE(proposed.endsWith("/a-b.png")) << proposed.toStdString();
  // The suffix typed as .JPG ends up in lower case in the written name and still selects the JPEG
  // format.
  const fs::path written = folder / "shot.jpg";
  ASSERT_TRUE(fs::exists(written));
  QImageReader reader(QString::fromStdString(written.string()));
  EXPECT_EQ(reader.format(), "jpeg");
  const auto frame = window->plotter->frame_size();
  // The picture has twice the view's width and height, so a view of 800 × 600 would give 1600 ×
  // 1200. The size is read from the saved file, not from the image in memory.
  EXPECT_EQ(reader.size(), QSize(2 * frame[0], 2 * frame[1]));
  EXPECT_EQ(message(), "Saved " + written.string());

  // A name without a suffix gets .jpg from the chosen filter, although the proposed name was a
  // .png.
  ModalAnswers jpeg({choose_file(QString::fromStdString((folder / "plain").string()), JPEG_FILTER)});
  window->save_screenshot();
  EXPECT_TRUE(fs::exists(folder / "plain.jpg"));
}
