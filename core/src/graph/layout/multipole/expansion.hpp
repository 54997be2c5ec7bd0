#pragma once

#include "graph/layout/multipole/expansion/expansion.hpp"

// The expansion store and the direct pair law, for the force iteration of this module.
namespace quorvane::graph::layout::multipole {

using expansion::Coefficients;
using expansion::Complex;
using expansion::Expansion;
using expansion::gather_points;
using expansion::p2p_evaluate_displacement;
using expansion::PointArrays;
using expansion::repel_between;
using expansion::repel_within;

}  // namespace quorvane::graph::layout::multipole
