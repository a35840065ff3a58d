#pragma once
// Counting the renders a piece of work makes of a view: one per renderer start.
#include <functional>

#include <vtkCallbackCommand.h>
#include <vtkCommand.h>
#include <vtkRenderer.h>

#include "tovrik/view.h"

namespace tovrik::testing {

inline int renders_during(View* view, const std::function<void()>& work) {
  int count = 0;
  auto* observer = vtkCallbackCommand::New();
  observer->SetClientData(&count);
  observer->SetCallback([](vtkObject*, unsigned long, void* data, void*) { ++*static_cast<int*>(data); });
  const unsigned long tag = view->renderer()->AddObserver(vtkCommand::StartEvent, observer);
  work();
  view->renderer()->RemoveObserver(tag);
  observer->Delete();
  return count;
}

}  // namespace tovrik::testing
