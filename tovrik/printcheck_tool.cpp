/*
 * Runs the printability check of one object as a job and turns the resulting report into a
 * verdict, a list of finding rows and a footer. Opening the panel or pressing Check enters
 * run_check, whose completion callback stores the report and hands it to _show_report. The report,
 * the job slot and the rows belong together: a new run, a changed field or a changed object drops
 * them through the same steps, cancelling first and clearing the rows after. Row buttons lead back
 * to the window, either selecting triangles or starting another tool.
 */
#include "tovrik/printcheck_tool.h"

#include <cstdint>
#include <span>
#include <utility>

#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>
#include <vtkCellArray.h>
#include <vtkPolyData.h>

#include "tovrik/buttons.h"
#include "tovrik/numbers.h"
#include "tovrik/operations.h"
#include "tovrik/panels.h"
#include "tovrik/spin.h"

namespace tovrik {

namespace {

QString text_of(const std::string& text) { return QString::fromStdString(text); }
// Needed wherever text enters a rich-text label: a name such as "a<b" would otherwise be parsed as
// markup.
QString escaped(const std::string& text) { return text_of(text).toHtmlEscaped(); }
// Three significant digits as a user reads them: thousands separators, no exponent.
QString g3(double value) { return QString::fromStdString(format_plain(value, 3)); }

// A word-wrapped label in the hint colour.
QLabel* grey_label(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setWordWrap(true);
  label->setTextFormat(Qt::RichText);
  label->setStyleSheet(QString("color: %1;").arg(HINT_COLOR));
  return label;
}

// Whether every cell of the mesh is a triangle, so that the check's triangle ids are
// the mesh's own (the check triangulates any other polygon first).
bool triangles_only(vtkPolyData* mesh) {
  // Vertices, lines or strips also count as cells, and the check numbers triangles only, so their
  // presence makes the two numberings differ.
  if (mesh->GetNumberOfCells() != mesh->GetNumberOfPolys()) return false;
  // IsHomogeneous gives the common cell size, so an all-quad mesh gives 4 and fails, as does a
  // mix. An empty polygon array does not give 3 and is accepted separately.
  return mesh->GetNumberOfPolys() == 0 || mesh->GetPolys()->IsHomogeneous() == 3;
}

// The window's start operation for a finding's action; none for an action without a
// tool.
using Start = void (ToolHost::*)();
// Keep this in step with FIX_LABELS: an action with a label but no entry here gets a button that
// does nothing, and one with an entry but no label gets no button.
Start start_for(std::string_view action) {
  if (action == FILL_HOLES) return &ToolHost::start_holes;
  if (action == CLEAN_UP) return &ToolHost::start_cleanup;
  if (action == REMOVE_ISLANDS) return &ToolHost::start_islands;
  if (action == AUTO_REPAIR) return &ToolHost::start_autorepair;
  if (action == TRANSFORM) return &ToolHost::start_transform;
  if (action == FIX_INTERSECTIONS) return &ToolHost::start_intersections;
  return nullptr;
}

}  // namespace

PrintCheckTool::PrintCheckTool(ToolHost* window) : RepairTool("Print Check", window, PANEL_WIDTH) {
  QVBoxLayout* layout = column();
  target_label = add_label();

  auto* form = new QFormLayout();
  wall_field = new SpinBox(widget());
  wall_field->setRange(0.05, 20.0);
  wall_field->setDecimals(2);
  wall_field->setSingleStep(0.1);
  wall_field->setSuffix(" mm");
  wall_field->setValue(PrintSettings{}.min_wall);
  wall_field->setToolTip("Walls thinner than this are reported (about two nozzle widths)");
  form->addRow("Minimum wall:", wall_field);
  auto* volume_row = new QHBoxLayout();
  // Taking the start values from a default PrintSettings keeps the panel and the check on the same
  // defaults.
  const std::array<double, 3> volume = PrintSettings{}.build_volume;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    auto* field = new SpinBox(widget());
    field->setRange(1.0, 5000.0);
    field->setDecimals(0);
    field->setSingleStep(1.0);
    field->setSuffix(" mm");
    field->setValue(volume[axis]);
    volume_fields[axis] = field;
    volume_row->addWidget(field);
  }
  form->addRow("Build volume:", volume_row);
  layout->addLayout(form);
  // Connected only after the default values are set, so filling the fields does not count as a
  // change of settings.
  for (SpinBox* field : {wall_field, volume_fields[0], volume_fields[1], volume_fields[2]})
    connect(field, &QDoubleSpinBox::valueChanged, this, [this] {
      _outdated("The settings changed");
      _show_inches();
    });

  inch_label = grey_label(widget());
  inch_label->hide();
  layout->addWidget(inch_label);

  auto* buttons = new QHBoxLayout();
  done_button = new QPushButton("Done", widget());
  connect(done_button, &QPushButton::clicked, this, [this] { close_tool(); });
  buttons->addWidget(done_button);
  buttons->addStretch();
  check_button = primary(new QPushButton("Check", widget()));
  connect(check_button, &QPushButton::clicked, this, [this] { run_check(); });
  buttons->addWidget(check_button);
  layout->addLayout(buttons);

