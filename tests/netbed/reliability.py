#!/usr/bin/env python3
"""The reliability scenarios on a testbed of real hosts: finds them and runs one.

    reliability.py --list [--quick]       the scenario names, one a line
    reliability.py --table [--quick]      name, clients, faults and set, separated by tabs
    reliability.py SERVER CLIENT NAME     runs scenario NAME (inside scripts/netns-run only)

Every file tests/netbed/*_scenarios.py is a scenario module with a list SCENARIOS of
scenario.Scenario records. A run prints one result line on standard output,
"NAME: passed (S s): what it measured", "NAME: FAILED (S s): why" or "NAME: skipped: why",
with the details of a failure on standard error, and exits 0 passed, 1 failed, 77 skipped.
"""

import glob
import importlib.machinery
import os
import socket
import sys
import time
import traceback
import types

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from scenario import Programs, Scenario  # noqa: E402
from session_harness import SKIPPED, Failure, Skip  # noqa: E402


def modules():
    """(module file, loaded module or the error that stopped its import), by file name."""
    found = []
    for path in sorted(glob.glob(os.path.join(HERE, "*_scenarios.py"))):
        name = os.path.splitext(os.path.basename(path))[0]
        try:
            module = types.ModuleType(name)
            module.__file__ = path
            sys.modules[name] = module
            importlib.machinery.SourceFileLoader(name, path).exec_module(module)
            found.append((path, module))
        except Exception as problem:  # noqa: BLE001  (one broken module must not hide the others)
            found.append((path, problem))
    return found


def scenarios():
    """Every scenario by name, and the problems met while collecting them."""
    table = {}
    problems = []
    for path, module in modules():
        if isinstance(module, Exception):
            problems.append("%s cannot be imported: %s: %s" % (os.path.basename(path), type(module).__name__, module))
            continue
        listed = getattr(module, "SCENARIOS", None)
        if not isinstance(listed, list) or not all(isinstance(entry, Scenario) for entry in listed):
            problems.append("%s has no list SCENARIOS of Scenario records" % os.path.basename(path))
            continue
        for entry in listed:
            if entry.name in table:
                problems.append("scenario %s is declared twice" % entry.name)
                continue
            table[entry.name] = entry
    return table, problems


def in_private_namespace():
    """Only loopback exists here, as in a namespace made by scripts/netns-run."""
    return sorted(name for _, name in socket.if_nameindex()) == ["lo"]


def run_one(server, client, name):
    table, problems = scenarios()
    for problem in problems:
        print("reliability: %s" % problem, file=sys.stderr)
    if name not in table:
        print("reliability: no scenario %s (--list shows them)" % name, file=sys.stderr)
        return 2
    if not in_private_namespace():
        print("reliability: run scenarios through scripts/netns-run (interfaces here: %s)"
              % ", ".join(sorted(name for _, name in socket.if_nameindex())), file=sys.stderr)
        return 2
    for program in (server, client):
        if not os.access(program, os.X_OK):
            print("reliability: %s is not an executable program" % program, file=sys.stderr)
            return 2
    started = time.monotonic()
    try:
        measured = table[name].run(Programs(os.path.abspath(server), os.path.abspath(client)))
    except Skip as skip:
        print("%s: skipped: %s" % (name, skip), flush=True)
        return SKIPPED
    except Failure as failure:
        text = str(failure)
        print("FAILED: %s" % text, file=sys.stderr)
        print("%s: FAILED (%.1f s): %s" % (name, time.monotonic() - started, text.splitlines()[0] if text else ""),
              flush=True)
        return 1
    except Exception as problem:  # noqa: BLE001  (a scenario's own fault is a failure too)
        traceback.print_exc()
        print("%s: FAILED (%.1f s): %s: %s" % (name, time.monotonic() - started, type(problem).__name__, problem),
              flush=True)
        return 1
    line = "%s: passed (%.1f s)" % (name, time.monotonic() - started)
    print(line + (": %s" % measured if measured else ""), flush=True)
    return 0


def listing(arguments):
    quick = "--quick" in arguments
    unknown = [word for word in arguments[1:] if word != "--quick"]
    if unknown:
        print("reliability: unknown option %s" % unknown[0], file=sys.stderr)
        return 2
    table, problems = scenarios()
    for problem in problems:
        print("reliability: %s" % problem, file=sys.stderr)
    for entry in table.values():
        if quick and not entry.quick:
            continue
        if arguments[0] == "--list":
            print(entry.name)
        else:
            print("%s\t%d\t%s\t%s" % (entry.name, entry.clients, entry.faults, "quick" if entry.quick else "full"))
    return 1 if problems else 0


def main(arguments):
    if arguments and arguments[0] in ("--list", "--table"):
        return listing(arguments)
    if len(arguments) == 3 and not arguments[0].startswith("-"):
        return run_one(*arguments)
    print(__doc__.split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
