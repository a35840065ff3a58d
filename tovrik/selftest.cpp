/*
 * Exercises the program's main functions as a list of named checks and prints ok or FAIL for each.
 * A check passes by returning a short detail text and fails by throwing. The checks share one
 * State and depend on their order: the main window check supplies the window and the sample, the
 * repair check supplies the repaired mesh, and the closing check takes the window away again, so
 * whatever needs the window runs before it. Where an earlier check delivered nothing, the need_
 * methods throw a readable error. While the checks run, dialogs are closed unanswered and count as
 * failures.
 */
#include "tovrik/selftest_internal.h"

#include <cxxabi.h>
#include <sys/utsname.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <utility>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWindow>
#include <vtkActor.h>
#include <vtkAppendPolyData.h>
#include <vtkCellData.h>
#include <vtkCleanPolyData.h>
#include <vtkCylinderSource.h>
#include <vtkDataArray.h>
#include <vtkImageData.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkPolyDataNormals.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkSphereSource.h>
#include <vtkTransform.h>
#include <vtkTransformPolyDataFilter.h>
#include <vtkTriangleFilter.h>
#include <vtkUnsignedCharArray.h>
#include <vtkVersion.h>
#include <vtkWindowToImageFilter.h>

#include "tovrik/acvd.h"
#include "tovrik/autofit_tool.h"
#include "tovrik/autorepair.h"
#include "tovrik/autorepair_tool.h"
#include "tovrik/booleans.h"
#include "tovrik/cleanup_tool.h"
#include "tovrik/combine_tool.h"
#include "tovrik/compare.h"
#include "tovrik/compare_tool.h"
#include "tovrik/corpus.h"
#include "tovrik/cut_tool.h"
#include "tovrik/geometry.h"
#include "tovrik/holes_tool.h"
#include "tovrik/hollow_tool.h"
#include "tovrik/intersections.h"
#include "tovrik/islands_tool.h"
#include "tovrik/licenses.h"
#include "tovrik/main_window.h"
#include "tovrik/measure_tool.h"
#include "tovrik/numbers.h"
#include "tovrik/operations.h"
#include "tovrik/placement.h"
#include "tovrik/primitives.h"
#include "tovrik/printcheck_tool.h"
#include "tovrik/project.h"
#include "tovrik/rebuild_tool.h"
#include "tovrik/reduce_tool.h"
#include "tovrik/remesh.h"
#include "tovrik/remesh_tool.h"
#include "tovrik/resource_files.h"
#include "tovrik/sculpt_tool.h"
#include "tovrik/smooth_tool.h"
#include "tovrik/solidify.h"
#include "tovrik/text3d.h"
#include "tovrik/threemf.h"
#include "tovrik/transform_tool.h"
#include "tovrik/version.h"
#include "tovrik/view.h"
#include "tovrik/welcome.h"

namespace tovrik::selftest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// How many levels of an error's causes the trace shows.
constexpr int TRACE_LEVELS = 3;

// Gives the readable name of a type, or the raw one from type_info when demangling fails.
std::string type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so the pointer has to be released with free
  // and not delete.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string text = status == 0 && name ? std::string(name.get()) : std::string(type.name());
  // An error thrown with its cause is a library wrapper around the error's own type.
  const std::string wrapper = "std::_Nested_exception<";
  // Cuts the prefix and the closing bracket: "std::_Nested_exception<std::runtime_error>" has 42
  // characters, and taking off 23 and 1 leaves the 18 of "std::runtime_error".
  if (text.starts_with(wrapper) && text.ends_with(">")) text = text.substr(wrapper.size(), text.size() - wrapper.size() - 1);
  return text;
}

// An exception_ptr cannot be inspected directly, so it is rethrown and caught by type. An empty
// what() falls back to the type's name, which keeps the FAIL line from ending in nothing.
std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    const std::string what = e.what();
    return what.empty() ? type_name(typeid(e)) : what;
  } catch (...) {
    return "an unknown error";
  }
}

// The error and its nested causes, outermost first.
void write_trace(const std::string& name, const std::exception_ptr& error, std::ostream& err, int level = 0) {
  // Level 0 is the error itself, so a limit of 3 prints the error and two causes below it; deeper
  // causes are dropped.
  if (level >= TRACE_LEVELS) return;
  const std::string lead = level == 0 ? "    in " + name + ": " : "    caused by ";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    err << lead << type_name(typeid(e)) << ": " << e.what() << std::endl;
    try {
      // Does nothing when the error carries no cause. Otherwise it throws the cause, and the
      // handler below prints it one level further down.
      std::rethrow_if_nested(e);
    } catch (...) {
      write_trace(name, std::current_exception(), err, level + 1);
    }
  } catch (...) {
    err << lead << "an error of an unknown type" << std::endl;
  }
}