  verdict_label = add_label();

  // The findings: rows in a frameless scroll area whose content follows its width.
  findings_area = new QScrollArea(widget());
  findings_area->setFrameShape(QFrame::NoFrame);
  findings_area->setWidgetResizable(true);
  findings_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  findings_ = new QWidget(findings_area);
  findings_layout_ = new QVBoxLayout(findings_);
  findings_layout_->setContentsMargins(0, 0, 0, 0);
  findings_area->setWidget(findings_);
  // The stretch factor gives the findings list the spare height of the panel.
  layout->addWidget(findings_area, 1);

  watch(job_);
}

const char* PrintCheckTool::fix_label(const std::optional<std::string>& action) {
  if (!action) return nullptr;
  for (const FixLabel& entry : FIX_LABELS)
    if (entry.action == *action) return entry.text;
  return nullptr;
}

PrintSettings PrintCheckTool::settings() const {
  PrintSettings out;
  out.min_wall = wall_field->value();
  for (std::size_t axis = 0; axis < 3; ++axis) out.build_volume[axis] = volume_fields[axis]->value();
  return out;
}

// The previous unit is not needed, because the echo is always worked out afresh from the
// millimetre fields.
void PrintCheckTool::on_display_units_changed(Units) { _show_inches(); }

void PrintCheckTool::started() {
  _show_inches();
  run_check();
}

void PrintCheckTool::closing() {
  report_.reset();
  _clear_findings();
}

// ---- checking ----

void PrintCheckTool::run_check() {
  if (!active()) return;
  // The earlier run and its report go before the new job starts, so old findings never stand
  // beside the new run's text.
  job_.cancel();
  report_.reset();
  const ObjectPtr target = object();
  target_label->setText(QString::fromUtf8("%1 — %2 triangles, in %3; judged in mm as placed.")
                            .arg(name_html(), text_of(format_count(target->mesh()->GetNumberOfCells())), unit()));
  verdict_label->setText(QString::fromUtf8("Checking…"));
  _clear_findings();
  // Placement and settings are captured by value below, so the job works on the state at this
  // moment; later edits reach it only as a cancel through _outdated.
  const Eigen::Matrix4d transform_mm = world_transform_in_units(*target, Units::MILLIMETER);
  const PrintSettings check_settings = settings();
  const JobPtr job = run_job(
      job_, "Printability check " + target->name(),
      // The check reads the object's own mesh through the surface reader; the mesh
      // stays with the callbacks on this thread.
      [transform_mm, check_settings](JobContext& context, vtkPolyData* mesh) {
        return std::any(check_printability(mesh, transform_mm, check_settings, 0, &context));
      },
      [this](const JobPtr& done) {
        // The type named here must be the one the job function packs into its std::any.
        report_ = done->result_as<PrintReport>();
        _show_report();
      },
      [this](const JobPtr& stopped) {
        verdict_label->setText(
            QString("<i>Not checked: %1. Press Check again.</i>").arg(escaped(stopped->stop_reason())));
      },
      false, MeshHandoff::read_only);
  if (!job) verdict_label->setText("<i>Not checked. Press Check again.</i>");
}

void PrintCheckTool::_outdated(const QString& reason) {
  // With neither a report nor a running job there is nothing to invalidate, and the present text
  // stays. Stepping the wall from 0.8 to 0.9 drops the report; the next step to 1.0 returns here.
  if (!active() || (!report_ && !job_.running())) return;
  job_.cancel();
  report_.reset();
  _clear_findings();
  verdict_label->setText(QString("<i>%1; press Check again.</i>").arg(reason));
}

// ---- the report ----

void PrintCheckTool::_clear_findings() {
  // Rows go later: a Fix button's own click closes this panel, which empties the list.
  for (Row& row : rows_) row.frame->deleteLater();
  // Each frame is the parent of its label and buttons, so deleting it takes them along. The
  // pointers are dropped at once, ahead of the deferred deletion.
  rows_.clear();
  if (footer_ != nullptr) footer_->deleteLater();
  // The loop below frees the layout items, including the trailing stretch that would otherwise
  // pile up with each report. Deleting an item does not delete its widget.
  footer_ = nullptr;
  while (QLayoutItem* item = findings_layout_->takeAt(0)) delete item;
}

