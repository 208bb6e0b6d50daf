#!/usr/bin/env python3
"""Stand-in for the hotkey worker: plays the actions given as arguments.

ready | emergency | junk | combo=<text> | sleep=<s> | exit=<code> | wait (until stdin closes)
| log=<path> (appends one line per start)
"""
import json
import sys
import time


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


for action in sys.argv[1:]:
    name, _, value = action.partition("=")
    if name == "ready":
        send({"ready": True})
    elif name == "emergency":
        send({"emergency": True})
    elif name == "junk":
        sys.stdout.write("pas du json\n")
        sys.stdout.flush()
    elif name == "combo":
        send({"combo": value})
    elif name == "sleep":
        time.sleep(float(value))
    elif name == "exit":
        sys.exit(int(value))
    elif name == "wait":
        sys.stdin.read()
    elif name == "log":
        with open(value, "a") as f:
            f.write("start\n")