std::string two_decimals(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", seconds);
  return text;
}

// Clang is tested first because it defines __GNUC__ as well and would otherwise be reported as
// GCC.
std::string compiler() {
#if defined(__clang__)
  return std::string("Clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("GCC ") + __VERSION__;
#else
  return "an unknown compiler";
#endif
}

// Closes every box that opens while a check runs: nobody is there to answer it, and
// its own event loop would hold the run forever. What was closed is noted.
class BoxCloser {
 public:
  // The timer also fires inside the nested event loop of a modal box, which is how a check blocked
  // in exec() gets moving again. The connection ends with timer_, a member, so the captured `this`
  // stays valid for every call.
  BoxCloser() {
    QObject::connect(&timer_, &QTimer::timeout, [this] { sweep(); });
    timer_.start(50);
  }
  // The boxes closed since the last call, each as "'{title}': {text}".
  std::vector<std::string> take() {
    // A last sweep catches a box that opened after the latest timer tick. Emptying the list
    // charges each box to the check that was running and not to the next one.
    sweep();
    return std::exchange(closed_, {});
  }

 private:
  void sweep() {
    // Menus are popups and not modal widgets, so they are looked for separately. One counts like
    // any other box and fails its check.
    if (QWidget* popup = QApplication::activePopupWidget()) {
      closed_.push_back("a menu");
      popup->close();
    }
    // One modal widget is handled per sweep; with boxes stacked on each other, the next one down
    // becomes the active one and falls to a later sweep.
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) return;
    std::string text = "'" + modal->windowTitle().toStdString() + "'";
    if (const auto* box = qobject_cast<QMessageBox*>(modal)) text += ": " + box->text().toStdString();
    closed_.push_back(text);
    // done(Rejected) ends the dialog's own loop as if it had been cancelled, so the code that
    // opened it carries on along its cancel path.
    if (auto* dialog = qobject_cast<QDialog*>(modal))
      dialog->done(QDialog::Rejected);
    else
      modal->close();
  }

  QTimer timer_;
  std::vector<std::string> closed_;
};

// ---- what the checks share ----------------------------------------------------------

struct State {
  // Empty when the folder could not be made; only the checks that ask for it through need_folder
  // then fail.
  fs::path folder;
  // Set by check_main_window and moved out by check_closing, so it is null before the one and
  // after the other.
  std::unique_ptr<MainWindow> window;
  // The checks on geometry read this mesh directly and do not go through the window's scene.
  Mesh sample;
  // Stays empty unless Auto Repair left no holes, so a check that gets this mesh may count on
  // there being none.
  Mesh repaired;

  const fs::path& need_folder() const {
    if (folder.empty()) throw std::runtime_error("the temporary folder for the checks could not be made");
    return folder;
  }
  // Like its siblings, turns a missing prerequisite into an ordinary failure of the asking check,
  // where a null pointer would end the whole run.
  MainWindow& need_window() const {
    if (!window) throw std::runtime_error("the main window is not open, so this cannot be checked");
    return *window;
  }
  vtkPolyData* need_sample() const {
    if (!sample) throw std::runtime_error("the sample scan is missing, so this cannot be checked");
    return sample;
  }
  vtkPolyData* need_repaired() const {
    if (!repaired) throw std::runtime_error("the repaired sample is missing, so this cannot be checked");
    return repaired;
  }
};

