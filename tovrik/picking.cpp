/*
 * Turns a screen position into an object id, a cell number and a point by running one VTK cell
 * picker over the actors given for that call. Each pick refills the picker's actor and locator
 * lists, but takes the locators from a cache keyed by mesh, which is trimmed to the current call's
 * meshes before the pick itself is made.
 */
#include "tovrik/picking.h"

#include <set>

#include <vtkActor.h>
#include <vtkCellPicker.h>
#include <vtkMapper.h>
#include <vtkPolyData.h>
#include <vtkRenderer.h>
#include <vtkStaticCellLocator.h>

namespace tovrik {

ScenePicker::ScenePicker(vtkRenderer* renderer) : renderer_(renderer) {
  picker_ = vtkSmartPointer<vtkCellPicker>::New();
  picker_->SetTolerance(PICK_TOLERANCE);
  picker_->PickFromListOn();
}

ScenePicker::~ScenePicker() = default;

std::optional<PickResult> ScenePicker::pick(double x, double y,
                                            const std::map<std::string, vtkActor*>& actors) {
  picker_->InitializePickList();
  picker_->RemoveAllLocators();
  std::set<const vtkDataSet*> drawn;
  for (const auto& [id, actor] : actors) {
    if (actor == nullptr) continue;
    picker_->AddPickList(actor);
    vtkMapper* mapper = actor->GetMapper();
    vtkDataSet* mesh = mapper != nullptr ? mapper->GetInput() : nullptr;
    auto* poly = vtkPolyData::SafeDownCast(mesh);
    if (poly == nullptr || poly->GetNumberOfPolys() == 0) continue;
    drawn.insert(mesh);
    // The entry's smart pointer keeps the mesh alive, so its address, which is the key, cannot
    // pass to another mesh while the entry exists.
    Cached& entry = locators_[mesh];
    if (!entry.locator || entry.mesh.Get() != mesh || entry.mtime != mesh->GetMTime()) {
      entry.mesh = mesh;
      entry.locator = vtkSmartPointer<vtkStaticCellLocator>::New();
      entry.locator->SetDataSet(mesh);
      entry.locator->BuildLocator();
      // Taken after building: the build may make the mesh's lazy caches.
      entry.mtime = mesh->GetMTime();
    }
    picker_->AddLocator(entry.locator);
  }
  for (auto it = locators_.begin(); it != locators_.end();)
    it = drawn.count(it->first) ? std::next(it) : locators_.erase(it);

  if (actors.empty() || picker_->Pick(x, y, 0.0, renderer_) == 0) return std::nullopt;
  const vtkIdType cell = picker_->GetCellId();
  if (cell < 0) return std::nullopt;
  vtkActor* hit = picker_->GetActor();
  // The picker reports an actor, not an id, so the map is searched backwards; if two ids share an
  // actor, the first in id order is returned.
  for (const auto& [id, actor] : actors) {
    if (actor != hit) continue;
    PickResult result;
    result.object_id = id;
    result.face = cell;
    picker_->GetPickPosition(result.position.data());
    return result;
  }
  return std::nullopt;
}

}  // namespace tovrik
