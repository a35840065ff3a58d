/*
 * Runs an interactive plane cut of one scene object, from placing the plane to committing the
 * result. start() binds the panel to an object, hides its normal drawing and attaches a plane
 * widget. Dragging, the buttons and the number fields all lead to set_plane(), which copies the
 * plane into the controls and calls update_preview(). That computes outcome_, and apply() commits
 * this stored outcome rather than cutting again. updating_ mutes signals caused by the panel's own
 * writes, and applying_ mutes scene events during the commit. cancel() and apply() both end in
 * tear_down(), whose emptied object_id_ marks the panel as idle.
 */
#include "tovrik/cut_tool.h"

#include <algorithm>
#include <cmath>

#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <vtkActor.h>
#include <vtkCallbackCommand.h>
#include <vtkCommand.h>
#include <vtkGenericRenderWindowInteractor.h>
#include <vtkImplicitPlaneWidget.h>
#include <vtkObjectFactory.h>
#include <vtkPolyDataMapper.h>
#include <vtkPolyData.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>

#include "tovrik/buttons.h"
#include "tovrik/display.h"
#include "tovrik/tool_host.h"
#include "tovrik/numbers.h"
#include "tovrik/placement.h"
#include "tovrik/spin.h"
#include "tovrik/view.h"

namespace tovrik {

namespace {

QString count_text(std::int64_t n) { return QString::fromStdString(format_count(n)); }

// The widget's box around the object.
constexpr const char* WIDGET_BOX_COLOR = "#7d8794";

// VTK's implicit plane widget, with the rim where the plane meets its box drawn in
// the rim's own property colour: the stock widget colours it red through the edge
// finder's scalars, which reads as the part the cut removes.
class CutPlaneWidget : public vtkImplicitPlaneWidget {
 public:
  static CutPlaneWidget* New();
  vtkTypeMacro(CutPlaneWidget, vtkImplicitPlaneWidget);

  // While scalar visibility is on, the mapper takes its colours from the data and ignores the
  // property's colour, so the colour start() gives the edges property would not show without this
  // call.
  void use_edge_property_colour() { EdgesMapper->ScalarVisibilityOff(); }

