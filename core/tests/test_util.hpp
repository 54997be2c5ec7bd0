#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "graph/graph.hpp"
#include "support/instruction_set.hpp"

namespace quorvane::testing {

inline std::uint32_t bits(float v) {
  return std::bit_cast<std::uint32_t>(v);
}

// Every instruction set this build and processor run, the scalar reference first.
inline std::vector<support::InstructionSet> supported_sets() {
  std::vector<support::InstructionSet> sets;
  for (const support::InstructionSet set :
       {support::InstructionSet::scalar, support::InstructionSet::sse2,
        support::InstructionSet::avx2, support::InstructionSet::neon}) {
    if (support::supported(set)) sets.push_back(set);
  }
  return sets;
}

// The name of a set, for the messages of tests that run each.
inline const char* name_of(support::InstructionSet set) {
  switch (set) {
    case support::InstructionSet::scalar:
      return "scalar";
    case support::InstructionSet::sse2:
      return "128-bit";
    case support::InstructionSet::avx2:
      return "256-bit";
    case support::InstructionSet::neon:
      return "NEON";
  }
  return "?";
}

// A graph the test means to be valid; an invalid one throws the internal error with its text.
inline graph::Graph make_graph(std::uint32_t n_nodes, std::vector<graph::Edge> edges) {
  return graph::expect_graph(graph::Graph::create(n_nodes, std::move(edges)));
}

// A generator that hands out prescribed draws in order and records every draw. Running out of
// script fails the test unless `lenient`, in which case index draws give 0 and float draws 0.5.
struct ScriptedGenerator {
  std::deque<std::uint64_t> indices;
  std::deque<float> floats;
  bool lenient = false;
  std::vector<std::uint64_t> bounds;
  std::size_t float_draws = 0;

  explicit ScriptedGenerator(std::deque<std::uint64_t> scripted_indices = {},
                             std::deque<float> scripted_floats = {})
      : indices(std::move(scripted_indices)), floats(std::move(scripted_floats)) {}
  static ScriptedGenerator lenient_zeros() {
    ScriptedGenerator rng;
    rng.lenient = true;
    return rng;
  }

  std::uint64_t uniform_index(std::uint64_t bound) {
    bounds.push_back(bound);
    if (indices.empty()) {
      if (!lenient) ADD_FAILURE() << "unexpected index draw below " << bound;
      return 0;
    }
    const std::uint64_t value = indices.front();
    indices.pop_front();
    EXPECT_LT(value, bound);
    return value;
  }

  float uniform_float() {
    ++float_draws;
    if (floats.empty()) {
      if (!lenient) ADD_FAILURE() << "unexpected float draw";
      return 0.5f;
    }
    const float value = floats.front();
    floats.pop_front();
    return value;
  }
};

}  // namespace quorvane::testing

// Expects `statement` to throw the internal error with exactly `text` as its description.
#define EXPECT_INTERNAL_ERROR(statement, text)                   \
  do {                                                           \
    try {                                                        \
      statement;                                                 \
      ADD_FAILURE() << "expected an internal error: " << (text); \
    } catch (const ::quorvane::InternalError& error) {           \
      EXPECT_EQ(error.description(), std::string(text));         \
    }                                                            \
  } while (false)

// Expects `statement` to throw the internal error, whatever its description.
#define EXPECT_ANY_INTERNAL_ERROR(statement) EXPECT_THROW(statement, ::quorvane::InternalError)
