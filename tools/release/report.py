"""What the release tells its user: a refusal, a failure with the end of
its log, a line of progress."""

import os
import sys


class Refused(Exception):
    """A reason not to ship; shown to the user as it is."""


class Failed(Exception):
    """A step that did not work; shown with the end of its log, if any."""

    def __init__(self, message, log=None):
        super().__init__(message)
        self.log = log


def shown(text):
    """Text from the user as one line."""
    return text if text.isprintable() else repr(text)


def say(text):
    print(f"release: {text}", flush=True)


def show_log(path):
    try:
        with open(path, errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return
    print(f"--- the end of {os.path.basename(path)} ---", file=sys.stderr)
    for line in lines[-40:]:
        print(line, file=sys.stderr)
    print("---", file=sys.stderr)

