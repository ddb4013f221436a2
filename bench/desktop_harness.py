"""The end-to-end tests' desktop harness, for the benchmarks: they start the app on the same
private desktops and drive it the same way, so a figure and a test see one app.

Import this module before any of the harness's own (`desktop_session`, `app_harness`, `road`,
`atspi_driver`...); it makes them importable and is the one place that knows where they live.
"""

import os
import sys

_TESTS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

# The end-to-end modules, and the desktop session under them.
DIRECTORIES = [os.path.join(_TESTS, "e2e"), os.path.join(_TESTS, "harness")]

for _directory in reversed(DIRECTORIES):
    if _directory not in sys.path:
        # After the script's own directory, so a benchmark's module never loses to a test's.
        sys.path.insert(1, _directory)


def python_env(env):
    """`env` for a Python process of a benchmark's own that imports the harness as well."""
    paths = DIRECTORIES + [path for path in env.get("PYTHONPATH", "").split(os.pathsep) if path]
    return {**env, "PYTHONPATH": os.pathsep.join(paths)}
