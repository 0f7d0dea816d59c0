"""The manual page against the tool's --help: the subcommands `encwire
--help` lists, and for each of them the flags and the choices of a value
that `encwire SUBCOMMAND --help` shows, are those the man page names, in
the subcommand's synopsis and as an entry of its own under COMMANDS (the
top level's flags under DESCRIPTION). Every difference, either way, is
named.

    python3 man_page.py ENCWIRE MAN_PAGE.in              the check
    python3 man_page.py --drift-is-caught ENCWIRE MAN_PAGE.in
        the man page changed as it drifts (an entry dropped, a flag the
        tool lacks, a choice left out, a subcommand missing): each must fail
"""

import re
import subprocess
import sys

FLAG = re.compile(r"--[a-z0-9][a-z0-9-]*")


# --- the tool's side


def help_text(tool, *subcommand):
    done = subprocess.run([tool, *subcommand, "--help"], capture_output=True, text=True,
                          timeout=30)
    if done.returncode != 0:
        sys.exit("%s %s --help exited %d: %s" % (tool, " ".join(subcommand), done.returncode,
                                                 done.stderr))
    return done.stdout


def help_sections(text):
    """CLI11's help as {section title: its item lines}: an item starts two
    spaces in, its continuation lines further."""
    sections, current = {}, None
    for line in text.splitlines():
        title = re.fullmatch(r"(\w[\w ]*):", line)
        if title:
            current = sections.setdefault(title.group(1), [])
        elif current is not None and re.match(r"  \S", line):
            current.append(line[2:])
        elif not line.startswith(" "):
            current = None
    return sections


def help_of(text):
    """The flags (--help left out) and the sets of choices one help shows."""
    sections = help_sections(text)
    flags, choices = set(), set()
    for item in sections.get("Options", []):
        name = re.match(r"(?:-\w,)?(--[\w-]+)", item)
        if name and name.group(1) != "--help":
            flags.add(name.group(1))
    for item in sections.get("Options", []) + sections.get("Positionals", []):
        for listed in re.findall(r"\{([^}]*)\}", item.split("  ")[0]):
            choices.add(frozenset(listed.split(",")))
    return flags, choices


def read_tool(tool):
    """{None: the top level's (flags, choices), subcommand: its (flags, choices)}."""
    top = help_text(tool)
    tool_side = {None: help_of(top)}
    for item in help_sections(top).get("Subcommands", []):
        name = item.split()[0]
        tool_side[name] = help_of(help_text(tool, name))
    return tool_side


# --- the man page's side


def plain(line):
    """A roff line as it reads: escapes and font macros gone."""
    line = line.replace("\\-", "-").replace("\\(em", "-")
    line = re.sub(r"\\f[BIRP]", "", line)
    macro = re.match(r"\.(B|I|BR|RB|BI|IB|IR|RI)\s+(.*)", line)
    if macro:
        line = macro.group(2).replace('"', "")
    return line


def read_man(text):
    """What the page names: {None or subcommand: {"synopsis": text,
    "entries": flags with an entry of their own}}, and its faults of form."""
    pages, faults = {}, []
    section, subcommand, after_tp = None, None, False
    synopsis = []
    for line in text.splitlines():
        heading = re.match(r"\.SH\s+(.*)", line)
        if heading:
            section, subcommand = heading.group(1).strip('"'), None
            continue
        sub_heading = re.match(r"\.SS\s+(.*)", line)
        if sub_heading:
            words = plain(sub_heading.group(1)).strip('"').split()
            if section != "COMMANDS" or len(words) != 2 or words[0] != "encwire":
                faults.append('a subsection "%s" that is not "encwire SUBCOMMAND" under '
                              "COMMANDS" % sub_heading.group(1))
                subcommand = "?"
            else:
                subcommand = words[1]
                if subcommand in pages and pages[subcommand]["entries"] is not None:
                    faults.append("two subsections for %s" % subcommand)
                pages.setdefault(subcommand, {"synopsis": None, "entries": None})
                pages[subcommand]["entries"] = set()
            continue
        if section == "SYNOPSIS":
            if line == ".br":
                synopsis.append("")
            elif not synopsis:
                synopsis.append(plain(line))
            else:
                synopsis[-1] += " " + plain(line)
            continue
        if line == ".TP":
            after_tp = True
            continue
        if after_tp:
            after_tp = False
            tag = FLAG.match(plain(line))
            where = subcommand if section == "COMMANDS" else None
            if tag and section in ("DESCRIPTION", "COMMANDS") and where != "?":
                page = pages.setdefault(where, {"synopsis": None, "entries": None})
                if page["entries"] is None:
                    page["entries"] = set()
                page["entries"].add(tag.group(0))
    for entry in filter(None, (entry.strip() for entry in synopsis)):
        words = entry.split()
        if words[0] != "encwire":
            faults.append('a synopsis line that is not "encwire ...": %s' % entry)
            continue
        name = None if len(words) == 1 or words[1].startswith("-") else words[1]
        page = pages.setdefault(name, {"synopsis": None, "entries": None})
        if page["synopsis"] is not None and name is not None:
            faults.append("two synopsis lines for %s" % name)
        page["synopsis"] = ((page["synopsis"] or "") + " " + entry).strip()
    return pages, faults


