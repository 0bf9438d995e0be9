"""What the Python decoder makes of stored inputs, in the form of the C++
tool tests/vectors/decoder_outcomes (see there), for the differential check
of the three decoders:

    python3 clients/python/tools/decoder_outcomes.py FILE...
"""

import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE.parent / "tests"))

from vector_support import TARGETS, render  # noqa: E402

from velmorin._decoder import DecodeError, StreamDecoder  # noqa: E402

SERVER_CALLS = ("Request", "SendMessageArgs", "GetHistoryArgs", "skip")
CLIENT_CALLS = ("Response", "SendMessageReply", "GetHistoryReply", "skip")
PROBE_CALLS = ("Probe",) * 4


def outcomes(data: bytes, calls) -> str:
    decoder = StreamDecoder()
    decoder.feed(data[1:])
    decoder.close_input()
    out = []
    i = 0
    while decoder.source.pos < len(decoder.source.data):
        target = calls[(data[0] >> (2 * (i % 4))) & 3]
        try:
            if target == "skip":
                decoder.skip_value()
                got = b"skipped"
            else:
                t = TARGETS[target]
                got = render(t, decoder.read_value(t))
        except DecodeError as e:
            got = b"error: " + e.text
        out.append(got.hex())
        i += 1
    return ",".join(out)


def main(paths) -> int:
    if not paths or paths[0] == "--help":
        sys.stderr.write("usage: decoder_outcomes.py FILE...\n")
        return 2 if not paths else 0
    lines = []
    for path in paths:
        data = pathlib.Path(path).read_bytes()
        columns = [outcomes(data, calls) for calls in (SERVER_CALLS, CLIENT_CALLS, PROBE_CALLS)] if data else ["", "", ""]
        lines.append("\t".join([path] + columns))
    sys.stdout.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
