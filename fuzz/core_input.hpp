#pragma once

// The byte format of the core fuzzer's inputs and the judgement of one call of `layout` on them.
// Shared by the fuzzer and by the C++ test that replays the regression inputs, so that a saved
// input means the same graph in both. `make_corpus.py` writes the same format.
//
// Format (a missing byte reads as 0, so every byte string is an input):
//   u16 node count, reduced modulo k_max_nodes + 1
//   u8  flags: 1 lengths present, 2 seed present, 4 keep repeated node pairs (else dropped, so
//       that most inputs are valid graphs), 8 an interrupt check that throws at call number
//       `interrupt`, 16 run twice: the second call must repeat every bit, which catches reads of
//       storage that no pass wrote (inputs below the multipole threshold always run twice)
//   u8  length count: 0 one per edge; 1..127 that many fewer (at least 0); 128..255 up to three
//       more
//   u8  interrupt: the call of the interrupt check that throws (with flag 8)
//   u8  pattern size p (0..8; 0 means every length is 1), then p pattern bytes: edge i gets the
//       length of pattern byte i mod p (see `length_of`)
//   u64 seed, when flag 2
//   operations up to the end: one opcode byte, then its arguments (u16 node numbers are reduced
//   modulo the node count), see `Op`.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "box_packing.hpp"
#include "error.hpp"
#include "graph/graph.hpp"
#include "lib.hpp"
#include "support/instruction_set.hpp"
#include "vec2.hpp"

namespace quorvane::fuzz {

// Low thousands: a run stays well below a second under the sanitizers, yet a component can pass
// the multipole threshold of 150 nodes many times over.
constexpr std::uint32_t k_max_nodes = 2000;
// Bounds the dense operations, which add edges quadratically in their argument.
constexpr std::size_t k_max_edges = 12000;

enum class Op : std::uint8_t {
  edge,     // u16 a, u16 b
  path,     // u16 first, u16 count: first, first + 1, ... in a chain
  star,     // u16 centre, u16 first, u16 count: centre joined to count nodes from first
  grid,     // u16 first, u8 width, u8 height: a width x height grid of consecutive nodes
  clique,   // u16 first, u8 size (mod 32): every pair among size consecutive nodes
  cycle,    // u16 first, u16 count: a path closed into a cycle
  loop,     // u16 v: a self-loop
  beyond,   // u16 a, u32 b: an edge whose second end is b unreduced, usually no node
  reverse,  // no arguments: the edges so far in reverse order and orientation
  count,
};

// Lengths that are legal but push the arithmetic to its edges; pattern bytes from 0xc0 up give
// ordinary values instead, (byte - 0xbf) / 4.
constexpr std::array<float, 16> k_odd_lengths = {
    1.0f,
    0.0f,
    -0.0f,
    std::numeric_limits<float>::denorm_min(),
    -std::numeric_limits<float>::denorm_min(),
    1e-40f,  // subnormal
    1e-30f,
    -1e-30f,
    1e30f,
    -1e30f,
    std::numeric_limits<float>::max(),
    -std::numeric_limits<float>::max(),
    std::numeric_limits<float>::quiet_NaN(),
    std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(),
    -1.0f,
};

inline float length_of(std::uint8_t byte) {
  if (byte >= 0xc0) return static_cast<float>(byte - 0xbf) * 0.25f;
  return k_odd_lengths[byte % k_odd_lengths.size()];
}

struct Input {
  std::uint32_t n_nodes = 0;
  std::vector<graph::Edge> edges;
  std::optional<std::vector<float>> lengths;
  std::optional<std::uint64_t> seed;
  // The call of the interrupt check that throws, 1-based; absent means no check at all.
  std::optional<std::uint32_t> interrupt_at;
  bool repeat = false;
};

// Below this many nodes a call is quick, and always runs twice.
constexpr std::uint32_t k_always_repeat_below = 150;

// Reads bytes front to back; past the end every read gives zeros.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  bool empty() const { return position_ >= data_.size(); }

  template <class T>
  T read() {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      const std::uint8_t byte = position_ < data_.size() ? data_[position_] : 0;
      ++position_;
      value = static_cast<T>(value | static_cast<T>(static_cast<T>(byte) << (8 * i)));
    }
    return value;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t position_ = 0;
};

class Builder {
 public:
  Builder(std::uint32_t n_nodes, bool keep_repeats) : n_(n_nodes), keep_repeats_(keep_repeats) {}

  bool full() const { return edges_.size() >= k_max_edges; }

  graph::NodeId node(std::uint32_t value) const { return n_ == 0 ? value : value % n_; }

  void add(graph::NodeId a, graph::NodeId b) {
    if (full()) return;
    const std::uint64_t key = a < b ? (std::uint64_t{a} << 32 | b) : (std::uint64_t{b} << 32 | a);
    if (!seen_.insert(key).second && !keep_repeats_) return;
    edges_.push_back({a, b});
  }

