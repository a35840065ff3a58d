#pragma once
// Generated shapes that are hard to cluster evenly, shared by the remesh tests and
// the remesh benchmark table, and the rebuilds a user runs before remeshing (Make
// solid and Hollow at their panels' defaults).
//
// The animal, the figure, the plate and the cup are each one closed, manifold,
// outward-facing surface of genus 0 without crossings. The animal and the figure are built in a few milliseconds: a coarse body with
// limbs grown out of it, each limb a tube that replaces a small disk of the body's
// triangles, so that no Boolean is involved and the triangles of a thin limb are as
// fine as it needs while the body's stay coarse. Their thin parts are narrower than
// the shape's own mean edge length. Sizes are in millimetres, the shapes standing on
// Z = 0 with Z up.
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "tovrik/mesh.h"
#include "tovrik/solidify.h"

namespace tovrik::testing {

// Widths of the thin parts of horned_body and fingered_figure, in millimetres: the
// horns' base diameter (they narrow towards the tip), the ears' thickness (they are
// flat, several times as wide), the tail's diameter and a finger's diameter.
inline constexpr double HORN_WIDTH = 1.4;
inline constexpr double EAR_THICKNESS = 1.2;
inline constexpr double TAIL_WIDTH = 1.2;
inline constexpr double FINGER_WIDTH = 1.1;
// The thickness of thin_plate and the wall of thin_cup.
inline constexpr double PLATE_THICKNESS = 0.5;
inline constexpr double CUP_WALL = 0.5;

// A four-legged animal about 95 mm long: a coarse body of about 2.6 mm edges with a
// head, two horns curving up and forward, two flat ears, a long thin tail ending in a
// tuft, and four legs.
Mesh horned_body();

// A standing figure about 100 mm tall: torso, head, two legs and two arms, each arm
// ending in a flat hand with four fingers side by side (less than a finger's width
// apart) and a thumb.
Mesh fingered_figure();

// A closed plate 40 × 30 mm and PLATE_THICKNESS thick, its faces cut into cells of
// 4 × 5 mm: a wall much thinner than its mean edge, its rim a strip of slivers.
Mesh thin_plate();

// A closed cup 30 mm tall and 20 mm across whose side wall is CUP_WALL thick (its
// floor 1 mm), turned from a profile in 40 segments with edges of about 2 mm: a thin
// wall round a wide opening, facing itself across the inside.
Mesh thin_cup();

// 48 closed parts that overlap, as a model built from primitives is exported: a
// 4 × 4 lattice of spheres joined along its rows and columns by 24 cylinders (whose
// caps are fans of long triangles) with 8 thin cones standing on the outer spheres,
// about 43 mm across. Make solid joins them into one solid of genus 9.
Mesh parts_assembly();

// ---- rebuilds at the panels' defaults -------------------------------------------

// Make solid as its panel runs it by default: DEFAULT_DETAIL voxels along the
// longest side (tests may ask for fewer; lowered, as the panel lowers it, while the
// grid would need more than MAX_VOXELS points), gaps closed up to the larger of 1.2 × the
// widest hole and two voxels (rounded to two significant digits), the original
// surface kept, about the original's triangle count (at least 20,000). Raises what
// make_solid raises.
Mesh made_solid(vtkPolyData* mesh, int detail = DEFAULT_DETAIL);

// Hollow as its panel runs it by default on a millimetre object with two automatic
// drains at the bottom: a 2 mm wall, 3 mm holes, DEFAULT_DETAIL voxels (tests may
// ask for fewer; lowered as for made_solid), about the input's triangle count (at least 20,000), up along +Z.
// `drilled` (when given) receives the number of holes cut. Raises what hollow
// raises.
Mesh hollowed(vtkPolyData* solid, int* drilled = nullptr, int detail = DEFAULT_DETAIL);

// The mesh scaled about its bounding box's lowest corner so that its longest side
// is `longest`, and moved so that the corner lies at the origin.
Mesh scaled_to(vtkPolyData* mesh, double longest);

}  // namespace tovrik::testing
