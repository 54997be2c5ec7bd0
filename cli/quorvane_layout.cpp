// quorvane-layout: draws the graph whose edge list arrives on standard input and prints one
// "x y" line per node, the same coordinates as the Python module's `layout` for the same input.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "lib.hpp"

namespace {

constexpr int k_exit_input = 1;
constexpr int k_exit_usage = 2;
constexpr int k_exit_failure = 3;

constexpr std::string_view k_usage =
    "usage: quorvane-layout [--nodes N] [--seed S] < EDGES\n"
    "\n"
    "Reads a graph's edges from standard input, one per line as \"u v\" or \"u v length\"\n"
    "(node indices from 0; either every edge has a length or none has; '#' starts a comment),\n"
    "and prints one \"x y\" line per node, in node order.\n"
    "\n"
    "  --nodes N  the node count (default: the largest index plus one, 0 without edges)\n"
    "  --seed S   the random seed, 0 to 2^64 - 1 (default 42)\n"
    "  --help     prints this text\n";

// What went wrong and the exit code that says which kind of wrong it was.
struct Failure {
  int exit_code;
  std::string text;
};

struct Options {
  std::optional<std::uint32_t> n_nodes;
  std::uint64_t seed = 42;
  bool help = false;
};

struct EdgeList {
  std::vector<quorvane::graph::Edge> edges;
  std::optional<std::vector<float>> lengths;
};

// A whole decimal unsigned integer, digits only, not above `max`.
template <class T>
std::optional<T> parse_unsigned(std::string_view text, T max) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// A length as strtod reads it (decimal or hexadecimal, inf and nan included, out-of-range values
// as infinity or zero), then rounded to f32 as the Python module rounds a float.
std::optional<float> parse_length(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') return std::nullopt;
  return static_cast<float>(value);
}

std::variant<Options, Failure> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      options.help = true;
      continue;
    }
    std::string_view name = argument;
    std::optional<std::string_view> value;
    if (const std::size_t equals = argument.find('='); equals != std::string_view::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
    }
    if (!argument.starts_with('-')) {
      return Failure{k_exit_usage, "unexpected argument '" + std::string(argument) +
                                       "': the edges come on standard input"};
    }
    if (name != "--nodes" && name != "--seed") {
      return Failure{k_exit_usage,
                     "unknown option '" + std::string(argument) + "' (--help lists the options)"};
    }
    if (!value) {
      if (i + 1 == argc) return Failure{k_exit_usage, std::string(name) + " needs a value"};
      value = argv[++i];
    }
    if (name == "--nodes") {
      options.n_nodes = parse_unsigned(*value, std::numeric_limits<std::uint32_t>::max());
      if (!options.n_nodes) {
        return Failure{k_exit_usage, "--nodes takes an integer from 0 to 4294967295, not '" +
                                         std::string(*value) + "'"};
      }
    } else {
      const auto seed = parse_unsigned(*value, std::numeric_limits<std::uint64_t>::max());
      if (!seed) {
        return Failure{k_exit_usage,
                       "--seed takes an integer from 0 to 18446744073709551615, not '" +
                           std::string(*value) + "'"};
      }
      options.seed = *seed;
    }
  }
  return options;
}

// The whitespace-separated fields of a line, up to a '#'. A carriage return counts as
// whitespace, so that a file with Windows line ends reads the same.
std::vector<std::string> split_fields(std::string_view line) {
  line = line.substr(0, line.find('#'));
  std::vector<std::string> fields;
  std::size_t i = 0;
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i]))
      ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i]))
      ++i;
    if (i > start) fields.emplace_back(line.substr(start, i - start));
  }
  return fields;
}

