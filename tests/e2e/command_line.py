#!/usr/bin/env python3
"""brantis-server's command line as a whole program, in a private network namespace.

The password given by --password-file, by BRANTIS_PASSWORD or by the password-file of a
settings file reaches the session: a brantis-client with it restores the image, one with
another password is refused, and the password shows neither in the process's arguments, nor
in its environment, nor in anything it prints. Ambiguous or malformed command lines end with
64 (66 for a file that cannot be read, is not a regular file or gives no password) and say
why on standard error, at once also for a FIFO nobody writes to; brantis-client refuses the
same password files with its usage status 64; an events file that is a
file of the image is refused before anything is written to it; --version and --help print
what they should.

usage: command_line.py SERVER CLIENT
"""

import os
import re
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_session  # noqa: E402
import session_harness  # noqa: E402
from server_session import Server, check, free_udp_port  # noqa: E402
from session_harness import PASSWORD, SESSION, Client, Image  # noqa: E402

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OPTIONS = ["--image", "--session-name", "--password-file", "--auto-start", "--packet-size", "--tcp-port",
           "--multicast-address", "--multicast-port", "--packet-delay", "--resolver-port", "--adaptive-pacing",
           "--config", "--check", "--events", "--state-dir", "--expect-digest", "--no-manifest", "--version", "--help",
           "BRANTIS_PASSWORD"]


def run(program, arguments, environment=None):
    """(exit status, standard output, standard error) of one run that serves nothing."""
    try:
        done = subprocess.run([program] + arguments, capture_output=True, timeout=server_session.TIMEOUT,
                              stdin=subprocess.DEVNULL, env=dict(os.environ, **(environment or {})))
    except subprocess.TimeoutExpired:
        raise server_session.Failure("%r did not end within %.0f s" % (arguments, server_session.TIMEOUT))
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


def project_version():
    with open(os.path.join(SOURCE_ROOT, "CMakeLists.txt")) as cmake:
        found = re.search(r"project\(\w+ VERSION ([\d.]+)", cmake.read())
    check(found is not None, "the project's version was not found in CMakeLists.txt")
    return found.group(1)


def check_version_and_help(program):
    status, out, err = run(program, ["--version"])
    check((status, out, err) == (0, "brantis-server %s\n" % project_version(), ""),
          "--version gave %d, %r, %r" % (status, out, err))
    for request in ["--help", "-h"]:
        status, out, err = run(program, [request])
        check(status == 0 and err == "", "%s exits with %d: %r" % (request, status, err))
        check(out.startswith("usage: brantis-server [OPTIONS] [FILE [SESSION [PASSWORD"), "%s: %r" % (request, out))
        missing = [name for name in OPTIONS if name not in out]
        check(not missing, "%s does not name %s" % (request, ", ".join(missing)))
        check(all(str(code) in out for code in [0, 1, 2, 64, 65, 66, 71]), "%s lacks exit statuses" % request)


