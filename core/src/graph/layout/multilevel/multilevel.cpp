/*
 * Builds the next coarser level of a graph and later spreads the coarse positions back over the
 * finer nodes. Going up, match_edges pairs nodes along edges, and coarsen_level joins the
 * left-over nodes to those pairs, makes one coarse node per pair and has build_parent_topology
 * merge the edges between groups. Going down, begin_child_placement seeds a table from the coarse
 * positions, collect_anchors and offset_position yield a spot for one node, and
 * finish_child_placement unpacks the full table. The parent map that coarsen_level stores in the
 * finer level links both directions, so coarsening must come first.
 */
#include "graph/layout/multilevel/multilevel.hpp"

#include <algorithm>
#include <numeric>
#include <string>

namespace quorvane::graph::layout::multilevel {
namespace {

// Parents are indices of matched edges, which share no nodes, so a real parent stays below this
// value.
constexpr std::uint32_t k_no_parent = UINT32_MAX;
// No node index reaches this value, since node counts are themselves u32.
constexpr std::uint32_t k_no_node = UINT32_MAX;

// Marks the unmarked end of every leftover edge that still has one; returns those edges in
// visiting order.
std::vector<std::uint32_t> attach_edges(std::span<const Edge> edges,
                                        std::span<const std::uint32_t> leftover_edges,
                                        std::vector<bool>& node_markings) {
  std::vector<std::uint32_t> attaching_edges;
  for (const std::uint32_t e : leftover_edges) {
    const auto [a, b] = edges[e];
    // The markings change as the loop runs, so a node is attached by the first left-over edge that
    // reaches it and later edges to it are skipped. A left-over edge has at least one marked end
    // from the matching, so an edge kept here adds exactly one node.
    if (node_markings[a] && node_markings[b]) continue;
    node_markings[a] = true;
    node_markings[b] = true;
    attaching_edges.push_back(e);
  }
  return attaching_edges;
}

// The first child of highest degree, which is what a stable sort by descending degree would put
// first.
std::vector<std::uint32_t> choose_representatives(
    const Adjacency& adjacency, const std::vector<std::vector<std::uint32_t>>& child_lists) {
  std::vector<std::uint32_t> representatives;
  representatives.reserve(child_lists.size());
  for (const auto& children : child_lists) {
    std::uint32_t best = at(children, 0);
    std::size_t best_degree = adjacency[best].size();
    for (const std::uint32_t child : children) {
      // The strict comparison keeps the earlier child on a tie: degrees 3, 5, 5 choose the second
      // child.
      if (adjacency[child].size() > best_degree) {
        best = child;
        best_degree = adjacency[child].size();
      }
    }
    representatives.push_back(best);
  }
  return representatives;
}

// A hash map from node pairs to u32 values below u32::MAX, only inserted into and looked up:
// open addressing with linear probing in a power-of-two table at most half full. Against a
// node-based map it saves an allocation per entry and a pointer chase per look-up, which
// dominate the cost of coarsening.
class EdgeKeyMap {
 public:
  explicit EdgeKeyMap(std::size_t expected) { allocate(expected); }

  // The value stored for `key`, or nothing.
  std::optional<std::uint32_t> find(EdgeKey key) const {
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.value == k_empty) return std::nullopt;
      if (slot.key == key) return slot.value;
    }
  }

