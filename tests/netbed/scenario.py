"""What every reliability scenario declares: its name, how many clients take part, which
faults it injects, whether the quick set (the one every submission runs) includes it, and
the function that runs it.

`run(programs)` builds whatever network it needs (it is called inside a private network
namespace of its own, made by scripts/netns-run), checks its own outcome, and returns one
short line of what it measured for the table ("" when there is nothing to say). It raises
session_harness.Failure when the outcome is wrong and session_harness.Skip when a tool it
needs is missing.
"""

import os
import sys
from dataclasses import dataclass
from typing import Callable

sys.dont_write_bytecode = True

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_ROOT, "tests", "e2e"))


@dataclass(frozen=True)
class Programs:
    server: str  # path of brantis-server
    client: str  # path of brantis-client
    source_root: str = SOURCE_ROOT


@dataclass(frozen=True)
class Scenario:
    name: str  # lower case and dashes, unique across all scenario modules
    clients: int  # real brantis-clients plus raw peers
    faults: str  # what is done to them, for the table ("none", "5 % loss each", ...)
    quick: bool  # part of the set every submission runs
    run: Callable[[Programs], str]