  void apply(Op op, Reader& in) {
    switch (op) {
      case Op::edge: {
        const graph::NodeId a = node(in.read<std::uint16_t>());
        add(a, node(in.read<std::uint16_t>()));
        break;
      }
      case Op::path:
      case Op::cycle: {
        const std::uint32_t first = in.read<std::uint16_t>();
        const std::uint32_t count = in.read<std::uint16_t>();
        for (std::uint32_t k = 1; k < count && !full(); ++k)
          add(node(first + k - 1), node(first + k));
        if (op == Op::cycle && count > 2) add(node(first + count - 1), node(first));
        break;
      }
      case Op::star: {
        const graph::NodeId centre = node(in.read<std::uint16_t>());
        const std::uint32_t first = in.read<std::uint16_t>();
        const std::uint32_t count = in.read<std::uint16_t>();
        for (std::uint32_t k = 0; k < count && !full(); ++k)
          add(centre, node(first + k));
        break;
      }
      case Op::grid: {
        const std::uint32_t first = in.read<std::uint16_t>();
        const std::uint32_t width = in.read<std::uint8_t>();
        const std::uint32_t height = in.read<std::uint8_t>();
        for (std::uint32_t y = 0; y < height && !full(); ++y) {
          for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t v = first + y * width + x;
            if (x + 1 < width) add(node(v), node(v + 1));
            if (y + 1 < height) add(node(v), node(v + width));
          }
        }
        break;
      }
      case Op::clique: {
        const std::uint32_t first = in.read<std::uint16_t>();
        const std::uint32_t size = in.read<std::uint8_t>() % 32;
        for (std::uint32_t a = 0; a < size; ++a) {
          for (std::uint32_t b = a + 1; b < size; ++b)
            add(node(first + a), node(first + b));
        }
        break;
      }
      case Op::loop: {
        const graph::NodeId v = node(in.read<std::uint16_t>());
        add(v, v);
        break;
      }
      case Op::beyond: {
        const graph::NodeId a = node(in.read<std::uint16_t>());
        add(a, in.read<std::uint32_t>());
        break;
      }
      case Op::reverse:
        for (std::size_t i = 0, j = edges_.size(); i < j; ++i) {
          --j;
          std::swap(edges_[i], edges_[j]);
        }
        for (graph::Edge& edge : edges_)
          std::swap(edge.a, edge.b);
        break;
      case Op::count:
        break;
    }
  }

  std::vector<graph::Edge> take() { return std::move(edges_); }

 private:
  std::uint32_t n_;
  bool keep_repeats_;
  std::vector<graph::Edge> edges_;
  std::unordered_set<std::uint64_t> seen_;
};

inline Input decode(std::span<const std::uint8_t> data) {
  Reader in(data);
  Input input;
  input.n_nodes = in.read<std::uint16_t>() % (k_max_nodes + 1);
  const auto flags = in.read<std::uint8_t>();
  const auto count_byte = in.read<std::uint8_t>();
  const auto interrupt_byte = in.read<std::uint8_t>();
  std::vector<std::uint8_t> pattern(in.read<std::uint8_t>() % 9);
  for (std::uint8_t& byte : pattern)
    byte = in.read<std::uint8_t>();
  if (flags & 2) input.seed = in.read<std::uint64_t>();
  if (flags & 8) input.interrupt_at = std::uint32_t{interrupt_byte} + 1;
  input.repeat = (flags & 16) != 0 || input.n_nodes < k_always_repeat_below;

  Builder builder(input.n_nodes, (flags & 4) != 0);
  while (!in.empty() && !builder.full()) {
    const auto op = static_cast<Op>(in.read<std::uint8_t>() % static_cast<int>(Op::count));
    builder.apply(op, in);
  }
  input.edges = builder.take();

  if (flags & 1) {
    std::size_t count = input.edges.size();
    if (count_byte >= 128) {
      count += 1 + count_byte % 3;
    } else {
      count -= std::min<std::size_t>(count, count_byte);
    }
    std::vector<float> lengths(count, 1.0f);
    if (!pattern.empty()) {
      for (std::size_t i = 0; i < count; ++i)
        lengths[i] = length_of(pattern[i % pattern.size()]);
    }
    input.lengths = std::move(lengths);
  }
  return input;
}

// Whether `Graph::create` must accept the input: every endpoint exists, no node pair repeats.
inline bool is_valid_graph(const Input& input) {
  std::unordered_set<std::uint64_t> seen;
  for (const auto [a, b] : input.edges) {
    if (a >= input.n_nodes || b >= input.n_nodes) return false;
    const auto [low, high] = std::minmax(a, b);
    if (!seen.insert(std::uint64_t{low} << 32 | high).second) return false;
  }
  return true;
}

inline std::size_t count_components(const Input& input) {
  std::vector<std::uint32_t> parent(input.n_nodes);
  std::iota(parent.begin(), parent.end(), 0u);
  const auto root = [&parent](std::uint32_t v) {
    while (parent[v] != v)
      v = parent[v] = parent[parent[v]];
    return v;
  };
  std::size_t components = input.n_nodes;
  for (const auto [a, b] : input.edges) {
    const std::uint32_t ra = root(a);
    const std::uint32_t rb = root(b);
    if (ra != rb) {
      parent[ra] = rb;
      --components;
    }
  }
  return components;
}

