// Triangle reduction: the quadric edge collapse, the feature-preserving reducer,
// flap removal, the seam weld and split, the carrying of per-vertex data and the
// deviation.
//
// Notation: n points, m triangles of the reducer's input; a corner is 3·t + slot;
// every vertex heads a singly linked list of the corners that sit on it. A removed
// triangle stays in the corner lists until the next walk that prunes its vertex.
#include "tovrik/decimate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <vtkCallbackCommand.h>
#include <vtkCellArray.h>
#include <vtkCleanPolyData.h>
#include <vtkDataArray.h>
#include <vtkDecimatePro.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkTriangleFilter.h>

#include "tovrik/core/jobs.h"
#include "tovrik/core/selection.h"
#include "tovrik/holes.h"
#include "tovrik/islands.h"
#include "tovrik/kdtree.h"
#include "tovrik/kernel/mesh_builders.h"
#include "tovrik/numbers.h"
#include "tovrik/parallel.h"
#include "tovrik/surface_distance.h"
#include "tovrik/topology.h"

namespace tovrik {
namespace {

// Queries located per round of the about-nearest search (bounds the candidate memory).
constexpr std::int64_t LOCATE_CHUNK = 65'536;
// Centroid candidates per about-nearest query.
constexpr std::int64_t LOCATE_CANDIDATES = 8;
// A collapse may turn a neighbouring triangle's normal by at most about 78°.
constexpr double MIN_NORMAL_COSINE = 0.2;
// Pull of the collapse position towards the edge's midpoint, relative to the
// quadric's trace: decides directions in which the quadric is flat.
constexpr double MIDPOINT_PULL = 1e-6;
// Collapses between two progress reports of the edge collapse.
constexpr std::int64_t REPORT_EVERY = 8192;

void report(JobContext* context, double fraction, const std::string& message) {
  if (context) context->progress(fraction, message);
}

// ---- cancellation watch around a VTK filter -----------------------------------

struct Watch {
  JobContext* context;
  vtkAlgorithm* filter;
};

void on_filter_progress(vtkObject*, unsigned long, void* client, void*) {
  auto* watch = static_cast<Watch*>(client);
  if (watch->context && watch->context->cancelled()) watch->filter->AbortExecuteOn();
}

// Runs the filter between progress `start` and `start + span`; a cancellation asked
// meanwhile aborts it and raises afterwards.
void run_watched(vtkAlgorithm* filter, JobContext* context, double start, double span,
                 const std::string& message) {
  report(context, start, message);
  Watch watch{context, filter};
  auto callback = vtkSmartPointer<vtkCallbackCommand>::New();
  callback->SetCallback(on_filter_progress);
  callback->SetClientData(&watch);
  const unsigned long tag = filter->AddObserver(vtkCommand::ProgressEvent, callback);
  try {
    filter->Update();
  } catch (...) {
    filter->RemoveObserver(tag);
    throw;
  }
  filter->RemoveObserver(tag);
  if (context) context->check_cancelled();
  report(context, start + span, message);
}

// ---- quadrics -------------------------------------------------------------------

// The symmetric 4×4 error quadric of a set of planes: xx xy xz xw yy yz yw zz zw ww.
struct Quadric {
  double q[10] = {};

  void add_plane(const Eigen::Vector3d& normal, double d, double weight) {
    const double a = normal.x(), b = normal.y(), c = normal.z();
    q[0] += weight * a * a;
    q[1] += weight * a * b;
    q[2] += weight * a * c;
    q[3] += weight * a * d;
    q[4] += weight * b * b;
    q[5] += weight * b * c;
    q[6] += weight * b * d;
    q[7] += weight * c * c;
    q[8] += weight * c * d;
    q[9] += weight * d * d;
  }
  Quadric& operator+=(const Quadric& other) {
    for (int i = 0; i < 10; ++i) q[i] += other.q[i];
    return *this;
  }
  double error(const Eigen::Vector3d& p) const {
    const double x = p.x(), y = p.y(), z = p.z();
    return x * x * q[0] + 2 * x * y * q[1] + 2 * x * z * q[2] + 2 * x * q[3] + y * y * q[4] +
           2 * y * z * q[5] + 2 * y * q[6] + z * z * q[7] + 2 * z * q[8] + q[9];
  }
};

// The inverse of a symmetric 3×3 matrix, or false when it is numerically singular.
bool invert_symmetric(const Eigen::Matrix3d& a, Eigen::Matrix3d& inverse) {
  const double det = a.determinant();
  const double scale = a.cwiseAbs().maxCoeff();
  if (!(scale > 0.0) || !std::isfinite(det) || !(std::abs(det) > 1e-14 * scale * scale * scale)) return false;
  inverse = a.inverse();
  return true;
}

// ---- the edge collapse ----------------------------------------------------------

// Versions only grow, so an unchanged sum means both ends are unchanged.
struct Candidate {
  float cost;
  std::int32_t u, v;
  std::uint32_t versions;
};
// A min-heap of candidates with four children a node: half the depth of a binary
// heap, and the children compared together sit in one or two cache lines.
class CandidateHeap {
 public:
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  void reserve(std::size_t n) { items_.reserve(n); }
  // Takes the candidates and orders them at once.
  void assign(std::vector<Candidate>&& items) {
    items_ = std::move(items);
    if (items_.size() < 2) return;
    for (std::size_t i = (items_.size() - 2) / 4 + 1; i-- > 0;) sift_down(i);
  }
  void push(const Candidate& c) {
    std::size_t i = items_.size();
    items_.push_back(c);
    while (i > 0) {
      const std::size_t parent = (i - 1) / 4;
      if (!(c.cost < items_[parent].cost)) break;
      items_[i] = items_[parent];
      i = parent;
    }
    items_[i] = c;
  }
  Candidate pop() {
    const Candidate top = items_.front();
    items_.front() = items_.back();
    items_.pop_back();
    if (!items_.empty()) sift_down(0);
    return top;
  }

