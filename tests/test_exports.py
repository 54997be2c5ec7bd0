"""The built module as the dynamic loader sees it."""

import shutil
import subprocess

import pytest

import quorvane


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm from binutils")
def test_module_exports_its_init_function_alone():
    # Anything else exported can be bound to a same-named symbol of another extension module
    # loaded into the process, and then the layout would run someone else's code.
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", quorvane.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit_quorvane"]
