"""The ten-line example of docs/python.md runs as written."""
import pathlib
import re

DOC = pathlib.Path(__file__).resolve().parents[2] / "docs" / "python.md"


def test_the_ten_line_example_runs(capsys):
    section = DOC.read_text().split("## Ten lines", 1)[1]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    exec(compile(code, str(DOC), "exec"), {})
    assert "PinInfo(name='halt-keeper.0.ok-out'" in capsys.readouterr().out
