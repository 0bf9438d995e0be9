"""Velmorin's chat protocol for Python: a blocking `Client` and an asyncio
`AsyncClient`, standard library only.

    from velmorin import Client
    with Client("localhost", 8080) as client:
        for message in client.send_message("ann", "hi"):
            print(f"{message.sender}: {message.content}")
"""

__version__ = "0.1.0"

from ._message import CallError, Message, ReplyError  # noqa: E402
from .aio import AsyncClient  # noqa: E402
from .client import Client  # noqa: E402

__all__ = ["Client", "AsyncClient", "Message", "CallError", "ReplyError"]
