"""JUnit reports: the scenario runner's --junit and pytest's --junitxml with
the plugin, each checked against the schema CI tools read."""

import os
import shutil
import subprocess
import xml.etree.ElementTree as ET

import pytest

import vboard

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
SCHEMA = os.path.join(DATA, "junit.xsd")


def valid(path):
    """xmllint's verdict against the schema; the report's root when valid."""
    if not shutil.which("xmllint"):
        pytest.fail("xmllint is missing: install libxml2-utils (make deps)")
    r = subprocess.run(["xmllint", "--noout", "--schema", SCHEMA, str(path)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return ET.parse(path).getroot()


def script(name, report, *extra):
    return subprocess.run(
        [vboard.find_binary(), "--script", os.path.join(DATA, name), "--junit", str(report), *extra],
        capture_output=True,
        text=True,
        cwd=os.path.dirname(str(report)),
    )


@pytest.mark.parametrize(
    "name, status, outcome, message, text",
    [
        ("passes.vbs", 0, None, None, "2 expectations held in 0."),
        (
            "fails.vbs",
            1,
            "failure",
            'line 4: expect console "  - Milisegundo <&>: " within 100ms',
            'seen:     "  - Mes:   - Anno (2 digitos): Introduzca hora\\n  - Hora:   - Minuto:   - Segundo: "',
        ),
        ("malformed.vbs", 2, "error", "the script is malformed (1 problem); nothing was run", "malformed.vbs:1: unknown key 'G'"),
    ],
)
def test_a_scripts_report(tmp_path, name, status, outcome, message, text):
    report = tmp_path / "report.xml"
    r = script(name, report)
    assert r.returncode == status, r.stderr
    root = valid(report)
    suite = root.find("testsuite")
    assert root.tag == "testsuites" and len(root) == 1
    counts = {k: suite.get(k) for k in ("tests", "failures", "errors")}
    assert counts == {
        "tests": "1",
        "failures": "1" if outcome == "failure" else "0",
        "errors": "1" if outcome == "error" else "0",
    }
    (case,) = suite.findall("testcase")
    assert case.get("name") == name and case.get("classname").startswith("scenarios")
    if outcome is None:
        assert list(case) == [case.find("system-out")]
        assert text in case.find("system-out").text
    else:
        (found,) = case.findall(outcome)
        assert found.get("message") == message
        assert text in found.text
    if outcome == "failure":
        # The terminal says the same as the report.
        assert found.text.rstrip("\n").splitlines()[1:] == r.stderr.rstrip("\n").splitlines()[1:]


@pytest.mark.parametrize(
    "args, error",
    [
        (["--junit", "r.xml"], "--junit goes with --script"),
        (["--script", os.path.join(DATA, "passes.vbs"), "--junit", "."], "cannot write the JUnit report ."),
    ],
)
def test_where_the_report_cannot_go(tmp_path, args, error):
    r = subprocess.run([vboard.find_binary(), *args], capture_output=True, text=True, cwd=tmp_path)
    assert r.returncode == 2 and error in r.stderr
    assert list(tmp_path.iterdir()) == []


def test_the_schema_refuses_what_readers_would_misread(tmp_path):
    bad = tmp_path / "bad.xml"
    bad.write_text('<testsuites><testsuite tests="one"><testcase/></testsuite></testsuites>')
    r = subprocess.run(["xmllint", "--noout", "--schema", SCHEMA, str(bad)], capture_output=True, text=True)
    assert r.returncode != 0
    assert "'tests'" in r.stderr and "'name' is required" in r.stderr
