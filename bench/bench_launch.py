"""What the testbed benchmarks (bench/compare, bench/restore_modes) share before they measure:
the programs, built as a release in build/bench unless a build folder is given, and the run of
the whole benchmark inside scripts/netns-run, as root, with a scratch folder removed at the end.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)
SKIPPED = 77
USAGE = 2
TOOLS = ["ip", "nsenter", "ethtool", "timeout", "nft", "unshare", "/usr/bin/time"]
# Set in the environment of the benchmark's second start, inside the namespaces.
INSIDE = "BRANTIS_BENCH_INSIDE"
PROGRAMS = "BRANTIS_BENCH_PROGRAMS"
FOLDER = "BRANTIS_BENCH_FOLDER"


def say(text=""):
    print(text, flush=True)


def built_programs(name, build, programs):
    """The paths of `programs` (paths in a build folder, e.g. "console/brantis-server"); without
    `build`, a release build of their targets in build/bench first. Exits with USAGE when the
    build fails or a program is missing."""
    if build is None:
        build = os.path.join(ROOT, "build", "bench")
        targets = [os.path.basename(program) for program in programs]
        say("%s: building %s (release) in build/bench" % (name, ", ".join(targets)))
        steps = [["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                  "-DBRANTIS_BUILD_TESTS=OFF", "-DBRANTIS_BUILD_UI=OFF", "-DBRANTIS_BUILD_BENCHMARKS=ON"],
                 ["cmake", "--build", build, "--target"] + targets]
        for step in steps:
            done = subprocess.run(step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if done.returncode != 0:
                say(done.stdout.decode(errors="replace")[-4000:])
                say("%s: the build failed: %s" % (name, " ".join(step)))
                sys.exit(USAGE)
    paths = [os.path.join(build, program) for program in programs]
    missing = [program for program, path in zip(programs, paths) if not os.access(path, os.X_OK)]
    if missing:
        say("%s: missing in %s: %s (configure with -DBRANTIS_BUILD_BENCHMARKS=ON and build them, or leave out "
            "--build)" % (name, build, ", ".join(missing)))
        sys.exit(USAGE)
    return [os.path.abspath(path) for path in paths]


def inside():
    """(programs, folder) in the benchmark's second start inside the namespaces, else None."""
    if os.environ.get(INSIDE) != "1":
        return None
    return os.environ[PROGRAMS].split("\n"), os.environ[FOLDER]


def run_inside(name, script, arguments, smoke, build, programs, workdir, needs):
    """Checks for root and the tools, builds or finds the programs, and runs `script` again with
    the same `arguments` inside scripts/netns-run, with a scratch folder under `workdir` (or
    $TMPDIR) that is removed afterwards; its exit status. Without root: SKIPPED for a smoke
    run, else USAGE. `needs` says what root is needed for."""
    if os.geteuid() != 0:
        say("%s: needs root (%s); %s" % (name, needs, "skipped" if smoke else "not run"))
        return SKIPPED if smoke else USAGE
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        say("%s: missing tools: %s (run scripts/setup; GNU time is Debian's package time)" % (name, ", ".join(missing)))
        return USAGE
    paths = built_programs(name, build, programs)
    if workdir is not None:
        os.makedirs(workdir, exist_ok=True)
    # Everything written on disk goes into one folder, removed here: the namespace's processes
    # are killed outright when the run is interrupted, before they could tidy up.
    folder = tempfile.mkdtemp(prefix="brantis-%s-" % name.replace("_", "-"), dir=workdir)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    environment = dict(os.environ, **{INSIDE: "1", PROGRAMS: "\n".join(paths), FOLDER: folder})
    try:
        # The whole benchmark in a private network, process and mount namespace: every
        # namespace and process it makes goes when it ends.
        return subprocess.run([os.path.join(ROOT, "scripts", "netns-run"), sys.executable, os.path.abspath(script)]
                              + arguments, env=environment).returncode
    finally:
        shutil.rmtree(folder, ignore_errors=True)