  // Stores key -> value unless `key` is present; returns the stored value and whether it is new.
  std::pair<std::uint32_t, bool> try_emplace(EdgeKey key, std::uint32_t value) {
    // This value marks an empty slot, so an entry stored with it would be invisible to look-ups.
    check(value != k_empty, "assertion failed: value != u32::MAX");
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.value == k_empty) {
        slot = Slot{key, value};
        // Keeping at least half the slots empty is what ends the probe loops for an absent key. In
        // a table of 16 the ninth entry triggers growth, since 18 > 16. Growing replaces the slots
        // and leaves `slot` dangling, so the return uses `value`.
        if (++size_ * 2 > slots_.size()) grow();
        return {value, true};
      }
      if (slot.key == key) return {slot.value, false};
    }
  }

 private:
  static constexpr std::uint32_t k_empty = UINT32_MAX;

  struct Slot {
    EdgeKey key;
    std::uint32_t value = k_empty;
  };

  std::size_t home(EdgeKey key) const {
    const std::size_t hash = std::hash<EdgeKey>{}(key);
    return hash & mask_;
  }

  void allocate(std::size_t expected) {
    std::size_t capacity = 16;
    // Rounds up to a power of two, which lets `mask_` stand in for a modulo: 8 expected entries
    // fit in 16 slots, 9 need 32.
    while (capacity < 2 * expected)
      capacity *= 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    size_ = 0;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    // Resets `size_` to 0 after passing its old value; the re-insertions below count it up again.
    // The new table holds them all at no more than half full, so they cannot trigger another
    // growth.
    allocate(size_);
    for (const Slot& slot : old) {
      if (slot.value != k_empty) try_emplace(slot.key, slot.value);
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace

namespace detail {

std::vector<std::uint32_t> edge_indices(const Graph& graph) {
  std::vector<std::uint32_t> indices(graph.edges().size());
  std::iota(indices.begin(), indices.end(), std::uint32_t{0});
  return indices;
}

Matching match_edges(const Graph& graph, std::span<const std::uint32_t> edge_order) {
  const auto edges = graph.edges();
  Matching matching;
  matching.node_markings.assign(graph.n_nodes(), false);
  auto& marked = matching.node_markings;
  // Greedy, so the visiting order decides the result. On the path 0-1, 1-2, 2-3, the order 0, 1, 2
  // matches edges 0 and 2, while 1, 0, 2 matches only edge 1 and leaves the others to be attached.
  for (const std::uint32_t e : edge_order) {
    const auto [a, b] = at(edges, e);
    if (!marked[a] && !marked[b]) {
      marked[a] = true;
      marked[b] = true;
      matching.matched_edges.push_back(e);
    } else {
      matching.leftover_edges.push_back(e);
    }
  }
  return matching;
}

std::optional<LayoutLevel> coarsen_level(LayoutLevel& level, Matching matching) {
  const Graph& graph = level.graph;
  const auto edges = graph.edges();
  const std::vector<std::uint32_t> attaching_edges =
      attach_edges(edges, matching.leftover_edges, matching.node_markings);
  // A node without edges can be neither matched nor attached, so a level containing one fails
  // here.
  check(std::all_of(matching.node_markings.begin(), matching.node_markings.end(),
                    [](bool marked) { return marked; }),
        "assertion failed: node_markings.iter().all(|marked| *marked)");

  const std::size_t n_coarse = matching.matched_edges.size();
  std::vector<std::uint32_t> parents(graph.n_nodes(), k_no_parent);
  std::vector<std::vector<std::uint32_t>> child_lists(n_coarse);
  for (std::size_t k = 0; k < n_coarse; ++k) {
    const auto [a, b] = edges[matching.matched_edges[k]];
    // The matched ends come first and attached nodes are appended later, so no list is empty,
    // which choose_representatives and the `back()` call below rely on.
    child_lists[k] = {a, b};
    parents[a] = static_cast<std::uint32_t>(k);
    parents[b] = static_cast<std::uint32_t>(k);
  }
  // Each attaching edge has one end that was marked before it, by the matching or by an earlier
  // attaching edge, so that end already has its parent here.
  for (const std::uint32_t e : attaching_edges) {
    const auto [a, b] = edges[e];
    if (parents[a] != k_no_parent) {
      parents[b] = parents[a];
      child_lists[parents[a]].push_back(b);
    } else {
      if (parents[b] == k_no_parent) fail("attaching edge " + std::to_string(e) + " has no parent");
      parents[a] = parents[b];
      child_lists[parents[b]].push_back(a);
    }
  }

  // Fewer than 3 coarse nodes would leave nothing worth laying out separately.
  if (n_coarse < 3) return std::nullopt;

  const Adjacency adjacency = graph.collect_adjacency();
  std::vector<float> coarse_sizes;
  coarse_sizes.reserve(n_coarse);
  for (const auto& children : child_lists) {
    // A coarse node takes the size of its last child: the node attached last, or end `b` of the
    // matched edge if none was attached. Children {4, 7, 2} give the size of node 2.
    coarse_sizes.push_back(at(level.attributes.node_sizes, children.back()));
  }
  auto [coarse_edges, coarse_lengths] =
      build_parent_topology(adjacency, child_lists, parents, edges, level.attributes.edge_lengths);
  std::vector<std::uint32_t> representatives = choose_representatives(adjacency, child_lists);
  // Set only once a coarser level is certain, so a nullopt return leaves the level's parent map as
  // it was. Both vectors are moved away here, after their last use above.
  level.parent_map = ParentMap{std::move(parents), std::move(representatives)};

  Graph coarse_graph =
      expect_graph(Graph::create(static_cast<std::uint32_t>(n_coarse), std::move(coarse_edges)));
  GraphLayoutAttributes coarse_attributes = GraphLayoutAttributes::create(
      coarse_graph, std::move(coarse_sizes), std::move(coarse_lengths));
  return LayoutLevel{std::move(coarse_graph), std::move(coarse_attributes), std::nullopt};
}

ChildPlacement begin_child_placement(const LayoutLevel& level,
                                     std::span<const Vec2> coarse_positions) {
  if (!level.parent_map) fail("a finer level has no parent map");
  const ParentMap& parent_map = *level.parent_map;
  const std::uint32_t n = level.graph.n_nodes();
  ChildPlacement placement;
  placement.parents = parent_map.parents;
  placement.table.assign(n, std::nullopt);
  // A representative sits exactly where its coarse node was; the other entries stay empty until
  // they are placed.
  for (std::size_t i = 0; i < parent_map.representatives.size(); ++i) {
    at(placement.table, parent_map.representatives[i]) = at(coarse_positions, i);
  }
  placement.adjacency = level.graph.collect_adjacency();
  placement.visiting_order.resize(n);
  std::iota(placement.visiting_order.begin(), placement.visiting_order.end(), std::uint32_t{0});
  // No node index equals this stamp, so the first node to reach a coarse node always counts it.
  placement.counted_for.assign(coarse_positions.size(), k_no_node);
  return placement;
}

Anchors collect_anchors(ChildPlacement& placement, std::span<const Vec2> coarse_positions,
                        std::uint32_t o) {
  Anchors anchors;
  for (const NodeId h : placement.adjacency[o]) {
    if (const std::optional<Vec2>& placed = placement.table[h]) {
      anchors.sx += placed->x;
      anchors.sy += placed->y;
      ++anchors.count;
      continue;
    }
    // An unplaced neighbour is represented by its coarse node, counted once per `o` however many
    // neighbours share it. Two unplaced neighbours under one parent plus one placed neighbour give
    // a count of 2.
    const std::uint32_t q = at(placement.parents, h);
    std::uint32_t& stamp = at(placement.counted_for, q);
    if (stamp == o) continue;
    // Stamping with `o` spares clearing the array between nodes, but a second call for the same
    // `o` would skip the coarse nodes already stamped.
    stamp = o;
    anchors.sx += coarse_positions[q].x;
    anchors.sy += coarse_positions[q].y;
    ++anchors.count;
  }
  return anchors;
}

Vec2 offset_position(const Anchors& anchors, float node_size, float r1, float r2) {
  // With r1 and r2 in 0 to 1, the result falls in a square of side `k` centred on the anchors'
  // mean. For a node size of 0.02, r1 = 0 lands 0.02 left of the mean and r1 = 0.5 lands on it.
  const float k = node_size + node_size;
  // A count of 0 cannot occur on a connected level; it would give NaN, not a fault.
  const auto count = static_cast<float>(anchors.count);
  return {k * r1 + (anchors.sx / count - k * 0.5f), k * r2 + (anchors.sy / count - k * 0.5f)};
}

std::vector<Vec2> finish_child_placement(ChildPlacement placement) {
  std::vector<Vec2> positions;
  positions.reserve(placement.table.size());
  for (const std::optional<Vec2>& entry : placement.table) {
    if (!entry) fail("a node was left unplaced");
    positions.push_back(*entry);
  }
  return positions;
}

}  // namespace detail

std::pair<std::vector<Edge>, std::vector<float>> build_parent_topology(
    const Adjacency& adjacency, const std::vector<std::vector<std::uint32_t>>& child_lists,
    std::span<const std::uint32_t> parents, std::span<const Edge> edges,
    std::span<const float> edge_lengths) {
  // Adjacency lists hold only node ids, so this map recovers the index of a fine edge, and with it
  // its length, from its two ends.
  EdgeKeyMap edge_index(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    edge_index.try_emplace(EdgeKey::of(edges[i].a, edges[i].b), static_cast<std::uint32_t>(i));
  }

  struct Accumulator {
    std::uint32_t count;
    float total;
  };
  // A coarser level keeps about half the edges; the table grows when it needs to.
  EdgeKeyMap coarse_edge_index(edges.size() / 2);
  std::vector<Edge> coarse_edges;
  std::vector<Accumulator> accumulators;
  for (std::size_t group = 0; group < child_lists.size(); ++group) {
    const auto p = static_cast<std::uint32_t>(group);
    for (const std::uint32_t c : child_lists[group]) {
      for (const NodeId h : at(adjacency, c)) {
        const std::uint32_t q = at(parents, h);
        // Edges inside one group vanish, so the coarse graph has no self-loops.
        if (q == p) continue;
        const std::optional<std::uint32_t> fine = edge_index.find(EdgeKey::of(c, h));
        if (!fine) {
          fail("nodes " + std::to_string(c) + " and " + std::to_string(h) +
               " are neighbours without an edge");
        }
        // Fails if the level was given fewer lengths than the edge index requires.
        const float len = at(edge_lengths, *fine);
        // The candidate value is the index the new edge would get. `coarse_edges` and
        // `accumulators` grow together, so `j` is valid for both.
        const auto [j, inserted] = coarse_edge_index.try_emplace(
            EdgeKey::of(p, q), static_cast<std::uint32_t>(coarse_edges.size()));
        if (inserted) {
          coarse_edges.push_back(Edge{std::min(p, q), std::max(p, q)});
          accumulators.push_back(Accumulator{1, len});
        } else {
          Accumulator& accumulator = accumulators[j];
          ++accumulator.count;
          // A fine edge between two groups is met from both ends, which doubles total and count
          // alike and leaves the mean unchanged: lengths 1 and 3 between the same groups give 8 /
          // 4 = 2.
          accumulator.total = len + accumulator.total;
        }
      }
    }
  }

  std::vector<float> coarse_lengths;
  coarse_lengths.reserve(accumulators.size());
  for (const Accumulator& accumulator : accumulators) {
    coarse_lengths.push_back(accumulator.total / static_cast<float>(accumulator.count));
  }
  return {std::move(coarse_edges), std::move(coarse_lengths)};
}

}  // namespace quorvane::graph::layout::multilevel