// Lets Qt handle what is pending, deferred deletions included (there is no event
// loop to do it).
void pump() {
  QApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Processes events, polls the window's jobs and sleeps 10 ms per turn until `done`
// or the time is up; whether `done` holds in the end.
bool wait_for(MainWindow& window, const std::function<bool()>& done, double seconds = RESULT_WAIT) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  // The condition is tested before the clock, so one that already holds returns at once without a
  // sleep.
  while (!done() && Clock::now() < end) {
    pump();
    window.jobs.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asked once more, so a result that arrived in the very last turn still counts.
  return done();
}

// Undoes steps until the undo history is back at `depth` steps.
void undo_to(MainWindow& window, std::size_t depth) {
  while (window.undo_stack.undo_count() > depth) {
    const std::size_t before = window.undo_stack.undo_count();
    window.undo_stack.undo();
    // An undo that does not shorten the history ends the loop, which would otherwise never finish.
    if (window.undo_stack.undo_count() >= before) break;
  }
}

// Runs `at_exit` when the scope ends, also when it is left by an error.
template <class F>
struct Finally {
  F at_exit;
  // A destructor is noexcept by default, so an error escaping from at_exit would end the program.
  // Declare the guard after everything at_exit refers to, since locals are destroyed in reverse
  // order.
  ~Finally() { at_exit(); }
};
// Lets F be deduced from a lambda, whose type cannot be written out.
template <class F>
Finally(F) -> Finally<F>;

// Tells whether an image is blank by comparing each pixel with the first and stopping at the first
// difference. A missing or empty image counts as blank, so callers need no test of their own for
// it.
bool all_pixels_equal(vtkImageData* image) {
  vtkDataArray* pixels = image != nullptr ? image->GetPointData()->GetScalars() : nullptr;
  if (pixels == nullptr || pixels->GetNumberOfTuples() == 0) return true;
  const int components = pixels->GetNumberOfComponents();
  for (vtkIdType i = 1; i < pixels->GetNumberOfTuples(); ++i)
    for (int c = 0; c < components; ++c)
      if (pixels->GetComponent(i, c) != pixels->GetComponent(0, c)) return false;
  return true;
}

bool all_pixels_equal(const QImage& image) {
  // The conversion gives 32 bits per pixel whatever the file's format was; without it the scan
  // lines could not be read as QRgb below.
  const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  if (argb.isNull() || argb.width() == 0 || argb.height() == 0) return true;
  const QRgb first = argb.pixel(0, 0);
  for (int y = 0; y < argb.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
    for (int x = 0; x < argb.width(); ++x)
      if (line[x] != first) return false;
  }
  return true;
}

// The peg: a closed cylinder of radius 5, height 20 and 100 sides, centred at
// (18, 0, 0) with its axis along X, triangulated and cleaned. It pokes out of the
// sample stone.
Mesh peg() {
  vtkNew<vtkCylinderSource> cylinder;
  cylinder->SetRadius(5.0);
  cylinder->SetHeight(20.0);
  cylinder->SetResolution(100);
  cylinder->CappingOn();
  // The source's axis is Y; a quarter turn about Z lays it along X.
  vtkNew<vtkTransform> placement;
  // Makes the steps apply in the order written: turn, then shift. In the default order the shift
  // would come first and be turned as well, which would put the centre at (0, −18, 0).
  placement->PostMultiply();
  placement->RotateZ(-90.0);
  // With a height of 20 the peg now reaches from 8 to 28 along X.
  placement->Translate(18.0, 0.0, 0.0);
  vtkNew<vtkTransformPolyDataFilter> placed;
  placed->SetInputConnection(cylinder->GetOutputPort());
  placed->SetTransform(placement);
  // The 100 side quads become 200 triangles and the two 100-sided caps 98 each, 396 in all.
  vtkNew<vtkTriangleFilter> triangles;
  triangles->SetInputConnection(placed->GetOutputPort());
  // The source gives the caps their own copies of the rim points. Merging coincident points joins
  // caps and side into one closed surface.
  vtkNew<vtkCleanPolyData> clean;
  clean->SetInputConnection(triangles->GetOutputPort());
  clean->Update();
  return deep_copy(clean->GetOutput());
}

std::string count_text(std::int64_t count) { return format_count(count); }

// The separator goes in only once there is some text, so "a" and "b" with ", " give "a, b" and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : separator) + part;
  return out;
}

// The scene's object by name, or none.
std::optional<std::string> object_named(const MainWindow& window, const std::string& name) {
  for (const ObjectPtr& object : window.scene.objects())
    if (object->name() == name) return object->id();
  return std::nullopt;
}

// Throws when nothing can be shown, and tells an unset or empty DISPLAY apart from a server that
// does not answer. `what` completes the sentence "no display is available to …", so it has to read
// like "render on".
void require_display(const char* what) {
  if (display_available()) return;
  const char* name = std::getenv("DISPLAY");
  const std::string reason = name == nullptr || *name == '\0'
                                 ? std::string("DISPLAY is not set")
                                 : "the X server of DISPLAY " + std::string(name) + " does not answer";
  throw std::runtime_error(std::string("no display is available to ") + what + ": " + reason);
}

// ---- the checks ----------------------------------------------------------------------

std::string check_qt() {
  return "Qt platform '" + QGuiApplication::platformName().toStdString() + "', Qt " + qVersion();
}

