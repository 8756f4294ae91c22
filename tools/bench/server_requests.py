#!/usr/bin/env python3
"""The wineserver requests one program made, read from the server's own trace.

Usage: server_requests.py TRACE IMAGE

TRACE is what a wineserver started with -d1 wrote to its standard error (one line per request
and one per reply, each led by the id of the thread that made it) over the program's run; IMAGE
is the program file's name (tav_cli_uninstall.exe). The program is the process a new_process
request in the trace started with that image name; its requests are those of its threads and of
the threads of the processes it started, in turn. Prints "total N", then "NAME COUNT" per
request name, the most frequent first; exits 1 when no such process started in the trace.
"""
import collections
import re
import sys

LINE = re.compile(r"^([0-9a-f]+): ([a-z_0-9]+)\((.*)$")
FIELD = {name: re.compile(r"\b" + name + r"=([0-9a-f]+)") for name in ("pid", "tid", "handle", "process")}
IMAGE = re.compile(r'imagepath=L"((?:[^"\\]|\\.)*)"')
# The pseudo-handle of the calling process, as the trace prints it.
CURRENT = {"ffffffff", "ffffffffffffffff"}


def field(name, text):
    found = FIELD[name].search(text)
    return found.group(1) if found else None


def main():
    trace, wanted = sys.argv[1], sys.argv[2].lower()
    process_of = {}       # thread id -> process id
    handles = {}          # (process id, handle) -> process id, from new_process
    image_of = {}         # process id -> image file name
    parent_of = {}        # process id -> the process that started it
    pending_image = {}    # thread id -> image of its new_process request
    pending_thread = {}   # thread id -> process of its new_thread request
    counts = collections.defaultdict(collections.Counter)
    with open(trace, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            found = LINE.match(line)
            if not found:
                continue
            thread, name, rest = found.groups()
            process = process_of.get(thread)
            if rest.startswith(") = "):
                if name == "init_first_thread":
                    process = field("pid", rest)
                    if process:
                        process_of[thread] = process
                elif name == "new_process" and thread in pending_image:
                    child, handle = field("pid", rest), field("handle", rest)
                    if child:
                        image_of[child] = pending_image.pop(thread)
                        parent_of[child] = process
                        handles[(process, handle)] = child
                elif name == "new_thread" and thread in pending_thread:
                    tid = field("tid", rest)
                    owner = pending_thread.pop(thread)
                    if tid and owner:
                        process_of[tid] = owner
                continue
            if process is not None:
                counts[process][name] += 1
            if name == "new_process":
                image = IMAGE.search(rest)
                pending_image[thread] = image.group(1).split("\\")[-1].lower() if image else ""
            elif name == "new_thread":
                target = field("process", rest)
                pending_thread[thread] = process if target in CURRENT else handles.get((process, target))

    def in_tree(process):
        seen = set()
        while process is not None and process not in seen:
            if image_of.get(process) == wanted:
                return True
            seen.add(process)
            process = parent_of.get(process)
        return False

    if not any(image == wanted for image in image_of.values()):
        print(f"no process of {wanted} started in {trace}", file=sys.stderr)
        return 1
    total = collections.Counter()
    for process, requests in counts.items():
        if in_tree(process):
            total.update(requests)
    print(f"total {sum(total.values())}")
    for name, count in sorted(total.items(), key=lambda item: (-item[1], item[0])):
        print(f"{name} {count}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