// Packing cannot order a drawing whose box has a NaN height, which a component drawn all in NaN
// gets; that ends the call through the internal error with this text.
inline std::string nan_height_failure() {
  constexpr float k_nan = std::numeric_limits<float>::quiet_NaN();
  try {
    get_box_offsets({{1.0f, k_nan}, {1.0f, 1.0f}});
  } catch (const InternalError& error) {
    return error.description();
  }
  return "no failure for a NaN height";
}

// Thrown by the interrupt check, as a caller abandoning the call would.
struct Interrupted {};

// What one call gave: positions as bit patterns (so that NaNs compare), or a text.
struct Outcome {
  enum class Kind { positions, error_text, internal_error, interrupted } kind = Kind::positions;
  std::vector<std::uint32_t> bits;
  std::string text;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Whether two outcomes agree, a NaN coordinate matching any NaN: which of two NaN operands an
// operation passes on may differ between instruction sets, and nothing reads a NaN's bits.
inline bool same_up_to_nan(const Outcome& a, const Outcome& b) {
  if (a.kind != b.kind || a.text != b.text || a.bits.size() != b.bits.size()) return false;
  for (std::size_t k = 0; k < a.bits.size(); ++k) {
    const bool both_nan =
        std::isnan(std::bit_cast<float>(a.bits[k])) && std::isnan(std::bit_cast<float>(b.bits[k]));
    if (a.bits[k] != b.bits[k] && !both_nan) return false;
  }
  return true;
}

// The instruction sets this build and processor run, besides the widest (which every call takes
// unless told otherwise).
inline std::vector<support::InstructionSet> narrower_sets() {
  std::vector<support::InstructionSet> sets;
  for (const support::InstructionSet set :
       {support::InstructionSet::scalar, support::InstructionSet::sse2,
        support::InstructionSet::avx2, support::InstructionSet::neon}) {
    if (support::supported(set) && set != support::best_instruction_set()) sets.push_back(set);
  }
  return sets;
}

inline Outcome run_layout(const Input& input,
                          support::InstructionSet set = support::best_instruction_set()) {
  LayoutProps props;
  props.lengths = input.lengths;
  props.random_seed = input.seed;
  props.instruction_set = set;
  if (input.interrupt_at) {
    props.check_interrupt = [calls = std::uint32_t{0}, at = *input.interrupt_at]() mutable {
      if (++calls == at) throw Interrupted{};
    };
  }
  Outcome outcome;
  try {
    auto result = layout(input.n_nodes, input.edges, std::move(props));
    if (auto* text = std::get_if<std::string>(&result)) {
      outcome.kind = Outcome::Kind::error_text;
      outcome.text = std::move(*text);
      return outcome;
    }
    for (const Vec2 p : std::get<std::vector<Vec2>>(result)) {
      outcome.bits.push_back(std::bit_cast<std::uint32_t>(p.x));
      outcome.bits.push_back(std::bit_cast<std::uint32_t>(p.y));
    }
  } catch (const InternalError& error) {
    outcome.kind = Outcome::Kind::internal_error;
    outcome.text = error.description();
  } catch (const Interrupted&) {
    outcome.kind = Outcome::Kind::interrupted;
  }
  return outcome;
}

// Runs `layout` on the input and returns what is wrong with the outcome, or nothing. Positions
// must come for a valid graph and the error text for an invalid one; the internal error only
// where the caller broke the contract (fewer lengths than edges) or where packing meets a
// component drawn all in NaN; the interrupt only when the check throws. A repeated call must give
// the same bits, and so must every instruction set the processor has.
inline std::optional<std::string> judge(const Input& input) {
  const Outcome outcome = run_layout(input);
  const bool valid = is_valid_graph(input);
  switch (outcome.kind) {
    case Outcome::Kind::positions:
      if (!valid) return "positions for an invalid graph";
      if (outcome.bits.size() != 2 * std::size_t{input.n_nodes}) return "wrong number of positions";
      break;
    case Outcome::Kind::error_text:
      if (valid) return "error text for a valid graph: " + outcome.text;
      if (outcome.text.empty()) return "empty error text";
      break;
    case Outcome::Kind::internal_error: {
      if (!valid) return "internal error for an invalid graph: " + outcome.text;
      const bool short_lengths = input.lengths && input.lengths->size() < input.edges.size();
      const bool unpackable = outcome.text == nan_height_failure() && count_components(input) >= 2;
      if (!short_lengths && !unpackable) return "internal error: " + outcome.text;
      break;
    }
    case Outcome::Kind::interrupted:
      if (!input.interrupt_at) return "interrupted without an interrupt check";
      break;
  }
  if (input.repeat && run_layout(input) != outcome) {
    return "a second call gave another outcome";
  }
  for (const support::InstructionSet set : narrower_sets()) {
    if (!same_up_to_nan(run_layout(input, set), outcome)) {
      return "instruction set " + std::to_string(static_cast<int>(set)) +
             " gave another outcome than the widest";
    }
  }
  return std::nullopt;
}

}  // namespace quorvane::fuzz