def man_of(page):
    synopsis = page["synopsis"] or ""
    choices = {frozenset(choice.strip() for choice in listed.split("|"))
               for listed in re.findall(r"\{([^}]*)\}", synopsis)}
    return set(FLAG.findall(synopsis)), page["entries"] or set(), choices


# --- the comparison


def compare(tool_side, man_text):
    pages, faults = read_man(man_text)
    for name in sorted(set(tool_side) | set(pages), key=lambda n: n or ""):
        what = "encwire " + name if name else "encwire (top level)"
        if name not in tool_side:
            faults.append("%s: in the man page, but --help names no such subcommand" % what)
            continue
        if name not in pages:
            faults.append("%s: missing from the man page" % what)
            continue
        flags, choices = tool_side[name]
        shown, entries, man_choices = man_of(pages[name])
        if pages[name]["synopsis"] is None:
            faults.append("%s: no synopsis line" % what)
        if name is not None and pages[name]["entries"] is None:
            faults.append("%s: no subsection under COMMANDS" % what)
        where_entries = "its entries under COMMANDS" if name else "the entries of DESCRIPTION"
        for flag in sorted(flags - shown):
            faults.append("%s: %s is in --help but not in its synopsis" % (what, flag))
        for flag in sorted(flags - entries):
            faults.append("%s: %s is in --help but not among %s" % (what, flag, where_entries))
        for flag in sorted((shown | entries) - flags):
            faults.append("%s: the man page names %s, which --help does not" % (what, flag))
        for listed in choices - man_choices:
            faults.append("%s: the choices {%s} of --help are not in its synopsis"
                          % (what, "|".join(sorted(listed))))
        for listed in man_choices - choices:
            faults.append("%s: the synopsis offers {%s}, which --help does not"
                          % (what, "|".join(sorted(listed))))
    return faults


# --- the check of the check


def drifted(man_text):
    """The page changed as a page drifts from the tool: (what, changed text,
    a word the fault must name)."""
    def once(old, new):
        assert man_text.count(old) == 1, old
        return man_text.replace(old, new)
    return [
        ("an entry dropped", once(".TP\n.B \\-\\-reuse\\-port\n", ".PP\n.B \\-\\-reuse\\-port\n"),
         "--reuse-port"),
        ("a synopsis without a flag", once(".RB [ \\-\\-drain\\-grace\n.IR SECONDS ]\n", ""),
         "--drain-grace"),
        ("a flag the tool lacks",
         once(".RB [ \\-\\-count\n", ".RB [ \\-\\-frobnicate ]\n.RB [ \\-\\-count\n"),
         "--frobnicate"),
        ("a choice left out", once(" | sample\\-headers | reply ", " | sample\\-headers "),
         "reply"),
        ("a subcommand missing", once(".SS encwire health\n", ".SS encwire healthy\n"),
         "health"),
    ]


def main():
    args = sys.argv[1:]
    drift = args[:1] == ["--drift-is-caught"]
    if drift:
        args = args[1:]
    if len(args) != 2:
        sys.exit(__doc__)
    tool, man_page = args
    with open(man_page) as page:
        man_text = page.read()
    tool_side = read_tool(tool)
    if not drift:
        faults = compare(tool_side, man_text)
        for fault in faults:
            print("FAILED:", fault)
        if faults:
            sys.exit("%s has drifted from the tool's --help: %d faults" % (man_page, len(faults)))
        print("%s names every subcommand, flag and choice of the tool's --help (%d subcommands)"
              % (man_page, len(tool_side) - 1))
        return
    clean = compare(tool_side, man_text)
    if clean:
        sys.exit("%s has drifted already: %s" % (man_page, "; ".join(clean)))
    missed = 0
    for what, text, word in drifted(man_text):
        faults = compare(tool_side, text)
        caught = any(word in fault for fault in faults)
        print("%s: %s" % ("caught" if caught else "MISSED", what))
        for fault in faults:
            print("   ", fault)
        missed += not caught
    if missed:
        sys.exit("%d drifts not caught" % missed)


main()