def check_refusals(program, folder):
    bad_config = os.path.join(folder, "bad.conf")
    with open(bad_config, "w") as out:
        out.write("image = x\ncolour = red\n")
    # A FIFO with nobody at the other end: opening it to read would wait for a writer for ever.
    fifo = os.path.join(folder, "nobody.fifo")
    os.mkfifo(fifo, 0o600)
    empty = write_private(os.path.join(folder, "empty.pw"), "")
    blank = write_private(os.path.join(folder, "blank.pw"), "\r\n" + PASSWORD + "\n")
    nul = write_private(os.path.join(folder, "nul.pw"), PASSWORD[:2] + "\0" + PASSWORD[2:] + "\n")
    cases = [
        (["img", "--tcp-port", "abc"], {}, 64, '--tcp-port: "abc" is not a port number'),
        (["--image", "a", "b"], {}, 64, "argument 1 and --image give the same setting"),
        (["img", "--auto-start=1", "--auto-start=2"], {}, 64, "--auto-start is given twice"),
        (["img", "--bogus"], {}, 64, 'unknown option "--bogus"'),
        (["img", "--pa", "1"], {}, 64, 'ambiguous option "--pa"'),
        (["img", SESSION, PASSWORD], {"BRANTIS_PASSWORD": PASSWORD}, 64,
         "the password is given as argument 3 and in BRANTIS_PASSWORD"),
        (["img", "--password", PASSWORD], {}, 64, "there is no --password option"),
        (["img", SESSION, "--" + PASSWORD.replace(" ", "")], {}, 64, "(not shown, in case it is one)"),
        (["img", "--password-file", os.path.join(folder, "absent")], {}, 66,
         "cannot read the password file %s: No such file or directory" % os.path.join(folder, "absent")),
        (["--config", bad_config], {}, 64, "%s:2: unknown setting \"colour\"" % bad_config),
        (["--config", fifo], {}, 66, "cannot read the settings file %s: it is a FIFO, not a regular file" % fifo),
        (["img", "--password-file", fifo], {}, 66,
         "cannot read the password file %s: it is a FIFO, not a regular file" % fifo),
        (["img", "--password-file", "/dev/zero"], {}, 66,
         "cannot read the password file /dev/zero: it is a character device, not a regular file"),
        (["img", "--password-file", empty], {}, 66,
         "the password file %s gives no password: its first line is empty" % empty),
        (["img", "--password-file", blank], {}, 66,
         "the password file %s gives no password: its first line is empty" % blank),
        (["img", "--password-file", nul], {}, 66, "the password file %s holds a NUL byte in its first line" % nul),
        (["img", SESSION], {"BRANTIS_PASSWORD": ""}, 64, "BRANTIS_PASSWORD is set but empty"),
    ]
    for arguments, environment, expected, message in cases:
        status, out, err = run(program, arguments, environment)
        check(status == expected, "%r exits with %d, not %d: %s" % (arguments, status, expected, err))
        check(out == "", "%r writes to standard output: %r" % (arguments, out))
        check(err.startswith("brantis-server: ") and message in err, "%r says %r" % (arguments, err))
        check(PASSWORD not in err and PASSWORD.replace(" ", "") not in err, "%r shows the password" % arguments)


def check_client_refuses_what_the_server_refuses(programs, folder):
    """A password file that gives the server no password gives the receiver none either: both
    refuse it with the reason, the receiver with its usage status 64, before it looks for a
    session, and at once also for a FIFO nobody writes to."""
    server_program, client_program = programs
    files = os.path.join(folder, "client-files")
    os.mkdir(files)
    fifo = os.path.join(files, "nobody.fifo")
    os.mkfifo(fifo, 0o600)
    cases = [
        (write_private(os.path.join(files, "empty.pw"), ""), "its first line is empty"),
        (write_private(os.path.join(files, "blank.pw"), "\n" + PASSWORD + "\n"), "its first line is empty"),
        (write_private(os.path.join(files, "nul.pw"), PASSWORD[:2] + "\0" + PASSWORD[2:] + "\n"),
         "holds a NUL byte in its first line"),
        (fifo, "it is a FIFO, not a regular file"),
        (files, "Is a directory"),
        (os.path.join(files, "absent"), "No such file or directory"),
    ]
    target = os.path.join(folder, "never-written.img")
    for path, reason in cases:
        status, out, err = run(server_program, ["img", "--password-file", path])
        check(status == 66 and path in err and reason in err, "brantis-server with %s: %d, %r" % (path, status, err))
        status, out, err = run(client_program, ["--password-file", path, SESSION, target])
        check(status == 64, "brantis-client with %s exits with %d, not 64: %r" % (path, status, err))
        check(err.startswith("brantis-client: ") and path in err and reason in err,
              "brantis-client with %s says %r" % (path, err))
        check(not os.path.exists(target), "brantis-client with %s wrote its target" % path)


def check_events_into_the_image(program, folder):
    """An events file that is one of the image's files, by any of its names, is refused at start
    and the image is left as it was."""
    folder = os.path.join(folder, "events-into-the-image")
    os.mkdir(folder)
    image = Image(folder, [3000, 2000])
    linked = os.path.join(folder, "linked.jsonl")
    os.link(image.files[1], linked)
    cases = [(image.first, 1), (image.files[1], 2), (linked, 2)]
    for events, number in cases:
        status, out, err = run(program, [image.first, SESSION, "--events", events, "--resolver-port", "0"])
        check(status == 64, "--events %s exits with %d, not 64: %s" % (events, status, err))
        expected = "brantis-server: the events file %s is file %d of the image" % (events, number)
        check(expected in err, "--events %s says %r" % (events, err))
        for path, part in zip(image.files, [image.data[:3000], image.data[3000:]]):
            with open(path, "rb") as written:
                check(written.read() == part, "--events %s: %s was written to" % (events, path))


