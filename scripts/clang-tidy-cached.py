#!/usr/bin/env python3
"""clang-tidy over the project's sources, each file checked again only when
what clang-tidy would read of it changed: its preprocessed text (every
header it includes, the project's and the system's), its compile command,
.clang-tidy and clang-tidy's own version. A file found clean is remembered
under that key in a folder outside the clone (ENCWIRE_TIDY_CACHE, else
~/.cache/encwire/clang-tidy); a file with findings is never remembered, so
it is checked, and fails, every run.

  clang-tidy-cached.py BUILD_DIR REGEX [JOBS]

REGEX selects the files of BUILD_DIR/compile_commands.json, as
run-clang-tidy's does. Exit 1 when any file has findings (printed), 2 when
the check could not run."""

import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    build, pattern = sys.argv[1], re.compile(sys.argv[2])
    jobs = int(sys.argv[3]) if len(sys.argv) == 4 else os.cpu_count() or 1
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
    cache = os.environ.get("ENCWIRE_TIDY_CACHE") or os.path.expanduser("~/.cache/encwire/clang-tidy")
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = [e for e in json.load(f) if pattern.search(e["file"])]
    if not entries:
        print("clang-tidy: no file matches " + sys.argv[2], file=sys.stderr)
        sys.exit(2)
    version = subprocess.run(["clang-tidy", "--version"], capture_output=True, text=True,
                             check=True).stdout
    with open(os.path.join(root, ".clang-tidy"), "rb") as f:
        config = f.read()

    def key_of(entry):
        # The clone's own path is taken out, so that another clone of the
        # same sources hits the same keys.
        arguments = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
        output = arguments.index("-o")
        preprocess = arguments[:output] + arguments[output + 2:] + ["-E", "-P", "-o", "-"]
        text = subprocess.run(preprocess, cwd=entry["directory"], capture_output=True,
                              check=True).stdout
        digest = hashlib.sha256()
        for part in (version.encode(), config, " ".join(arguments).encode(), text):
            digest.update(part.replace(root.encode(), b"@ROOT@"))
            digest.update(b"\0")
        return digest.hexdigest()

    def check(entry):
        try:
            key = key_of(entry)
        except subprocess.CalledProcessError as error:
            return entry["file"], None, "cannot preprocess: " + error.stderr.decode(errors="replace")
        stamp = os.path.join(cache, key)
        if os.path.exists(stamp):
            return entry["file"], True, ""
        run = subprocess.run(["clang-tidy", "-quiet", "-p", build, entry["file"]],
                             capture_output=True, text=True)
        if run.returncode == 0:
            open(stamp, "w").close()
            return entry["file"], False, ""
        return entry["file"], None, run.stdout + run.stderr

    hits = checked = 0
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for file, hit, findings in pool.map(check, entries):
            if hit is None:
                failed.append((file, findings))
            elif hit:
                hits += 1
            else:
                checked += 1
    for file, findings in failed:
        print(f"{file}:\n{findings}")
    print(f"clang-tidy: {len(entries)} files, {checked} checked, {hits} unchanged since a clean "
          f"check, {len(failed)} with findings")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
