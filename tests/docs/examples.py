"""The documentation's examples of the tool and the protocol, against the
build, wherever in README.md and docs/*.md they stand:

- every command-line transcript (a block of "$ encwire ..." lines) runs as
  shown, each in a scratch folder of its own, a line "..." standing for any
  lines;
- the protocol's example request and reply (the annotated frames, on one
  page) are read by the tool as their annotations say: lengths, type,
  version, fingerprint (a fingerprint that is not the build's for that
  version is refused), and the values the text gives them;
- the health checks shown are the HAProxy configuration's.

    python3 examples.py ENCWIRE SOURCE_DIR HAPROXY_CFG
"""

import json
import os
import re
import subprocess
import sys
import tempfile

failures = []


def check(what, condition, detail=""):
    if condition:
        print("  ok:", what)
    else:
        failures.append(what)
        print("FAILED:", what, detail)


def indented_block(lines, start):
    """The lines of the indented block from `start`, indent removed."""
    block = []
    for line in lines[start:]:
        if line.startswith("    "):
            block.append(line[4:])
        elif line.strip() == "":
            break
        else:
            break
    return block


def matches(shown, got):
    """Whether `got` is `shown`, where a line "..." (any indent) is any lines."""
    pattern = ""
    for line in shown:
        if line.strip() == "...":
            pattern += r"(?:.*\n)*?"
        else:
            pattern += re.escape(line) + r"\n"
    return re.fullmatch(pattern, got) is not None


def transcript_starts(lines):
    """Where each transcript block begins: an indented "$ " line after a line
    that is no part of an indented block."""
    return [i for i, line in enumerate(lines)
            if line.startswith("    $ ") and (i == 0 or not lines[i - 1].startswith("    "))]


def run_transcript(tool, page, lines, start):
    block = indented_block(lines, start)
    commands = []  # (command, shown output lines)
    for line in block:
        if line.startswith("$ "):
            commands.append([line[2:], []])
        elif line.startswith("> ") and commands and not commands[-1][1]:
            commands[-1][0] += "\n" + line[2:]
        else:
            commands[-1][1].append(line)
    env = dict(os.environ, PATH=os.path.dirname(tool) + os.pathsep + os.environ["PATH"])
    with tempfile.TemporaryDirectory() as scratch:
        for command, shown in commands:
            done = subprocess.run(["bash", "-c", command], cwd=scratch, env=env,
                                  capture_output=True, text=True)
            got = done.stdout + done.stderr
            check("%s: $ %s" % (page, command.splitlines()[0]), matches(shown, got),
                  "\nshown:\n" + "\n".join(shown) + "\ngot:\n" + got)


def frames_start(lines):
    """The line that introduces the example frames, or None."""
    return next((i for i, line in enumerate(lines) if line.startswith("A request, session")), None)


def annotated_frames(lines, start):
    """The example frames: (bytes, annotations) each, from the block after
    "A request, session parameters with"."""
    start = next(i for i in range(start, len(lines)) if lines[i].startswith("    "))
    frames, data, notes = [], b"", []
    for line in lines[start:]:
        if not line.startswith("    "):
            if data:
                frames.append((data, " ".join(notes)))
                data, notes = b"", []
            if line.strip():
                break
            continue
        match = re.fullmatch(r"    ((?:[0-9a-f]{2} ?)+?)\s{2,}(.*)", line)
        if match:
            data += bytes.fromhex(match.group(1))
            notes.append(match.group(2))
        else:
            notes.append(line.strip())
    if data:
        frames.append((data, " ".join(notes)))
    return frames


def decode_framed(tool, kind, frame):
    done = subprocess.run([tool, "decode", "--framed", kind], input=frame, capture_output=True)
    if done.returncode != 0:
        return None, done.stderr.decode()
    return json.loads(done.stdout), ""


def check_frames(tool, lines, start):
    frames = annotated_frames(lines, start)
    check("two example frames, a request and a reply", len(frames) == 2, str(len(frames)))
    if len(frames) != 2:
        return
    the_session = subprocess.run(
        [tool, "decode", "session-params"], capture_output=True, check=True,
        input=subprocess.run([tool, "encode", "session-params"], capture_output=True,
                             check=True,
                             input=b'{"profile": "MAIN10", "opt_u32_1": 4000}').stdout).stdout
    bodies = {
        "session-params": json.loads(the_session),
        "reply": {"status": "ok", "headers": {"header_1": "40010c01", "header_2": "",
                                              "header_3": "4401"}},
    }
    for (frame, notes), kind in zip(frames, ["session-params", "reply"]):
        read, error = decode_framed(tool, kind, frame)
        check(kind + ": the tool reads the example", read is not None, error)
        if read is None:
            continue
        header = read["header"]
        length = re.search(r"frame length: (\d+)", notes)
        check(kind + ": its frame length",
              length and int(length.group(1)) == len(frame) - 4 ==
              int.from_bytes(frame[:4], "little"), notes)
        shown = re.search(r'"EW", type (\d+), version (\d+), fingerprint (0x[0-9a-f]{8})', notes)
        check(kind + ": its type, version and fingerprint",
              shown and (int(shown.group(1)), int(shown.group(2)), shown.group(3)) ==
              (header["type"], header["version"], header["fingerprint"]), notes)
        body = re.search(r"body length: (\d+)", notes)
        check(kind + ": its body length",
              body and int(body.group(1)) == header["body_length"], notes)
        check(kind + ": its values, as the text gives them", read["body"] == bodies[kind],
              json.dumps(read["body"]))


def health_frames(text_lines):
    """The tcp-check lines' frames: (send-binary or expect, hex) each."""
    found = []
    for line in text_lines:
        match = re.match(r"\s*tcp-check (send-binary|expect)\b.*\s([0-9a-f]+)$", line)
        if match and (match.group(1) == "send-binary" or " binary " in line):
            found.append((match.group(1), match.group(2)))
    return found


def check_health(pages, haproxy_cfg):
    shown = [(page, frame) for page, lines in pages for frame in health_frames(lines)]
    with open(haproxy_cfg) as cfg:
        configured = health_frames(cfg.read().splitlines())
    kinds = {kind for _, (kind, _) in shown}
    check("a health request and reply shown", kinds == {"send-binary", "expect"},
          str(shown))
    for page, frame in shown:
        check("%s: the health frame %s is the HAProxy configuration's" % (page, frame[1]),
              frame in configured, str(configured))


def main():
    tool, root, haproxy_cfg = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
    names = ["README.md"] + sorted(os.path.join("docs", name)
                                   for name in os.listdir(os.path.join(root, "docs"))
                                   if name.endswith(".md"))
    pages = []
    for name in names:
        with open(os.path.join(root, name)) as text:
            pages.append((name, text.read().splitlines()))

    print("the command-line transcripts:")
    transcripts = 0
    for name, lines in pages:
        for start in transcript_starts(lines):
            run_transcript(tool, name, lines, start)
            transcripts += 1
    check("a transcript at least", transcripts > 0)

    print("the protocol's example frames:")
    with_frames = [(name, lines, frames_start(lines)) for name, lines in pages
                   if frames_start(lines) is not None]
    check("the example frames on one page", len(with_frames) == 1,
          " ".join(name for name, _, _ in with_frames))
    for name, lines, start in with_frames:
        print(" ", name)
        check_frames(tool, lines, start)

    print("the health checks:")
    check_health(pages, haproxy_cfg)
    if failures:
        sys.exit("%d checks failed" % len(failures))


main()
