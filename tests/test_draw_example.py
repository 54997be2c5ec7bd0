"""The example program that the README runs first."""

import pathlib
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

import pytest

DRAW = pathlib.Path(__file__).resolve().parents[1] / "examples" / "draw.py"
SVG = "{http://www.w3.org/2000/svg}"


def draw(*args, cwd):
    return subprocess.run([sys.executable, str(DRAW), *args], capture_output=True, text=True, cwd=cwd, timeout=120)


@pytest.mark.parametrize(
    "source, edge_list, n_nodes, n_edges",
    [
        (["--grid", "4"], None, 16, 24),
        (["--tree", "10"], None, 10, 9),
        (["edges.txt"], "# a triangle and a separate edge\n0 1\n1 2\n2 0\n\n3 4\n", 5, 4),
        (["edges.txt", "--seed", "0"], "0 1 1.5\n1 2 0.5\n", 3, 2),
    ],
    ids=["grid", "tree", "edge list", "edge list with lengths"],
)
def test_draw_writes_an_svg(tmp_path, source, edge_list, n_nodes, n_edges):
    if edge_list is not None:
        (tmp_path / "edges.txt").write_text(edge_list)
    completed = draw(*source, "-o", "out.svg", cwd=tmp_path)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.startswith(f"out.svg: {n_nodes} nodes, {n_edges} edges")

    picture = ElementTree.parse(tmp_path / "out.svg").getroot()
    assert picture.tag == f"{SVG}svg"
    circles = list(picture.iter(f"{SVG}circle"))
    assert len(circles) == n_nodes and len(list(picture.iter(f"{SVG}line"))) == n_edges
    for circle in circles:
        assert 0 <= float(circle.get("cx")) <= 800 and 0 <= float(circle.get("cy")) <= 800


def test_draw_reports_an_invalid_graph(tmp_path):
    (tmp_path / "edges.txt").write_text("0 1\n1 0\n")
    completed = draw("edges.txt", cwd=tmp_path)
    assert completed.returncode == 1
    assert "Edges 0 and 1 have the same start and end nodes." in completed.stderr
    assert not (tmp_path / "layout.svg").exists()
