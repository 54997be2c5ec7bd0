"""Every Python snippet in the README runs as written, as a script in an empty folder of its own,
the way a user pastes it into a file."""

import ast
import pathlib
import re

import pytest

from support import optional_module, run_python

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"
OPTIONAL = {"networkx", "numpy", "matplotlib"}


def python_blocks(text):
    """(line of the first code line, code) of every ```python block."""
    return [
        (text.count("\n", 0, match.start(1)) + 1, match.group(1))
        for match in re.finditer(r"^```python\n(.*?)^```", text, re.MULTILINE | re.DOTALL)
    ]


def imported_modules(code):
    """The top-level names of the modules a block imports."""
    names = set()
    for node in ast.walk(ast.parse(code)):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module:
            names.add(node.module.split(".")[0])
    return names


def draws(code):
    """Whether a block draws a picture, which as a script it must then save to show anything."""
    return "matplotlib" in imported_modules(code) or re.search(r"\bnx\.draw", code) is not None


BLOCKS = python_blocks(README.read_text(encoding="utf-8"))


def test_readme_has_python_blocks_to_run():
    # A changed fence would leave the test below nothing to run, and pytest would only skip it.
    assert BLOCKS, "no ```python block found in README.md"


@pytest.mark.parametrize("line, code", BLOCKS, ids=[f"README line {line}" for line, _ in BLOCKS])
def test_readme_python_block_runs_as_a_script(line, code, tmp_path, monkeypatch):
    missing = sorted(name for name in imported_modules(code) & OPTIONAL if optional_module(name) is None)
    if missing:
        verb = "is" if len(missing) == 1 else "are"
        pytest.skip(f"the README block at line {line} imports {' and '.join(missing)}, which {verb} not installed")
    script = tmp_path / "snippet.py"
    script.write_text(code, encoding="utf-8")
    # No window may open, whatever the machine has: a script ends with savefig, not show().
    monkeypatch.setenv("MPLBACKEND", "Agg")
    completed = run_python(str(script), cwd=tmp_path)
    assert completed.returncode == 0, f"README block at line {line} failed:\n{completed.stderr}"
    if draws(code):
        pictures = [path.name for path in tmp_path.iterdir() if path != script and path.stat().st_size > 0]
        assert pictures, f"README block at line {line} draws but saves nothing, so a script of it shows nothing"
