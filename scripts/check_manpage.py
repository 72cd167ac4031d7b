#!/usr/bin/env python3
"""Checks the manual page against the program's own option lists: under each command's heading the
page lists exactly the options that `corvane <command> -h` prints, and names each non-empty default
beside its option. Usage: check_manpage.py <corvane binary> <manual page source or .gz>"""
import os
import re
import subprocess
import sys

# The dispatcher's command words; a new command needs its place in the page, and here.
COMMANDS = ["addr", "relay", "serve", "dial", "connect", "secure-relay"]


def program_options(binary, command):
    """Option name -> default text (empty when none) from the command's option list."""
    run = subprocess.run([binary, command, "-h"], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"{command} -h ended with status {run.returncode}")
    options, name = {}, None
    for line in run.stderr.splitlines():
        if m := re.match(r"  -([a-z][a-z-]*)", line):
            name = m.group(1)
            options[name] = ""
        if name and (m := re.search(r' \(default "?(.*?)"?\)$', line)):
            options[name] = m.group(1)
    if not options:
        sys.exit(f"{command} -h listed no options")
    return options


def rendered_page(page):
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="1000", MAN_KEEP_FORMATTING="")
    run = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True, env=env)
    if run.returncode != 0 or run.stderr.strip():
        sys.exit(f"man could not render {page} cleanly:\n{run.stderr}")
    return run.stdout.splitlines()


def page_options(lines, command):
    """Option name -> its paragraph, from the tags under the command's subsection heading."""
    heading = re.compile(rf"^   corvane {re.escape(command)}( |$)")
    start = next((i for i, line in enumerate(lines) if heading.match(line)), None)
    if start is None:
        sys.exit(f"the page has no subsection for {command}")
    options, name = {}, None
    for line in lines[start + 1:]:
        if re.match(r"^ {0,3}\S", line):  # the next subsection or section
            break
        if m := re.match(r"^       (-[a-z][a-z-]*)(\s|$)", line):
            name = m.group(1)[1:]
            options[name] = line
        elif name and line.startswith("        "):
            options[name] += " " + line.strip()
        elif line.strip():
            name = None
    return options


def main():
    binary, page = sys.argv[1], sys.argv[2]
    lines = rendered_page(page)
    problems = []
    for command in COMMANDS:
        listed = program_options(binary, command)
        described = page_options(lines, command)
        for name in sorted(listed.keys() - described.keys()):
            problems.append(f"{command}: -{name} is missing from the page")
        for name in sorted(described.keys() - listed.keys()):
            problems.append(f"{command}: the page describes -{name}, which the program does not have")
        for name, default in listed.items():
            if default and name in described and default not in described[name]:
                problems.append(f"{command}: the page does not give -{name}'s default {default}")
    if problems:
        sys.exit("\n".join(problems))
    print(f"manual page: every option of {', '.join(COMMANDS)} is described")


main()
