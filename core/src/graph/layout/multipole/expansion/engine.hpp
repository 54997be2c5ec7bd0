#pragma once

#include <cstddef>
#include <cstdint>

#include "graph/layout/multipole/expansion/complex.hpp"
#include "graph/layout/multipole/spatial_tree/spatial_tree.hpp"
#include "vec2.hpp"

namespace quorvane::graph::layout::multipole::expansion {

// The instruction sets the engine is built for. The scalar one is always built; the 128-bit one
// wherever the compiler targets SSE2; the 256-bit one on x86-64 unless QUORVANE_NO_AVX is defined,
// and it runs only where the processor and the operating system support AVX; the NEON one wherever
// the compiler targets AArch64. All give the same bits.
enum class InstructionSet { scalar, sse2, avx, neon };

bool supported(InstructionSet set);
// The widest supported set: the one every pass of the library runs on.
InstructionSet best_instruction_set();

// Raw views of the point arrays (see PointArrays), whose lengths the caller has checked.
struct PointPtrs {
  const float* x;
  const float* y;
  const float* w;
  float* dx;
  float* dy;
};

// The arrays of a checked tree (see SpatialTree): every node index read from them is a node,
// every child has a lower level than its parent and every point range lies within the points,
// so the passes need no bounds test.
struct TreeArrays {
  const spatial_tree::TreeNode* nodes;
  const std::uint32_t* children;  // 4 slots per node
  const Vec2* centres;
  const float* sizes;
  const std::uint32_t* inner_order;  // inner_nodes_bottom_up
  std::size_t inner_count;
  std::uint32_t root;
};

// A callback the pair traversal may call before very large direct blocks, to let the caller
// abandon the run (by throwing); absent when `call` is null.
struct Interrupt {
  void (*call)(const void* state) = nullptr;
  const void* state = nullptr;
};

// Everything one pass works on.
struct PassContext {
  TreeArrays tree;
  Coefficients* multipoles;
  Coefficients* locals;
  PointPtrs points;
  Interrupt interrupt;
  // Direct blocks of more pairs than this are split into row chunks, each after a call of the
  // interrupt; without an interrupt they run whole. Either way every sum sees the same additions
  // in the same order.
  std::uint64_t chunk_pairs;
  // False after the production upward pass, which keeps no record for a leaf of one point.
  bool one_point_leaves_recorded;
};

// One instruction set's kernels and passes. The operators take an offset formed in f32 by the
// caller (see Expansion); the `two` forms apply an operator twice at once, as the passes do where
// the set is wide enough, and must equal two single calls: to two independent records, or for
// m2m_two, from two children into one parent.
struct Engine {
  void (*p2m)(Coefficients& multipole, Vec2 offset, double weight);
  void (*m2m)(const Coefficients& source, Coefficients& target, Vec2 offset);
  void (*m2l)(const Coefficients& source, Coefficients& target, Vec2 offset);
  void (*l2l)(const Coefficients& source, Coefficients& target, Vec2 offset);
  void (*l2p)(const Coefficients& local, Vec2 offset, float& x, float& y);
  void (*p2m_two)(Coefficients& multipole0, Vec2 offset0, double weight0, Coefficients& multipole1,
                  Vec2 offset1, double weight1);
  void (*m2m_two)(const Coefficients& source0, Vec2 offset0, const Coefficients& source1,
                  Vec2 offset1, Coefficients& target);
  void (*m2l_two)(const Coefficients& source0, Coefficients& target0, Vec2 offset0,
                  const Coefficients& source1, Coefficients& target1, Vec2 offset1);
  void (*l2l_two)(const Coefficients& source, Coefficients& target0, Vec2 offset0,
                  Coefficients& target1, Vec2 offset1);
  void (*l2p_two)(const Coefficients& local0, Vec2 offset0, float& x0, float& y0,
                  const Coefficients& local1, Vec2 offset1, float& x1, float& y1);
  // l2p at the points i and i + 1 from locals[0] and locals[1], about centres[0] and centres[1].
  void (*l2p_adjacent)(const Coefficients* locals, const PointPtrs& points, std::size_t i,
                       const Vec2* centres);
  // The pair law for every pair t < u of [first, end), and for every pair of [a0, a1) x [b0, b1)
  // (disjoint ranges), in the order of the plain loops (see repel_within and repel_between).
  void (*repel_within)(const PointPtrs& points, std::size_t first, std::size_t end);
  void (*repel_between)(const PointPtrs& points, std::size_t a0, std::size_t a1, std::size_t b0,
                        std::size_t b1);
  // The passes of Expansion, over a context the caller has checked.
  void (*build_multipoles)(const PassContext& context);
  void (*pairs_within)(const PassContext& context, std::uint32_t v);
  void (*pairs_between)(const PassContext& context, std::uint32_t a, std::uint32_t b);
  void (*evaluate_locals)(const PassContext& context);
};

// The engine of a supported set; an unsupported one is an internal error.
const Engine& engine(InstructionSet set);

// Each set's engine, in a namespace of its own (defined only where the set is built).
namespace scalar {
extern const Engine k_engine;
}
namespace sse2 {
extern const Engine k_engine;
}
namespace avx {
extern const Engine k_engine;
}
namespace neon {
extern const Engine k_engine;
}

// Throws the internal error with `text`; for the kernels, which call nothing inline from outside
// their own translation unit.
[[noreturn]] void fail_assertion(const char* text);

}  // namespace quorvane::graph::layout::multipole::expansion
