// Serves remote calls on one accepted connection, from its first byte until
// it is closed.
//
// A connection is two coroutines on one strand, a reader and a writer, with a
// queue of finished responses between them.
//
// The reader reads requests one after another: a Request header, then the
// argument record of the method it names. A call that can run without waiting
// (MethodEntry::try_invoke, such as reading the chat history when no writer
// holds or wants its lock) runs right in the reader, unless an earlier call of
// the connection is still running on the call pool (so a GetHistory sent
// right after a SendMessage never overtakes it); every other call runs on the
// call pool, off the I/O threads, since the chat operations block on their
// lock and on standard output. A failed lookup or argument is answered with an
// error response whose body is EmptyBody. Every finished response, of a call
// or an error, joins the queue in the order in which it finished.
//
// The writer alone owns the StreamEncoder, the write buffer and the socket's
// writes. It encodes every response that is waiting, in queue order (type
// descriptions go out once per stream, before the first value that needs
// them), and sends them all in one gathered write, which it tries at once and
// only waits for when the socket cannot take everything. A long history goes
// out straight from the history's storage: the reply record that holds it
// lives until its bytes are written. A response that cannot be encoded sends
// what was buffered, writes one standard-error line and closes the
// connection. A failed socket write makes every later response of the
// connection fail at once, silently.
//
// Backpressure: a connection owes a response for every request it has read.
// While it owes kMaxOwedResponses responses, or the requests behind them and
// the bytes the writer still has to send hold kMaxOwedBytes, the reader reads
// nothing more from it. A peer that pipelines calls without reading its
// responses is thus slowed by the network's flow control, and only that peer;
// a peer that reads its responses may pipeline any number of calls over time.
// Every request that has been read is still carried out and answered.
//
// Ending: when a header cannot be read, the reader stops, waits until every
// owed response has been written (or has failed), closes the connection, and
// the writer ends.
//
// The object is shared by its coroutines and the calls on the pool, and dies
// with the last of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "callserver/receive_buffer.h"
#include "callserver/service_table.h"
#include "callserver/wake_signal.h"
#include "callserver/write_buffer.h"
#include "codec/stream_decoder.h"
#include "codec/stream_encoder.h"
#include "protocol/call_headers.h"

namespace velmorin::callserver {

// The fixed texts of the standard-error line written when a response cannot
// be encoded; the line is the local time, this text, a blank and the
// encoder's error text.
inline constexpr std::string_view kHeaderEncodingFailed = "cannot encode response header:";
inline constexpr std::string_view kBodyEncodingFailed = "cannot encode reply body:";

class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  // Responses a connection may owe before its reader waits.
  static constexpr std::size_t kMaxOwedResponses = 128;
  // Bytes of owed requests and of unsent responses before its reader waits.
  static constexpr std::size_t kMaxOwedBytes = 1024 * 1024;

  // Takes over `socket`; `table` and `call_pool` must outlive the connection.
  ServerConnection(asio::ip::tcp::socket socket, const ServiceTable& table,
                   asio::thread_pool& call_pool);
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Serves the connection to its end and closes it. Must run on strand();
  // the object must be owned by a shared_ptr.
  asio::awaitable<void> Run();

  // The strand all of the connection's work runs on. It is a strand of the
  // io_context's own executor, small enough that handing it around as an
  // any_io_executor allocates nothing.
  using Strand = asio::strand<asio::io_context::executor_type>;
  const Strand& strand() const { return strand_; }

  // Makes a connection on `socket` and runs it in a task of its own;
  // `on_end`, if given, is called once Run has closed the connection.
  static void Start(asio::ip::tcp::socket socket, const ServiceTable& table,
                    asio::thread_pool& call_pool, std::function<void()> on_end = {});

 private:
  // A response the connection owes: the request it answers and, once the
  // call has finished, its outcome.
  struct Owed {
    protocol::Request request;  // its ServiceMethod and Seq go back in the header
    Error error;                // set: an error response, body EmptyBody
    const codec::TypeInfo* reply_type = nullptr;
    std::unique_ptr<CallRecords> records;  // holds the reply until it is sent
    std::size_t request_bytes = 0;         // what the request took on the wire
  };

  asio::awaitable<void> Reader();
  // Holds `self` (this connection) until it ends.
  asio::awaitable<void> Writer(std::shared_ptr<ServerConnection> self);

  // Runs one decoder call on the bytes already received. When the decoder
  // then needs more input, DecodeAfterReading reads from the socket and
  // repeats the call until it does not.
  template <class DecoderCall>
  Error DecodeBuffered(const DecoderCall& decoder_call);
  asio::awaitable<Error> DecodeAfterReading(std::function<Error()> decoder_call);

  // The reader owes a response for `owed` from now on.
  void Owe(Owed& owed, std::uint64_t request_start);
  // Runs the call on the pool; its response joins the queue from there.
  void CallOnPool(Owed owed, MethodLookup found);
  // A call on the pool has finished: its response joins the queue and the
  // writer is woken. The reader queues its own responses and wakes the writer
  // only before it waits, so that it sends them all in one write.
  void Finished(Owed owed);
  void WakeWriter();
  // True while the reader must not read another request.
  bool OwesTooMuch() const;

  // Why a response could not be encoded: which part, and the encoder's text.
  struct EncodingFailure {
    std::string_view what;
    Error error;
  };
  // Encodes the first `batch` responses of the queue into the write buffer,
  // up to the first that cannot be encoded.
  EncodingFailure Encode(std::size_t batch);
  // Encodes the body of a response: the reply record, or EmptyBody for an
  // error response.
  Error EncodeBody(const Owed& owed);
  // The first `batch` responses of the queue have been written, or failed.
  void Answered(std::size_t batch);
  // Writes the pending bytes of the write buffer to the socket: at once when
  // the socket takes them all, else waiting until it has.
  asio::awaitable<void> Flush();
  // Writes what the socket takes at once; true when nothing is left pending
  // (all written, or the buffer keeps a failure).
  bool WriteAtOnce();
  // Fills gather_ with the runs of the write buffer's pending bytes.
  void GatherPending();
  // Encoding failure: send what is buffered, report, close.
  asio::awaitable<void> EncodingFailed(std::string_view what, const Error& error);
  void CloseOnce();

  asio::ip::tcp::socket socket_;
  Strand strand_;
  const ServiceTable& table_;
  asio::thread_pool& call_pool_;

  // The reader's.
  ReceiveBuffer receive_;
  codec::StreamDecoder decoder_;
  std::size_t pool_calls_ = 0;   // calls whose operation runs on the call pool
  bool last_read_full_ = false;  // the last socket read filled its room
  // Where the first bytes of a request land while the connection waits with
  // nothing buffered (so an idle connection holds no read buffer).
  std::array<std::uint8_t, 64> landing_{};

  // The writer's.
  WriteBuffer write_buffer_;
  codec::StreamEncoder encoder_;
  std::vector<asio::const_buffer> gather_;  // the runs of one socket write

  // Shared by both, on the strand.
  std::vector<Owed> ready_;        // finished responses, in finishing order
  std::size_t owed_ = 0;           // responses owed: read and not yet written
  std::size_t owed_bytes_ = 0;     // bytes of the requests behind them
  std::size_t unsent_bytes_ = 0;   // copied bytes the writer waits to send
  bool reading_ended_ = false;
  bool closed_ = false;
  WakeSignal writer_wake_;  // rung when a response is ready or reading ended
  WakeSignal reader_wake_;  // rung when responses have been written
};

}  // namespace velmorin::callserver