// Draws a white sphere on black without the main window, so a fault in rendering itself shows up
// separately from one in the window. A single pixel that differs from the first is enough to pass.
std::string check_rendering() {
  require_display("render on");
  vtkNew<vtkSphereSource> sphere;
  sphere->SetThetaResolution(32);
  sphere->SetPhiResolution(32);
  vtkNew<vtkPolyDataMapper> mapper;
  mapper->SetInputConnection(sphere->GetOutputPort());
  vtkNew<vtkActor> actor;
  actor->SetMapper(mapper);
  actor->GetProperty()->SetColor(1.0, 1.0, 1.0);
  vtkNew<vtkRenderer> renderer;
  renderer->AddActor(actor);
  renderer->SetBackground(0.0, 0.0, 0.0);
  vtkNew<vtkRenderWindow> window;
  // Must be set before the first Render, which is when the window is created.
  window->SetOffScreenRendering(1);
  window->SetSize(320, 240);
  window->AddRenderer(renderer);
  // Comes after AddActor because the camera is fitted to what the renderer holds at this moment.
  renderer->ResetCamera();
  window->Render();
  vtkNew<vtkWindowToImageFilter> grab;
  grab->SetInput(window);
  // Takes the frame from the back buffer, where it was just drawn.
  grab->ReadFrontBufferOff();
  grab->Update();
  vtkImageData* image = grab->GetOutput();
  if (all_pixels_equal(image)) throw std::runtime_error("the rendered image is blank");
  int dimensions[3] = {0, 0, 0};
  image->GetDimensions(dimensions);
  return std::string("VTK ") + vtkVersion::GetVTKVersion() + " rendered " + std::to_string(dimensions[0]) + "x" +
         std::to_string(dimensions[1]);
}

