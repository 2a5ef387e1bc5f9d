"""The README's main job runs to the end, and what the README shows is real:
its example runs, and its table names functions that exist with the
parameters it gives them."""

import importlib
import re
import subprocess
import sys
from pathlib import Path

from test_stubs import runtime_parameters

ROOT = Path(__file__).resolve().parents[1]
QUICKSTART = ROOT / "examples" / "quickstart.py"
README = (ROOT / "README.md").read_text()


def test_quickstart_runs():
    done = subprocess.run([sys.executable, str(QUICKSTART)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert "Expectation" in done.stdout and "skipped" not in done.stdout


def test_readme_example_runs(capsys):
    (example,) = re.findall(r"```python\n(.*?)```", README, re.S)
    exec(compile(example, "README.md", "exec"), {})
    assert capsys.readouterr().out


def test_readme_table_names_real_functions_and_parameters():
    rows = re.findall(r"^\| `(tavro\.[\w.]+)` \| (.*) \|$", README, re.M)
    assert len(rows) >= 7
    for module_name, cell in rows:
        module = importlib.import_module(module_name)
        prose = r" \([^)]*\)"  # a remark in parentheses after a name
        for name, params in re.findall(r"`(\w+)(?:\(([^)]*)\))?", re.sub(prose, "", cell)):
            assert hasattr(module, name), f"{module_name}.{name}"
            if params:
                function = getattr(module, name)
                names = [n for n, _, _ in runtime_parameters(
                    vars(function)["__init__"] if isinstance(function, type) else function)]
                if isinstance(function, type):
                    names = names[1:]  # self
                given = [p.strip() for p in params.split(",")]
                assert names[:len(given)] == given, f"{module_name}.{name}"
