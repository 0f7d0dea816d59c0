"""Every relative link of README.md, ARCHITECTURE.md and docs/*.md points to
a file or folder of the tree, and a link with an anchor to a heading of the
Markdown page it names (anchors as GitHub makes them from headings). Code,
fenced or indented or `quoted`, holds no links.

    python3 links.py SOURCE_DIR                   the check
    python3 links.py --broken-links-are-caught    a scratch tree of pages,
        each broken link of which must be named, and no other
"""

import os
import re
import sys
import tempfile
import unicodedata

LINK = re.compile(r"!?\[((?:[^\[\]]|\[[^\[\]]*\])*)\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$", re.M)


def pages_of(root):
    names = ["README.md", "ARCHITECTURE.md"]
    names += sorted(os.path.join("docs", name) for name in os.listdir(os.path.join(root, "docs"))
                    if name.endswith(".md"))
    return [name for name in names if os.path.isfile(os.path.join(root, name))]


def without_blocks(text):
    """The text with its code blocks, fenced or indented, blanked out, lines
    kept where they were."""
    out = []
    fence, previous_blank, indented = None, True, False
    for line in text.split("\n"):
        opening = re.match(r" {0,3}(`{3,}|~{3,})", line)
        if fence:
            out.append("")
            if opening and opening.group(1)[0] == fence[0] and len(opening.group(1)) >= len(fence):
                fence = None
        elif opening:
            fence = opening.group(1)
            out.append("")
        elif line.startswith("    ") and (previous_blank or indented):
            indented = True  # an indented code block, after a blank line
            out.append("")
            continue
        else:
            out.append(line)
        indented = indented and line.strip() == ""
        previous_blank = line.strip() == ""
    return "\n".join(out)


# A code span: a run of backticks, then the same run alone, within a paragraph.
CODE_SPAN = re.compile(r"(?<!`)(`+)(?!`)((?:(?!\n[ \t]*\n).)+?)(?<!`)\1(?!`)", re.S)


def prose(text):
    """The text without its code, blocks or spans, lines kept where they were."""
    return CODE_SPAN.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), without_blocks(text))


def slug(heading):
    """GitHub's anchor of a heading: its text as shown, lowercased, without
    punctuation, spaces as hyphens."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link shows its text
    text = re.sub(r"<[^>]+>", "", text).replace("`", "").strip().lower()
    kept = "".join(c for c in text
                   if c in " -_" or unicodedata.category(c)[0] in "LN")
    return kept.replace(" ", "-")


def anchors(path):
    with open(path, encoding="utf-8") as page:
        text = without_blocks(page.read())
    seen, found = {}, set()
    for match in re.finditer(r"^ {0,3}#{1,6}\s+(.*?)\s*#*\s*$", text, re.M):
        base = slug(match.group(1))
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else "%s-%d" % (base, count))
    return found


def faults_of(root):
    faults = []
    root = os.path.realpath(root)
    for name in pages_of(root):
        path = os.path.join(root, name)
        with open(path, encoding="utf-8") as page:
            text = prose(page.read())
        targets = [(m.start(2), m.group(2)) for m in LINK.finditer(text)]
        targets += [(m.start(1), m.group(1)) for m in REFERENCE.finditer(text)]
        for offset, target in sorted(targets):
            where = "%s:%d" % (name, text.count("\n", 0, offset) + 1)
            if re.match(r"[a-z][a-z0-9+.-]*:", target, re.I) or target.startswith("//"):
                continue  # a URL: not ours to check
            file_part, _, anchor = target.partition("#")
            if not file_part and not anchor:
                faults.append("%s: an empty link" % where)
                continue
            linked = os.path.realpath(os.path.join(os.path.dirname(path), file_part)) \
                if file_part else path
            if linked != root and not linked.startswith(root + os.sep):
                faults.append("%s: %s leaves the source tree" % (where, target))
            elif not os.path.exists(linked):
                faults.append("%s: %s: no such file" % (where, target))
            elif anchor and not linked.endswith(".md"):
                faults.append("%s: %s: an anchor into a file that is no Markdown page"
                              % (where, target))
            elif anchor and anchor not in anchors(linked):
                faults.append("%s: %s: %s has no heading with this anchor"
                              % (where, target, os.path.relpath(linked, root)))
    return faults


# --- the check of the check: pages with links, each broken one named

CASES = {
    "README.md": """# Title

## A heading, with `code` and punctuation!

[fine](docs/page.md) and [fine too](docs/page.md#the-second-heading-1),
[the same page](#a-heading-with-code-and-punctuation), [a folder](docs/),
[a link over
a line end](docs/page.md#café-au-lait), [a URL](https://example.com/nowhere).

[missing](docs/gone.md) [bad anchor](docs/page.md#nowhere)
[a reference][ref] ![an image](img/gone.png)

    [in an indented block](gone-in-block.md)

```
[in a fence](gone-in-fence.md)
```

`[in a code span](gone-in-span.md)`

[ref]: docs/also-gone.md
""",
    "ARCHITECTURE.md": "# Map\n\n[out](../../outside.md) [into code](docs/data.txt#L3)\n",
    "docs/page.md": """# Page

## The second heading

## The second heading

## Café au lait

[back](../README.md#title) [up, bad](../README.md#no-such)
""",
    "docs/data.txt": "not a page\n",
}

EXPECTED = [
    "README.md:10: docs/gone.md: no such file",
    "README.md:10: docs/page.md#nowhere: docs/page.md has no heading with this anchor",
    "README.md:11: img/gone.png: no such file",
    "README.md:21: docs/also-gone.md: no such file",
    "ARCHITECTURE.md:3: ../../outside.md leaves the source tree",
    "ARCHITECTURE.md:3: docs/data.txt#L3: an anchor into a file that is no Markdown page",
    "docs/page.md:9: ../README.md#no-such: README.md has no heading with this anchor",
]


def broken_links_are_caught():
    with tempfile.TemporaryDirectory() as scratch:
        root = os.path.join(scratch, "tree")
        for name, text in CASES.items():
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), "w", encoding="utf-8") as page:
                page.write(text)
        got = faults_of(root)
    for fault in got:
        print(("expected: " if fault in EXPECTED else "NOT EXPECTED: ") + fault)
    missed = [fault for fault in EXPECTED if fault not in got]
    for fault in missed:
        print("MISSED:", fault)
    if missed or len(got) != len(EXPECTED):
        sys.exit("the link check named %d faults, not the %d planted" % (len(got), len(EXPECTED)))


def main():
    if sys.argv[1:] == ["--broken-links-are-caught"]:
        broken_links_are_caught()
        return
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    faults = faults_of(root)
    for fault in faults:
        print("FAILED:", fault)
    if faults:
        sys.exit("%d links do not resolve" % len(faults))
    print("every link of %s resolves" % ", ".join(pages_of(root)))


main()