std::string check_main_window(State& state) {
  require_display("open the main window on");
  // The window goes into the state before anything is done with it, so later checks can still use
  // it when a step further down throws.
  state.window = std::make_unique<MainWindow>();
  MainWindow& window = *state.window;
  window.show();
  // The view draws only once its window is on screen.
  const auto end = Clock::now() + std::chrono::seconds(10);
  // A window that is not exposed within 10 seconds is no error here; the check simply goes on.
  while (Clock::now() < end && !(window.windowHandle() != nullptr && window.windowHandle()->isExposed())) {
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pump();
  window.welcome->open_sample();
  pump();
  state.sample = many_holes().mesh;
  return "main window opened, sample scan with " + std::to_string(window.scene.size()) + " object";
}

std::string check_repair(State& state) {
  const AutoRepairResult result = auto_repair(state.need_sample());
  // Tested before the mesh is stored, so a repair that left holes makes the checks that need the
  // repaired mesh fail by name.
  if (result.after.holes > 0) throw std::runtime_error("holes left after Auto Repair");
  state.repaired = result.mesh;
  return "Auto Repair closed " + count_text(result.before.holes) + " holes";
}

std::string check_booleans(State& state) {
  // The peg crosses the stone's surface, so the union has to cut both meshes and cannot just put
  // them side by side.
  const BooleanResult result = boolean(state.need_repaired(), peg(), Operation::UNION);
  const std::int64_t triangles = result.mesh ? result.mesh->GetNumberOfCells() : 0;
  // The Boolean kernel is CGAL's corefinement (see kernel_cgal.h).
  return "Boolean union with CGAL, " + count_text(triangles) + " triangles";
}

std::string check_remeshing(State& state) {
  const RemeshResult result = remesh(state.need_repaired(), 2.0);
  // A refusal comes back in the result and not as an exception, so it is turned into one here.
  if (!result.ok()) throw std::runtime_error("remeshing was refused: " + result.error);
  return "remesh with " + ACVD_NAME + ", " + count_text(result.triangles_after) + " triangles";
}

// Runs the solid-making operations on the repaired sample and gathers their results under their
// names, so that one loop can test them all and say which one failed. The first of them serves
// again at the end as the closed solid that Compare measures against.
std::string check_solids(State& state) {
  vtkPolyData* repaired = state.need_repaired();
  // One spacing is derived from the sample and shared by Make solid, Hollow and Thicken; the first
  // also gets four times its value, so that argument scales with it.
  const double voxel = spacing_for(repaired, SOLIDS_DETAIL);
  std::vector<std::pair<std::string, Mesh>> results;
  const SolidResult solid = make_solid(repaired, voxel, 4.0 * voxel, true, std::nullopt);
  results.emplace_back("Make solid", solid.mesh);
  DrainSettings drains;
  drains.diameter = 3.0;
  drains.automatic = 2;
  results.emplace_back("Hollow with drain holes", hollow(repaired, 2.0, voxel, std::nullopt, drains).mesh);
  results.emplace_back("Thicken", thicken(repaired, 2.0, voxel, std::nullopt).mesh);
  TextSettings lettering;
  lettering.text = "Tovrik";
  lettering.height = 10.0;
  lettering.depth = 2.0;
  results.emplace_back("Text", make_text(lettering));
  for (const auto& [name, mesh] : results)
    if (!mesh || !check_solid(mesh).ok()) throw std::runtime_error(name + " did not give a closed solid");

  // Appending only puts the two surfaces into one mesh and cuts nothing, so the peg still runs
  // through the stone.
  vtkNew<vtkAppendPolyData> both;
  both->AddInputData(repaired);
  both->AddInputData(peg());
  vtkNew<vtkCleanPolyData> clean;
  clean->SetInputConnection(both->GetOutputPort());
  clean->Update();
  const IntersectionResult fixed = fix_self_intersections(clean->GetOutput());
  // Both counts matter: without crossings beforehand the test would pass with nothing to fix, and
  // any left afterwards mean that the fix did not work.
  if (fixed.crossing_before == 0 || fixed.crossing_after != 0)
    throw std::runtime_error("the crossing peg was not joined");

  // A signed distance needs a closed target, which is why the solid tested above is used.
  if (!deviation(to_buffers(repaired).points, solid.mesh, true).is_signed)
    throw std::runtime_error("Compare could not tell inside from outside");
  return "Make solid, Hollow, Thicken, Text, Fix self-intersections and Compare";
}

std::string check_file_formats(State& state) {
  vtkPolyData* repaired = state.need_repaired();
  const fs::path& folder = state.need_folder();
  const vtkIdType triangles = repaired->GetNumberOfCells();
  // Only the triangle count is compared. The path is built from the suffix, so each turn writes
  // and reads a file of its own.
  for (const std::string suffix : {".stl", ".obj", ".ply"}) {
    const fs::path path = folder / ("check" + suffix);
    export_surface(repaired, path);
    const ImportResult back = import_mesh(path);
    if (!back.mesh || back.mesh->GetNumberOfCells() != triangles)
      throw std::runtime_error(suffix + " round trip changed the triangle count");
  }
  ThreeMFItem item;
  item.name = "check";
  item.mesh = repaired;
  // Millimetre is the default unit of 3MF, so inches coming back show that the unit was really
  // written and read.
  item.units = Units::INCH;
  const fs::path written = write_3mf(folder / "check.3mf", {item}, Units::INCH);
  const ThreeMFImport back = read_3mf(written);
  if (back.items.empty() || back.items.front().units != Units::INCH)
    throw std::runtime_error("3MF units were not kept");
  return "STL, OBJ, PLY and 3MF written and read back";
}

// Opens each panel of the table on the sample scan, tries a few of them further and renders with
// the panel open, so that an error in drawing belongs to the panel that caused it. At the end the
// tools are closed and the undo history returns to its old depth.
std::string check_tools(State& state) {
  MainWindow& window = state.need_window();
  const std::size_t depth = window.undo_stack.undo_count();
  // Set up before the peg is pushed, and with the depth read earlier still, so the peg is undone
  // too, even when a panel throws.
  Finally restore{[&] {
    window._close_tools();
    undo_to(window, depth);
    pump();
  }};
  window.undo_stack.push(std::make_shared<AddObjectCommand>("peg", peg(), Units::MILLIMETER));
  pump();

  // In the order the tools are opened; a panel that is not part of this build has
  // no member to look at.
  struct Tool {
    const char* name;
    void (MainWindow::*start)();
    ToolPanel* panel;
  };
  // The panel pointers are read here, once, so the window's members must already be set and must
  // stay the same throughout the loop.
  const std::vector<Tool> tools{
      {"Transform", &MainWindow::start_transform, window.transform_tool},
      {"Plane cut", &MainWindow::start_cut, window.cut_tool},
      {"Fill holes", &MainWindow::start_holes, window.holes_tool},
      {"Clean up", &MainWindow::start_cleanup, window.cleanup_tool},
      {"Islands", &MainWindow::start_islands, window.islands_tool},
      {"Auto repair", &MainWindow::start_autorepair, window.autorepair_tool},
      {"Reduce", &MainWindow::start_reduce, window.reduce_tool},
      {"Smooth", &MainWindow::start_smooth, window.smooth_tool},
      {"Remesh", &MainWindow::start_remesh, window.remesh_tool},
      {"Sculpt", &MainWindow::start_sculpt, window.sculpt_tool},
      {"Combine", &MainWindow::start_combine, window.combine_tool},
      {"Auto-Fit", &MainWindow::start_autofit, window.autofit_tool},
      {"Print check", &MainWindow::start_printcheck, window.printcheck_tool},
      {"Measure", &MainWindow::start_measure, window.measure_tool},
      {"Make solid", &MainWindow::start_make_solid, window.make_solid_tool},
      {"Hollow / Thicken", &MainWindow::start_hollow, window.hollow_tool},
      {"Fix self-intersections", &MainWindow::start_intersections, window.intersections_tool},
      {"Compare", &MainWindow::start_compare, window.compare_tool},
  };
  // Missing panels are collected and reported together after the loop, while a panel that fails to
  // open ends the check at once.
  std::vector<std::string> missing;
  int opened = 0;
  for (const Tool& tool : tools) {
    // Looked up and selected anew on each turn, so no tool depends on the selection its
    // predecessor left.
    const auto sample = object_named(window, "sample_scan");
    if (!sample) throw std::runtime_error("the sample scan is no longer in the scene");
    window._select(*sample);
    pump();
    (window.*tool.start)();
    pump();
    if (tool.panel == nullptr) {
      missing.push_back(tool.name);
      continue;
    }
    if (!tool.panel->active()) throw std::runtime_error(std::string("the ") + tool.name + " panel did not open");
    if (tool.panel == window.transform_tool) {
      // Events are handled between the two clicks so that switching the handles on takes effect
      // before they go off again.
      window.transform_tool->handles_box->setChecked(true);
      pump();
      window.transform_tool->handles_box->setChecked(false);
    } else if (tool.panel == window.smooth_tool) {
      window.smooth_tool->preview_button->setChecked(true);
      // The return value is ignored on purpose: a preview slower than the time limit does not fail
      // the check.
      wait_for(window, [&] { return window.smooth_tool->has_result(); });
    } else if (tool.panel == window.combine_tool) {
      // As for Smooth, the wait ends quietly when the time is up.
      window.combine_tool->preview_button->setChecked(true);
      wait_for(window, [&] { return window.combine_tool->outcome().has_value(); });
    } else if (tool.panel == window.compare_tool) {
      // Unlike the two previews above, a result is required here.
      if (!wait_for(window, [&] { return window.compare_tool->result().has_value(); }))
        throw std::runtime_error("Compare gave no result");
    }
    window.plotter->render();
    ++opened;
  }
  if (!missing.empty())
    throw std::runtime_error("these panels are not part of this build: " + joined(missing, ", "));
  return std::to_string(opened) + " tool panels opened";
}

// Adds every known shape, then duplicates, drops and lays flat the last one, checking the
// resulting position after each step. The guard undoes all of it, so the scene is as it was for
// the checks that follow.
std::string check_placing(State& state) {
  MainWindow& window = state.need_window();
  const std::size_t depth = window.undo_stack.undo_count();
  Finally restore{[&] {
    undo_to(window, depth);
    pump();
  }};
  ShapeSize size;
  size.width = 10.0;
  size.depth = 20.0;
  size.height = 30.0;
  // After the loop this holds the id of the shape added last, the only one the later steps work
  // on.
  std::string last;
  for (const ShapeKind& shape : SHAPES)
    last = commit_add_shape(window.undo_stack, shape.key, make_shape(shape.key, size), Units::MILLIMETER,
                            Eigen::Vector3d(0.0, 0.0, 5.0));
  window._select(last);
  pump();
  window.duplicate_selected();
  pump();
  const auto copy = window.selected_id();
  // If the id is still that of the original, the selection did not move and the steps below would
  // test the wrong object.
  if (!copy || *copy == last) throw std::runtime_error("Duplicate did not select the copy");

  window.drop_selected();
  pump();
  const ObjectPtr dropped = window.scene.get(*copy);
  const PointArray points = world_points(dropped->mesh(), dropped->transform());
  // The row count is tested first because minCoeff needs at least one value. The lowest point has
  // to lie at height 0, within a millionth.
  if (points.rows() == 0 || std::abs(points.col(2).minCoeff()) > 1e-6)
    throw std::runtime_error("Drop to bed left the copy off the bed");

  vtkNew<vtkPolyDataNormals> normals;
  normals->SetInputData(dropped->mesh());
  normals->ComputeCellNormalsOn();
  normals->ComputePointNormalsOff();
  // Splitting, consistency and auto-orientation are off so that the corner order stays as the mesh
  // has it and index i remains the id of the mesh's own face.
  normals->SplittingOff();
  normals->ConsistencyOff();
  normals->AutoOrientNormalsOff();
  normals->Update();
  vtkDataArray* cell_normals = normals->GetOutput()->GetCellData()->GetNormals();
  if (cell_normals == nullptr || cell_normals->GetNumberOfTuples() == 0)
    throw std::runtime_error("the copy has no triangles to lay flat on");
  // Finds the face whose normal points furthest along +X in the mesh's own coordinates; on a tie
  // the first one stays. A closed surface has some normal with a positive X part, so the chosen
  // face does not point straight down there and there is something to turn.
  vtkIdType face = 0;
  for (vtkIdType i = 1; i < cell_normals->GetNumberOfTuples(); ++i)
    if (cell_normals->GetComponent(i, 0) > cell_normals->GetComponent(face, 0)) face = i;
  window.lay_flat(*copy, face);
  pump();
  // Fetched again so that the test sees the transform that lay_flat left.
  const ObjectPtr laid = window.scene.get(*copy);
  const Vector3 down = face_normal(laid->mesh(), face, laid->transform());
  // The largest deviation of the three components from (0, 0, −1) counts, so a face turned
  // straight up differs by 2 in Z and fails.
  if ((down - Vector3(0.0, 0.0, -1.0)).cwiseAbs().maxCoeff() > 1e-6)
    throw std::runtime_error("Lay flat did not turn the face down");
  return "added " + std::to_string(SHAPES.size()) + " shapes, duplicated, dropped and laid flat, then undone";
}

std::string check_screenshot(State& state) {
  MainWindow& window = state.need_window();
  const fs::path& folder = state.need_folder();
  std::vector<std::string> images;
  for (const std::string file : {"view.png", "view.jpg"}) {
    const QString path = QString::fromStdString((folder / file).string());
    window.plotter->save_screenshot(path, 2);
    // Reading the file back tests what reached the disk: a null image means it could not be
    // decoded, a uniform one that the view was not drawn.
    QImageReader reader(path);
    const std::string format = reader.format().toUpper().toStdString();
    const QImage image = reader.read();
    if (image.isNull()) throw std::runtime_error(file + " could not be read back");
    if (all_pixels_equal(image)) throw std::runtime_error(file + " is blank");
    images.push_back(format + " " + std::to_string(image.width()) + "x" + std::to_string(image.height()));
  }
  return joined(images, " and ");
}

std::string check_projects(State& state) {
  MainWindow& window = state.need_window();
  const Project project = window.project_snapshot();
  const fs::path written = write_project(state.need_folder() / "check.tovrik", project);
  const Project back = read_project(written);
  // Compares only the number of objects, not what they contain.
  if (back.objects.size() != project.objects.size()) throw std::runtime_error("the project lost objects");
  return "project saved and opened";
}

std::string check_closing(State& state) {
  // Called only for its error: without a window the check stops here, before the move below.
  state.need_window();
  const fs::path& folder = state.need_folder();
  // The window leaves the state whatever happens here, and is gone at the end.
  const std::unique_ptr<MainWindow> window = std::move(state.window);
  // Remembered before the window closes, so that the file can be looked for afterwards. An empty
  // path means there is no autosave to look for.
  const fs::path autosave = window->autosave ? window->autosave->path() : fs::path();
  if (!window->save_project_to(folder / "closing.tovrik", true))
    throw std::runtime_error("the window could not save its project");
  // close() returns false when the window declines its close event, for instance because a
  // question was cancelled.
  if (!window->close()) throw std::runtime_error("the window refused to close");
  pump();
  if (!window->plotter->is_closed()) throw std::runtime_error("the viewport was not closed");
  std::error_code error;
  // The error_code overload keeps a failed file query from throwing.
  if (!autosave.empty() && fs::exists(autosave, error)) throw std::runtime_error("the autosave was left behind");
  return "project saved and window closed";
}

std::string check_licenses() {
  const std::vector<licenses::Dependency> rows = licenses::audit();
  // A very short list is taken as a sign that the package information was not found, so an empty
  // audit cannot pass as a clean one.
  if (rows.size() < 10)
    throw std::runtime_error("only " + std::to_string(rows.size()) + " packages found; the bundle lacks metadata");
  std::vector<std::string> unreviewed;
  for (const auto& row : rows)
    if (row.status != licenses::COMPATIBLE) unreviewed.push_back(row.name);
  if (!unreviewed.empty()) throw std::runtime_error("unreviewed licenses: " + joined(unreviewed, ", "));
  return std::to_string(rows.size()) + " third-party packages, all GPL-3.0 compatible";
}

// Returns an empty path on failure and does not throw, so the checks that need no folder still
// run.
fs::path make_folder() {
  std::error_code error;
  std::string pattern = (fs::temp_directory_path(error) / "tovrik-selftest-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
  // buffer, and `pattern` then holds the real name.
  if (error || ::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace

std::string header() {
  std::string platform = "an unknown system";
  utsname system{};
  if (::uname(&system) == 0) platform = std::string(system.sysname) + " " + system.release + " " + system.machine;
  std::string text = std::string(APP_NAME) + " " + APP_VERSION + " self-test on " + platform + ", Qt " + qVersion() +
                     ", built with " + compiler();
  std::error_code no_path;
  // This link exists on Linux; where it cannot be read the "(packaged)" mark is simply left out.
  const fs::path program = fs::read_symlink("/proc/self/exe", no_path);
  if (!no_path && packaged_build(program)) text += " (packaged)";
  return text;
}

// Runs the checks in order and goes on after a failure, so one run reports them all. Results go to
// `out`, traces and closed boxes to `err`. The return value serves as the process exit code: 0
// when all passed, otherwise 1.
int run_checks(const std::vector<Check>& checks, std::ostream& out, std::ostream& err) {
  std::optional<BoxCloser> closer;
  // Boxes and timers need an application object, so without one the checks run unwatched.
  if (QCoreApplication::instance() != nullptr) closer.emplace();
  int failed = 0;
  for (const Check& check : checks) {
    const auto start = Clock::now();
    std::string detail;
    std::exception_ptr error;
    try {
      detail = check.run();
    } catch (...) {
      error = std::current_exception();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::vector<std::string> boxes = closer ? closer->take() : std::vector<std::string>{};
    // The check's own error takes precedence. A box turns an otherwise passed check into a
    // failure, because what followed ran on an answer nobody gave.
    if (!error && !boxes.empty())
      error = std::make_exception_ptr(
          std::runtime_error("a box that waits for an answer opened and was closed: " + boxes.front()));
    if (!error) {
      // std::endl flushes each line, so the results so far are visible even if a later check ends
      // the process.
      out << "  ok    " << check.name << ": " << detail << " (" << two_decimals(seconds) << " s)" << std::endl;
      continue;
    }
    ++failed;
    out << "  FAIL  " << check.name << ": " << error_text(error) << std::endl;
    write_trace(check.name, error, err);
    for (const std::string& box : boxes) err << "    closed unanswered: " << box << std::endl;
  }
  if (failed == 0)
    out << "SELF-TEST PASSED" << std::endl;
  else
    out << "SELF-TEST FAILED (" << failed << " check(s))" << std::endl;
  return failed == 0 ? 0 : 1;
}

std::vector<Check> _checks(QApplication& app) {
  (void)app;
  // Each lambda that needs the state holds a share of it, so it lives exactly as long as the list
  // of checks or a copy of it.
  const auto state = std::make_shared<State>();
  state->folder = make_folder();
  // The order is part of the design: window and repair come before the checks that use their
  // results, and closing after the last check that needs the window.
  return {
      {"Qt", [] { return check_qt(); }},
      {"rendering", [] { return check_rendering(); }},
      {"main window", [state] { return check_main_window(*state); }},
      {"repair", [state] { return check_repair(*state); }},
      {"Booleans", [state] { return check_booleans(*state); }},
      {"remeshing", [state] { return check_remeshing(*state); }},
      {"solids", [state] { return check_solids(*state); }},
      {"file formats", [state] { return check_file_formats(*state); }},
      {"tools", [state] { return check_tools(*state); }},
      {"placing", [state] { return check_placing(*state); }},
      {"screenshot", [state] { return check_screenshot(*state); }},
      {"projects", [state] { return check_projects(*state); }},
      {"closing", [state] { return check_closing(*state); }},
      {"licenses", [] { return check_licenses(); }},
  };
}

int run(QApplication& app) {
  std::cout << header() << std::endl;
  int code = 1;
  {
    // The checks and what they share (the window among it) are gone before the
    // application object is.
    const std::vector<Check> checks = _checks(app);
    code = run_checks(checks, std::cout, std::cerr);
  }
  // Delivers the deletions that were put off while the state was torn down, as long as the
  // application object is still there to do it.
  pump();
  return code;
}

}  // namespace tovrik::selftest

// Xlib's header defines macros (Status, None, Bool …) that clash with names used
// above, so it comes last and serves this one function.
#if defined(__linux__) || defined(__FreeBSD__)
#include <X11/Xlib.h>

// Having the variable set proves little, so a connection is opened and closed again; XOpenDisplay
// returns null when the server does not answer.
bool tovrik::selftest::display_available() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return false;
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}
#else
// Other systems get no X server test, so here the checks go straight on to opening a window.
bool tovrik::selftest::display_available() { return true; }
#endif