def write_private(path, text, mode=0o600):
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, mode)
    return path


def serve_one_session(programs, folder, image, arguments, environment, expect_warning):
    """A session with Auto Start -1: a client with another password is refused, one with the
    password restores the image, and the server ends with the multicast."""
    server_program, client_program = programs
    resolver_port = free_udp_port()
    arguments = arguments + ["--resolver-port", str(resolver_port), "--auto-start=-1"]
    saved = dict(os.environ)
    os.environ.update(environment)
    try:
        server = Server(server_program, arguments)
    finally:
        os.environ.clear()
        os.environ.update(saved)
    clients = []
    try:
        server.wait_for_line(r"\] Server Started\.$")
        for area in ["cmdline", "environ"]:
            with open("/proc/%d/%s" % (server.process.pid, area), "rb") as shown:
                check(PASSWORD.encode() not in shown.read(), "the password stays in the process's %s" % area)

        wrong = Client(client_program, os.path.join(folder, "wrong.img"), resolver_port, name="wrong",
                       extra=["--password", "not " + PASSWORD])
        clients.append(wrong)
        status = wrong.finish()
        check(status == 4, "a client with another password: %s" % wrong.describe())

        right = Client(client_program, os.path.join(folder, "right.img"), resolver_port, name="right",
                       extra=["--password", PASSWORD])
        clients.append(right)
        status = right.finish()
        check(status == 0, "a client with the password: %s" % right.describe())
        difference = image.same_as(right.target)
        check(difference is None, difference)

        status = server.exit_status()
        server.rest_of_output()
        stderr = server.stderr.decode(errors="replace")
        check(status == 0, "the server ends with %d after the multicast; standard error:\n%s" % (status, stderr))
        check(("chmod 600" in stderr) == expect_warning, "the password file warning: %r" % stderr)
        check(all(PASSWORD not in line for line in server.seen) and PASSWORD not in stderr,
              "the server shows the password")
    finally:
        for client in clients:
            client.kill()
        if server.process.poll() is None:
            server.process.send_signal(signal.SIGKILL)
        server.kill()


def check_password_sources(programs, folder):
    image = Image(folder, [300000])
    private = write_private(os.path.join(folder, "private.pw"), PASSWORD + "\n")
    shared = write_private(os.path.join(folder, "shared.pw"), PASSWORD + "\r\n", 0o644)
    settings = write_private(os.path.join(folder, "server.conf"),
                             "# the session of the settings-file case\n"
                             "image = %s\nsession-name = %s   # looked up by the clients\npassword-file = %s\n"
                             % (image.first, SESSION, shared))
    ways = [
        ("--password-file", [image.first, SESSION, "--password-file", private], {}, False),
        ("BRANTIS_PASSWORD", ["--image=" + image.first, "--session-name=" + SESSION], {"BRANTIS_PASSWORD": PASSWORD},
         False),
        ("a settings file", ["--config", settings], {}, True),
    ]
    for what, arguments, environment, warning in ways:
        try:
            serve_one_session(programs, folder, image, arguments, environment, warning)
        except (server_session.Failure, session_harness.Failure) as failure:
            raise server_session.Failure("the password by %s: %s" % (what, failure))
        for name in ["wrong.img", "right.img"]:
            if os.path.exists(os.path.join(folder, name)):
                os.unlink(os.path.join(folder, name))


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    programs = (sys.argv[1], sys.argv[2])
    try:
        session_harness.require_private_namespace()
        with tempfile.TemporaryDirectory(prefix="brantis-command-line-") as folder:
            check_version_and_help(programs[0])
            check_refusals(programs[0], folder)
            check_client_refuses_what_the_server_refuses(programs, folder)
            check_events_into_the_image(programs[0], folder)
            check_password_sources(programs, folder)
    except (server_session.Failure, session_harness.Failure) as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        return 1
    print("command line passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
