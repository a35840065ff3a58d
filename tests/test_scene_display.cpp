/*
 * Checks how the main window turns scene and selection changes into actors: the objects
 * themselves, overlays for selected faces, actors that follow an object, and reduced copies drawn
 * while the view moves. Tests edit the scene, then look at the window's actor tables, at
 * properties of the actors or at drawn pixels. The reduced copies take several steps: a moving
 * frame asks for a job, the job's result becomes a proxy, and later moving frames swap it in.
 * Those tests therefore set the motion state first and poll until the job has been collected.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <QAction>
#include <QListWidget>
#include <QTimer>
#include <vtkCamera.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkGenericRenderWindowInteractor.h>
#include <vtkPolyDataMapper.h>

#include "support/fixtures.h"
#include "support/qt_app.h"
#include "support/window_test.h"

#include "tovrik/main_window_internal.h"

using namespace tovrik;
using namespace tovrik::testing;

TOVRIK_QT_TEST_APPLICATION();

namespace {

// Stacked flat grids filling a unit cube: their reduced copy is quick to make,
// because a coarse probe of them already keeps most triangles.
Mesh stacked_grids(int count, int n) {
  const MeshBuffers one = to_buffers(grid(n));
  const Eigen::Index points = one.points.rows(), faces = one.triangles.rows();
  MeshBuffers all;
  all.points.resize(points * count, 3);
  all.triangles.resize(faces * count, 3);
  // Each layer fills its own block of rows. Its triangle indices are raised by k * points, since
  // otherwise all layers would refer to the points of layer 0. With 32 layers, z runs from 0 to 31
  // / 32.
  for (int k = 0; k < count; ++k) {
    all.points.middleRows(k * points, points) = one.points;
    all.points.middleRows(k * points, points).col(2).setConstant(double(k) / count);
    all.triangles.middleRows(k * faces, faces) = one.triangles.array() + k * points;
  }
  return mesh_from_buffers(all);
}

class SceneDisplay : public WindowFixture {
 protected:
  // What the interactor does while a camera style or a widget is dragged.
  void set_moving(bool moving) {
    // This changes just the rate and draws nothing. The detail is chosen when a test calls
    // _choose_detail() or renders.
    auto* interactor = window->plotter->interactor();
    window->plotter->render_window()->SetDesiredUpdateRate(
        moving ? interactor->GetDesiredUpdateRate() : interactor->GetStillUpdateRate());
  }

  // A tool preview's copy of the object's current mesh, which serves the view too
  // (made from a stand-in, so that the orbit job finds it instead of reducing a
  // million triangles).
  void cache_copy(const ObjectPtr& object) {
    window->lod_cache.get({object->id(), window->scene.mesh_revision(object->id()).value()},
                          stacked_grids(32, 40));
  }

  // Finds the orbit jobs by the start of their label. Jobs that have ended are not found, so an
  // empty list means either that none was asked for or that it is already over. Tests that must
  // tell these apart also look at _proxy_asked or _proxies.
  std::vector<JobPtr> orbit_jobs() {
    std::vector<JobPtr> found;
    for (const JobPtr& job : window->jobs.active_jobs())
      if (job->label.rfind("Orbit view of ", 0) == 0) found.push_back(job);
    return found;
  }
};

// The triangles of a closed cube whose normal points along -Y (the side the front
// view looks at).
std::vector<std::int64_t> front_faces(vtkPolyData* mesh) {
  const MeshBuffers b = to_buffers(mesh);
  std::vector<std::int64_t> faces;
  for (Eigen::Index t = 0; t < b.triangles.rows(); ++t) {
    const Eigen::Vector3d p = b.points.row(b.triangles(t, 0));
    const Eigen::Vector3d q = b.points.row(b.triangles(t, 1));
    const Eigen::Vector3d r = b.points.row(b.triangles(t, 2));
    // The cross product of two edges gives the normal, with its direction set by the order of the
    // corners. For (0,0,0), (1,0,0), (0,0,1) it is (0,-1,0), so that triangle counts as front. The
    // normals of a cube have y at -1, 0 or 1, and -0.99 leaves room for rounding.
    if ((q - p).cross(r - p).normalized().y() < -0.99) faces.push_back(t);
  }
  return faces;
}

}  // namespace

// Reads real pixels, so the window has to be shown first. The colour is checked before the
// selection too, which proves that the later change comes from the overlay.
TEST_F(SceneDisplay, OverlayDrawsSelectedTrianglesOverTheSurface) {
  show();
  auto part = window->scene.add("part", closed_cube(20));
  window->set_standard_view("front");
  EXPECT_TRUE(near_colour(centre_pixel(), ACTIVE_COLOR));

  const auto faces = front_faces(part->mesh());
  // The front side of a cube is two triangles.
  ASSERT_EQ(faces.size(), 2u);
  window->selection.select_faces(part->id(), faces);
  ASSERT_EQ(window->_overlays.count(part->id()), 1u);
  vtkActor* overlay = window->_overlays.at(part->id());
  EXPECT_EQ(window->plotter->actor("selection_" + part->id()), overlay);
  // A pickable overlay would be hit in place of the object underneath.
  EXPECT_FALSE(overlay->GetPickable());
  EXPECT_EQ(overlay->GetMapper()->GetInput()->GetNumberOfCells(), 2);
  // The overlay lies exactly on the surface. A negative offset pulls it towards the camera in the
  // depth test, so the two do not flicker through each other.
  double factor = 0, units = 0;
  overlay->GetMapper()->GetRelativeCoincidentTopologyPolygonOffsetParameters(factor, units);
  EXPECT_EQ(factor, -2);
  EXPECT_EQ(units, -2);
  const QColor seen = centre_pixel();
  EXPECT_TRUE(near_colour(seen, FACE_SELECTION_COLOR)) << seen.name().toStdString();

  // Selecting the back instead leaves the front in the object's colour.
  std::vector<std::int64_t> others;
  // The ten triangles left of the cube's twelve.
  for (std::int64_t t = 0; t < 12; ++t)
    if (std::find(faces.begin(), faces.end(), t) == faces.end()) others.push_back(t);
  window->selection.select_faces(part->id(), others);
  EXPECT_TRUE(near_colour(centre_pixel(), ACTIVE_COLOR));

  window->selection.clear_faces();
  EXPECT_EQ(window->_overlays.count(part->id()), 0u);
  EXPECT_EQ(window->plotter->actor("selection_" + part->id()), nullptr);
}

TEST_F(SceneDisplay, OverlayMovesWithItsObjectAndGoesWithItsMesh) {
  auto part = window->scene.add("part", closed_cube(1));
  // Selecting faces is what creates the overlay, so its table entry exists from here on.
  window->selection.select_faces(part->id(), std::vector<std::int64_t>{0, 1, 2});
  vtkActor* overlay = window->_overlays.at(part->id());
  window->scene.set_transform(part->id(), translation(5, 0, 0));
  ASSERT_EQ(window->_overlays.at(part->id()).Get(), overlay);  // re-placed, not re-cut
  EXPECT_TRUE(user_matrix(overlay).isApprox(translation(5, 0, 0)));
  window->scene.set_visible(part->id(), false);
  EXPECT_FALSE(overlay->GetVisibility());
  window->scene.set_visible(part->id(), true);
  EXPECT_TRUE(overlay->GetVisibility());

  // Face numbers refer to the mesh they were picked on. With a new mesh they mean nothing, so the
  // selection's overlay goes and is not rebuilt.
  window->scene.replace_mesh(part->id(), closed_cube(2));
  EXPECT_EQ(window->_overlays.count(part->id()), 0u);
  EXPECT_EQ(window->plotter->actor("selection_" + part->id()), nullptr);
}

TEST_F(SceneDisplay, ActiveObjectDrawnInItsOwnColour) {
  auto a = window->scene.add("a", closed_cube(1));
  auto b = window->scene.add("b", closed_cube(1));
  EXPECT_EQ(window->selection.active_id(), a->id());  // the first row stays current
  window->_select(a->id());
  EXPECT_EQ(actor_colour(window->_actors.at(a->id())), QColor(ACTIVE_COLOR));
  EXPECT_EQ(actor_colour(window->_actors.at(b->id())), QColor(MESH_COLOR));
  // Placing an object again must not reset its colour to that of an inactive one.
  window->scene.set_transform(a->id(), translation(3, 0, 0));
  EXPECT_EQ(actor_colour(window->_actors.at(a->id())), QColor(ACTIVE_COLOR));
  window->_select(b->id());
  EXPECT_EQ(actor_colour(window->_actors.at(a->id())), QColor(MESH_COLOR));
  EXPECT_EQ(actor_colour(window->_actors.at(b->id())), QColor(ACTIVE_COLOR));
}

// Panels may look up an object's actor or its row in the list when they hear of it, so the window
// has to finish its own handling first. Panels are then told in the order of tool_panels.
TEST_F(SceneDisplay, PanelsHearEventsAfterTheWindowInListOrder) {
  std::vector<std::string> log;
  auto* first = new RecordingPanel(window.get(), "first", log);
  auto* second = new RecordingPanel(window.get(), "second", log);
  window->tool_panels = {first, second};
  // Stays false if the event never arrives, so the check below covers both the call and its
  // timing.
  bool drawn_before = false;
  first->on_event = [&](EventKind kind, const std::string& id) {
    if (kind == EventKind::added) drawn_before = window->_actors.count(id) == 1 && window->scene_list->count() == 1;
  };
  auto part = window->scene.add("part", closed_cube(1));
  EXPECT_TRUE(drawn_before);
  // The first object becomes the current row while the window handles the addition, so the panels
  // hear of the selection before they hear "added".
  EXPECT_EQ(log, (std::vector<std::string>{"first selection", "second selection", "first added", "second added"}));
  log.clear();
  window->scene.rename(part->id(), "renamed");
  EXPECT_EQ(log, (std::vector<std::string>{"first relabelled", "second relabelled"}));
}

// The display unit is that of the first object in the list. When it changes, actors get a new
// scale, overlays are rebuilt, each panel is told once with the previous unit, and the camera is
// fitted again if objects remain.
TEST_F(SceneDisplay, DisplayUnitChangeRedrawsAndTellsPanels) {
  std::vector<std::string> log;
  window->tool_panels = {new RecordingPanel(window.get(), "first", log),
                         new RecordingPanel(window.get(), "second", log)};
  auto mm = window->scene.add("mm part", closed_cube(25.4));
  window->selection.select_faces(mm->id(), std::vector<std::int64_t>{0});
  // A smart pointer keeps the old actor alive. Otherwise a rebuilt overlay could be given the same
  // address and the comparison below would fail by chance.
  const vtkSmartPointer<vtkActor> overlay = window->_overlays.at(mm->id());
  log.clear();

  // An inch part put first makes the display unit inches.
  auto inch = window->scene.add("inch part", closed_cube(1), Units::INCH);
  // The new part is added at the end, so it decides the unit only after this move.
  window->scene.move(inch->id(), 0);
  EXPECT_EQ(window->display_units(), Units::INCH);
  EXPECT_EQ(window->_shown_units, Units::INCH);
  EXPECT_EQ(std::count(log.begin(), log.end(), "first units from mm"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "second units from mm"), 1);
  const auto told = std::find(log.begin(), log.end(), "first units from mm");
  EXPECT_EQ(*std::next(told), "second units from mm");
  // The 25.4 mm cube is scaled by 1 / 25.4 and so appears one inch wide, the same size as the inch
  // part.
  EXPECT_NEAR(user_matrix(window->_actors.at(mm->id()))(0, 0), 1 / 25.4, 1e-12);
  ASSERT_EQ(window->_overlays.count(mm->id()), 1u);
  EXPECT_NE(window->_overlays.at(mm->id()), overlay);  // rebuilt
  EXPECT_NEAR(user_matrix(window->_overlays.at(mm->id()))(0, 0), 1 / 25.4, 1e-12);
  double focal[3];
  window->plotter->camera()->GetFocalPoint(focal);
  EXPECT_NEAR(focal[0], 0.5, 1e-9);  // fitted to both parts of one inch

  // Removing everything falls back to millimetres: told, but not fitted.
  window->scene.remove(mm->id());
  // Cleared after the first removal, which leaves the inch part in front and the unit as it was.
  // Just the last removal is under test.
  log.clear();
  // An arbitrary point that a fit would overwrite, so finding 7 again shows that the camera was
  // left alone.
  window->plotter->camera()->SetFocalPoint(7, 7, 7);
  window->scene.remove(inch->id());
  EXPECT_EQ(window->_shown_units, Units::MILLIMETER);
  // Selection entries are taken out, as this check is about the unit change being heard before the
  // removal.
  std::erase(log, "first selection");
  std::erase(log, "second selection");
  EXPECT_EQ(log, (std::vector<std::string>{"first units from in", "second units from in", "first removed",
                                           "second removed"}));
  window->plotter->camera()->GetFocalPoint(focal);
  EXPECT_EQ(focal[0], 7);
}

TEST_F(SceneDisplay, HidingByTheSceneAndByAPanel) {
  auto part = window->scene.add("part", closed_cube(1));
  window->selection.select_faces(part->id(), std::vector<std::int64_t>{0});
  auto marker = vtkSmartPointer<vtkActor>::New();
  window->plotter->add_actor("marker", marker);
  const Matrix4 local = translation(0, 0, 5);
  EXPECT_EQ(window->follow(marker, part->id(), local), marker.Get());
  EXPECT_TRUE(user_matrix(marker).isApprox(local));
  vtkActor* actor = window->_actors.at(part->id());
  vtkActor* overlay = window->_overlays.at(part->id());

  // Followers move with the object, their own matrix first.
  window->scene.set_transform(part->id(), translation(10, 0, 0));
  EXPECT_TRUE(user_matrix(marker).isApprox(translation(10, 0, 5)));

  window->scene.set_visible(part->id(), false);
  EXPECT_FALSE(actor->GetVisibility());
  EXPECT_FALSE(overlay->GetVisibility());
  EXPECT_FALSE(marker->GetVisibility());
  window->scene.set_visible(part->id(), true);
  EXPECT_TRUE(marker->GetVisibility());

  // A panel's hiding keeps the followers and outlives Show all and relabelling.
  window->set_object_actor_visible(part->id(), false);
  EXPECT_FALSE(actor->GetVisibility());
  EXPECT_FALSE(overlay->GetVisibility());
  EXPECT_TRUE(marker->GetVisibility());
  // Several updates that recompute visibility, none of which may lift the panel's hiding.
  window->show_all();
  window->scene.set_locked(part->id(), true);
  window->scene.set_visible(part->id(), false);
  window->scene.set_visible(part->id(), true);
  EXPECT_FALSE(actor->GetVisibility());
  EXPECT_TRUE(marker->GetVisibility());
  window->set_object_actor_visible(part->id(), true);
  EXPECT_TRUE(actor->GetVisibility());
  EXPECT_TRUE(overlay->GetVisibility());

  // A follower its panel dropped leaves no trace.
  window->plotter->remove_actor("marker");
  marker = nullptr;
  window->scene.set_visible(part->id(), false);
  EXPECT_TRUE(window->_followers.empty());
}

// The panel's hiding is set first to show that removal clears that record as well. An entry left
// behind would hide the object if it were put back under the same id.
TEST_F(SceneDisplay, RemovalForgetsTheObjectsDrawing) {
  auto part = window->scene.add("part", closed_cube(1));
  window->selection.select_faces(part->id(), std::vector<std::int64_t>{0});
  window->set_object_actor_visible(part->id(), false);
  window->scene.remove(part->id());
  EXPECT_TRUE(window->_actors.empty());
  EXPECT_TRUE(window->_overlays.empty());
  EXPECT_TRUE(window->_tool_hidden.empty());
  EXPECT_EQ(window->plotter->actor(part->id()), nullptr);
  EXPECT_EQ(window->plotter->actor("selection_" + part->id()), nullptr);
}

TEST_F(SceneDisplay, WireframeReachesObjectsAndPanelSurfaces) {
  auto part = window->scene.add("part", closed_cube(1));
  window->selection.select_faces(part->id(), std::vector<std::int64_t>{0});
  SurfaceStyle style;
  // The style asks for edges while the window's setting is off, so the first check tells which of
  // them is obeyed.
  style.show_edges = true;  // the wireframe setting wins
  vtkActor* early = window->add_surface(grid(2), style);
  EXPECT_FALSE(early->GetProperty()->GetEdgeVisibility());
  window->toggle_wireframe(true);
  EXPECT_TRUE(window->_actors.at(part->id())->GetProperty()->GetEdgeVisibility());
  EXPECT_TRUE(early->GetProperty()->GetEdgeVisibility());
  // The overlay is left out, since it marks faces and does not show the mesh.
  EXPECT_FALSE(window->_overlays.at(part->id())->GetProperty()->GetEdgeVisibility());
  vtkActor* late = window->add_surface(grid(2));
  EXPECT_TRUE(late->GetProperty()->GetEdgeVisibility());
  EXPECT_NE(early, late);

  // A new object starts with the setting too; dropped surfaces leave the set.
  auto other = window->scene.add("other", closed_cube(1));
  EXPECT_TRUE(window->_actors.at(other->id())->GetProperty()->GetEdgeVisibility());
  // The pointer may dangle from here on, so early is not used again. The next toggle also clears
  // its entry from _surfaces, leaving just late.
  window->plotter->remove_actor(early);
  window->toggle_wireframe(false);
  EXPECT_EQ(window->_surfaces.size(), 1u);
  EXPECT_FALSE(late->GetProperty()->GetEdgeVisibility());
}

// Goes through the life of a reduced copy: asked for, awaited, swapped in and out, and dropped
// with its mesh. The limit is exclusive, so a mesh with exactly ORBIT_LOD_THRESHOLD triangles is
// drawn in full even while moving.
TEST_F(SceneDisplay, OrbitCopyOnlyAboveTheThresholdAndOncePerRevision) {
  auto big = window->scene.add("big", sized_mesh(ORBIT_LOD_THRESHOLD + 1));
  auto exact = window->scene.add("exact", sized_mesh(ORBIT_LOD_THRESHOLD));
  ASSERT_EQ(big->mesh()->GetNumberOfPolys(), ORBIT_LOD_THRESHOLD + 1);
  ASSERT_EQ(exact->mesh()->GetNumberOfPolys(), ORBIT_LOD_THRESHOLD);
  cache_copy(big);
  window->_choose_detail();
  EXPECT_TRUE(orbit_jobs().empty());  // a still frame asks for nothing

  set_moving(true);
  window->_choose_detail();
  auto asked = orbit_jobs();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]->label, "Orbit view of big");
  // The copy depends on the mesh and not on where the object stands, so a move during the job must
  // not make its result stale.
  EXPECT_TRUE(asked[0]->ignore_placement);
  EXPECT_EQ(asked[0]->inputs.count(big->id()), 1u);
  // Holds the mesh revision that was asked for, which is how later frames know not to ask again.
  EXPECT_EQ(window->_proxy_asked.at(big->id()), window->scene.mesh_revision(big->id()).value());
  EXPECT_EQ(window->_proxy_asked.count(exact->id()), 0u);
  // The timer collects finished jobs, and without it the result would never become a proxy.
  EXPECT_TRUE(window->_job_timer->isActive());
  window->_choose_detail();
  EXPECT_EQ(orbit_jobs().size(), 1u);  // one request per mesh revision

  // Until the copy is ready the object is drawn in full; then moving frames draw
  // the copy and still frames the full mesh.
  vtkMapper* own = window->_actors.at(big->id())->GetMapper();
  ASSERT_TRUE(poll_until([&] { return window->_proxies.count(big->id()) == 1; }));
  // The copy's arrival alone changes nothing on the actor. The swap waits for the next choice of
  // detail.
  EXPECT_EQ(window->_actors.at(big->id())->GetMapper(), own);
  window->_choose_detail();
  vtkMapper* drawn = window->_actors.at(big->id())->GetMapper();
  ASSERT_NE(drawn, own);
  // The proxy draws the cached mesh itself and not another copy of it.
  EXPECT_EQ(drawn->GetInput(), window->lod_cache.find({big->id(), window->scene.mesh_revision(big->id()).value()}));
  EXPECT_STREQ(drawn->GetClassName(), own->GetClassName());
  EXPECT_EQ(window->_actors.at(exact->id())->GetMapper()->GetInput(), exact->mesh());
  EXPECT_TRUE(window->lod_cache.has({big->id(), window->scene.mesh_revision(big->id()).value()}));

  // Picks see the real mesh.
  window->_full_detail();
  // Full detail is restored even though the view still counts as moving. The next _choose_detail()
  // brings the same proxy mapper back.
  EXPECT_EQ(window->_actors.at(big->id())->GetMapper(), own);
  window->_choose_detail();
  EXPECT_EQ(window->_actors.at(big->id())->GetMapper(), drawn);
  set_moving(false);
  window->_choose_detail();
  EXPECT_EQ(window->_actors.at(big->id())->GetMapper(), own);

  // A move keeps the copy; a hidden object is drawn in full.
  set_moving(true);
  window->scene.set_transform(big->id(), translation(1, 0, 0));
  // The proxy stays because a move leaves the mesh revision as it was.
  EXPECT_EQ(window->_proxies.count(big->id()), 1u);
  window->scene.set_visible(big->id(), false);
  window->_choose_detail();
  EXPECT_EQ(window->_actors.at(big->id())->GetMapper(), own);
  window->scene.set_visible(big->id(), true);

  // A new mesh drops the copy; the next moving frame asks again.
  window->scene.replace_mesh(big->id(), sized_mesh(ORBIT_LOD_THRESHOLD + 2));
  EXPECT_EQ(window->_proxies.count(big->id()), 0u);
  EXPECT_EQ(window->_actors.at(big->id())->GetMapper(), own);
  // The new mesh has a new revision and therefore a new cache key.
  cache_copy(big);
  window->_choose_detail();
  ASSERT_EQ(orbit_jobs().size(), 1u);
  EXPECT_EQ(window->_proxy_asked.at(big->id()), window->scene.mesh_revision(big->id()).value());
  // The last request is still under way. It is cancelled and waited for, so that no job outlives
  // the test.
  window->jobs.cancel_all();
  ASSERT_TRUE(poll_until([&] { return !window->jobs.busy(); }));
}

// Four waiting jobs leave no room for the orbit job. A refused request must not be noted in
// _proxy_asked, or the object would never get its copy once there is room.
TEST_F(SceneDisplay, OrbitCopyWaitsSilentlyForRoomInTheQueue) {
  auto big = window->scene.add("big", sized_mesh(ORBIT_LOD_THRESHOLD + 1));
  cache_copy(big);
  // The jobs capture this by reference, so they must have ended before the test returns.
  std::atomic<bool> release{false};
  for (int i = 0; i < 4; ++i)
    window->jobs.submit("busy", [&](JobContext&) -> std::any {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return {};
    });
  set_moving(true);
  window->_choose_detail();
  EXPECT_TRUE(orbit_jobs().empty());
  EXPECT_EQ(window->_proxy_asked.count(big->id()), 0u);
  release = true;
  // The busy jobs were submitted straight to the runner and no orbit job was accepted, so the test
  // starts the collecting timer itself.
  window->_job_timer->start();
  ASSERT_TRUE(poll_until([&] { return !window->jobs.busy(); }));
  window->_choose_detail();
  EXPECT_EQ(orbit_jobs().size(), 1u);
  ASSERT_TRUE(poll_until([&] { return !window->jobs.busy(); }));
  EXPECT_EQ(window->_proxies.count(big->id()), 1u);
}

// A cancelled request still counts as asked for this mesh revision. Otherwise every moving frame
// would start the same job again.
TEST_F(SceneDisplay, FailedOrbitCopyIsNotAskedAgainForTheSameMesh) {
  auto big = window->scene.add("big", sized_mesh(ORBIT_LOD_THRESHOLD + 1));
  // The one compute worker is busy, so the copy is cancelled before it starts.
  std::atomic<bool> release{false};
  window->jobs.submit("busy", [&](JobContext&) -> std::any {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return {};
  });
  set_moving(true);
  window->_choose_detail();
  ASSERT_EQ(orbit_jobs().size(), 1u);
  // Cancel before release: the worker is still held by the busy job, so the orbit job cannot have
  // begun.
  orbit_jobs()[0]->cancel();
  release = true;
  ASSERT_TRUE(poll_until([&] { return !window->jobs.busy(); }));
  EXPECT_EQ(window->_proxies.count(big->id()), 0u);  // drawn in full
  window->_choose_detail();
  EXPECT_TRUE(orbit_jobs().empty());
}

// The other tests call _choose_detail() themselves. This one goes through render(), to prove that
// drawing a frame makes the choice without help.
TEST_F(SceneDisplay, EveryFrameChoosesTheDetail) {
  show();
  auto big = window->scene.add("big", sized_mesh(ORBIT_LOD_THRESHOLD + 1));
  cache_copy(big);
  EXPECT_TRUE(orbit_jobs().empty());
  set_moving(true);
  window->plotter->render();
  EXPECT_EQ(orbit_jobs().size(), 1u);
  EXPECT_EQ(window->_proxy_asked.count(big->id()), 1u);
  ASSERT_TRUE(poll_until([&] { return window->_proxies.count(big->id()) == 1; }));
  window->plotter->render();
  // proxy is the mapper of the reduced mesh and own the full-detail one that is put back for still
  // frames.
  EXPECT_EQ(window->_actors.at(big->id())->GetMapper(), window->_proxies.at(big->id()).proxy);
  set_moving(false);
  window->plotter->render();
  EXPECT_EQ(window->_actors.at(big->id())->GetMapper(), window->_proxies.at(big->id()).own);
}

TEST(SceneDisplayHelpers, ExtentOfBounds) {
  // Bounds come as min and max pairs for each axis: 2 - (-1) = 3, 0.5 - 0 = 0.5 and 13 - 3 = 10.
  const auto extent = _extent(Bounds{-1, 2, 0, 0.5, 3, 13});
  EXPECT_EQ(extent, (std::array<double, 3>{3, 0.5, 10}));
}

TEST(SceneDisplayHelpers, OrbitCopyOfAMeshIsCachedUnderItsKey) {
  // Declared before the runner, so it is destroyed after it and outlives the jobs that refer to
  // it.
  LodCache cache;
  // Through a real job context, as the runner calls it.
  Scene scene;
  JobRunner runner(scene);
  const Mesh mesh = stacked_grids(32, 40);
  JobPtr job = runner.submit("copy", [&](JobContext& context) -> std::any {
    return _orbit_copy(context, cache, {"a", 1}, mesh);
  });
  runner.wait();
  ASSERT_EQ(job->state(), JobState::DONE);
  const Mesh copy = job->result_as<Mesh>();
  ASSERT_TRUE(copy);
  EXPECT_GT(copy->GetNumberOfPolys(), 0);
  EXPECT_TRUE(cache.has({"a", 1}));

  // A copy that cannot be made gives none, without an error.
  JobPtr failing = runner.submit("copy", [&](JobContext& context) -> std::any {
    // The null mesh makes the reduction fail. The job still ends as DONE with an empty mesh, so a
    // failed copy means full detail and not an error message.
    return _orbit_copy(context, cache, {"b", 1}, nullptr);
  });
  runner.wait();
  ASSERT_EQ(failing->state(), JobState::DONE);
  EXPECT_FALSE(failing->result_as<Mesh>());
}

TEST_F(SceneDisplay, ShowWireframeActionTurnsEdgesOn) {
  auto part = window->scene.add("part", closed_cube(1));
  // Goes through the menu action, so its check mark, the window's setting and the actors must all
  // agree.
  window->edges_action->trigger();
  EXPECT_TRUE(window->edges_action->isChecked());
  EXPECT_TRUE(window->_show_edges);
  EXPECT_TRUE(window->_actors.at(part->id())->GetProperty()->GetEdgeVisibility());
  window->edges_action->trigger();
  EXPECT_FALSE(window->_actors.at(part->id())->GetProperty()->GetEdgeVisibility());
}

// While a view-owning panel is open on an object, its mesh has to be drawn as it is, so no copy is
// asked for and an existing one is not used. The panel is opened, closed and opened again to cover
// both cases.
TEST_F(SceneDisplay, ViewOwnersObjectIsNeverReduced) {
  std::vector<std::string> log;
  auto* owner = new RecordingPanel(window.get(), "sculpt", log);
  owner->owner = true;
  window->tool_panels = {owner};
  auto big = window->scene.add("big", sized_mesh(ORBIT_LOD_THRESHOLD + 1));
  owner->open = true;
  owner->object = big->id();
  set_moving(true);
  window->_choose_detail();
  EXPECT_TRUE(orbit_jobs().empty());
  owner->open = false;
  cache_copy(big);
  window->_choose_detail();
  EXPECT_EQ(orbit_jobs().size(), 1u);
  ASSERT_TRUE(poll_until([&] { return window->_proxies.count(big->id()) == 1; }));
  owner->open = true;
  window->_choose_detail();
  // The proxy exists and the view is moving, yet the full mesh is drawn because the owner is open
  // again.
  EXPECT_EQ(window->_actors.at(big->id())->GetMapper(), window->_proxies.at(big->id()).own);
  owner->open = false;  // the log goes out of scope before the window closes its panels
}