 private:
  void sift_down(std::size_t i) {
    const Candidate item = items_[i];
    const std::size_t n = items_.size();
    for (;;) {
      const std::size_t first = 4 * i + 1;
      if (first >= n) break;
      std::size_t best = first;
      const std::size_t last = std::min(first + 4, n);
      for (std::size_t k = first + 1; k < last; ++k)
        if (items_[k].cost < items_[best].cost) best = k;
      if (!(items_[best].cost < item.cost)) break;
      items_[i] = items_[best];
      i = best;
    }
    items_[i] = item;
  }
  std::vector<Candidate> items_;
};

enum : std::uint8_t { ALIVE = 1, BORDER = 2, LOCKED = 4, SEAM = 8 };

class EdgeCollapse {
 public:
  // `seams`: sorted undirected keys (lower id × n + higher id) of interior edges
  // that are to stay put like borders (texture seams of a welded mesh).
  EdgeCollapse(const PointArray& points, const TriangleArray& faces, double boundary_weight,
               const std::vector<std::int64_t>& seams)
      : n_(points.rows()), m_(faces.rows()), hold_borders_(boundary_weight >= BOUNDARY_WEIGHT) {
    if (3 * m_ >= std::numeric_limits<std::int32_t>::max() || n_ >= std::numeric_limits<std::int32_t>::max())
      throw std::invalid_argument("The mesh is too large to reduce");
    pos_.resize(static_cast<std::size_t>(n_));
    for (std::int64_t i = 0; i < n_; ++i) pos_[i] = points.row(i).transpose();
    corner_vertex_.resize(static_cast<std::size_t>(3 * m_));
    next_.assign(static_cast<std::size_t>(3 * m_), -1);
    head_.assign(static_cast<std::size_t>(n_), -1);
    dead_.assign(static_cast<std::size_t>(m_), 0);
    flags_.assign(static_cast<std::size_t>(n_), 0);
    version_.assign(static_cast<std::size_t>(n_), 0);
    mark_.assign(static_cast<std::size_t>(n_), 0);
    count_.assign(static_cast<std::size_t>(n_), 0);
    quadric_.assign(static_cast<std::size_t>(n_), Quadric{});
    // Corners pushed in descending order so every list runs in ascending corner order.
    for (std::int64_t c = 3 * m_ - 1; c >= 0; --c) {
      const auto v = static_cast<std::int32_t>(faces(c / 3, c % 3));
      corner_vertex_[c] = v;
      next_[c] = head_[v];
      head_[v] = static_cast<std::int32_t>(c);
      flags_[v] |= ALIVE;
    }
    live_ = m_;
    for (std::int64_t t = 0; t < m_; ++t) {
      const Eigen::Vector3d& a = pos_[corner_vertex_[3 * t]];
      const Eigen::Vector3d cross = (pos_[corner_vertex_[3 * t + 1]] - a).cross(pos_[corner_vertex_[3 * t + 2]] - a);
      const double length = cross.norm();
      if (!(length > 0.0)) continue;
      const Eigen::Vector3d normal = cross / length;
      const double d = -normal.dot(a);
      for (int s = 0; s < 3; ++s) quadric_[corner_vertex_[3 * t + s]].add_plane(normal, d, 0.5 * length);
    }
    find_borders(boundary_weight, seams);
  }

  // Collapses the cheapest edges until at most `target` triangles are left or no
  // edge may collapse any more.
  void run(std::int64_t target, const std::function<void(double)>& progress) {
    CandidateHeap heap;
    {
      std::vector<std::pair<std::int32_t, std::int32_t>> edges;
      edges.reserve(static_cast<std::size_t>(3 * m_ / 2 + 16));
      for (std::int32_t u = 0; u < n_; ++u) {
        if (flags_[u] & LOCKED) continue;
        const std::uint32_t stamp = next_stamp();
        for (std::int32_t c = head_[u]; c >= 0; c = next_[c]) {
          const std::int32_t t = c / 3;
          for (int s = 1; s < 3; ++s) {
            const std::int32_t w = corner_vertex_[3 * t + (c % 3 + s) % 3];
            if (w <= u || mark_[w] == stamp || (flags_[w] & LOCKED)) continue;
            mark_[w] = stamp;
            edges.emplace_back(u, w);
          }
        }
      }
      std::vector<Candidate> initial(edges.size());
      // Costs read the mesh only, so they are computed on all cores.
      parallel_for(static_cast<std::int64_t>(edges.size()), [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t e = begin; e < end; ++e) {
          const auto [u, v] = edges[e];
          Eigen::Vector3d x;
          initial[e] = Candidate{static_cast<float>(cost(u, v, x)), u, v, 0};
        }
      });
      heap.assign(std::move(initial));
    }
    const std::int64_t start = live_;
    std::int64_t collapses = 0;
    while (live_ > target && !heap.empty()) {
      const Candidate candidate = heap.pop();
      const std::int32_t u = candidate.u, v = candidate.v;
      if (!(flags_[u] & ALIVE) || !(flags_[v] & ALIVE) || version_[u] + version_[v] != candidate.versions)
        continue;
      Eigen::Vector3d x;
      cost(u, v, x);
      if (!may_collapse(u, v, x)) continue;
      collapse(u, v, x);
      // Every edge at the kept vertex has a new cost; older entries are stale by version.
      const Star around_v = star_of(v);
      const std::uint32_t stamp = next_stamp();
      mark_[v] = stamp;
      for (std::int32_t c = head_[v]; c >= 0; c = next_[c]) {
        const std::int32_t t = c / 3;
        for (int s = 1; s < 3; ++s) {
          const std::int32_t w = corner_vertex_[3 * t + (c % 3 + s) % 3];
          if (mark_[w] == stamp || (flags_[w] & LOCKED)) continue;
          mark_[w] = stamp;
          Eigen::Vector3d y;
          heap.push(Candidate{static_cast<float>(cost(v, w, y, &around_v)), v, w, version_[v] + version_[w]});
        }
      }
      if (++collapses % REPORT_EVERY == 0 && progress)
        progress(static_cast<double>(start - live_) / static_cast<double>(std::max<std::int64_t>(1, start - target)));
    }
  }

  // The surviving triangles in their original order over the vertices they use,
  // renumbered in ascending order.
  MeshBuffers result() const {
    std::vector<std::int64_t> index(static_cast<std::size_t>(n_), -1);
    std::int64_t kept = 0;
    for (std::int64_t t = 0; t < m_; ++t)
      if (!dead_[t])
        for (int s = 0; s < 3; ++s) index[corner_vertex_[3 * t + s]] = 0;
    MeshBuffers out;
    for (std::int64_t v = 0; v < n_; ++v)
      if (index[v] == 0) index[v] = kept++;
    out.points.resize(kept, 3);
    for (std::int64_t v = 0; v < n_; ++v)
      if (index[v] >= 0) out.points.row(index[v]) = pos_[v].transpose();
    out.triangles.resize(live_, 3);
    std::int64_t row = 0;
    for (std::int64_t t = 0; t < m_; ++t) {
      if (dead_[t]) continue;
      for (int s = 0; s < 3; ++s) out.triangles(row, s) = index[corner_vertex_[3 * t + s]];
      ++row;
    }
    return out;
  }

