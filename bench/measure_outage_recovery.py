#!/usr/bin/env python3
"""Time from a cut path's return to the upload session's queue drained, with and without the
cap on TCP's retransmission back-off, after outages of 30, 60 and 120 s. Runs every case at
once in a private network namespace (each cuts only its own connection's port).
Usage: measure_outage_recovery.py BUILD_DIR"""

import os
import subprocess
import sys

if os.environ.get("RECORDER_PRIVATE_NETWORK") != "1":
    os.environ["RECORDER_PRIVATE_NETWORK"] = "1"
    os.execvp("unshare", ["unshare", "--net", "--", sys.executable, *sys.argv])

subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
bench = os.path.join(sys.argv[1] if len(sys.argv) > 1 else "build", "bench",
                     "outage_recovery_bench")
runs = [subprocess.Popen([bench, str(outage), cap], stdout=subprocess.PIPE, text=True)
        for outage in (30, 60, 120) for cap in ("cap", "nocap")]
failed = False
for run in runs:
    output, _ = run.communicate()
    print(output.strip())
    failed |= run.returncode != 0
sys.exit(1 if failed else 0)
