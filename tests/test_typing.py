"""The installed type stubs, as type checkers and editors find them."""

import json
import re
import sys
import textwrap

import pytest

from support import run_python, sanitized

# Calls a user writes; every one of them works at run time, so none may be flagged.
TYPICAL_CALLS = """
import networkx as nx
import numpy as np

import quorvane

xs, ys = quorvane.layout(3, [(0, 1), (1, 2)])
first: float = xs[0] + ys[0]
quorvane.layout(3, [[0, 1], [1, 2]], lengths=[1.0, 2], random_seed=7)
quorvane.layout(n_nodes=2, edges=((0, 1),), lengths=None, random_seed=None)
edges = np.array([[0, 1], [1, 2]], dtype=np.int64)
quorvane.layout(np.int64(3), edges, lengths=np.array([1.0, 2.0]), random_seed=np.uint64(7))
quorvane.layout(3, edges.astype(np.uint32), lengths=np.ones(2, dtype=np.float32))
graph = nx.convert_node_labels_to_integers(nx.karate_club_graph())
quorvane.layout(graph.number_of_nodes(), graph.edges)
"""

# Calls that fail at run time, one per line, each of which the checkers must flag: otherwise the
# stub is not found at all or accepts anything.
FAULTY_CALLS = [
    "quorvane.layout(3.0, [(0, 1)])",
    "quorvane.layout(3, {(0, 1)})",
    "quorvane.layout(3, [('a', 'b')])",
    "quorvane.layout(3, (edge for edge in [(0, 1)]))",
    "quorvane.layout(3, [(0, 1)], lengths='12')",
    "quorvane.layout(3, [(0, 1)], random_seed=1.5)",
    "name: str = quorvane.layout(1, [])[0][0]",
]

pytestmark = pytest.mark.skipif(sanitized(), reason="the checkers do not load the instrumented module")


def checked_file(tmp_path, body):
    path = tmp_path / "calls.py"
    path.write_text(body)
    return path


def faulty_file(tmp_path):
    """The faulty calls after an import line, so call i sits on line i + 2."""
    return checked_file(tmp_path, "import quorvane\n" + "\n".join(FAULTY_CALLS) + "\n"), {
        i + 2 for i in range(len(FAULTY_CALLS))
    }


def run_mypy(tmp_path, path):
    completed = run_python(
        "-m", "mypy", "--strict", "--no-incremental", "--python-executable", sys.executable, path.name, cwd=tmp_path, timeout=300
    )
    return completed.stdout + completed.stderr, {
        int(line) for line in re.findall(rf"^{re.escape(path.name)}:(\d+): error:", completed.stdout, re.M)
    }


def run_basedpyright(tmp_path, path):
    (tmp_path / "pyrightconfig.json").write_text(json.dumps({"typeCheckingMode": "standard"}))
    completed = run_python("-m", "basedpyright", "--pythonpath", sys.executable, "--outputjson", path.name, cwd=tmp_path, timeout=300)
    report = json.loads(completed.stdout)
    errors = [d for d in report["generalDiagnostics"] if d["severity"] == "error"]
    # Lines count from 0 in this report.
    return completed.stdout, {d["range"]["start"]["line"] + 1 for d in errors}


@pytest.mark.parametrize("checker", [run_mypy, run_basedpyright], ids=["mypy", "basedpyright"])
def test_checkers_accept_typical_calls_and_flag_faulty_ones(tmp_path, checker):
    output, lines = checker(tmp_path, checked_file(tmp_path, TYPICAL_CALLS))
    assert not lines, output

    path, expected = faulty_file(tmp_path)
    output, lines = checker(tmp_path, path)
    assert lines == expected, output


def test_jedi_finds_the_stub(tmp_path):
    jedi = pytest.importorskip("jedi")
    source = textwrap.dedent(
        """
        import quorvane
        xs, ys = quorvane.layout(1, [])
        xs
        """
    ).lstrip()
    script = jedi.Script(source, path=tmp_path / "calls.py")
    (signature,) = script.get_signatures(2, len("xs, ys = quorvane.layout("))
    assert [p.name for p in signature.params] == ["n_nodes", "edges", "lengths", "random_seed"]
    (definition,) = script.goto(2, len("xs, ys = quorvane.la"))
    assert definition.module_path.suffix == ".pyi"
    assert [name.name for name in script.infer(3, 1)] == ["list"]