 private:
  std::uint32_t next_stamp() {
    if (++stamp_ == 0) {
      std::fill(mark_.begin(), mark_.end(), 0);
      stamp_ = 1;
    }
    return stamp_;
  }

  // Border edges (used by one triangle) get a plane through the edge, upright on its
  // triangle; vertices on edges used by more than two triangles are locked.
  void find_borders(double boundary_weight, const std::vector<std::int64_t>& seams) {
    std::vector<std::int32_t> touched, owner(static_cast<std::size_t>(n_), -1), partner(static_cast<std::size_t>(n_), -1);
    for (std::int32_t u = 0; u < n_; ++u) {
      const std::uint32_t stamp = next_stamp();
      touched.clear();
      for (std::int32_t c = head_[u]; c >= 0; c = next_[c]) {
        const std::int32_t t = c / 3;
        for (int s = 1; s < 3; ++s) {
          const std::int32_t w = corner_vertex_[3 * t + (c % 3 + s) % 3];
          if (mark_[w] != stamp) {
            mark_[w] = stamp;
            count_[w] = 0;
            owner[w] = t;
            touched.push_back(w);
          } else {
            partner[w] = t;
          }
          ++count_[w];
        }
      }
      for (const std::int32_t w : touched) {
        if (w == u || count_[w] > 2) {
          flags_[u] |= LOCKED;
          flags_[w] |= LOCKED;
        } else if (count_[w] == 1) {
          flags_[u] |= BORDER;
          if (u < w && boundary_weight > 0.0) add_border_plane(owner[w], u, w, boundary_weight);
        } else if (u < w && !seams.empty() &&
                   std::binary_search(seams.begin(), seams.end(), static_cast<std::int64_t>(u) * n_ + w)) {
          flags_[u] |= SEAM;
          flags_[w] |= SEAM;
          add_border_plane(owner[w], u, w, BOUNDARY_WEIGHT);
          add_border_plane(partner[w], u, w, BOUNDARY_WEIGHT);
        }
      }
    }
  }

  void add_border_plane(std::int32_t t, std::int32_t a, std::int32_t b, double weight) {
    const Eigen::Vector3d& p0 = pos_[corner_vertex_[3 * t]];
    const Eigen::Vector3d normal =
        (pos_[corner_vertex_[3 * t + 1]] - p0).cross(pos_[corner_vertex_[3 * t + 2]] - p0);
    const Eigen::Vector3d edge = pos_[b] - pos_[a];
    Eigen::Vector3d across = edge.cross(normal);
    const double length = across.norm();
    if (!(length > 0.0)) return;
    across /= length;
    const double d = -across.dot(pos_[a]);
    const double w = weight * edge.squaredNorm();
    quadric_[a].add_plane(across, d, w);
    quadric_[b].add_plane(across, d, w);
  }

  // The collapse position of edge (u, v) and its quadric error. The position
  // minimises the summed quadric, pulled faintly towards the midpoint where the
  // quadric is flat, on the plane of positions that keep the enclosed volume.
  // `star`, when given, is star_of(u), computed once for all edges at u.
  struct Star;
  double cost(std::int32_t u, std::int32_t v, Eigen::Vector3d& x, const Star* star = nullptr) const {
    Quadric q = quadric_[u];
    q += quadric_[v];
    const Eigen::Vector3d mid = 0.5 * (pos_[u] + pos_[v]);
    Eigen::Matrix3d a;
    a << q.q[0], q.q[1], q.q[2], q.q[1], q.q[4], q.q[5], q.q[2], q.q[5], q.q[7];
    const Eigen::Vector3d b(q.q[3], q.q[6], q.q[8]);
    const double pull = MIDPOINT_PULL * a.trace() / 3.0;
    if (!(pull > 0.0)) {
      x = mid;
      return std::max(0.0, q.error(x));
    }
    a.diagonal().array() += pull;
    Eigen::Matrix3d inverse;
    if (!invert_symmetric(a, inverse)) {
      x = mid;
      return std::max(0.0, q.error(x));
    }
    const Eigen::Vector3d x0 = inverse * (-b + pull * mid);
    x = x0;
    if (hold_borders_) {
      // An inner vertex goes into its border neighbour; a border edge collapses onto
      // its own line, so borders keep their exact course.
      const bool bu = flags_[u] & BORDER, bv = flags_[v] & BORDER;
      if (bu != bv) {
        x = bu ? pos_[u] : pos_[v];
        return std::max(0.0, q.error(x));
      }
      if (bu && bv) {
        const Eigen::Vector3d d = pos_[v] - pos_[u];
        const double t = d.squaredNorm() > 0.0 ? std::clamp((x0 - pos_[u]).dot(d) / d.squaredNorm(), 0.0, 1.0) : 0.5;
        x = pos_[u] + t * d;
        return std::max(0.0, q.error(x));
      }
    }
    // Borders and seams are held by their planes; the volume term would pull them.
    if ((flags_[u] | flags_[v]) & (BORDER | SEAM)) return std::max(0.0, q.error(x));
    // Volume: moving u and v to x changes six times the enclosed volume by
    // g·x − h, over the triangles around them (those on the edge vanish).
    const Star around_u = star ? *star : star_of(u);
    Eigen::Vector3d g = around_u.g;
    double h = around_u.h;
    for (std::int32_t c = head_[v]; c >= 0; c = next_[c]) {
      const std::int32_t t = c / 3;
      if (dead_[t]) continue;
      const int slot = c % 3;
      const std::int32_t p = corner_vertex_[3 * t + (slot + 1) % 3];
      const std::int32_t r = corner_vertex_[3 * t + (slot + 2) % 3];
      if (p == u) {
        g -= pos_[r].cross(pos_[v]);
      } else if (r == u) {
        g -= pos_[v].cross(pos_[p]);
      } else {
        const Eigen::Vector3d pr = pos_[p].cross(pos_[r]);
        g += pr;
        h += pos_[v].dot(pr);
      }
    }
    const Eigen::Vector3d y = inverse * g;
    const double denom = g.dot(y);
    if (denom > 0.0 && std::isfinite(denom)) {
      const Eigen::Vector3d constrained = x0 + y * ((h - g.dot(x0)) / denom);
      // A far move means the volume plane is nearly parallel to the surface: keep x0.
      if ((constrained - x0).squaredNorm() <= (pos_[u] - pos_[v]).squaredNorm()) x = constrained;
    }
    return std::max(0.0, q.error(x));
  }