void PrintCheckTool::_show_report() {
  if (!active() || !report_) return;
  const PrintReport& shown = *report_;
  // Info findings leave the pass colour. The indexes below rely on ICONS listing the error first
  // and the warning second.
  const char* colour = PASS_COLOR;
  if (!shown.errors().empty())
    colour = ICONS[0].colour;
  else if (!shown.warnings().empty())
    colour = ICONS[1].colour;
  verdict_label->setText(QString("<b style='color:%1'>%2</b>").arg(colour, escaped(shown.verdict())));

  _clear_findings();
  // The nested loops group rows by severity and keep check order within a group: warning, error,
  // warning becomes error, warning, warning. A severity missing from ICONS gets no row.
  const bool can_show = triangles_only(object()->mesh());
  for (const Icon& group : ICONS)
    for (const Finding& finding : shown.findings)
      if (finding.severity == group.severity) _finding_row(finding, can_show);

  QStringList checked, skipped;
  for (const std::string& name : shown.checked) checked << escaped(name);
  for (const std::string& name : shown.skipped) skipped << escaped(name);
  QString text = QString::fromUtf8("Size: %1 × %2 × %3 mm.<br>Checked: %4.")
                     .arg(g3(shown.size_mm[0]), g3(shown.size_mm[1]), g3(shown.size_mm[2]), checked.join(", "));
  if (!skipped.isEmpty()) text += QString("<br>Not checked: %1.").arg(skipped.join("; "));
  footer_ = grey_label(findings_);
  footer_->setText(text);
  findings_layout_->addWidget(footer_);
  // The stretch keeps a short list at the top of the area.
  findings_layout_->addStretch();
}

void PrintCheckTool::_finding_row(const Finding& finding, bool can_show) {
  Row row;
  row.finding = finding;
  row.frame = new QFrame(findings_);
  row.frame->setFrameShape(QFrame::StyledPanel);
  auto* box = new QVBoxLayout(row.frame);
  const Icon* icon = &ICONS[2];
  for (const Icon& entry : ICONS)
    if (finding.severity == entry.severity) icon = &entry;
  row.label = new QLabel(row.frame);
  row.label->setWordWrap(true);
  row.label->setTextFormat(Qt::RichText);
  // The four texts are filled in by one arg call, so a "%1" inside a title or detail stays as it
  // is.
  row.label->setText(QString::fromUtf8("<b style='color:%1'>%2 %3</b><br>%4")
                         .arg(icon->colour, QString::fromUtf8(icon->icon), escaped(finding.title),
                              escaped(finding.detail)));
  box->addWidget(row.label);

  auto* buttons = new QHBoxLayout();
  if (can_show && finding.faces && !finding.faces->empty()) {
    row.show_button = new QPushButton("Show", row.frame);
    row.show_button->setToolTip("Select the affected triangles");
    // The lambda holds its own copy of the finding, since the local row is moved into a vector
    // that may reallocate or be cleared.
    connect(row.show_button, &QPushButton::clicked, this, [this, finding] { show_faces(finding); });
    buttons->addWidget(row.show_button);
  }
  if (const char* label = fix_label(finding.action)) {
    row.fix_button = new QPushButton(QString::fromUtf8(label), row.frame);
    connect(row.fix_button, &QPushButton::clicked, this, [this, finding] { fix(finding); });
    buttons->addWidget(row.fix_button);
  }
  buttons->addStretch();
  box->addLayout(buttons);
  findings_layout_->addWidget(row.frame);
  rows_.push_back(std::move(row));
}

void PrintCheckTool::_show_inches() {
  const bool inches = window()->display_units() == Units::INCH;
  if (inches) {
    const PrintSettings now = settings();
    // With the defaults, 0.8 mm shows as 0.0315 in and 250 × 210 × 210 mm as 9.84 × 8.27 × 8.27
    // in.
    inch_label->setText(QString("In inches: wall %1 in, build volume %2 × %3 × %4 in.")
                            .arg(g3(now.min_wall / 25.4), g3(now.build_volume[0] / 25.4),
                                 g3(now.build_volume[1] / 25.4), g3(now.build_volume[2] / 25.4)));
  }
  inch_label->setVisible(inches);
}

// ---- the row buttons ----

void PrintCheckTool::show_faces(const Finding& finding) {
  if (!active()) return;
  // Ids outside the present mesh are left out: with 100 cells, 99 is kept and 100 dropped. The
  // status message counts the kept ids, not finding.count.
  const std::int64_t triangles = object()->mesh()->GetNumberOfCells();
  std::vector<std::int64_t> faces;
  if (finding.faces)
    for (std::int64_t face : *finding.faces)
      if (face >= 0 && face < triangles) faces.push_back(face);
  window()->selection.select_faces(*object_id(), std::span<const std::int64_t>(faces), SelectMode::REPLACE);
  status(QString("Selected %1 affected triangles of '%2'.")
             .arg(text_of(format_count(static_cast<std::int64_t>(faces.size()))), text_of(finding.title)),
         6000);
}

void PrintCheckTool::fix(const Finding& finding) {
  if (!object_id() || !finding.action) return;
  // Looked up before anything changes, so an action without a tool leaves the selection and this
  // panel alone.
  const Start start = start_for(*finding.action);
  if (start == nullptr) return;
  // The start operation closes this panel (and drops the finding's row) before it
  // opens the tool; the id is copied first.
  const std::string id = *object_id();
  // The checked object is selected first, so the tool started next finds it as the selection even
  // if the user had picked another.
  window()->_select(id);
  (window()->*start)();
}

}  // namespace tovrik
