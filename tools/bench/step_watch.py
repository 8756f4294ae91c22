#!/usr/bin/env python3
"""Times the second run's steps from outside (benchmark helper, not shipped).

Watches a folder with inotify while scripts/bench.sh starts a program from it: the first open of
the program's file (the starter opening it to create the process), every write to the outcome
log (one line per step, each a single write), every other file opened or made there, and the
creation of a stop file, which the bench makes once the program has ended. Prints one line per
event, in ms since that first open:

    open <ms>
    line <ms> <the log line, without its date and time>
    file <ms> <opened|created> <name>
    stop <ms>

The log's own times have whole seconds only; these are the moments the lines reached the file,
as this process saw them (a few tens of microseconds late on an idle machine, later on a busy
one).
Usage: step_watch.py FOLDER PROGRAM_NAME LOG_NAME STOP_NAME READY_FILE
       (READY_FILE is written once the watch is in place)
"""
import ctypes
import os
import struct
import sys
import time

IN_MODIFY = 0x00000002
IN_OPEN = 0x00000020
IN_CREATE = 0x00000100


def main():
    folder, program, log_name, stop_name, ready = sys.argv[1:6]
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(0)
    if fd < 0:
        sys.exit("inotify_init1 failed: errno %d" % ctypes.get_errno())
    if libc.inotify_add_watch(fd, folder.encode(), IN_MODIFY | IN_OPEN | IN_CREATE) < 0:
        sys.exit("inotify_add_watch failed: errno %d" % ctypes.get_errno())
    log_path = os.path.join(folder, log_name)
    offset = os.path.getsize(log_path) if os.path.exists(log_path) else 0
    with open(ready, "w"):
        pass
    start = None
    out = []
    pending = b""
    done = False
    while not done:
        data = os.read(fd, 65536)
        now = time.monotonic_ns()
        pos = 0
        while pos < len(data):
            _wd, mask, _cookie, size = struct.unpack_from("iIII", data, pos)
            name = data[pos + 16:pos + 16 + size].rstrip(b"\0").decode(errors="replace")
            pos += 16 + size
            if mask & IN_OPEN and name == program and start is None:
                start = now
                out.append(("open", now, ""))
            elif mask & IN_MODIFY and name == log_name:
                with open(log_path, "rb") as log:
                    log.seek(offset)
                    chunk = log.read()
                offset += len(chunk)
                pending += chunk
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    text = line.decode(errors="replace").rstrip("\r")
                    # "YYYY-MM-DD HH:MM:SS run[pid] step: result"
                    out.append(("line", now, text.split(" ", 2)[2] if text.count(" ") >= 2 else text))
            elif mask & IN_CREATE and name == stop_name:
                out.append(("stop", now, ""))
                done = True
            elif mask & IN_CREATE:
                out.append(("file", now, "created " + name))
            elif mask & IN_OPEN:
                out.append(("file", now, "opened " + name))
    base = start if start is not None else out[0][1]
    for kind, at, text in out:
        print(("%s %.2f %s" % (kind, (at - base) / 1e6, text)).rstrip())


if __name__ == "__main__":
    main()
