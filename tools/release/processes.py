"""The programs the release runs: each step's output in a log, or taken
back through files; the builds' environment; the signals that stop the
release, and their hold while the package is put in place."""

import os
import re
import shlex
import signal
import subprocess
import tempfile

from tools.release.report import Failed

# The builds get only these of the user's environment: the compilers, the
# linkers, the resource compilers, CMake and Ninja each read settings of
# their own from it (CL, _CL_, LINK, CPATH, CCC_OVERRIDE_OPTIONS, CMAKE_*
# and more), which would make the release differ from one built elsewhere.
# What is kept finds the tools, a place for temporary files, and the way
# out to fetch Monocypher's crate.
BUILD_ENV_KEPT = re.compile(r"^(PATH|HOME|USER|LOGNAME|TMPDIR|"
                            r"(http|https|ftp|no|all)_proxy|(HTTP|HTTPS|FTP|NO|ALL)_PROXY|"
                            r"SSL_CERT_FILE|SSL_CERT_DIR|CURL_CA_BUNDLE|PYENV_ROOT|PYENV_VERSION)$")
BUILD_ENV_FIXED = {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}


class Logs:
    """Each step's output goes to a log in the release's temporary folder."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder)

    def run(self, command, log, env=None, cwd=None):
        path = os.path.join(self.folder, log)
        with open(path, "ab") as out:
            out.write(("$ " + shlex.join(command) + "\n").encode())
            out.flush()
            status = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL, env=env, cwd=cwd).returncode
        if status != 0:
            raise Failed(f"{os.path.basename(command[0])} {command[1]} failed "
                         f"(exit status {status})", log=path)


def output_of(command, env=None, stdin=subprocess.DEVNULL):
    """Exit status, standard output and error of a command, through files.
    Interrupted meanwhile, the command is asked to end and waited for rather
    than killed: the Wine runner then stops what it started in a prefix that
    lies in the temporary folder, before that folder goes."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        process = subprocess.Popen(command, stdout=out, stderr=err, env=env, stdin=stdin)
        try:
            status = process.wait()
        except BaseException:
            process.terminate()
            process.wait()
            raise
        out.seek(0)
        err.seek(0)
        return (status, out.read().decode(errors="replace"),
                err.read().decode(errors="replace"))



def build_env():
    kept = {k: v for k, v in os.environ.items() if BUILD_ENV_KEPT.match(k)}
    return dict(kept, **BUILD_ENV_FIXED)


class Interrupted(Exception):
    pass


def interrupted(signum, frame):
    raise Interrupted(signal.Signals(signum).name)


def stop_on_signals():
    """SIGTERM and SIGHUP stop the release as Ctrl-C does."""
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupted)


HELD_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


def hold_signals():
    signal.pthread_sigmask(signal.SIG_BLOCK, HELD_SIGNALS)


def let_signals_through():
    signal.pthread_sigmask(signal.SIG_UNBLOCK, HELD_SIGNALS)


def release_held_signals():
    """Ends the hold of hold_signals: the signals that came meanwhile are
    dropped (the release they asked to stop was complete by then) and
    named."""
    pending = signal.sigpending() & HELD_SIGNALS
    handlers = {signum: signal.signal(signum, signal.SIG_IGN) for signum in pending}
    let_signals_through()
    for signum, handler in handlers.items():
        signal.signal(signum, handler)
    return sorted(signal.Signals(signum).name for signum in pending)

