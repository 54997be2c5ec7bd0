"""Behaviour that needs a process of its own: the internal-failure path and module initialisation."""

import json
import re
import textwrap

from support import run_python


def run_code(code):
    return run_python("-c", textwrap.dedent(code))


def test_internal_failure_raises_a_base_exception_and_leaves_the_interpreter_usable():
    completed = run_code(
        """
        import json
        import quorvane

        def fail():
            try:
                quorvane.layout(3, [(0, 1), (1, 2)], lengths=[1.0])
            except Exception:
                print("caught as Exception")
            except BaseException as error:
                return error

        first = fail()
        second = fail()
        print(json.dumps({
            "bases": type(first).__bases__ == (BaseException,),
            "same class": type(second) is type(first),
            "documented": bool(type(first).__doc__),
            "args": first.args,
            "usable": quorvane.layout(2, [(0, 1)]) == quorvane.layout(2, [(0, 1)]),
        }))
        """
    )
    assert completed.returncode == 0, completed.stderr
    report = json.loads(completed.stdout)
    assert report["bases"] and report["same class"] and report["documented"] and report["usable"]
    [message] = report["args"]
    assert message
    # One diagnostic per failure, each with the description and a file:line:column location.
    assert completed.stderr.count(message) == 2
    assert len(re.findall(r"\S+\.\w+:\d+:\d+", completed.stderr)) == 2


REINITIALISATIONS = {
    "import after removal": """
        import sys
        import quorvane
        layout = quorvane.layout
        del sys.modules["quorvane"]
        try:
            import quorvane
        except ImportError as error:
            print(error)
        print(layout(1, []))
        """,
    "fresh module object": """
        import importlib.util
        import quorvane
        try:
            importlib.util.module_from_spec(importlib.util.find_spec("quorvane"))
        except ImportError as error:
            print(error)
        print(quorvane.layout(1, []))
        """,
}


def test_second_initialisation_fails():
    for name, code in REINITIALISATIONS.items():
        completed = run_code(code)
        assert completed.returncode == 0, (name, completed.stderr)
        error, result = completed.stdout.splitlines()
        assert "only once per interpreter process" in error, name
        assert result == "([0.0], [0.0])", name