  // Over the live triangles (u, p, r) at u: the sums of p × r and of u · (p × r),
  // six times the volume they span with the origin.
  struct Star {
    Eigen::Vector3d g = Eigen::Vector3d::Zero();
    double h = 0.0;
  };
  Star star_of(std::int32_t u) const {
    Star star;
    for (std::int32_t c = head_[u]; c >= 0; c = next_[c]) {
      const std::int32_t t = c / 3;
      if (dead_[t]) continue;
      const int slot = c % 3;
      const Eigen::Vector3d pr =
          pos_[corner_vertex_[3 * t + (slot + 1) % 3]].cross(pos_[corner_vertex_[3 * t + (slot + 2) % 3]]);
      star.g += pr;
      star.h += pos_[u].dot(pr);
    }
    return star;
  }

  // Counts the live triangles at a vertex and drops removed ones from its list.
  std::int32_t prune(std::int32_t v) {
    std::int32_t count = 0;
    std::int32_t* link = &head_[v];
    while (*link >= 0) {
      const std::int32_t c = *link;
      if (dead_[c / 3]) {
        *link = next_[c];
      } else {
        ++count;
        link = &next_[c];
      }
    }
    return count;
  }

  std::int32_t live_triangles(std::int32_t v) const {
    std::int32_t count = 0;
    for (std::int32_t c = head_[v]; c >= 0; c = next_[c]) count += dead_[c / 3] ? 0 : 1;
    return count;
  }

  bool may_collapse(std::int32_t u, std::int32_t v, const Eigen::Vector3d& x) {
    if ((flags_[u] | flags_[v]) & LOCKED) return false;
    // The triangles on the edge and their third corners.
    std::int32_t opposite[2] = {-1, -1};
    int shared = 0;
    for (std::int32_t c = head_[u]; c >= 0; c = next_[c]) {
      const std::int32_t t = c / 3;
      if (dead_[t]) continue;
      const int slot = c % 3;
      const std::int32_t p = corner_vertex_[3 * t + (slot + 1) % 3];
      const std::int32_t r = corner_vertex_[3 * t + (slot + 2) % 3];
      if (p != v && r != v) continue;
      if (shared == 2) return false;
      opposite[shared++] = p == v ? r : p;
    }
    if (shared == 0) return false;
    // Two border vertices joined through the inside would pinch the surface.
    if (shared == 2 && (flags_[u] & BORDER) && (flags_[v] & BORDER)) return false;
    // Link condition: the only common neighbours are the edge's third corners.
    const std::uint32_t stamp = next_stamp();
    for (std::int32_t c = head_[u]; c >= 0; c = next_[c]) {
      const std::int32_t t = c / 3;
      if (dead_[t]) continue;
      for (int s = 1; s < 3; ++s) mark_[corner_vertex_[3 * t + (c % 3 + s) % 3]] = stamp;
    }
    for (std::int32_t c = head_[v]; c >= 0; c = next_[c]) {
      const std::int32_t t = c / 3;
      if (dead_[t]) continue;
      for (int s = 1; s < 3; ++s) {
        const std::int32_t w = corner_vertex_[3 * t + (c % 3 + s) % 3];
        if (w != u && mark_[w] == stamp && w != opposite[0] && w != opposite[1]) return false;
      }
    }
    // No vertex may be left with two triangles folded onto each other.
    for (int k = 0; k < shared; ++k)
      if (!(flags_[opposite[k]] & BORDER) && live_triangles(opposite[k]) <= 3) return false;
    if (!((flags_[u] | flags_[v]) & BORDER) && live_triangles(u) + live_triangles(v) - 2 * shared < 3) return false;
    // No triangle around the edge may flip or fold.
    return keeps_normals(u, v, x) && keeps_normals(v, u, x);
  }

  bool keeps_normals(std::int32_t moving, std::int32_t other, const Eigen::Vector3d& x) const {
    for (std::int32_t c = head_[moving]; c >= 0; c = next_[c]) {
      const std::int32_t t = c / 3;
      if (dead_[t]) continue;
      const int slot = c % 3;
      const std::int32_t p = corner_vertex_[3 * t + (slot + 1) % 3];
      const std::int32_t r = corner_vertex_[3 * t + (slot + 2) % 3];
      if (p == other || r == other) continue;
      const Eigen::Vector3d before = (pos_[p] - pos_[moving]).cross(pos_[r] - pos_[moving]);
      const Eigen::Vector3d after = (pos_[p] - x).cross(pos_[r] - x);
      const double nb = before.norm(), na = after.norm();
      if (!(nb > 0.0)) continue;
      if (!(na > 0.0) || before.dot(after) < MIN_NORMAL_COSINE * nb * na) return false;
    }
    return true;
  }

  // u goes into v at x: the edge's triangles die, u's corners move to v's list.
  void collapse(std::int32_t u, std::int32_t v, const Eigen::Vector3d& x) {
    std::int32_t opposite[2] = {-1, -1};
    int shared = 0;
    std::int32_t last = -1;
    for (std::int32_t c = head_[u]; c >= 0; c = next_[c]) {
      last = c;
      const std::int32_t t = c / 3;
      if (dead_[t]) continue;
      const int slot = c % 3;
      const std::int32_t p = corner_vertex_[3 * t + (slot + 1) % 3];
      const std::int32_t r = corner_vertex_[3 * t + (slot + 2) % 3];
      if (p == v || r == v) {
        dead_[t] = 1;
        --live_;
        if (shared < 2) opposite[shared++] = p == v ? r : p;
      }
      corner_vertex_[c] = v;
    }
    if (last >= 0) {
      next_[last] = head_[v];
      head_[v] = head_[u];
    }
    head_[u] = -1;
    flags_[u] &= static_cast<std::uint8_t>(~ALIVE);
    flags_[v] |= flags_[u] & BORDER;
    quadric_[v] += quadric_[u];
    pos_[v] = x;
    ++version_[v];
    if (prune(v) == 0) flags_[v] &= static_cast<std::uint8_t>(~ALIVE);
    for (int k = 0; k < shared; ++k)
      if (prune(opposite[k]) == 0) flags_[opposite[k]] &= static_cast<std::uint8_t>(~ALIVE);
  }