 protected:
  CutPlaneWidget() = default;
};
vtkStandardNewMacro(CutPlaneWidget);

QString size_text(double value) { return QString::fromStdString(format_plain(value, 4)); }

// A null mesh counts as zero, so callers can pass an absent part directly. The figure is the
// number of cells, which equals the triangle count only for a purely triangular mesh.
std::int64_t triangles_of(const Mesh& mesh) { return mesh ? mesh->GetNumberOfCells() : 0; }

// The width a field needs to show `text` (value and unit) whole, with its frame and
// arrows, as the style draws them.
int field_width_for(const QDoubleSpinBox* field, const QString& text) {
  // The option describes the field to the style, which then adds its own frame and arrow space to
  // the bare text size. Leaving the arrows out of subControls for a field that shows them could
  // make the result too narrow.
  QStyleOptionSpinBox option;
  option.initFrom(field);
  option.frame = field->hasFrame();
  option.buttonSymbols = field->buttonSymbols();
  option.subControls = QStyle::SC_SpinBoxFrame | QStyle::SC_SpinBoxEditField;
  if (field->buttonSymbols() != QAbstractSpinBox::NoButtons)
    option.subControls |= QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown;
  const QFontMetrics metrics = field->fontMetrics();
  // The line edit's own margins and its cursor, as QAbstractSpinBox's size hint adds them.
  const QSize content(metrics.horizontalAdvance(text) + 2 + 4, metrics.height());
  return field->style()->sizeFromContents(QStyle::CT_SpinBox, &option, content, field).width();
}

}  // namespace

// Builds the controls once; they are reused for each object passed to start(). Until then
// object_id_ is empty, so a signal that reaches a handler does nothing.
CutTool::CutTool(ToolHost* window) : ToolPanel("Cut", window, PANEL_WIDTH) {
  auto* content = new QWidget(this);
  auto* layout = new QVBoxLayout(content);

  target_label = new QLabel(content);
  target_label->setWordWrap(true);
  layout->addWidget(target_label);

  auto* align_row = new QHBoxLayout();
  align_row->addWidget(new QLabel("Align to:", content));
  const std::array<const char*, 3> axes{"X", "Y", "Z"};
  for (int i = 0; i < 3; ++i) {
    auto* button = new QPushButton(axes[i], content);
    button->setToolTip(QString("Cut perpendicular to the %1 axis").arg(axes[i]));
    // The lower-case name is what set_axis() compares with, and the lambda holds its own copy
    // because this variable ends with the loop pass.
    const std::string axis = QString(axes[i]).toLower().toStdString();
    connect(button, &QPushButton::clicked, this, [this, axis] { set_axis(axis); });
    align_row->addWidget(button);
    axis_buttons[i] = button;
  }
  flip_button = new QPushButton("Flip", content);
  flip_button->setToolTip("Reverse the plane normal (swaps which side is kept)");
  connect(flip_button, &QPushButton::clicked, this, [this] { flip(); });
  align_row->addWidget(flip_button);
  layout->addLayout(align_row);

  auto* form = new QFormLayout();
  offset_field = new SpinBox(content);
  offset_field->setDecimals(3);
  // With tracking off, typing 12.5 reports one value when the entry is finished. Otherwise the
  // plane would jump to 1 and then 12 on the way, and set_plane() would rewrite the text under the
  // cursor.
  offset_field->setKeyboardTracking(false);
  offset_field->setToolTip("Move the plane along its normal");
  connect(offset_field, &QDoubleSpinBox::valueChanged, this, [this](double v) { offset_changed(v); });
  form->addRow("Offset:", offset_field);
  // Creates three fields and stores them through the array reference. They report by
  // editingFinished, which setValue() does not emit, so set_plane() can fill them without calling
  // fields_edited(). The signal also comes when focus leaves an unchanged field, a case
  // fields_edited() filters out.
  auto field_row = [&](std::array<SpinBox*, 3>& row, double range, int decimals) {
    auto* line = new QHBoxLayout();
    for (auto& field : row) {
      field = new SpinBox(content);
      field->setRange(-range, range);
      field->setDecimals(decimals);
      field->setKeyboardTracking(false);
      connect(field, &QAbstractSpinBox::editingFinished, this, [this] { fields_edited(); });
      line->addWidget(field);
    }
    return line;
  };
  form->addRow("Origin:", field_row(origin_fields, 1e9, 3));
  form->addRow("Normal:", field_row(normal_fields, 1.0, 4));
  // The origin fields are sized for the values they show (start sets that), not for
  // the ±1e9 of their range; a row whose fields need more room than beside its label
  // moves under it.
  for (SpinBox* field : origin_fields) field->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  form->setRowWrapPolicy(QFormLayout::WrapLongRows);
  layout->addLayout(form);

  auto* keep_row = new QHBoxLayout();
  keep_row->addWidget(new QLabel("Keep:", content));
  keep_group_ = new QButtonGroup(this);
  normal_side_button = new QRadioButton("Normal side", content);
  normal_side_button->setToolTip("Keep the part on the side the plane normal points to");
  opposite_button = new QRadioButton("Opposite", content);
  opposite_button->setToolTip("Keep the part on the other side");
  both_button = new QRadioButton("Both", content);
  both_button->setToolTip("Keep both halves as two objects, named A and B");
  for (QRadioButton* button : {normal_side_button, opposite_button, both_button}) {
    keep_group_->addButton(button);
    keep_row->addWidget(button);
  }
  normal_side_button->setChecked(true);
  // Switching the choice toggles two buttons, one off and one on. Reacting only to the one turned
  // on gives a single recomputation per switch.
  connect(keep_group_, &QButtonGroup::buttonToggled, this, [this](QAbstractButton*, bool on) {
    if (on && !updating_) update_preview();
  });
  layout->addLayout(keep_row);

  cap_box = new QCheckBox("Cap the cut (close it with a flat face)", content);
  cap_box->setChecked(true);
  connect(cap_box, &QCheckBox::toggled, this, [this] {
    if (!updating_) update_preview();
  });
  layout->addWidget(cap_box);

  info_label = new QLabel(content);
  info_label->setWordWrap(true);
  info_label->setTextFormat(Qt::RichText);
  layout->addWidget(info_label);

  auto* buttons = new QHBoxLayout();
  reset_button = new QPushButton("Reset", content);
  reset_button->setToolTip("Restore the default plane through the object's centre");
  connect(reset_button, &QPushButton::clicked, this, [this] { reset(); });
  buttons->addWidget(reset_button);
  buttons->addStretch();
  cancel_button = new QPushButton("Cancel", content);
  connect(cancel_button, &QPushButton::clicked, this, [this] { cancel(); });
  buttons->addWidget(cancel_button);
  apply_button = primary(new QPushButton("Apply", content));
  connect(apply_button, &QPushButton::clicked, this, [this] { apply(); });
  buttons->addWidget(apply_button);
  layout->addLayout(buttons);
  layout->addStretch();
  setWidget(content);
}

// Detaches the widget from the viewport's interactor before the panel goes, because the widget's
// callbacks hold a plain pointer to this panel and must not be called afterwards.
CutTool::~CutTool() {
  if (widget_) {
    widget_->Off();
    widget_->SetInteractor(nullptr);
  }
}

// Front is the side the normal points to, so the same button keeps the other piece after flip().
// With neither of the other two buttons checked, the answer is FRONT.
KeepMode CutTool::keep_mode() const {
  if (both_button->isChecked()) return KeepMode::BOTH;
  if (opposite_button->isChecked()) return KeepMode::BACK;
  return KeepMode::FRONT;
}

void CutTool::status(const QString& text, int milliseconds) {
  window()->statusBar()->showMessage(text, milliseconds);
}

// Starting while a session is open cancels that session first, even for the same object. The
// argument must not refer to the value inside object_id_, since cancel() empties it before it is
// read here; on_display_units_changed() passes a copy for this reason.
void CutTool::start(const std::string& object_id) {
  if (object_id_) cancel();
  ToolHost* w = window();
  const ObjectPtr object = w->scene.get(object_id);
  object_id_ = object_id;
  const Units display = w->display_units();
  // The box is in display units, as are the plane and the number fields. An object without bounds
  // gets a zero box, which still yields a usable plane at the origin.
  Bounds bounds = world_bounds({object}, false, display).value_or(Bounds{0, 0, 0, 0, 0, 0});
  default_plane_ = through_center(bounds, "z");

  // The longest box side sets the reach and the step: sides of 200, 50 and 20 give an offset range
  // of ±200 and a step of 2. Half the box diagonal is at most about 0.87 of the span, so this
  // range carries the default plane past the object in any direction. A zero span falls back to a
  // step of 0.1.
  const double span = std::max({bounds[1] - bounds[0], bounds[3] - bounds[2], bounds[5] - bounds[4]});
  const double step = span > 0 ? span / 100.0 : 0.1;
  const QString suffix = " " + QString::fromStdString(units_text(display));
  // Changing a range can clamp the old value and emit valueChanged, which must not be taken for
  // user input.
  updating_ = true;
  offset_field->setRange(-span, span);
  for (SpinBox* field : {offset_field, origin_fields[0], origin_fields[1], origin_fields[2]}) {
    field->setSuffix(suffix);
    field->setSingleStep(step);
  }
  // Room for the longest value the plane's origin takes within reach of the object
  // (its box grown by the span the offset can move), with the unit.
  int origin_width = 0;
  // Both ends are measured because the minus sign can make the lower one longer: x from 0 to 200
  // with a span of 200 gives −200 and 400. The widest result serves all three fields.
  for (int axis = 0; axis < 3; ++axis)
    for (double value : {bounds[2 * axis] - span, bounds[2 * axis + 1] + span})
      origin_width = std::max(origin_width, field_width_for(origin_fields[axis],
                                                            origin_fields[axis]->textFromValue(value) + suffix));
  for (SpinBox* field : origin_fields) field->setMinimumWidth(origin_width);
  updating_ = false;
  const std::int64_t triangles = object->mesh()->GetNumberOfCells();
  target_label->setText(QString::fromUtf8("<b>%1</b> — %2 triangles, units: %3.<br>Drag the plane or its "
                                          "arrow in the viewport, or type values.")
                            .arg(QString::fromStdString(object->name()).toHtmlEscaped(), count_text(triangles),
                                 QString::fromStdString(units_text(object->units()))));

  // The preview stands in for the object's own drawing until the panel closes.
  w->set_object_actor_visible(object_id, false);
  // Up to the limit the cut is recomputed during a drag; above it, only when the drag ends. The
  // choice is made once per session and decides which event is observed below.
  live_ = triangles <= LIVE_PREVIEW_MAX_TRIANGLES;

  updating_ = true;
  auto widget = vtkSmartPointer<CutPlaneWidget>::New();
  widget->use_edge_property_colour();
  widget_ = widget;
  widget_->SetInteractor(w->plotter->interactor());
  widget_->SetDefaultRenderer(w->plotter->renderer());
  widget_->SetCurrentRenderer(w->plotter->renderer());
  // The factor has to be set before PlaceWidget(), which applies it about the box centre: a side
  // from 0 to 200 becomes −30 to 230.
  widget_->SetPlaceFactor(1.3);
  widget_->PlaceWidget(bounds.data());
  // The VTK setters take non-const pointers but only copy the three numbers, so casting away const
  // does not let them alter the stored plane.
  widget_->SetNormal(const_cast<double*>(default_plane_->normal().data()));
  widget_->SetOrigin(const_cast<double*>(default_plane_->origin().data()));
  widget_->OutlineTranslationOff();
  widget_->ScaleEnabledOff();
  widget_->DrawPlaneOn();
  for (vtkProperty* property : {widget_->GetPlaneProperty(), widget_->GetSelectedPlaneProperty()}) {
    set_color(property, QColor(PLANE_COLOR));
    property->SetOpacity(PLANE_OPACITY);
  }
  // The rim where the plane meets its box in the plane's own colour (the widget's
  // red would read as the part to be removed), and the box itself kept quiet.
  set_color(widget_->GetEdgesProperty(), QColor(PLANE_COLOR));
  // Lines take ambient and diffuse light together: ambient alone keeps the colour.
  vtkProperty* outline = widget_->GetOutlineProperty();
  set_color(outline, QColor(WIDGET_BOX_COLOR));
  outline->SetDiffuse(0.0);
  // VTK calls a plain function here, so the lambda cannot capture anything and the panel travels
  // as client data. That pointer is not owned, which is why tear_down() removes the observers.
  widget_callback_ = vtkSmartPointer<vtkCallbackCommand>::New();
  widget_callback_->SetClientData(this);
  widget_callback_->SetCallback(
      [](vtkObject*, unsigned long, void* client, void*) { static_cast<CutTool*>(client)->widget_moved(); });
  widget_->AddObserver(live_ ? vtkCommand::InteractionEvent : vtkCommand::EndInteractionEvent, widget_callback_);
  // The widget may stop drawing its plane when an interaction ends; this observer
  // runs after its own and keeps the surface shown.
  redraw_callback_ = vtkSmartPointer<vtkCallbackCommand>::New();
  redraw_callback_->SetClientData(this);
  redraw_callback_->SetCallback([](vtkObject*, unsigned long, void* client, void*) {
    auto* self = static_cast<CutTool*>(client);
    if (self->widget_) self->widget_->DrawPlaneOn();
  });
  widget_->AddObserver(vtkCommand::EndInteractionEvent, redraw_callback_, -1.0f);
  widget_->On();
  updating_ = false;

  show();
  raise();
  set_plane(*default_plane_);
}

// Brings the widget, the fields and the preview into line with one plane. plane_ keeps full
// precision, while the fields hold values rounded to their decimals and clamped to their range.
// updating_ stays set during the writes, or the offset field would call back into
// offset_changed().
void CutTool::set_plane(const CutPlane& plane) {
  plane_ = plane;
  updating_ = true;
  if (widget_) {
    widget_->SetNormal(const_cast<double*>(plane.normal().data()));
    widget_->SetOrigin(const_cast<double*>(plane.origin().data()));
  }
  // The offset is the shift from the default origin measured along the current normal. Moving from
  // z = 5 to z = 8 with the normal along +Z gives 3; after a flip the same plane shows −3.
  const double offset = default_plane_ ? (plane.origin() - default_plane_->origin()).dot(plane.normal()) : 0.0;
  offset_field->setValue(offset);
  for (int i = 0; i < 3; ++i) {
    origin_fields[i]->setValue(plane.origin()[i]);
    normal_fields[i]->setValue(plane.normal()[i]);
    // Read back from the fields rather than from the plane, so that fields_edited() can tell a
    // value the user changed from one that was merely rounded.
    shown_[i] = origin_fields[i]->value();
    shown_[3 + i] = normal_fields[i]->value();
  }
  updating_ = false;
  update_preview();
}

// Takes the dragged plane from the widget and passes it on like any other change. set_plane() then
// writes it back to the widget with a unit normal, and the updating_ test stops an event raised by
// that write from recursing.
void CutTool::widget_moved() {
  if (updating_ || !object_id_ || !widget_) return;
  double origin[3], normal[3];
  widget_->GetOrigin(origin);
  widget_->GetNormal(normal);
  try {
    set_plane(CutPlane(Vector3(origin[0], origin[1], origin[2]), Vector3(normal[0], normal[1], normal[2])));
  } catch (const std::invalid_argument&) {
    // A degenerate widget state: keep the current plane.
  }
}

// Turns the plane about its present origin instead of returning to the object's centre. The offset
// is measured anew: an origin 3 above the default along Z shows 3 for Z but 0 after aligning to X.
void CutTool::set_axis(const std::string& axis) {
  if (!plane_) return;
  Vector3 normal = Vector3::Zero();
  normal[axis == "x" ? 0 : axis == "y" ? 1 : 2] = 1.0;
  set_plane(CutPlane(plane_->origin(), normal));
}

void CutTool::flip() {
  if (plane_) set_plane(plane_->flipped());
}

// Replaces the shift along the normal and keeps the sideways part of the origin. With the default
// origin at 0, normal +Z and plane origin (4, 0, 2), the sideways part is (4, 0, 0), so entering 5
// gives (4, 0, 5). Without it the cut would be the same, but the widget's handle would jump back
// to the centre line.
void CutTool::offset_changed(double value) {
  if (!object_id_ || updating_ || !plane_ || !default_plane_) return;
  const Vector3& normal = plane_->normal();
  Vector3 lateral = plane_->origin() - default_plane_->origin();
  lateral -= normal * lateral.dot(normal);
  set_plane(CutPlane(default_plane_->origin() + value * normal + lateral, normal));
}

// Takes a field's number only where it differs from what set_plane() left there, and otherwise the
// exact component. An x of 1.23456 shows as 1.235; editing y must not turn x into 1.235, or each
// edit would shift the plane a little.
void CutTool::fields_edited() {
  if (!object_id_ || updating_ || !plane_) return;
  std::array<double, 6> value{};
  for (int i = 0; i < 3; ++i) {
    value[i] = origin_fields[i]->value() != shown_[i] ? origin_fields[i]->value() : plane_->origin()[i];
    value[3 + i] =
        normal_fields[i]->value() != shown_[3 + i] ? normal_fields[i]->value() : plane_->normal()[i];
  }
  const Vector3 origin(value[0], value[1], value[2]);
  const Vector3 normal(value[3], value[4], value[5]);
  // Leaving a field without changing it also arrives here, and stopping now saves a full
  // recomputation of the cut.
  if (origin == plane_->origin() && normal == plane_->normal()) return;
  // Clearing the only non-zero component, such as z of (0, 0, 1), leaves no direction, and
  // CutPlane would throw. Setting the current plane again restores the fields. Any longer vector
  // is accepted and scaled, so (1, 0, 1) comes back as about 0.7071, 0, 0.7071.
  if (normal.norm() < 1e-9) {
    set_plane(*plane_);
    return;
  }
  set_plane(CutPlane(origin, normal));
}

// Recomputes the cut, then rebuilds the preview actors, the text and the Apply state from it, so
// these always describe the same outcome_. It needs a bound object that is still in the scene and
// otherwise changes nothing.
void CutTool::update_preview() {
  if (!object_id_ || !plane_ || !window()->scene.contains(*object_id_)) return;
  ToolHost* w = window();
  const ObjectPtr object = w->scene.get(*object_id_);
  const KeepMode keep = keep_mode();
  // The user's plane is in displayed world coordinates but the mesh is cut in its own, so the
  // plane is converted instead of transforming the points.
  const CutPlane local = plane_->to_local(w->display_matrix(*object));
  cap_error_.clear();
  try {
    outcome_ = compute_cut(object->mesh(), local, keep, cap_box->isChecked());
  } catch (const std::exception& error) {
    // Capping gave up on a contour: show the cut open and say why.
    cap_error_ = QString::fromUtf8(error.what());
    try {
      outcome_ = compute_cut(object->mesh(), local, keep, false);
    } catch (const std::exception& split_error) {
      outcome_.reset();
      cap_error_ = QString::fromUtf8(split_error.what());
    }
  }

  remove_previews();
  if (outcome_) {
    // Each part is in the object's own coordinates and follows the object's
    // placement and scene visibility.
    auto draw = [&](const Mesh& part, const char* colour, double opacity) {
      // An empty part gets no actor. The actors drawn are recorded in previews_, the list
      // remove_previews() uses to take them out of the viewport again.
      if (triangles_of(part) == 0) return;
      SurfaceStyle style;
      style.color = QColor(colour);
      style.opacity = opacity;
      style.pickable = false;
      vtkActor* actor = w->add_surface(part, style);
      w->follow(actor, *object_id_);
      previews_.emplace_back(actor);
    };
    const std::vector<Mesh> kept = outcome_->kept(keep);
    for (std::size_t i = 0; i < kept.size(); ++i)
      draw(kept[i], KEPT_COLORS[std::min(i, KEPT_COLORS.size() - 1)], 1.0);
    if (keep != KeepMode::BOTH) draw(outcome_->removed(keep), REMOVE_COLOR, REMOVE_OPACITY);
  }

  QString info;
  const QString unit = QString::fromStdString(units_text(object->units()));
  if (!outcome_) {
    info = warning(QString("The cut could not be computed: %1").arg(cap_error_.toHtmlEscaped()));
  } else if (!outcome_->crosses()) {
    info = "The plane does not cross the object.";
  } else if (keep == KeepMode::BOTH) {
    info = QString("Keeps both halves as two objects:<br>A (normal side) %1 triangles, B %2 triangles.")
               .arg(count_text(triangles_of(outcome_->front)), count_text(triangles_of(outcome_->back)));
    info += cap_summary(outcome_->front_cap, "Cap A") + cap_summary(outcome_->back_cap, "Cap B");
  } else {
    const Mesh kept = keep == KeepMode::FRONT ? outcome_->front : outcome_->back;
    // The size is measured along the world axes after the object's placement, so it changes when
    // the object is rotated. It is labelled in the object's own unit, while the plane fields carry
    // the display unit. The row test is needed because Eigen cannot take a minimum or maximum of
    // an empty array.
    const PointArray placed = world_points(kept, object->transform());
    Vector3 sides = Vector3::Zero();
    if (placed.rows() > 0) sides = placed.colwise().maxCoeff() - placed.colwise().minCoeff();
    info = QString::fromUtf8("Keeps %1 triangles, removes %2.<br>Kept size: %3 × %4 × %5 %6")
               .arg(count_text(triangles_of(kept)), count_text(triangles_of(outcome_->removed(keep))),
                    size_text(sides[0]), size_text(sides[1]), size_text(sides[2]), unit);
    info += cap_summary(keep == KeepMode::FRONT ? outcome_->front_cap : outcome_->back_cap, "Cap");
  }
  if (outcome_ && !cap_error_.isEmpty())
    info += "<br>" + warning(QString("The cut could not be capped, so it stays open: %1")
                                 .arg(cap_error_.toHtmlEscaped()));
  info_label->setText(info);
  update_apply();
  w->plotter->render();
}

// Gives an empty string when there is no report, so callers can append the result unconditionally.
// The warnings are escaped because the label shows rich text, where a stray < would be read as
// markup.
QString CutTool::cap_summary(const std::optional<CapReport>& report, const QString& label) const {
  if (!report) return {};
  if (report->loops == 0 && report->open_chains == 0 && report->warnings.empty())
    return QString("<br>%1: no closed contour to cap.").arg(label);
  // A no-break space holds the mark to its last word: a wrap never leaves it alone.
  const QString state = report->closed() ? QString::fromUtf8("closed and manifold\u00a0✓")
                                         : QString("%1 open edges remain").arg(count_text(report->boundary_edges));
  QString text = QString("<br>%1: %2 contour(s), %3 triangles, %4")
                     .arg(label)
                     .arg(report->loops)
                     .arg(count_text(report->cap_triangles), state);
  for (const std::string& line : report->warnings)
    text += "<br>" + warning(QString::fromStdString(line).toHtmlEscaped());
  return text;
}

// Apply needs a computed cut that leaves cells on both sides and an object that is not locked. The
// lock is read afresh on each call, so this has to run again when it may have changed.
void CutTool::update_apply() {
  const bool locked = object_id_ && window()->scene.contains(*object_id_) &&
                      window()->scene.get(*object_id_)->locked();
  apply_button->setEnabled(outcome_ && outcome_->crosses() && !locked);
  apply_button->setToolTip(locked ? "The object is locked: unlock it to cut it" : "");
}

void CutTool::remove_previews() {
  for (const auto& actor : previews_) window()->plotter->remove_actor(actor.Get());
  previews_.clear();
}

// Commits what the preview shows. The id and the triangle count are taken first because
// tear_down() empties object_id_ and outcome_, yet both are still needed afterwards.
void CutTool::apply() {
  if (!object_id_) return;
  if (!outcome_ || !outcome_->crosses()) {
    status("The plane does not cross the object. Move or tilt it first.", 6000);
    return;
  }
  const std::string id = *object_id_;
  const KeepMode keep = keep_mode();
  std::int64_t kept = 0;
  for (const Mesh& part : outcome_->kept(keep)) kept += triangles_of(part);
  std::vector<std::string> ids;
  // The commit can raise scene events for this very object. Without the flag, on_scene_event()
  // would cancel the session and clear outcome_ while commit_cut() is still using it.
  applying_ = true;
  try {
    ids = commit_cut(window()->undo_stack, id, *outcome_, keep);
  } catch (const ObjectLockedError& error) {
    applying_ = false;
    status(QString::fromUtf8(error.what()) + ". Unlock it first.", 6000);
    return;
  } catch (const std::invalid_argument&) {
    // The undo guard declined the step: nothing changed, the preview stays.
    applying_ = false;
    return;
  }
  applying_ = false;
  tear_down();
  // The hidden drawing is restored only if the id still exists after the commit.
  if (window()->scene.contains(id)) window()->set_object_actor_visible(id, true);
  const QString what = ids.size() > 1 ? QString("%1 objects").arg(ids.size())
                                      : QString("%1 triangles kept").arg(count_text(kept));
  status(QString::fromUtf8("Cut applied: %1. Undo with ⌘Z.").arg(what), 6000);
}

// Checking the button would trigger a preview of the old plane; muting it leaves the single
// recomputation in set_plane(). The cap choice is left as it is.
void CutTool::reset() {
  if (!object_id_ || !default_plane_) return;
  updating_ = true;
  normal_side_button->setChecked(true);
  updating_ = false;
  set_plane(*default_plane_);
}

// Does nothing when idle, so it may be called repeatedly. The id is copied before tear_down()
// clears it, and the scene is asked first because the object's removal is one of the things that
// lead here.
void CutTool::cancel() {
  if (!object_id_) return;
  const std::string id = *object_id_;
  tear_down();
  if (window()->scene.contains(id)) window()->set_object_actor_visible(id, true);
  status("Cut cancelled; nothing was changed", 5000);
}

// Ends the session and leaves the panel ready for another start(). It does not show the object's
// own drawing again; apply() and cancel() do that after it returns. Observers are removed here
// because the widget itself lives a little longer.
void CutTool::tear_down() {
  remove_previews();
  if (widget_) {
    widget_->Off();
    widget_->RemoveObserver(widget_callback_);
    widget_->RemoveObserver(redraw_callback_);
    widget_->SetInteractor(nullptr);
    // The widget may be inside one of its own callbacks: it is let go of on the next
    // turn of the event loop, never while it runs.
    QTimer::singleShot(0, this, [held = widget_] { (void)held; });
    widget_ = nullptr;
  }
  object_id_.reset();
  plane_.reset();
  default_plane_.reset();
  outcome_.reset();
  hide();
  window()->plotter->render();
}

// A changed object makes outcome_ and the default plane stale, so the session ends rather than
// commit a cut of earlier data. A relabelled one keeps its preview, and only the Apply button and
// its lock state are refreshed.
void CutTool::on_scene_event(EventKind kind, const std::string& object_id) {
  if (!object_id_ || applying_ || object_id != *object_id_) return;
  if (kind == EventKind::removed || kind == EventKind::changed)
    cancel();
  else if (kind == EventKind::relabelled)
    update_apply();
}

// start() cancels the running session and rebuilds the plane, ranges and suffixes in the new unit,
// leaving the keep and cap choices alone. The message comes last so that it replaces the
// cancellation notice shown on the way.
void CutTool::on_display_units_changed(Units) {
  if (!object_id_ || applying_) return;
  const std::string id = *object_id_;
  start(id);
  status("The display unit changed, so the cut plane was reset", 6000);
}

}  // namespace tovrik
