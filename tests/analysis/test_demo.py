"""The demo script (`make demo`) end to end on the tiny sample market, which it finds through
WEXMOOR_DATA (the session's store fixture sets it): its text names the groups as the report's charts
do and says what it counts as significant."""
import re
import subprocess
import sys
from pathlib import Path

DEMO = Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def test_demo_speaks_as_its_report(tmp_path):
    report = tmp_path / "report" / "factor_analysis.html"
    out = subprocess.run([sys.executable, str(DEMO), str(report)], capture_output=True, text=True, check=True).stdout
    # It printed q0 ... q4 where the charts say 分组1 ... 分组5, and "significant 1.2%" without a threshold.
    (by_group,) = [line for line in out.splitlines() if "000300.XSHG" in line and "%" in line]
    assert re.findall(r"\S+(?= [+-]\d+\.\d\d%)", by_group) == ["分组{}".format(i) for i in range(1, 6)] + ["000300.XSHG"]
    assert not re.search(r"\bq\d", out)
    assert re.search(r"significant \(the day's IC at p < 0\.01\) \d+\.\d% of the dates", out)
    assert out.splitlines()[-1] == "report: {}".format(report) and report.stat().st_size > 1_000_000
