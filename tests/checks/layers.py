#!/usr/bin/env python3
"""Fails when an include in src/ points up the stack or closes a circle, or
when code outside src/platform includes an operating system header.

The stack, top to bottom, is the one the README's Layout section draws:
a module may include its own layer and the layers below it, never above.
Files of one layer may include each other, but no chain of includes may
come back to where it started. A file's .h and .cc count as one module.
Only src/platform calls the operating system, so only it may include the
headers that declare those calls.
"""
import os
import re
import sys

STACK = ["program", "listeners", "reports", "cluster", "protocol", "registry", "config", "log", "platform", "text"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s+<([^>]+)>', re.MULTILINE)
# Made by the build, not a module of any layer.
GENERATED = {"version"}
# POSIX and Linux headers: the system calls and their types.
OS_HEADERS = re.compile(
    r"^(unistd|fcntl|poll|signal|termios|pty|netdb|dirent|pthread|sched|dlfcn|errno|syslog|pwd|grp|"
    r"spawn|utmp|ifaddrs|time|malloc)\.h$|^(sys|netinet|arpa|linux|asm|net|bits|systemd)/")


OS_FAULTS = []


def modules(src):
    """Maps each module ("layer/name") to the modules it includes."""
    graph = {}
    for layer in STACK:
        folder = os.path.join(src, layer)
        for name in sorted(os.listdir(folder)):
            stem, ext = os.path.splitext(name)
            if ext not in (".h", ".cc"):
                continue
            module = f"{layer}/{stem}"
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                text = f.read()
                for target in INCLUDE.findall(text):
                    used = os.path.splitext(target)[0]
                    if used != module and used not in GENERATED:
                        graph.setdefault(module, set()).add(used)
                if layer != "platform":
                    for header in SYSTEM_INCLUDE.findall(text):
                        if OS_HEADERS.search(header):
                            OS_FAULTS.append(f"{module} includes <{header}>: only src/platform calls the system")
            graph.setdefault(module, set())
    return graph


def upward(graph):
    faults = []
    for module, used in sorted(graph.items()):
        for target in sorted(used):
            layer = target.split("/")[0]
            if layer not in STACK:
                faults.append(f"{module} includes {target}: not a layer of src/")
            elif STACK.index(layer) < STACK.index(module.split("/")[0]):
                faults.append(f"{module} includes {target}, a layer above it")
    return faults


def circles(graph):
    """Every module that lies on a cycle, found by depth-first search."""
    faults, state = [], {}

    def visit(module, path):
        state[module] = "open"
        path.append(module)
        for target in sorted(graph.get(module, ())):
            if state.get(target) == "open":
                faults.append("circle: " + " -> ".join(path[path.index(target):] + [target]))
            elif target not in state:
                visit(target, path)
        path.pop()
        state[module] = "done"

    for module in sorted(graph):
        if module not in state:
            visit(module, [])
    return faults


def main():
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")
    graph = modules(src)
    faults = OS_FAULTS + upward(graph) + circles(graph)
    for fault in faults:
        print(fault)
    if faults:
        return 1
    arrows = sum(len(used) for used in graph.values())
    print(f"layer check: {len(graph)} modules, {arrows} includes, all pointing down, no circle, "
          "no system header outside src/platform")
    return 0


if __name__ == "__main__":
    sys.exit(main())
