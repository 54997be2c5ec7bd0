#include "lib.hpp"

#include "driver.hpp"

namespace quorvane {

std::variant<std::vector<Vec2>, std::string> layout(std::uint32_t n_nodes,
                                                    std::vector<graph::Edge> edges,
                                                    LayoutProps props) {
  // The call ends holding a position per node. Taking that storage first, untouched, makes a
  // graph too large for the machine fail at once with bad_alloc, rather than after passes that
  // fill gigabytes and wake the system's out-of-memory killer.
  std::vector<Vec2> positions;
  positions.reserve(n_nodes);
  auto created = graph::Graph::create(n_nodes, std::move(edges), props.check_interrupt);
  if (auto* text = std::get_if<std::string>(&created)) return std::move(*text);
  graph::Graph graph = std::get<graph::Graph>(std::move(created));
  auto [n_components, components] = graph.get_node_to_component_map(props.check_interrupt);
  graph::layout::report_phase(props.observer, graph::layout::Phase::driver);
  if (n_components <= 1) {
    // The map is all zeros; it need not stay for the whole layout.
    components = {};
    positions = {};
    return layout_connected_graph(std::move(graph), std::move(props));
  }
  return layout_disconnected_graph(graph, n_components, components, std::move(props),
                                   std::move(positions));
}

}  // namespace quorvane
