"""The README's main job runs to the end."""

import subprocess
import sys
from pathlib import Path

QUICKSTART = Path(__file__).resolve().parents[1] / "examples" / "quickstart.py"


def test_quickstart_runs():
    done = subprocess.run([sys.executable, str(QUICKSTART)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert "Expectation" in done.stdout and "skipped" not in done.stdout
