#!/usr/bin/env python3
"""The differential check of the three decoders: every stored fuzz input
(fuzz/corpus/<target>/*) and every kept finding (fuzz/regressions/<target>/*),
and as many seeded mutations of them, read by the C++ decoder, the Python
client's and the TypeScript client's, each as a server reads a client, as a
client reads a server, and into a record with a field of every local kind
(see tests/vectors/decoder_outcomes.cpp). They must
agree on every call: acceptance, the error text and the value.

    differential.py --cpp BUILD/tests/vectors/decoder_outcomes [--python PY] [--node NODE]
                    [--mutations N] [--seed S]
"""

import argparse
import pathlib
import random
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]


def stored_inputs():
    files = []
    for kind in ("corpus", "regressions"):
        for path in sorted((ROOT / "fuzz" / kind).glob("*/*")):
            if path.is_file():
                files.append(path)
    return files


def mutations(files, count, seed, into):
    """`count` inputs made from stored ones by a few byte changes each."""
    rng = random.Random(seed)
    made = []
    for n in range(count):
        data = bytearray(rng.choice(files).read_bytes() or b"\0")
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(len(data))
            choice = rng.random()
            if choice < 0.5:
                data[at] = rng.randrange(256)
            elif choice < 0.75:
                data.insert(at, rng.choice((0x00, 0x01, 0x7F, 0x80, 0xF8, 0xFF, rng.randrange(256))))
            elif len(data) > 1:
                del data[at]
        path = into / f"mutation-{n:05d}"
        path.write_bytes(bytes(data))
        made.append(path)
    return made


def run(command, files):
    """Outcome lines per file, in the tool's form; the files go in batches."""
    lines = {}
    for start in range(0, len(files), 400):
        batch = [str(f) for f in files[start:start + 400]]
        result = subprocess.run(command + batch, capture_output=True, check=False)
        if result.returncode != 0:
            sys.exit(f"{command[0]} failed ({result.returncode}): {result.stderr.decode(errors='replace')[-2000:]}")
        for line in result.stdout.decode().splitlines():
            name, rest = line.split("\t", 1)
            lines[name] = rest
    return lines


def show(outcomes: str) -> str:
    return " | ".join(bytes.fromhex(o).decode("utf-8", "replace")[:200] for o in outcomes.split(",") if o)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cpp", required=True, help="the decoder_outcomes program")
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--node", default="node")
    parser.add_argument("--mutations", type=int, default=500)
    parser.add_argument("--seed", type=int, default=20)
    args = parser.parse_args()

    files = stored_inputs()
    if not files:
        sys.exit("no stored inputs under fuzz/corpus and fuzz/regressions")
    with tempfile.TemporaryDirectory() as scratch:
        inputs = files + mutations(files, args.mutations, args.seed, pathlib.Path(scratch))
        readers = {
            "C++": run([args.cpp], inputs),
            "Python": run([args.python, str(ROOT / "clients/python/tools/decoder_outcomes.py")], inputs),
            "TypeScript": run([args.node, str(ROOT / "clients/js/tools/decoder_outcomes.mjs")], inputs),
        }
    calls = 0
    disagreements = []
    for f in inputs:
        name = str(f)
        seen = {reader: got.get(name) for reader, got in readers.items()}
        calls += sum(len([o for o in column.split(",") if o]) for column in (seen["C++"] or "").split("\t"))
        if len(set(seen.values())) != 1:
            disagreements.append((name, seen))
    print(f"{len(files)} stored inputs and {args.mutations} mutations (seed {args.seed}), "
          f"{calls} decoder calls each: {len(disagreements)} disagreements")
    for name, seen in disagreements[:10]:
        print(f"--- {name}")
        for reader, got in seen.items():
            for role, column in zip(("as server", "as client", "into every kind"), (got or "").split("\t")):
                print(f"  {reader} {role}: {show(column)}")
    return 1 if disagreements else 0


if __name__ == "__main__":
    sys.exit(main())
