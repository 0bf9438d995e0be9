"""The records of the chat protocol as local types: the call headers, the
body of an error reply, and the chat records. Field names and order are
those that travel; a value is a dict from field name to value."""

from ._types import BOOL_T, STRING_T, UINT64_T, list_of, record

REQUEST = record("callserver", "Request", [("ServiceMethod", STRING_T), ("Seq", UINT64_T)], 40)
RESPONSE = record("callserver", "Response",
                  [("ServiceMethod", STRING_T), ("Seq", UINT64_T), ("Error", STRING_T)], 72)
EMPTY_BODY = record("callserver", "", [], 1)

MESSAGE = record("shared", "Message", [("Sender", STRING_T), ("Content", STRING_T)], 64)
MESSAGE_LIST = list_of(MESSAGE)
SEND_MESSAGE_ARGS = record("shared", "SendMessageArgs", [("Sender", STRING_T), ("Content", STRING_T)], 64)
SEND_MESSAGE_REPLY = record("shared", "SendMessageReply", [("Success", BOOL_T), ("History", MESSAGE_LIST)], 32)
GET_HISTORY_ARGS = record("shared", "GetHistoryArgs", [], 1)
GET_HISTORY_REPLY = record("shared", "GetHistoryReply", [("History", MESSAGE_LIST)], 24)

SEND_MESSAGE = "ChatServer.SendMessage"
GET_HISTORY = "ChatServer.GetHistory"
