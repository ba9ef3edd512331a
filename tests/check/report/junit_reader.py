#!/usr/bin/env python3
"""Reads a JUnit XML report as CI test views do and prints what they would show, one line each:
"suite tests failures errors skipped" (the suite's own counts), "counted tests failures errors"
(counted from its test cases), then "case <classname> <name> <outcome> <type>" per test case."""
import sys
import xml.etree.ElementTree as ET

from junitparser import Error, Failure, JUnitXml, Skipped

root = ET.parse(sys.argv[1]).getroot()
suites = [root] if root.tag == "testsuite" else root.findall("testsuite")
for suite in suites:
    cases = suite.findall("testcase")
    print("suite", suite.get("tests"), suite.get("failures"), suite.get("errors"), suite.get("skipped"))
    print("counted", len(cases), sum(1 for c in cases if c.find("failure") is not None),
          sum(1 for c in cases if c.find("error") is not None))

# junitparser: the library CI scripts use to merge and read these reports.
for suite in JUnitXml.fromfile(sys.argv[1]) if root.tag == "testsuites" else [JUnitXml.fromfile(sys.argv[1])]:
    for case in suite:
        outcome, kind = "passed", "-"
        for result in case.result:
            if isinstance(result, (Error, Failure, Skipped)):
                outcome = type(result).__name__.lower()
                kind = result.type or "-"
        print("case", case.classname, case.name, outcome, kind)
