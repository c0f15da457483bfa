#!/usr/bin/env python3
"""Whole sessions of the window program (`brantis`, offscreen) with brantis-clients.

  window_session.py WINDOW CLIENT {signal-during-multicast,help}

signal-during-multicast: SIGTERM or SIGINT reaches the window while it multicasts to two
clients: it ends the way its Exit does, so the clients are told the multicast ended (they exit
with ExitMulticastFailed, naming result 1) instead of losing the connection, and the window's
program exits 0. help: `brantis --help` prints the usage and exits without a display. Run
inside scripts/netns-run, like the other whole-session tests.
"""

import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import session_harness  # noqa: E402
from session_harness import PASSWORD, SESSION, TIMEOUT, Failure, check, wait_until  # noqa: E402

SIZES = [3_000_000, 3_000_001, 1_500_003]
# About a second for the whole image, so that the signal lands mid-pass.
PACE_S = 0.0002
STATUS = {}


def start_window(session, auto_start):
    arguments = [session.server_program, session.image.first, SESSION, PASSWORD, str(auto_start),
                 str(session_harness.PACKET_SIZE), "0", "", "0", "%.6f" % PACE_S, str(session.resolver_port)]
    environment = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    return subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=environment)


def signal_during_multicast(session):
    for number in (signal.SIGTERM, signal.SIGINT):
        window = start_window(session, 2)
        try:
            listener = session.listen_to_group()
            clients = [session.start_client("signalled-%d-%d.img" % (number, n), name="signalled-%d" % n,
                                            write_delay_us=500) for n in range(2)]
            wait_until(lambda: listener.highest() >= len(session.image) // 5, TIMEOUT,
                       "a fifth of the image on the group")
            check(listener.highest() < len(session.image), "the image was sent to its end before the signal")
            window.send_signal(number)
            try:
                status = window.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                raise Failure("the window did not end within %.0f s of signal %d" % (TIMEOUT, number))
            stderr = window.stderr.read().decode("utf-8", errors="replace")
            check(status == 0, "signal %d ended the window with status %d:\n%s" % (number, status, stderr))
            for client in clients:
                check(client.finish() == STATUS["ExitMulticastFailed"],
                      "%s; expected ExitMulticastFailed after signal %d" % (client.describe(), number))
            listener.close()
            session.listeners.remove(listener)
            session.clients.clear()
        finally:
            if window.poll() is None:
                window.kill()
                window.wait()


def help_request(session):
    """`brantis --help` (and -h) prints the usage and exits 0, display or not, instead of
    starting a session on an image named "--help"."""
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    for word in ("--help", "-h"):
        run = subprocess.run([session.server_program, word], stdin=subprocess.DEVNULL, capture_output=True,
                             env=environment, timeout=TIMEOUT)
        output = run.stdout.decode("utf-8", errors="replace")
        check(run.returncode == 0, "brantis %s exited with %d:\n%s" % (word, run.returncode, run.stderr.decode()))
        check(output.startswith("usage: brantis <filename> "), "brantis %s printed:\n%s" % (word, output))


SCENARIOS = {"signal-during-multicast": (signal_during_multicast, SIZES), "help": (help_request, SIZES)}


if __name__ == "__main__":
    sys.exit(session_harness.run_scenario_command(sys.argv, SCENARIOS, STATUS))
