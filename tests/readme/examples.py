"""The README's examples of the tool and the protocol, against the build:

- the command-line transcript ("$ encwire ..." lines) runs as shown, in a
  scratch folder, a line "..." standing for any lines;
- the protocol's example request and reply (the annotated frames) are read
  by the tool as their annotations say: lengths, type, version, fingerprint
  (a fingerprint that is not the build's for that version is refused), and
  the values the text gives them;
- the health checks shown are the HAProxy configuration's.

    python3 examples.py ENCWIRE README HAPROXY_CFG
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


def run_transcript(tool, lines):
    start = next(i for i, line in enumerate(lines) if line.startswith("    $ "))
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
            check("$ " + command.splitlines()[0], matches(shown, got),
                  "\nshown:\n" + "\n".join(shown) + "\ngot:\n" + got)


def annotated_frames(lines):
    """The example frames: (bytes, annotations) each, from the block after
    "A request, session parameters with"."""
    start = next(i for i, line in enumerate(lines) if line.startswith("A request, session"))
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


def check_frames(tool, lines):
    frames = annotated_frames(lines)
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


def check_health(lines, haproxy_cfg):
    def frames(text_lines):
        return [line.split()[-1] for line in text_lines
                if re.match(r"\s*tcp-check (send-binary|expect .*binary) [0-9a-f]+$", line)]
    shown = frames(lines)
    with open(haproxy_cfg) as cfg:
        configured = frames(cfg.read().splitlines())
    check("the health frames shown are the HAProxy configuration's",
          len(shown) == 2 and all(frame in configured for frame in shown), " ".join(shown))


def main():
    tool, readme, haproxy_cfg = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
    with open(readme) as text:
        lines = text.read().splitlines()
    print("the command-line transcript:")
    run_transcript(tool, lines)
    print("the protocol's example frames:")
    check_frames(tool, lines)
    print("the health checks:")
    check_health(lines, haproxy_cfg)
    if failures:
        sys.exit("%d checks failed" % len(failures))


main()
