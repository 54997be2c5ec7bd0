// The scalar set: the reference every other instruction set is compared with, and the kernels of
// every processor.
#include "graph/layout/multipole/expansion/isa_scalar.hpp"
#include "graph/layout/multipole/expansion/passes.hpp"

namespace quorvane::graph::layout::multipole::expansion::scalar {
namespace {

struct Isa {
  using Single = ScalarComplex;
  using Pairs = ScalarComplex;
  using Lanes = ScalarLanes;
};

constinit const Engine k_engine = engine_of<Isa>();

}  // namespace

constinit const Engine* const k_table = &k_engine;

}  // namespace quorvane::graph::layout::multipole::expansion::scalar
