#include <gtest/gtest.h>

#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkMatrix4x4.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>

#include "support/fixtures.h"
#include "support/qt_app.h"
#include "tovrik/picking.h"

using namespace tovrik;
using tovrik::testing::closed_cube;

TOVRIK_QT_TEST_APPLICATION();

namespace {

// Two unit cubes seen from above by a parallel camera: "a" centred at x = -2, "b"
// at x = +2; the 200 × 100 pixel view shows x from -4 to 4 and y from -2 to 2.
class PickerScene : public ::testing::Test {
 protected:
  void SetUp() override {
    window->SetOffScreenRendering(1);
    window->SetSize(200, 100);
    window->AddRenderer(renderer);
    for (const auto& [id, x] : {std::pair{"a", -2.0}, std::pair{"b", 2.0}}) {
      meshes[id] = closed_cube(1.0);
      auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
      mapper->SetInputData(meshes[id]);
      auto actor = vtkSmartPointer<vtkActor>::New();
      actor->SetMapper(mapper);
      auto matrix = vtkSmartPointer<vtkMatrix4x4>::New();
      double b[6];
      meshes[id]->GetBounds(b);
      matrix->SetElement(0, 3, x - (b[0] + b[1]) / 2);
      matrix->SetElement(1, 3, -(b[2] + b[3]) / 2);
      matrix->SetElement(2, 3, -(b[4] + b[5]) / 2);
      actor->SetUserMatrix(matrix);
      renderer->AddActor(actor);
      actors[id] = actor;
    }
    vtkCamera* camera = renderer->GetActiveCamera();
    camera->SetPosition(0, 0, 10);
    camera->SetFocalPoint(0, 0, 0);
    camera->SetViewUp(0, 1, 0);
    camera->ParallelProjectionOn();
    camera->SetParallelScale(2.0);
    camera->SetClippingRange(1, 20);
  }

  std::map<std::string, vtkActor*> all() const {
    return {{"a", actors.at("a").Get()}, {"b", actors.at("b").Get()}};
  }

  vtkSmartPointer<vtkRenderWindow> window = vtkSmartPointer<vtkRenderWindow>::New();
  vtkSmartPointer<vtkRenderer> renderer = vtkSmartPointer<vtkRenderer>::New();
  std::map<std::string, Mesh> meshes;
  std::map<std::string, vtkSmartPointer<vtkActor>> actors;
};

}  // namespace

TEST_F(PickerScene, PicksTheObjectTriangleAndPointUnderThePosition) {
  ScenePicker picker(renderer);
  // x = -2 lies at pixel 50, x = +2 at pixel 150; y = 0.2 at pixel 55.
  const auto a = picker.pick(50, 55, all());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->object_id, "a");
  EXPECT_NEAR(a->position[0], -2.0, 0.05);
  EXPECT_NEAR(a->position[1], 0.2, 0.05);
  EXPECT_NEAR(a->position[2], 0.5, 1e-6);  // the top face, nearest to the camera
  // The triangle lies in the top face.
  ASSERT_GE(a->face, 0);
  double bounds[6];
  meshes["a"]->GetCell(a->face)->GetBounds(bounds);
  const double top = meshes["a"]->GetBounds()[5];
  EXPECT_DOUBLE_EQ(bounds[4], top);
  EXPECT_DOUBLE_EQ(bounds[5], top);

  const auto b = picker.pick(150, 50, all());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->object_id, "b");
  EXPECT_FALSE(picker.pick(100, 50, all()));  // between the cubes
}

TEST_F(PickerScene, OnlyTheGivenVisibleActorsCanBeHit) {
  ScenePicker picker(renderer);
  EXPECT_FALSE(picker.pick(50, 50, {{"b", actors["b"].Get()}}));
  EXPECT_FALSE(picker.pick(50, 50, {}));
  actors["a"]->VisibilityOff();
  EXPECT_FALSE(picker.pick(50, 50, all()));
}

TEST_F(PickerScene, LocatorsAreCachedPerMeshVersionAndPruned) {
  ScenePicker picker(renderer);
  ASSERT_TRUE(picker.pick(50, 50, all()));
  EXPECT_EQ(picker.cached_locators(), 2u);
  picker.pick(50, 50, {{"a", actors["a"].Get()}});
  EXPECT_EQ(picker.cached_locators(), 1u);
  // A mesh moved in place gets a new locator: the old one would miss.
  vtkPoints* points = meshes["a"]->GetPoints();
  for (vtkIdType i = 0; i < points->GetNumberOfPoints(); ++i) {
    double p[3];
    points->GetPoint(i, p);
    points->SetPoint(i, p[0] + 1.0, p[1], p[2]);
  }
  points->Modified();
  EXPECT_FALSE(picker.pick(40, 50, {{"a", actors["a"].Get()}}));
  const auto moved = picker.pick(70, 50, {{"a", actors["a"].Get()}});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->object_id, "a");
}
