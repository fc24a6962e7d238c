"""test_dirs_test.py CTEST BUILD: fails on any test of BUILD that runs in
BUILD's top directory, where `make run` leaves the demo's recordings."""
import json
import os
import subprocess
import sys

ctest, build = sys.argv[1], os.path.realpath(sys.argv[2])
listing = json.loads(subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"],
                                    check=True, capture_output=True, text=True).stdout)
bad = []
for test in listing["tests"]:
    for prop in test.get("properties", []):
        if prop["name"] == "WORKING_DIRECTORY" and os.path.realpath(prop["value"]) == build:
            bad.append(test["name"])
if bad:
    print("tests that run in the build's top directory (use halsim_test_dir):")
    print("\n".join(bad))
    sys.exit(1)