  std::int64_t n_, m_, live_ = 0;
  // Border vertices stay on the border: see cost().
  bool hold_borders_;
  std::vector<Eigen::Vector3d> pos_;
  std::vector<std::int32_t> corner_vertex_, next_, head_;
  std::vector<std::uint8_t> dead_, flags_;
  std::vector<std::uint32_t> version_, mark_;
  std::vector<std::int32_t> count_;
  std::vector<Quadric> quadric_;
  std::uint32_t stamp_ = 0;
};

// ---- flaps ----------------------------------------------------------------------

// Per triangle whether it is a flap of this table: one edge used more than twice
// and two edges used by it alone. `any_crowded` tells whether any edge is used
// more than twice at all.
Mask flap_mask(const TriangleArray& faces, std::int64_t n_points, bool& any_crowded) {
  const std::int64_t m = faces.rows();
  const IdArray keys = edge_keys(faces, n_points, false);
  std::vector<std::int64_t> order(static_cast<std::size_t>(3 * m));
  for (std::int64_t k = 0; k < 3 * m; ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) { return keys[a] < keys[b]; });
  std::vector<std::int32_t> uses(static_cast<std::size_t>(3 * m), 0);
  any_crowded = false;
  for (std::int64_t i = 0; i < 3 * m;) {
    std::int64_t j = i;
    while (j < 3 * m && keys[order[j]] == keys[order[i]]) ++j;
    const auto run = static_cast<std::int32_t>(j - i);
    if (run > 2) any_crowded = true;
    for (std::int64_t k = i; k < j; ++k) uses[order[k]] = run;
    i = j;
  }
  Mask flaps = Mask::Constant(m, false);
  if (!any_crowded) return flaps;
  for (std::int64_t t = 0; t < m; ++t) {
    int crowded = 0, open = 0;
    for (int s = 0; s < 3; ++s) {
      const std::int32_t u = uses[t + s * m];
      crowded += u > 2 ? 1 : 0;
      open += u == 1 ? 1 : 0;
    }
    flaps[t] = crowded == 1 && open == 2;
  }
  return flaps;
}

// Removes flaps from a plain table until none is left (unused points stay);
// returns the number removed.
std::int64_t strip_flaps(TriangleArray& faces, std::int64_t n_points) {
  std::int64_t removed = 0;
  while (faces.rows() > 0) {
    bool crowded = false;
    const Mask flaps = flap_mask(faces, n_points, crowded);
    const std::int64_t count = flaps.count();
    if (count == 0) break;
    removed += count;
    TriangleArray kept(faces.rows() - count, 3);
    std::int64_t row = 0;
    for (std::int64_t t = 0; t < faces.rows(); ++t)
      if (!flaps[t]) kept.row(row++) = faces.row(t);
    faces.swap(kept);
  }
  return removed;
}

// The table over only the points it uses, renumbered in ascending order.
MeshBuffers compact(const PointArray& points, const TriangleArray& faces) {
  std::vector<std::int64_t> index(static_cast<std::size_t>(points.rows()), -1);
  for (std::int64_t t = 0; t < faces.rows(); ++t)
    for (int s = 0; s < 3; ++s) index[faces(t, s)] = 0;
  std::int64_t kept = 0;
  for (auto& i : index)
    if (i == 0) i = kept++;
  MeshBuffers out;
  out.points.resize(kept, 3);
  for (std::int64_t v = 0; v < points.rows(); ++v)
    if (index[v] >= 0) out.points.row(index[v]) = points.row(v);
  out.triangles.resize(faces.rows(), 3);
  for (std::int64_t t = 0; t < faces.rows(); ++t)
    for (int s = 0; s < 3; ++s) out.triangles(t, s) = index[faces(t, s)];
  return out;
}

// ---- locating reduced vertices on the input --------------------------------------

struct Location {
  std::int64_t triangle = -1;
  double w[3] = {1.0, 0.0, 0.0};
};

double finite_weight(double w) {
  if (std::isnan(w)) return 1.0 / 3.0;
  if (std::isinf(w)) return w > 0 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
  return w;
}

// The candidate triangle whose clipped barycentric point lies nearest the query.
Location about_nearest(const Eigen::Vector3d& query, const std::vector<std::int64_t>& candidates,
                       const std::vector<std::int64_t>& triangle_ids, const PointArray& points,
                       const TriangleArray& faces) {
  Location best;
  double best_distance = std::numeric_limits<double>::infinity();
  for (const std::int64_t k : candidates) {
    const std::int64_t t = triangle_ids[k];
    const Eigen::Vector3d a = points.row(faces(t, 0)).transpose();
    const Eigen::Vector3d b = points.row(faces(t, 1)).transpose();
    const Eigen::Vector3d c = points.row(faces(t, 2)).transpose();
    const Eigen::Vector3d e0 = b - a, e1 = c - a, e2 = query - a;
    const double d00 = e0.dot(e0), d01 = e0.dot(e1), d11 = e1.dot(e1), d20 = e2.dot(e0), d21 = e2.dot(e1);
    const double denom = d00 * d11 - d01 * d01;
    const double wb = (d11 * d20 - d01 * d21) / denom;
    const double wc = (d00 * d21 - d01 * d20) / denom;
    double w[3] = {finite_weight(1.0 - wb - wc), finite_weight(wb), finite_weight(wc)};
    double sum = 0.0;
    for (double& x : w) {
      x = std::max(0.0, x);
      sum += x;
    }
    sum = std::max(sum, 1e-300);
    for (double& x : w) x /= sum;
    const Eigen::Vector3d p = w[0] * a + w[1] * b + w[2] * c;
    const double distance = (p - query).squaredNorm();
    if (distance < best_distance || best.triangle < 0) {
      best_distance = distance;
      best.triangle = t;
      std::copy(w, w + 3, best.w);
    }
  }
  return best;
}

Eigen::Vector3d centroid(const PointArray& points, const TriangleArray& faces, std::int64_t t) {
  return (points.row(faces(t, 0)) + points.row(faces(t, 1)) + points.row(faces(t, 2))).transpose() / 3.0;
}

