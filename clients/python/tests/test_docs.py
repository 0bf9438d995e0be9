"""The byte dumps of docs/protocol.md are messages of the shared vectors:
each dump follows a comment that names its exchange, step and message."""

import re

from vector_support import VECTORS, vectors_path

DOC = vectors_path().resolve().parents[2] / "docs" / "protocol.md"
MARK = re.compile(r'<!-- vector: exchange "([^"]+)", step (\d+), message (\d+) -->\n```\n(.*?)```', re.S)


def test_every_dump_is_its_vector():
    text = DOC.read_text()
    exchanges = {e["name"]: e for e in VECTORS["exchanges"]}
    dumps = MARK.findall(text)
    assert len(dumps) == text.count("<!-- vector:")
    assert dumps, "no marked dumps in the document"
    for name, step, message, dump in dumps:
        want = exchanges[name]["steps"][int(step)]["messages"][int(message)]["hex"]
        assert bytes.fromhex(dump.replace("\n", " ")).hex() == want, (name, step, message)


def test_the_tables_of_numbers_are_the_vectors():
    text = DOC.read_text()
    for p in VECTORS["primitives"]:
        if p["kind"] == "unsigned" and int(p["value"]) in (0, 127, 128, 255, 256, 300, 2**32, 2**64 - 1):
            spaced = " ".join(p["hex"][i:i + 2] for i in range(0, len(p["hex"]), 2)).upper()
            assert f"`{spaced}`" in text, p
