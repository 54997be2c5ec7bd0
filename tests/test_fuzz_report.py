"""What scripts/fuzz.sh shows of the binding fuzzer's standard error: the internal failures the
fuzzer expected are counted, not shown; every other report and line shows as it came."""

import pathlib
import re
import shutil
import subprocess

import pytest

FUZZ = pathlib.Path(__file__).resolve().parents[1] / "fuzz"
EXPECTED = re.search(r'^EXPECTED = "(.*)"$', (FUZZ / "binding_fuzzer.py").read_text(), re.M).group(1)

SHORT = ["quorvane: internal failure: index out of bounds: the len is 2 but the index is 2", "  at core/src/driver.cpp:1:2"]
OTHER = ["quorvane: internal failure: assertion failed: a broken invariant", "  at core/src/lib.cpp:3:4"]
COUNT = "{} internal failures that the arguments asked for (expected, not shown)"

# (stderr lines, what the filter lets through)
STREAMS = [
    ([*SHORT, EXPECTED, "INFO: done"], ["INFO: done", COUNT.format(1)]),
    # The fuzzer's first and second call of one input fail alike; one line follows both.
    ([*SHORT, *SHORT, EXPECTED, *SHORT, EXPECTED], [COUNT.format(3)]),
    # A failure that no line calls expected shows in full before whatever comes next.
    ([*OTHER, "Traceback (most recent call last):"], [*OTHER, "Traceback (most recent call last):"]),
    ([*SHORT, EXPECTED, *OTHER], [*OTHER, COUNT.format(1)]),
    (["==1==ERROR: AddressSanitizer: heap-use-after-free", "  at nothing of ours"],
     ["==1==ERROR: AddressSanitizer: heap-use-after-free", "  at nothing of ours"]),
    ([], []),
]


@pytest.mark.skipif(shutil.which("awk") is None, reason="no awk")
@pytest.mark.parametrize(
    "lines, shown",
    STREAMS,
    ids=["expected", "several expected", "unexpected", "expected then unexpected", "other output", "nothing"],
)
def test_only_expected_internal_failures_are_hidden(lines, shown):
    done = subprocess.run(
        ["awk", "-f", str(FUZZ / "quiet_expected.awk")],
        input="".join(line + "\n" for line in lines),
        capture_output=True,
        text=True,
        check=True,
    )
    assert done.stdout.splitlines() == shown
