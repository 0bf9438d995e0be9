// Serves remote calls on one accepted connection, from its first byte until
// it is closed.
//
// One reading task reads requests one after another: a Request header, then
// the argument record of the method it names. Every call whose method exists
// and whose argument decodes runs in a task of its own (the operation itself
// on the call pool, off the I/O threads, since the chat operations block on
// their lock and on standard output), so a connection may have any number of
// calls in flight and answers in the order in which calls finish. A failed
// lookup or argument is answered at once with an error response whose body is
// EmptyBody. When a header cannot be read, the reading task stops, waits until
// every call in flight has answered, and closes the connection.
//
// Every response is written under the connection's send lock, which waits
// without holding a thread: the header and the body through the StreamEncoder
// into the write buffer, then one flush, a single gathered write in which a
// long history goes out straight from the history's storage (the reply
// record, which holds it, lives until the flush is done). A response that
// cannot be encoded sends what was buffered, writes one standard-error line
// and closes the connection. A failed socket write makes every later response
// of the connection fail at once, silently.
//
// A call whose method can run without waiting (MethodEntry::try_invoke, such
// as reading the chat history when no writer holds or wants its lock), and
// that no earlier call of the connection still running on the pool precedes,
// runs right in the reading task: when the send lock is free and the socket takes
// the whole response at once, nothing else happens and the next request is
// read; otherwise a task of its own finishes the response, as for any call,
// and reading goes on at once. Only operations that may wait go to the call
// pool.
//
// Threads: all of a connection's work (reading, decoding, encoding, socket
// operations) runs on one strand of its own over the socket's executor; only
// the operations that may wait run on the call pool. The object is shared by
// its tasks and dies with the last of them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "callserver/call_headers.h"
#include "callserver/calls_in_flight.h"
#include "callserver/receive_buffer.h"
#include "callserver/send_lock.h"
#include "callserver/service_table.h"
#include "callserver/write_buffer.h"
#include "codec/stream_decoder.h"
#include "codec/stream_encoder.h"

namespace velmorin::callserver {

// The fixed texts of the standard-error line written when a response cannot
// be encoded; the line is the local time, this text, a blank and the
// encoder's error text.
inline constexpr std::string_view kHeaderEncodingFailed = "cannot encode response header:";
inline constexpr std::string_view kBodyEncodingFailed = "cannot encode reply body:";

class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  // Takes over `socket`; `table` and `call_pool` must outlive the connection.
  ServerConnection(asio::ip::tcp::socket socket, const ServiceTable& table,
                   asio::thread_pool& call_pool);
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Serves the connection to its end and closes it. Must run on strand();
  // the object must be owned by a shared_ptr.
  asio::awaitable<void> Run();

  // The strand all of the connection's work runs on.
  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

  // Makes a connection on `socket` and runs it in a task of its own;
  // `on_end`, if given, is called once Run has closed the connection.
  static void Start(asio::ip::tcp::socket socket, const ServiceTable& table,
                    asio::thread_pool& call_pool, std::function<void()> on_end = {});

 private:
  // Runs one decoder call on the bytes already received. When the decoder
  // then needs more input, DecodeAfterReading reads from the socket and
  // repeats the call until it does not.
  template <class DecoderCall>
  Error DecodeBuffered(const DecoderCall& decoder_call);
  asio::awaitable<Error> DecodeAfterReading(std::function<Error()> decoder_call);
  // One call's task: the operation, then its response.
  asio::awaitable<void> Call(std::shared_ptr<ServerConnection> self, Request request,
                             MethodLookup found, std::unique_ptr<CallRecords> records);

  // How far AnswerAtOnce got with a response.
  enum class Answer : std::uint8_t {
    kSent,          // written in full; the send lock is free again
    kNotStarted,    // the send lock was taken; nothing done
    kFlushPending,  // encoded, part of it still to write; the lock is held
    kHeaderFailed,  // encoding failed; the lock is held
    kBodyFailed,
  };
  // Answers a call that has run, without waiting for anything: takes the
  // send lock if it is free, encodes the response and writes what the socket
  // takes at once.
  Answer AnswerAtOnce(Request& request, const Error& result, const codec::TypeInfo* reply_type,
                      const void* reply, Error& encode_error);
  // Finishes what AnswerAtOnce left, then lowers the count of calls in flight.
  asio::awaitable<void> FinishAnswer(std::shared_ptr<ServerConnection> self, Request request,
                                     Error result, const MethodEntry* method,
                                     std::unique_ptr<CallRecords> records, Answer answer,
                                     Error encode_error);
  // Writes one response under the send lock: for a failed `result` an error
  // response (its text, body EmptyBody), else the reply record.
  asio::awaitable<void> SendResponse(Request& request, const Error& result,
                                     const codec::TypeInfo* reply_type, const void* reply);
  // Encodes the header, or the body, of a response into the write buffer
  // (under the send lock); a null body type means EmptyBody.
  Error EncodeHeader(Request& request, const Error& result);
  Error EncodeBody(const codec::TypeInfo* body_type, const void* body);
  // Fills gather_ with the runs of the write buffer's pending bytes.
  void GatherPending();
  // Writes the pending bytes of the write buffer to the socket.
  asio::awaitable<Error> Flush();
  // Writes what the socket takes at once of the pending bytes; true when
  // nothing is left pending (all written, or the buffer keeps a failure).
  bool WriteAtOnce();
  // Encoding failure under the send lock: send what is buffered, report, close.
  asio::awaitable<void> EncodingFailed(std::string_view what, const Error& error);
  void CloseOnce();

  asio::ip::tcp::socket socket_;
  asio::strand<asio::any_io_executor> strand_;
  const ServiceTable& table_;
  asio::thread_pool& call_pool_;

  ReceiveBuffer receive_;
  codec::StreamDecoder decoder_;  // reading task only
  WriteBuffer write_buffer_;
  codec::StreamEncoder encoder_;  // under the send lock only
  std::vector<asio::const_buffer> gather_;  // the runs of one socket write
  SendLock send_lock_;
  CallsInFlight in_flight_;
  bool closed_ = false;
  std::size_t pool_calls_ = 0;  // calls whose operation runs on the call pool
  bool last_read_full_ = false;  // the last socket read filled its room
  // Where the first bytes of a request land while the connection waits with
  // nothing buffered (so an idle connection holds no read buffer).
  std::array<std::uint8_t, 64> landing_{};
};

}  // namespace velmorin::callserver