// Locates each query on the given input triangles, in chunks.
void locate_on(const PointArray& queries, const std::vector<std::int64_t>& query_ids,
               const std::vector<std::int64_t>& triangle_ids, const PointArray& points,
               const TriangleArray& faces, std::vector<Location>& out) {
  if (triangle_ids.empty() || query_ids.empty()) return;
  PointArray centroids(static_cast<Eigen::Index>(triangle_ids.size()), 3);
  for (std::size_t k = 0; k < triangle_ids.size(); ++k)
    centroids.row(static_cast<Eigen::Index>(k)) = centroid(points, faces, triangle_ids[k]).transpose();
  const PointTree tree(std::move(centroids));
  const auto total = static_cast<std::int64_t>(query_ids.size());
  for (std::int64_t first = 0; first < total; first += LOCATE_CHUNK) {
    const std::int64_t count = std::min(LOCATE_CHUNK, total - first);
    parallel_for(count, [&](std::int64_t begin, std::int64_t end) {
      std::vector<std::int64_t> ids;
      std::vector<double> distances;
      for (std::int64_t i = begin; i < end; ++i) {
        const std::int64_t q = query_ids[first + i];
        const Eigen::Vector3d query = queries.row(q).transpose();
        tree.nearest_k(query, LOCATE_CANDIDATES, ids, distances);
        out[q] = about_nearest(query, ids, triangle_ids, points, faces);
      }
    });
  }
}

// Per output vertex the blend of each input point array at its location. Float
// arrays keep their type; integer arrays are rounded (halves to even), clipped to
// their type's range and stored in it. Active designations carry over by name.
void carry_point_data(vtkPolyData* input, const TriangleArray& input_faces, const std::vector<Location>& where,
                      vtkPolyData* output) {
  vtkPointData* from = input->GetPointData();
  vtkPointData* to = output->GetPointData();
  const auto n = static_cast<vtkIdType>(where.size());
  for (int a = 0; a < from->GetNumberOfArrays(); ++a) {
    vtkDataArray* source = from->GetArray(a);
    if (!source || !source->GetName()) continue;
    const int type = source->GetDataType();
    const bool floating = type == VTK_FLOAT || type == VTK_DOUBLE;
    const int components = source->GetNumberOfComponents();
    vtkSmartPointer<vtkDataArray> target = vtk::TakeSmartPointer(vtkDataArray::CreateDataArray(type));
    target->SetName(source->GetName());
    target->SetNumberOfComponents(components);
    target->SetNumberOfTuples(n);
    const double low = source->GetDataTypeMin(), high = source->GetDataTypeMax();
    for (vtkIdType v = 0; v < n; ++v) {
      const Location& at = where[v];
      for (int c = 0; c < components; ++c) {
        double value = 0.0;
        if (at.triangle >= 0)
          for (int s = 0; s < 3; ++s)
            value += at.w[s] * source->GetComponent(input_faces(at.triangle, s), c);
        if (!floating) value = std::clamp(std::nearbyint(value), low, high);
        target->SetComponent(v, c, value);
      }
    }
    to->AddArray(target);
  }
  auto activate = [&](vtkDataArray* active, auto set) {
    if (active && active->GetName() && to->GetArray(active->GetName())) (to->*set)(active->GetName());
  };
  activate(from->GetScalars(), &vtkPointData::SetActiveScalars);
  activate(from->GetNormals(), &vtkPointData::SetActiveNormals);
  activate(from->GetTCoords(), &vtkPointData::SetActiveTCoords);
}

bool has_point_data(vtkPolyData* mesh) {
  vtkPointData* data = mesh->GetPointData();
  for (int a = 0; a < data->GetNumberOfArrays(); ++a)
    if (data->GetArray(a)) return true;
  return false;
}

// ---- the reducers -----------------------------------------------------------------

MeshBuffers reduce_by_collapse(const PointArray& points, const TriangleArray& faces, std::int64_t target,
                               bool preserve_boundary, const std::vector<std::int64_t>& seams, JobContext* context) {
  report(context, 0.0, "reducing");
  EdgeCollapse reducer(points, faces, preserve_boundary ? BOUNDARY_WEIGHT : 1.0, seams);
  reducer.run(target, [&](double fraction) { report(context, 0.7 * std::clamp(fraction, 0.0, 1.0), ""); });
  if (context) context->check_cancelled();
  report(context, 0.7, "reducing");
  return reducer.result();
}

MeshBuffers reduce_keeping_features(const PointArray& points, const TriangleArray& faces, double fraction,
                                    const DecimateSettings& settings, JobContext* context) {
  Mesh input = mesh_from_buffers(points, faces);
  auto pro = vtkSmartPointer<vtkDecimatePro>::New();
  pro->SetInputData(input);
  pro->SetTargetReduction(fraction);
  pro->PreserveTopologyOn();
  pro->SplittingOff();
  pro->SetFeatureAngle(settings.feature_angle);
  pro->SetBoundaryVertexDeletion(settings.preserve_boundary ? 0 : 1);
  run_watched(pro, context, 0.0, 0.7, "reducing");
  auto triangles = vtkSmartPointer<vtkTriangleFilter>::New();
  triangles->SetInputConnection(pro->GetOutputPort());
  auto clean = vtkSmartPointer<vtkCleanPolyData>::New();
  clean->SetInputConnection(triangles->GetOutputPort());
  clean->PointMergingOff();
  clean->ConvertLinesToPointsOff();
  clean->ConvertPolysToLinesOff();
  clean->ConvertStripsToPolysOff();
  clean->Update();
  vtkPolyData* out = clean->GetOutput();
  MeshBuffers buffers;
  buffers.points.resize(out->GetNumberOfPoints(), 3);
  for (vtkIdType i = 0; i < out->GetNumberOfPoints(); ++i) {
    double p[3];
    out->GetPoint(i, p);
    buffers.points.row(i) << p[0], p[1], p[2];
  }
  buffers.triangles = faces_of(out);
  return buffers;
}

bool only_triangles(vtkPolyData* mesh) {
  if (mesh->GetNumberOfStrips() > 0) return false;
  vtkCellArray* polys = mesh->GetPolys();
  if (!polys) return true;
  const vtkIdType cells = polys->GetNumberOfCells();
  return polys->GetNumberOfConnectivityIds() == 3 * cells &&
         [&] {
           for (vtkIdType c = 0; c < cells; ++c)
             if (polys->GetCellSize(c) != 3) return false;
           return true;
         }();
}

PointArray points_of(vtkPolyData* mesh) {
  PointArray p(mesh->GetNumberOfPoints(), 3);
  for (vtkIdType i = 0; i < mesh->GetNumberOfPoints(); ++i) {
    double x[3];
    mesh->GetPoint(i, x);
    p.row(i) << x[0], x[1], x[2];
  }
  return p;
}

