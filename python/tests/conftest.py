# The module under test is the one beside these tests, over the library that
# KESTO_LIBRARY names (the build's), unless an installed one is asked for.
import os
import sys

if not os.environ.get("KESTO_TEST_INSTALLED"):
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

# A sanitizer's run-time preloaded into this interpreter is for the library
# alone: the servers, pactl and ffprobe that the tests start run without it.
# A test that runs the library in an interpreter of its own hands it on
# (KESTO_TEST_PRELOAD).
preload = os.environ.pop("LD_PRELOAD", None)
if preload:
    os.environ["KESTO_TEST_PRELOAD"] = preload
