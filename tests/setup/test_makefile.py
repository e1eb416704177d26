"""The Makefile's first step, which makes .venv: it needs Python 3.11 and says so before anything is
installed, and makes .venv again when another Python made it (`make demo PYTHON=python3.10` left a
.venv of 3.10 behind, on which every later `make demo` failed).  Run on a copy of the Makefile with
stand-in interpreters (scripts that answer the version question), so nothing is installed."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

MAKEFILE = Path(__file__).resolve().parents[2] / "Makefile"


def interpreter(path, version):
    """A stand-in Python that prints `version` for any command, as the version question asks."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\necho {}\n".format(version))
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