double diagonal_of(const PointArray& points) {
  if (points.rows() == 0) return 0.0;
  return (points.colwise().maxCoeff() - points.colwise().minCoeff()).norm();
}

Eigen::VectorXd distances_to(const PointArray& points, const PointArray& surface_points,
                             const TriangleArray& surface_faces) {
  if (points.rows() == 0 || surface_faces.rows() == 0) return Eigen::VectorXd::Zero(points.rows());
  const SurfaceDistance surface(surface_points, surface_faces);
  return surface.distances(points, false);
}

std::pair<double, double> deviation_of(const PointArray& a_points, const TriangleArray& a_faces,
                                       const PointArray& b_points, const TriangleArray& b_faces) {
  if (a_faces.rows() == 0 || b_faces.rows() == 0) return {0.0, 0.0};
  const Eigen::VectorXd ab = distances_to(a_points, b_points, b_faces);
  const Eigen::VectorXd ba = distances_to(b_points, a_points, a_faces);
  const std::int64_t count = ab.size() + ba.size();
  if (count == 0) return {0.0, 0.0};
  const double max = std::max(ab.size() ? ab.maxCoeff() : 0.0, ba.size() ? ba.maxCoeff() : 0.0);
  return {max, (ab.sum() + ba.sum()) / static_cast<double>(count)};
}

std::string stopped_warning(std::int64_t after, std::int64_t target, bool preserve_sharp) {
  std::string text = "Stopped at " + format_count(after) + " triangles, above the " + format_count(target) + " asked for";
  if (preserve_sharp)
    text += ": \u201cPreserve sharp edges\u201d keeps the reducer from removing more. Turn it off to reach the target.";
  else
    text += ".";
  return text;
}

// How many holes and parts a surface has, counted as the mesh report counts them
// (through the welded topology, split seams joined).
struct Shape {
  std::int64_t holes = 0;
  std::int64_t parts = 0;
};

Shape shape_of(const PointArray& points, const TriangleArray& faces) {
  if (faces.rows() == 0) return {};
  const WeldedTopology topology(points, faces);
  return {static_cast<std::int64_t>(find_holes(points, topology).size()),
          static_cast<std::int64_t>(find_islands(points, topology).components.size())};
}

// "23 holes became 20", "1 part became 2".
std::string became(std::int64_t before, std::int64_t after, const char* noun) {
  return format_count(before) + " " + noun + (before == 1 ? "" : "s") + " became " + format_count(after);
}

// The sentence telling how the reduction changed the surface's holes and parts;
// empty when neither changed.
std::string shape_warning(const Shape& before, const Shape& after) {
  std::vector<std::string> changes;
  if (before.holes != after.holes) changes.push_back(became(before.holes, after.holes, "hole"));
  if (before.parts != after.parts) changes.push_back(became(before.parts, after.parts, "part"));
  if (changes.empty()) return "";
  std::string text = "The reduction changed the surface's topology: " + changes[0];
  if (changes.size() > 1) text += " and " + changes[1];
  return text + ".";
}

}  // namespace

