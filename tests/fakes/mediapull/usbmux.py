"""Test stand-in for the device-list script: prints, byte for byte, the
device lines the test laid in /run/mediapull-test/devices (odd ones
included), and nothing when there is no such file."""

import os
import sys

STATE = "/run/mediapull-test"

try:
    with open(os.path.join(STATE, "devices"), "rb") as lines:
        sys.stdout.buffer.write(lines.read())
except FileNotFoundError:
    pass
sys.stdout.flush()
