// The records of the chat protocol as local types: the call headers, the body
// of an error reply, and the chat records. Field names and order are those
// that travel.

import { BOOL_T, STRING_T, UINT64_T, listOf, record } from './types.js';

export const REQUEST = record('callserver', 'Request', [['ServiceMethod', STRING_T], ['Seq', UINT64_T]], 40);
export const RESPONSE = record('callserver', 'Response',
  [['ServiceMethod', STRING_T], ['Seq', UINT64_T], ['Error', STRING_T]], 72);
export const EMPTY_BODY = record('callserver', '', [], 1);

export const MESSAGE = record('shared', 'Message', [['Sender', STRING_T], ['Content', STRING_T]], 64);
/** One list type for both replies' History: the same type, described once per stream. */
export const MESSAGE_LIST = listOf(MESSAGE);
export const SEND_MESSAGE_ARGS = record('shared', 'SendMessageArgs', [['Sender', STRING_T], ['Content', STRING_T]], 64);
export const SEND_MESSAGE_REPLY = record('shared', 'SendMessageReply', [['Success', BOOL_T], ['History', MESSAGE_LIST]], 32);
export const GET_HISTORY_ARGS = record('shared', 'GetHistoryArgs', [], 1);
export const GET_HISTORY_REPLY = record('shared', 'GetHistoryReply', [['History', MESSAGE_LIST]], 24);

export const SEND_MESSAGE = 'ChatServer.SendMessage';
export const GET_HISTORY = 'ChatServer.GetHistory';