std::variant<EdgeList, Failure> read_edges(std::istream& in) {
  EdgeList list;
  std::vector<float> lengths;
  // The first edge line, and whether it had a length: every later one must agree.
  std::optional<std::pair<std::size_t, bool>> first;
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    const std::string where = "line " + std::to_string(number) + ": ";
    const std::vector<std::string> fields = split_fields(line);
    if (fields.empty()) continue;
    if (fields.size() > 3 || fields.size() < 2) {
      return Failure{k_exit_input, where + "expected \"u v\" or \"u v length\", found " +
                                       std::to_string(fields.size()) + " field" +
                                       (fields.size() == 1 ? "" : "s")};
    }
    quorvane::graph::NodeId ends[2] = {};
    for (int k = 0; k < 2; ++k) {
      const auto end = parse_unsigned(fields[k], std::numeric_limits<std::uint32_t>::max());
      if (!end) {
        return Failure{k_exit_input, where + "node index '" + fields[k] +
                                         "' is not an integer from 0 to 4294967295"};
      }
      ends[k] = *end;
    }
    const bool has_length = fields.size() == 3;
    if (!first) first.emplace(number, has_length);
    if (has_length != first->second) {
      return Failure{k_exit_input,
                     where + (has_length ? "has a length, but line " : "has no length, but line ") +
                         std::to_string(first->first) + (first->second ? " has one" : " has none") +
                         ": give every edge a length or none"};
    }
    if (has_length) {
      const std::optional<float> length = parse_length(fields[2]);
      if (!length)
        return Failure{k_exit_input, where + "length '" + fields[2] + "' is not a number"};
      lengths.push_back(*length);
    }
    list.edges.push_back({ends[0], ends[1]});
  }
  if (in.bad()) return Failure{k_exit_failure, "cannot read standard input"};
  if (first && first->second) list.lengths = std::move(lengths);
  return list;
}

// The node count when none is given: one past the largest index.
std::variant<std::uint32_t, Failure> default_node_count(
    const std::vector<quorvane::graph::Edge>& edges) {
  std::uint32_t largest = 0;
  for (const auto& edge : edges)
    largest = std::max({largest, edge.a, edge.b});
  if (edges.empty()) return std::uint32_t{0};
  if (largest == std::numeric_limits<std::uint32_t>::max()) {
    return Failure{k_exit_input,
                   "node 4294967295 needs 4294967296 nodes, more than a graph can hold"};
  }
  return largest + 1;
}

// %.9g of an f32, which reads back as the same f32. Every NaN prints as "nan": its sign and
// payload depend on the processor that made it, and the output must not.
void append_coordinate(std::string& out, float value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  char buffer[32];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 9);
  out.append(buffer, result.ptr);
}

int run(int argc, char** argv) {
  const auto parsed = parse_options(argc, argv);
  if (const auto* failure = std::get_if<Failure>(&parsed)) throw *failure;
  const Options& options = std::get<Options>(parsed);
  if (options.help) {
    std::fwrite(k_usage.data(), 1, k_usage.size(), stdout);
    return 0;
  }

  auto read = read_edges(std::cin);
  if (auto* failure = std::get_if<Failure>(&read)) throw *failure;
  EdgeList& input = std::get<EdgeList>(read);
  std::uint32_t n_nodes = 0;
  if (options.n_nodes) {
    n_nodes = *options.n_nodes;
  } else {
    const auto counted = default_node_count(input.edges);
    if (const auto* failure = std::get_if<Failure>(&counted)) throw *failure;
    n_nodes = std::get<std::uint32_t>(counted);
  }

  quorvane::LayoutProps props;
  props.random_seed = options.seed;
  props.lengths = std::move(input.lengths);
  const auto result = quorvane::layout(n_nodes, std::move(input.edges), std::move(props));
  if (const auto* text = std::get_if<std::string>(&result)) throw Failure{k_exit_input, *text};

  std::string out;
  for (const quorvane::Vec2& position : std::get<std::vector<quorvane::Vec2>>(result)) {
    append_coordinate(out, position.x);
    out += ' ';
    append_coordinate(out, position.y);
    out += '\n';
    if (out.size() >= (1u << 16)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    throw Failure{k_exit_failure, "cannot write standard output"};
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // Binary mode: "\n" stays one byte, so the output is the same bytes on every platform, and
  // input is read to its end whatever bytes it holds (a text-mode read stops at a Ctrl-Z).
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  std::ios::sync_with_stdio(false);
  try {
    return run(argc, argv);
  } catch (const Failure& failure) {
    std::fprintf(stderr, "quorvane-layout: %s\n", failure.text.c_str());
    return failure.exit_code;
  } catch (const std::bad_alloc&) {
    std::fputs("quorvane-layout: out of memory\n", stderr);
    return k_exit_failure;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorvane-layout: internal error: %s\n", error.what());
    return k_exit_failure;
  }
}
