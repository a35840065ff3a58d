/*
 * Runs the cycle of a tool panel that computes a new mesh for one object: settings, delayed
 * preview, job, drawing and commit. Changes to the scope, the preview button, the mesh or the
 * selected triangles lead to changed(), which cancels the running job, drops the result and, with
 * Preview on, starts the timer that leads through run() to done(). A preview result is drawn,
 * while an apply result goes to commit_result(), which closes the tool on success. The methods
 * share job_, result_ and result_key_, and a job's callbacks count only while that job is still
 * job_.
 */
#include "tovrik/preview_tool.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <vtkActor.h>
#include <vtkCellArray.h>
#include <vtkDataArray.h>
#include <vtkMapper.h>
#include <vtkPolyData.h>
#include <vtkRenderer.h>

#include "tovrik/buttons.h"
#include "tovrik/numbers.h"
#include "tovrik/panels.h"
#include "tovrik/view.h"

namespace tovrik {

// Takes a fraction and prints the sign for gains too: 0.0125 gives "+1.25%".
QString signed_percent(double value) { return QString::asprintf("%+.2f%%", value * 100.0); }

PreviewTool::PreviewTool(ToolHost* window, PreviewToolTexts texts)
    : ToolPanel(texts.title, window, PANEL_WIDTH), texts_(std::move(texts)) {
  auto* content = new QWidget(this);
  auto* layout = new QVBoxLayout(content);

  heading = new QLabel(content);
  heading->setWordWrap(true);
  heading->setTextFormat(Qt::RichText);
  layout->addWidget(heading);

  if (texts_.has_scope) {
    auto* row = new QHBoxLayout();
    auto* group = new QButtonGroup(this);
    whole_button = new QRadioButton("Whole mesh", content);
    selected_button = new QRadioButton("Selected triangles", content);
    group->addButton(whole_button);
    group->addButton(selected_button);
    whole_button->setChecked(true);
    row->addWidget(whole_button);
    row->addWidget(selected_button);
    layout->addLayout(row);
    // One connection covers both buttons: they exclude each other, so whole_button toggles
    // whenever the scope changes.
    connect(whole_button, &QRadioButton::toggled, this, [this] { changed(); });
  }

  fields = new QVBoxLayout();
  layout->addLayout(fields);

  auto* buttons = new QHBoxLayout();
  preview_button = new QPushButton("Preview", content);
  preview_button->setCheckable(true);
  cancel_button = new QPushButton("Cancel", content);
  apply_button = primary(new QPushButton("Apply", content));
  buttons->addWidget(preview_button);
  buttons->addStretch();
  buttons->addWidget(cancel_button);
  buttons->addWidget(apply_button);
  layout->addLayout(buttons);
  connect(preview_button, &QPushButton::toggled, this, [this] { changed(); });
  connect(cancel_button, &QPushButton::clicked, this, [this] { close_tool(); });
  connect(apply_button, &QPushButton::clicked, this, [this] { apply(); });

  show_original = new QCheckBox("Show original", content);
  connect(show_original, &QCheckBox::toggled, this, [this] { draw(); });
  layout->addWidget(show_original);

  report = new QLabel(content);
  report->setWordWrap(true);
  report->setTextFormat(Qt::RichText);
  layout->addWidget(report);
  layout->addStretch();
  setWidget(content);

  timer_ = new QTimer(this);
  timer_->setSingleShot(true);
  // At the delay itself: a coarse timer may fire up to 5% of it late.
  timer_->setTimerType(Qt::PreciseTimer);
  timer_->setInterval(texts_.delay_ms);
  connect(timer_, &QTimer::timeout, this, [this] { start_preview(); });
}

PreviewTool::~PreviewTool() = default;

// Looks the object up in the scene on each call, so an id whose object has been removed gives null
// instead of an old pointer.
ObjectPtr PreviewTool::object() const {
  if (!object_id_ || !window()->scene.contains(*object_id_)) return nullptr;
  return window()->scene.get(*object_id_);
}

bool PreviewTool::selected_scope() const { return selected_button && selected_button->isChecked(); }

QString PreviewTool::copy_line(std::int64_t triangles) {
  return QString("<br><i>Preview computed on a %1-triangle copy for speed; Apply uses the full mesh.</i>")
      .arg(QString::fromStdString(format_count(triangles)));
}

// Ends any earlier session first, which shows that object's own actor again and drops its result,
// even if the new id is not in the scene. The id is stored before sync_scope(), which dereferences
// it.
void PreviewTool::start(const std::string& object_id) {
  close_tool();
  if (!window()->scene.contains(object_id)) return;
  const ObjectPtr obj = window()->scene.get(object_id);
  object_id_ = object_id;
  placed_scale_ = placed_scale(*obj);
  if (texts_.has_scope) sync_scope(true);
  write_opening(*obj);
  show();
  raise();
  changed();
}

// On opening, the scope follows the selection: selected triangles if there are some, else the
// whole mesh. Later the user's choice stands, so a checked "Selected triangles" stays enabled when
// the selection is emptied, and nothing_selected() then disables Apply.
void PreviewTool::sync_scope(bool opening) {
  const std::int64_t n = window()->selection.count(*object_id_);
  const bool checked = selected_button->isChecked();
  selected_button->setEnabled(n > 0 || (!opening && checked));
  if (n > 0)
    selected_button->setText(QString("Selected triangles (%1)").arg(QString::fromStdString(format_count(n))));
  else
    selected_button->setText(opening ? QString("Selected triangles") : QString("Selected triangles (none)"));
  selected_button->setToolTip(n == 0 ? "Select triangles first: Lasso or Brush on the right-hand strip" : "");
  // The blockers keep setChecked() from running changed() in the middle of start(), which calls it
  // once itself at the end.
  if (opening) {
    const QSignalBlocker block_whole(whole_button);
    const QSignalBlocker block_selected(selected_button);
    (n > 0 ? selected_button : whole_button)->setChecked(true);
  }
}

bool PreviewTool::nothing_selected() const {
  return active() && selected_scope() && window()->selection.count(*object_id_) == 0;
}

void PreviewTool::cancel_job() {
  if (job_) job_->cancel();
  // With job_ cleared, a callback that still arrives from the cancelled job fails the comparison
  // in done() or abandoned() and is ignored.
  job_.reset();
}

// Makes the old result unusable and decides what follows. While a new preview is due, draw() is
// not called, so the preview already on screen stays until the new result replaces it.
void PreviewTool::changed() {
  // Read before cancel_job() clears job_, or the report could not say that an apply was cancelled.
  const bool was_apply = applying_ && job_;
  cancel_job();
  applying_ = false;
  result_.reset();
  result_key_.reset();
  const bool nothing = nothing_selected();
  apply_button->setEnabled(!nothing);
  update_enabling();
  if (active() && preview_button->isChecked() && !nothing) {
    report->setText(was_apply ? QString(APPLY_CANCELLED) + " Computing preview…" : QString("Computing preview…"));
    // Starting a running timer begins its delay again, so a burst of changes leads to one preview,
    // after the last of them.
    timer_->start();
    return;
  }
  timer_->stop();
  draw();
  if (was_apply)
    report->setText(APPLY_CANCELLED);
  else if (nothing)
    report->setText(NOTHING_SELECTED);
}

void PreviewTool::start_preview() {
  if (active() && preview_button->isChecked()) run(true);
}

void PreviewTool::run(bool preview) {
  cancel_job();
  const ObjectPtr obj = object();
  if (!obj) return;
  // Taken when the job starts, so the result stays tied to the settings it was computed from and
  // apply() can compare them with the current ones.
  const std::any job_key = key();
  const QString name = QString::fromStdString(obj->name());
  const std::string label = (preview ? QString("Preview %1 %2").arg(texts_.verb, name)
                                     : QString("%1%2 %3").arg(texts_.verb.left(1).toUpper(), texts_.verb.mid(1), name))
                                .toStdString();
  LodCache& cache = window()->lod_cache;
  JobFunction function;
  // The reduced copy serves only previews of the whole mesh; selected face numbers go to a job
  // together with a copy of the full mesh. The revision in the key tells copies of different
  // states of the object apart.
  if (preview && !selected_scope() && cache.needs_lod(obj->mesh())) {
    const LodKey lod_key{obj->id(), window()->scene.revision(obj->id()).value_or(0)};
    // With the copy cached, the job needs no mesh of its own.
    const LodSource source = cache.has(lod_key) ? cache.source(lod_key, nullptr) : LodSource(deep_copy(obj->mesh()));
    function = copy_job(cache, lod_key, source);
  } else {
    std::optional<IdArray> faces;
    if (selected_scope()) faces = window()->selection.selected_faces(obj->id());
    function = full_job(deep_copy(obj->mesh()), faces);
  }
  JobOptions options;
  options.inputs = {obj->id()};
  options.ignore_placement = true;
  options.on_done = [this, job_key, preview](const JobPtr& job) { done(job, job_key, preview); };
  options.on_abandoned = [this](const JobPtr& job) { abandoned(job); };
  job_ = window()->run_job(label, std::move(function), std::move(options));
  if (!job_) report->setText(QUEUE_FULL);
}

// Receives preview and apply jobs alike. An apply result is committed without being drawn first.
void PreviewTool::done(const JobPtr& job, const std::any& job_key, bool preview) {
  if (!job || job != job_) return;
  job_.reset();
  applying_ = false;
  result_ = job->result();
  result_key_ = job_key;
  if (preview) {
    report->setText(result_report(result_));
    draw();
  } else {
    commit_result();
  }
}

void PreviewTool::abandoned(const JobPtr& job) {
  if (!job || job != job_) return;
  job_.reset();
  applying_ = false;
  report->setText(QString("Stopped: %1. Nothing was changed.").arg(QString::fromStdString(job->stop_reason())));
}

void PreviewTool::apply() {
  if (!active()) return;
  timer_->stop();
  // A finished preview is committed without a second job if its key still matches and
  // preview_triangles() is 0. Any other count sends even a matching preview through a full job.
  if (result_.has_value() && result_key_.has_value() && same_key(result_key_, key()) &&
      preview_triangles(result_) == 0) {
    commit_result();
    return;
  }
  // Set before run(), which may replace it with the text for a full queue.
  report->setText(texts_.working);
  run(false);
  if (job_) applying_ = true;
}

// A refusal caught here leaves the panel open, with the result's report and the reason shown, so
// the user can change the settings and try again.
void PreviewTool::commit_result() {
  if (!active() || !result_.has_value()) return;
  // The commit's own change event drops the panel's result before the commit
  // returns: the success text reads a copy held here.
  const std::any held = result_;
  QString message;
  try {
    message = commit(held);
  } catch (const std::invalid_argument& error) {
    report->setText(result_report(held));
    show_refusal(report, error);
    window()->statusBar()->showMessage(QString::fromUtf8(error.what()), 6000);
    return;
  } catch (const ObjectLockedError& error) {
    report->setText(result_report(held));
    show_refusal(report, error);
    window()->statusBar()->showMessage(QString::fromUtf8(error.what()), 6000);
    return;
  }
  window()->statusBar()->showMessage(message, 6000);
  // Also stops the timer that the commit's change event may have started through changed() while
  // Preview was on.
  close_tool();
}

void PreviewTool::remove_preview() {
  if (preview_actor_ && window()->plotter) window()->plotter->remove_actor(preview_actor_);
  preview_actor_ = nullptr;
}

namespace {

// Whether two arrays hold the same values of the same type, byte for byte.
bool same_values(vtkDataArray* a, vtkDataArray* b) {
  if (a == b) return true;
  // Equal numbers stored in different widths, such as 32-bit and 64-bit ids, count as different;
  // the caller then draws the mesh anew.
  if (!a || !b || a->GetDataType() != b->GetDataType() || a->GetNumberOfValues() != b->GetNumberOfValues())
    return false;
  const auto bytes = static_cast<std::size_t>(a->GetNumberOfValues()) * static_cast<std::size_t>(a->GetDataTypeSize());
  // Empty arrays may have null pointers, which memcmp must not be given even for a length of 0.
  return bytes == 0 || std::memcmp(a->GetVoidPointer(0), b->GetVoidPointer(0), bytes) == 0;
}

// Whether two meshes are the same triangles over the same number of points, with no
// other cells: a smoothing moves points and keeps the triangle table.
bool same_triangles(vtkPolyData* a, vtkPolyData* b) {
  if (a->GetNumberOfPoints() != b->GetNumberOfPoints()) return false;
  for (vtkPolyData* mesh : {a, b})
    if (mesh->GetNumberOfVerts() != 0 || mesh->GetNumberOfLines() != 0 || mesh->GetNumberOfStrips() != 0)
      return false;
  vtkCellArray* p = a->GetPolys();
  vtkCellArray* q = b->GetPolys();
  if (!p || !q) return false;
  return same_values(p->GetOffsetsArray(), q->GetOffsetsArray()) &&
         same_values(p->GetConnectivityArray(), q->GetConnectivityArray());
}

}  // namespace

// Puts a new result into the actor already shown if only points or attributes differ. On false
// nothing has been changed, and draw() replaces the actor.
bool PreviewTool::redraw_preview(const Mesh& mesh) {
  View* view = window()->plotter;
  if (!preview_actor_ || !view || !view->renderer()->HasViewProp(preview_actor_)) return false;
  vtkMapper* mapper = preview_actor_->GetMapper();
  vtkPolyData* drawn = vtkPolyData::SafeDownCast(mapper->GetInput());
  if (!drawn || !same_triangles(drawn, mesh)) return false;
  // The new points and point and cell arrays, over the cell array already drawn:
  // the mapper builds its triangle buffer again only when that array changes.
  Mesh shown = Mesh::New();
  shown->ShallowCopy(mesh);
  // Set on the shallow copy, so the result's own mesh keeps its cell array.
  shown->SetPolys(drawn->GetPolys());
  mapper->SetInputDataObject(shown);
  return true;
}

// Brings the view in line with the result, the preview button and "Show original". The object's
// own actor is shown exactly when there is no mesh to preview.
void PreviewTool::draw() {
  if (!active()) {
    remove_preview();
    return;
  }
  Mesh mesh;
  if (result_.has_value() && preview_button->isChecked() && !show_original->isChecked()) mesh = drawn_mesh(result_);
  // After a successful redraw the actor is kept, so the block below adds no second one.
  if (!mesh || !window()->plotter || !redraw_preview(mesh)) remove_preview();
  // The preview goes in before the object's own drawing is hidden or shown, whose
  // render then draws the view as it is to stay: one frame instead of a frame
  // without either surface followed by the one with the preview.
  if (mesh && window()->plotter && !preview_actor_) {
    if (draws_edges()) {
      DrawStyle style;
      style.color = QColor(PREVIEW_COLOR);
      style.show_edges = true;
      style.edge_color = QColor(PREVIEW_EDGE_COLOR);
      style.pickable = false;
      preview_actor_ = window()->plotter->add_mesh(mesh, "", style);
    } else {
      SurfaceStyle style;
      style.color = QColor(PREVIEW_COLOR);
      style.pickable = false;
      preview_actor_ = window()->add_surface(mesh, style);
    }
    window()->follow(preview_actor_, *object_id_);
  }
  window()->set_object_actor_visible(*object_id_, !mesh);
}

// Does nothing when the tool is not active, so start() can call it freely. The id is copied before
// the reset because the object's actor is still to be shown, and the scene is asked first since a
// removed object also leads here.
void PreviewTool::close_tool() {
  if (!active()) return;
  timer_->stop();
  cancel_job();
  applying_ = false;
  remove_preview();
  const std::string id = *object_id_;
  object_id_.reset();
  if (window()->scene.contains(id)) window()->set_object_actor_visible(id, true);
  result_.reset();
  result_key_.reset();
  {
    // Unchecking the button would otherwise run changed() on a tool that is being closed.
    const QSignalBlocker block(preview_button);
    preview_button->setChecked(false);
  }
  hide();
}

void PreviewTool::on_scene_event(EventKind kind, const std::string& object_id) {
  if (!active() || object_id != *object_id_) return;
  if (kind == EventKind::removed) {
    close_tool();
    return;
  }
  if (kind != EventKind::changed && kind != EventKind::moved) return;
  // A move that moved_only() accepts keeps the result. Other changes store the new scale for the
  // next comparison and drop the result through changed().
  if (moved_only(window()->scene, object_id, placed_scale_)) return;
  const ObjectPtr obj = object();
  if (!obj) return;
  placed_scale_ = placed_scale(*obj);
  if (texts_.has_scope) sync_scope(false);
  mesh_changed(*obj);
  changed();
}

void PreviewTool::on_selection_changed() {
  if (!active() || !texts_.has_scope) return;
  sync_scope(false);
  // With the whole mesh as scope the result does not depend on the selection, so only the button
  // is updated and the preview stays.
  if (selected_scope()) changed();
}

}  // namespace tovrik
