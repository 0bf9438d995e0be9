"""GetHistory calls per second of the Python client on one connection, with
N calls in flight (AsyncClient), or one at a time with the blocking Client:

    python3 calls_per_second.py --in-flight 16 --seconds 3 [--blocking]

Prints one number. Information, not a test."""

import argparse
import asyncio
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))

from velmorin import AsyncClient, Client  # noqa: E402


async def run_async(in_flight, seconds):
    async with AsyncClient("127.0.0.1", 8080) as client:
        await client.get_history()
        done = 0
        end = time.monotonic() + seconds

        async def worker():
            nonlocal done
            while time.monotonic() < end:
                await client.get_history()
                done += 1

        start = time.monotonic()
        await asyncio.gather(*(worker() for _ in range(in_flight)))
        return done / (time.monotonic() - start)


def run_blocking(seconds):
    with Client("127.0.0.1", 8080) as client:
        client.get_history()
        done = 0
        start = time.monotonic()
        while time.monotonic() < start + seconds:
            client.get_history()
            done += 1
        return done / (time.monotonic() - start)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--in-flight", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=3)
    parser.add_argument("--blocking", action="store_true")
    args = parser.parse_args()
    rate = run_blocking(args.seconds) if args.blocking else asyncio.run(run_async(args.in_flight, args.seconds))
    print(f"{rate:.0f}")


if __name__ == "__main__":
    main()
