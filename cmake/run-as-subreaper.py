#!/usr/bin/env python3
"""Runs a program as a child subreaper, which it stays across exec.

qemu-user refuses PR_SET_CHILD_SUBREAPER to the programs it runs; tests that watch
what their commands leave behind ask for it, so in a cross-built tree their emulator
is started through this (the setting belongs to the qemu process, which is the test's
process). RUN_AS_SUBREAPER=1 tells the test that it already is one.
"""
import ctypes
import os
import sys

PR_SET_CHILD_SUBREAPER = 36

libc = ctypes.CDLL(None, use_errno=True)
if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
    sys.exit("run-as-subreaper: prctl: " + os.strerror(ctypes.get_errno()))
os.environ["RUN_AS_SUBREAPER"] = "1"
os.execvp(sys.argv[1], sys.argv[1:])
