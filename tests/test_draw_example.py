"""The example program that the README runs first."""

import pathlib
import xml.etree.ElementTree as ElementTree

import pytest

from support import run_python

DRAW = pathlib.Path(__file__).resolve().parents[1] / "examples" / "draw.py"
SVG = "{http://www.w3.org/2000/svg}"
MARGIN = 20.0


def draw(*args, cwd):
    return run_python(str(DRAW), *args, cwd=cwd)


@pytest.mark.parametrize(
    "source, edge_list, n_nodes, n_edges, note",
    [
        (["--grid", "4"], None, 16, 24, None),
        (["--tree", "10"], None, 10, 9, None),
        (["edges.txt"], "# a triangle and a separate edge\n0 1\n1 2\n2 0\n\n3 4\n", 5, 4, None),
        (["edges.txt", "--seed", "0"], "0 1 1.5\n1 2 0.5\n", 3, 2, None),
        (["edges.txt"], "Paris Lyon  # named nodes\nLyon Nice\nNice Paris\nMonaco\n", 4, 3, None),
        (["edges.txt"], "0 1\n1 2\n2 1\n0 1\n", 3, 2, "edges.txt:3: note: dropped 2 1, the same pair as on line 2"),
        (["edges.txt"], "a b\nb c\nc d\nd e\ne f\n", 6, 5, None),
    ],
    ids=["grid", "tree", "edge list", "edge list with lengths", "named nodes", "repeated pairs", "path"],
)
def test_draw_writes_an_svg_fitted_to_the_drawing(tmp_path, source, edge_list, n_nodes, n_edges, note):
    if edge_list is not None:
        (tmp_path / "edges.txt").write_text(edge_list)
    completed = draw(*source, "-o", "out.svg", cwd=tmp_path)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.startswith(f"out.svg: {n_nodes} nodes, {n_edges} edges")
    if note is not None:
        assert note in completed.stderr

    picture = ElementTree.parse(tmp_path / "out.svg").getroot()
    assert picture.tag == f"{SVG}svg"
    circles = list(picture.iter(f"{SVG}circle"))
    assert len(circles) == n_nodes and len(list(picture.iter(f"{SVG}line"))) == n_edges
    width, height = float(picture.get("width")), float(picture.get("height"))
    assert max(width, height) == 800
    # The drawing reaches the margin on all four sides: no empty band where the picture's
    # proportions differ from the drawing's.
    cx = [float(circle.get("cx")) for circle in circles]
    cy = [float(circle.get("cy")) for circle in circles]
    for low, high, size in ((min(cx), max(cx), width), (min(cy), max(cy), height)):
        assert low == pytest.approx(MARGIN, abs=0.01) and high == pytest.approx(size - MARGIN, abs=1)


@pytest.mark.parametrize(
    "edge_list, message",
    [
        ("0 1\n1 2 3 4\n", "edges.txt:2: expected 'a b' or 'a b length', got '1 2 3 4'"),
        ("0 1 1.0\n1 2 far\n", "edges.txt:2: the length 'far' is not a number"),
        ("0 1 1.0\n\n1 2\n", "edges.txt:3: no length, while other lines give one"),
        (b"0 1\n\xff 2\n", "edges.txt: cannot read the edge list"),
    ],
    ids=["too many fields", "length not a number", "length on some lines", "not utf-8"],
)
def test_draw_names_the_line_it_cannot_read(tmp_path, edge_list, message):
    path = tmp_path / "edges.txt"
    path.write_bytes(edge_list) if isinstance(edge_list, bytes) else path.write_text(edge_list)
    completed = draw("edges.txt", cwd=tmp_path)
    assert completed.returncode == 1
    assert message in completed.stderr and "Traceback" not in completed.stderr
    assert not (tmp_path / "layout.svg").exists()


def test_draw_reports_what_the_layout_refuses(tmp_path):
    completed = draw("--grid", "3", "--seed", "-1", cwd=tmp_path)
    assert completed.returncode == 1
    assert completed.stderr.startswith("cannot draw this graph: ")
    assert not (tmp_path / "layout.svg").exists()
