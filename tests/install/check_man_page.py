#!/usr/bin/python3
"""A man page and its tool's --help name the same things, so that neither drifts from the other.

    check_man_page.py TOOL PAGE.scd

From --help: the options (the "Options:" list where the help has one, else every option its
text names), the device schemes (sim:, iscsi://, ...) and device paths (/dev/sgN, ...) of a
tool whose page has a DEVICES section, and
for a tool with commands each command, its aliases and each command's own options (from
TOOL COMMAND --help). From the page's source: the entries of OPTIONS, DEVICES and COMMANDS
(an entry is a line that starts in column 0 with a bold word). Each must be in the other.
"""
import re
import subprocess
import sys

OPTION = re.compile(r"(?<![\w/-])(--?[A-Za-z][\w-]*)")
SCHEME = re.compile(r"(?<![\w/])([a-z]+:)(//)?(?=[A-Z/.])")
DEVICE_PATH = re.compile(r"/dev/[a-z]+N(?![A-Za-z0-9])")
BOLD = re.compile(r"\*([^*\s][^*]*)\*")


def help_text(tool, *words):
    done = subprocess.run([tool, *words, "--help"], capture_output=True, text=True, check=False)
    if done.returncode != 0:
        sys.exit(f"{tool} {' '.join(words)} --help exited {done.returncode}: {done.stderr}")
    return done.stdout


def normal(option):
    return "-v" if re.fullmatch(r"-v+", option) else option


def help_options(text):
    """The options of the "Options:" list (CLI11's), else every option the text names."""
    listed = re.search(r"^Options:\n((?:[ \t]+.*\n?)*)", text, re.M)
    if listed:
        names = set()
        for line in listed.group(1).splitlines():
            stripped = line.strip()
            if stripped.startswith("-"):
                names.update(n.strip() for n in stripped.split()[0].split(","))
        return names
    return {normal(o) for o in OPTION.findall(text)}


def schemes(text):
    return {scheme + slashes for scheme, slashes in SCHEME.findall(text)}


def sections(source):
    found, name = {}, None
    for line in source.splitlines():
        if line.startswith("# "):
            name = line[2:].strip()
            found[name] = []
        elif name:
            found[name].append(line)
    return found


def entries(lines):
    return [line for line in lines if line.startswith("*") or line.startswith("_")]


def command_names(entry):
    """The leading bold words of an entry, separated by commas: a command and its aliases."""
    names, at = [], 0
    while match := re.compile(r"\*([a-z]+)\*(?:, )?").match(entry, at):
        names.append(match.group(1))
        at = match.end()
    return names


def page_options(entry):
    return {normal(w) for w in BOLD.findall(entry) if OPTION.fullmatch(w)}


def main():
    tool, page = sys.argv[1], sys.argv[2]
    text = help_text(tool)
    source = open(page, encoding="utf-8").read()
    parts = sections(source)
    problems = []

    def compare(what, from_help, from_page):
        for name in sorted(from_help - from_page):
            problems.append(f"{what} {name}: in --help, not in {page}")
        for name in sorted(from_page - from_help):
            problems.append(f"{what} {name}: in {page}, not in --help")

    options_entries = entries(parts.get("OPTIONS", []))
    compare("option", help_options(text), set().union(*map(page_options, options_entries)))

    # A tool that opens devices has a DEVICES section; another's help names devices only as
    # what it makes (zrt-target's --loop).
    if "DEVICES" in parts:
        device_entries = entries(parts["DEVICES"])
        page_schemes = {w for e in device_entries for w in BOLD.findall(e)
                        if re.fullmatch(r"[a-z]+:(//)?", w)}
        compare("device scheme", schemes(text), page_schemes)
        compare("device path", set(DEVICE_PATH.findall(text)),
                set(DEVICE_PATH.findall("\n".join(device_entries))))

    commands = re.search(r"^Commands[^\n]*:\n((?:  \S.*\n?)*)", text, re.M)
    checked_commands = 0
    if commands:
        help_commands = {}
        for line in commands.group(1).splitlines():
            words = line.split()
            names = []
            for word in words:
                names.append(word.rstrip(","))
                if not word.endswith(","):
                    break
            help_commands[names[0]] = names
        page_commands = {}
        for entry in entries(parts.get("COMMANDS", [])):
            names = command_names(entry)
            if names:
                page_commands[names[0]] = (names, entry)
        compare("command", set(help_commands), set(page_commands))
        for name in sorted(set(help_commands) & set(page_commands)):
            names, entry = page_commands[name]
            compare(f"{name}: alias", set(help_commands[name]), set(names))
            own = help_options(help_text(tool, name)) - {"-h", "--help"}
            compare(f"{name}: option", own, page_options(entry))
            checked_commands += 1

    for problem in problems:
        print("FAIL:", problem)
    if problems:
        return 1
    print(f"{page}: options, devices and {checked_commands} commands agree with {tool} --help")
    return 0


if __name__ == "__main__":
    sys.exit(main())
