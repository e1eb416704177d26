"""The Makefile's first step, which makes .venv: it needs Python 3.11 with its C headers and says so
before anything is installed, and makes .venv again when another Python made it (`make demo
PYTHON=python3.10` left a .venv of 3.10 behind, on which every later `make demo` failed).  Run on a
copy of the Makefile with stand-in interpreters (scripts that answer the version question, or that
run the Makefile's own questions against a C-header folder of the test's making), so nothing is
installed."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

MAKEFILE = Path(__file__).resolve().parents[2] / "Makefile"


def interpreter(path, version):
    """A stand-in Python that prints `version` for any command, as the version question asks."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\necho {}\n".format(version))
    path.chmod(0o755)
    return path


# A Python 3.11 whose include folder is INCLUDE: it runs the Makefile's `-c` questions for real (the
# version, the C headers), makes a venv of stand-ins like itself, and succeeds at anything else (pip).
WITH_INCLUDE = """#!{python}
import os, shutil, sys, sysconfig
INCLUDE = {include!r}
sys.version_info = (3, 11, 9, "final", 0)
paths = sysconfig.get_path
sysconfig.get_path = lambda name, *args, **kwargs: INCLUDE if name == "include" else paths(name, *args, **kwargs)
args = sys.argv[1:]
if args[:1] == ["-c"]:
    sys.argv = ["-c"] + args[2:]
    exec(compile(args[1], "<string>", "exec"), {{"__name__": "__main__"}})
elif args[:2] == ["-m", "venv"]:
    os.makedirs(os.path.join(args[2], "bin"))
    shutil.copy(__file__, os.path.join(args[2], "bin", "python"))
"""


def interpreter_with_headers(path, headers):
    """A stand-in Python 3.11 whose C headers (Python.h) are there or not."""
    include = path.parent / "include"
    include.mkdir(parents=True)
    if headers:
        (include / "Python.h").write_text("/* the stand-in's header */\n")
    path.write_text(WITH_INCLUDE.format(python=sys.executable, include=str(include)))
    path.chmod(0o755)
    return path


@pytest.fixture
def project(tmp_path):
    if not shutil.which("make"):
        pytest.skip("no make")
    shutil.copy(MAKEFILE, tmp_path / "Makefile")
    (tmp_path / "requirements").mkdir()
    (tmp_path / "requirements" / "ci.txt").write_text("pytest\n")
    return tmp_path


def make(project, *args):
    return subprocess.run(["make", "--no-print-directory", *args], cwd=project, capture_output=True, text=True)


@pytest.mark.parametrize("version", ["3.10", "3.12", ""])  # "": a command that runs no Python
def test_another_python_is_refused_before_anything_is_made(project, version):
    python = interpreter(project / "bin" / "python3.x", version)
    out = make(project, "venv", "PYTHON={}".format(python))
    assert out.returncode != 0
    assert "zorbel needs Python 3.11: PYTHON={} is {}.".format(
        python, "Python " + version if version else "no Python that runs here") in out.stderr
    assert "make venv PYTHON=python3.11" in out.stderr
    assert not (project / ".venv").exists()


@pytest.mark.parametrize("headers", [True, False], ids=["with-headers", "without-headers"])
def test_a_python_without_its_c_headers_is_refused_before_anything_is_made(project, headers):
    python = interpreter_with_headers(project / "py" / "python3.11", headers)
    out = make(project, "venv", "PYTHON={}".format(python))
    refusal = "{} has no C headers (Python.h), which the build needs".format(python)
    if headers:
        assert out.returncode == 0, out.stderr
        assert refusal not in out.stderr and "-m venv .venv" in out.stdout
        assert (project / ".venv" / ".installed").exists()
    else:
        assert out.returncode != 0
        assert refusal in out.stderr and "apt-get install python3-dev" in out.stderr
        assert not (project / ".venv").exists() and "-m venv" not in out.stdout


@pytest.mark.parametrize("made_by, remade", [("3.10", True), ("3.11", False)])
def test_a_venv_of_another_python_is_made_again(project, made_by, remade):
    # A dry run: what make would do with a .venv made (and stamped as installed) by `made_by`.
    interpreter(project / ".venv" / "bin" / "python", made_by)
    stamp = project / ".venv" / ".installed"
    stamp.touch()
    os.utime(stamp, (2e9, 2e9))  # newer than the requirements
    out = make(project, "-n", "venv", "PYTHON={}".format(interpreter(project / "bin" / "python3", "3.11")))
    assert out.returncode == 0, out.stderr
    assert ("-m venv .venv" in out.stdout) is remade
    assert ("made by Python 3.10, not 3.11: making it again" in out.stdout) is remade