DecimateResult decimate(vtkPolyData* mesh, const DecimateSettings& settings, JobContext* context) {
  validate_mesh(mesh);
  // Triangulate when the mesh holds other polygons.
  Mesh source = mesh;
  if (!only_triangles(mesh)) {
    auto triangles = vtkSmartPointer<vtkTriangleFilter>::New();
    triangles->SetInputData(mesh);
    triangles->Update();
    source = Mesh::Take(vtkPolyData::New());
    source->ShallowCopy(triangles->GetOutput());
  }
  const TriangleArray faces = faces_of(source);
  const std::int64_t n = faces.rows();
  const std::int64_t target = std::clamp<std::int64_t>(settings.target_triangles, 4, std::max<std::int64_t>(n, 4));

  DecimateResult result;
  if (n == 0 || target >= n) {
    result.mesh = deep_copy(mesh);
    result.triangles_before = result.triangles_after = n;
    return result;
  }
  result.triangles_before = n;
  const double fraction = 1.0 - static_cast<double>(target) / static_cast<double>(n);

  // Work near the origin.
  PointArray points = points_of(source);
  validate_faces(faces, points.rows());
  Eigen::RowVector3d centre = Eigen::RowVector3d::Zero();
  if (points.rows() > 0) centre = 0.5 * (points.colwise().maxCoeff() + points.colwise().minCoeff());
  points.rowwise() -= centre;

  // Weld coincident vertices so the two sides of a seam move as one.
  const IdArray representative = welded_ids(points);
  bool welded = false;
  for (std::int64_t i = 0; i < representative.size() && !welded; ++i) welded = representative[i] != i;
  PointArray reducer_points;
  TriangleArray reducer_faces;
  std::vector<std::int64_t> seams;
  if (welded) {
    std::vector<std::int64_t> index(static_cast<std::size_t>(points.rows()), -1);
    std::int64_t distinct = 0;
    for (std::int64_t i = 0; i < points.rows(); ++i)
      if (representative[i] == i) index[i] = distinct++;
    reducer_points.resize(distinct, 3);
    for (std::int64_t i = 0; i < points.rows(); ++i)
      if (index[i] >= 0) reducer_points.row(index[i]) = points.row(i);
    reducer_faces.resize(n, 3);
    for (std::int64_t t = 0; t < n; ++t)
      for (int s = 0; s < 3; ++s) reducer_faces(t, s) = index[representative[faces(t, s)]];
    // Seams: border edges of the input that the weld joins to another triangle.
    const EdgeStats open = edge_stats(faces, points.rows());
    for (Eigen::Index e = 0; e < open.boundary.rows(); ++e) {
      std::int64_t a = index[representative[open.boundary(e, 0)]], b = index[representative[open.boundary(e, 1)]];
      if (a == b) continue;
      if (a > b) std::swap(a, b);
      seams.push_back(a * distinct + b);
    }
    std::sort(seams.begin(), seams.end());
    seams.erase(std::unique(seams.begin(), seams.end()), seams.end());
  } else {
    reducer_points = points;
    reducer_faces = faces;
  }
  // Triangles with a repeated corner have no surface to keep; the collapse skips them.
  {
    std::int64_t kept = 0;
    for (std::int64_t t = 0; t < n; ++t) {
      const auto r = reducer_faces.row(t);
      if (r[0] != r[1] && r[1] != r[2] && r[0] != r[2]) reducer_faces.row(kept++) = r;
    }
    reducer_faces.conservativeResize(kept, 3);
  }

  MeshBuffers reduced = settings.preserve_sharp
                            ? reduce_keeping_features(reducer_points, reducer_faces, fraction, settings, context)
                            : reduce_by_collapse(reducer_points, reducer_faces, target, settings.preserve_boundary,
                                                 seams, context);
  result.flaps_removed = strip_flaps(reduced.triangles, reduced.points.rows());
  reduced = compact(reduced.points, reduced.triangles);

  // Give the reduced vertices their data back, per chart when the seams were welded.
  std::vector<Location> where;
  PointArray out_points;
  TriangleArray out_faces;
  const bool carry = has_point_data(source);
  if (welded) {
    const IdArray chart_of_input = face_region_labels(faces, points.rows());
    const std::int64_t m2 = reduced.triangles.rows();
    IdArray chart_of_reduced(m2);
    {
      PointArray centroids(n, 3);
      for (std::int64_t t = 0; t < n; ++t) centroids.row(t) = centroid(points, faces, t).transpose();
      const PointTree tree(std::move(centroids));
      parallel_for(m2, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t t = begin; t < end; ++t)
          chart_of_reduced[t] = chart_of_input[tree.nearest(centroid(reduced.points, reduced.triangles, t)).first];
      });
    }
    // One copy per (reduced vertex, chart), numbered in ascending order of the pair.
    std::vector<std::pair<std::int64_t, std::int64_t>> copies;
    copies.reserve(static_cast<std::size_t>(3 * m2));
    for (std::int64_t t = 0; t < m2; ++t)
      for (int s = 0; s < 3; ++s) copies.emplace_back(reduced.triangles(t, s), chart_of_reduced[t]);
    std::sort(copies.begin(), copies.end());
    copies.erase(std::unique(copies.begin(), copies.end()), copies.end());
    out_points.resize(static_cast<Eigen::Index>(copies.size()), 3);
    for (std::size_t k = 0; k < copies.size(); ++k)
      out_points.row(static_cast<Eigen::Index>(k)) = reduced.points.row(copies[k].first);
    out_faces.resize(m2, 3);
    for (std::int64_t t = 0; t < m2; ++t)
      for (int s = 0; s < 3; ++s) {
        const auto it = std::lower_bound(copies.begin(), copies.end(),
                                         std::make_pair(reduced.triangles(t, s), chart_of_reduced[t]));
        out_faces(t, s) = static_cast<std::int64_t>(it - copies.begin());
      }
    if (carry) {
      where.resize(copies.size());
      const std::int64_t charts = chart_of_input.size() ? chart_of_input.maxCoeff() + 1 : 0;
      std::vector<std::vector<std::int64_t>> chart_triangles(static_cast<std::size_t>(charts));
      for (std::int64_t t = 0; t < n; ++t) chart_triangles[chart_of_input[t]].push_back(t);
      std::vector<std::vector<std::int64_t>> chart_copies(static_cast<std::size_t>(charts));
      for (std::size_t k = 0; k < copies.size(); ++k)
        chart_copies[copies[k].second].push_back(static_cast<std::int64_t>(k));
      for (std::int64_t c = 0; c < charts; ++c)
        locate_on(out_points, chart_copies[c], chart_triangles[c], points, faces, where);
    }
  } else {
    out_points = std::move(reduced.points);
    out_faces = std::move(reduced.triangles);
    if (carry) {
      where.resize(static_cast<std::size_t>(out_points.rows()));
      std::vector<std::int64_t> queries(static_cast<std::size_t>(out_points.rows())), all(static_cast<std::size_t>(n));
      for (std::size_t i = 0; i < queries.size(); ++i) queries[i] = static_cast<std::int64_t>(i);
      for (std::size_t t = 0; t < all.size(); ++t) all[t] = static_cast<std::int64_t>(t);
      locate_on(out_points, queries, all, points, faces, where);
    }
  }

  report(context, 0.75, "measuring deviation");
  const auto [max_deviation, mean_deviation] = deviation_of(points, faces, out_points, out_faces);
  const std::string changed = shape_warning(shape_of(points, faces), shape_of(out_points, out_faces));
  result.max_deviation = max_deviation;
  result.mean_deviation = mean_deviation;
  const double diagonal = diagonal_of(points);
  result.relative_max = max_deviation / (diagonal > 0.0 ? diagonal : 1.0);

  out_points.rowwise() += centre;
  result.mesh = mesh_from_buffers(out_points, out_faces);
  if (carry) carry_point_data(source, faces, where, result.mesh);
  result.triangles_after = out_faces.rows();
  report(context, 1.0, "done");
  if (static_cast<double>(result.triangles_after) > TARGET_SLACK * static_cast<double>(target))
    result.warning = stopped_warning(result.triangles_after, target, settings.preserve_sharp);
  if (!changed.empty()) result.warning += (result.warning.empty() ? "" : " ") + changed;
  return result;
}

DecimateResult decimate_job(JobContext& context, const Mesh& mesh, const DecimateSettings& settings) {
  return decimate(mesh, settings, &context);
}

Eigen::VectorXd surface_distances(const PointArray& points, vtkPolyData* surface) {
  if (points.rows() == 0 || !surface || surface->GetNumberOfPolys() == 0)
    return Eigen::VectorXd::Zero(points.rows());
  return distances_to(points, points_of(surface), faces_of(surface));
}

std::pair<double, double> deviation(vtkPolyData* original, vtkPolyData* result) {
  if (!original || !result || original->GetNumberOfPolys() == 0 || result->GetNumberOfPolys() == 0) return {0.0, 0.0};
  return deviation_of(points_of(original), faces_of(original), points_of(result), faces_of(result));
}

std::pair<Mesh, std::int64_t> remove_flaps(vtkPolyData* mesh) {
  const std::string tcoords = texture_coordinates_name(mesh);
  Mesh current = mesh;
  std::int64_t removed = 0;
  while (current->GetNumberOfPolys() > 0) {
    bool crowded = false;
    const Mask flaps = flap_mask(faces_of(current), current->GetNumberOfPoints(), crowded);
    const std::int64_t count = flaps.count();
    if (count == 0) break;
    removed += count;
    current = subset_faces(current, !flaps);
  }
  if (removed == 0) return {deep_copy(mesh), 0};
  if (!tcoords.empty() && current->GetPointData()->GetArray(tcoords.c_str()))
    current->GetPointData()->SetActiveTCoords(tcoords.c_str());
  return {current, removed};
}

}  // namespace tovrik
