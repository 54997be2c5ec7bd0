// The scalar engine: the reference every other instruction set is compared with.
#include "graph/layout/multipole/expansion/isa_scalar.hpp"
#include "graph/layout/multipole/expansion/passes.hpp"

namespace quorvane::graph::layout::multipole::expansion::scalar {
namespace {

struct Isa {
  using Single = ScalarComplex;
  using Pairs = ScalarComplex;
  using Lanes = ScalarLanes;
};

}  // namespace

constinit const Engine k_engine = engine_of<Isa>();

}  // namespace quorvane::graph::layout::multipole::expansion::scalar
