"""record FILE.csv as an analysis tool reads it: pandas, without a warning."""
import math
import warnings

import pytest

pandas = pytest.importorskip("pandas", reason="needs Debian's python3-pandas")


def test_pandas_reads_the_table_with_time_in_seconds(host):
    for line in ["load sim_spindle", "load sim_atc", "newthread servo 1000000 fp", "addf sim-spindle.0 servo",
                 "addf sim-atc.0 servo", "setp sim-spindle.0.enable TRUE", "setp sim-spindle.0.ramp 100",
                 "setp sim-spindle.0.command 250"]:
        host.run(line)
    path = host.tmp_path / "run.csv"
    host.record(path, "sim-spindle.0.command", "sim-spindle.0.speed", "sim-spindle.0.at-zero", "sim-atc.0.pot")
    host.run("step 4")
    host.run("setp sim-spindle.0.command nan")
    host.run("step 1")
    host.record_stop()

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        table = pandas.read_csv(path)
    assert list(table.columns) == ["time", "sim-spindle.0.command", "sim-spindle.0.speed", "sim-spindle.0.at-zero",
                                   "sim-atc.0.pot"]
    # A row where something changed: none in the fourth period.
    assert table["time"].tolist() == [0, 0.001, 0.002, 0.003, 0.005]
    assert table["sim-spindle.0.speed"].tolist()[:4] == [0, 100, 200, 250]
    assert table["sim-spindle.0.at-zero"].tolist() == [False] * 5
    assert math.isnan(table["sim-spindle.0.command"].iloc[-1])
    assert table["sim-atc.0.pot"].tolist() == [0, 1, 1, 1, 1]
    assert table["time"].dtype == float and table["sim-spindle.0.at-zero"].dtype == bool
