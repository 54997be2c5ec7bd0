#include "lib.hpp"

#include "driver.hpp"

namespace quorvane {

std::variant<std::vector<Vec2>, std::string> layout(std::uint32_t n_nodes,
                                                    std::vector<graph::Edge> edges,
                                                    LayoutProps props) {
  auto created = graph::Graph::create(n_nodes, std::move(edges), props.check_interrupt);
  if (auto* text = std::get_if<std::string>(&created)) return std::move(*text);
  graph::Graph graph = std::get<graph::Graph>(std::move(created));
  auto [n_components, components] = graph.get_node_to_component_map(props.check_interrupt);
  graph::layout::report_phase(props.observer, graph::layout::Phase::driver);
  if (n_components <= 1) {
    // The map is all zeros; it need not stay for the whole layout.
    components = {};
    return layout_connected_graph(std::move(graph), std::move(props));
  }
  return layout_disconnected_graph(graph, n_components, components, std::move(props));
}

}  // namespace quorvane
