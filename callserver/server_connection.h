// Serves remote calls on one accepted connection, from its first byte until
// it is closed.
//
// A connection is a state machine driven by the event loop that owns it (see
// event_loop.h): the loop hands it the bytes that arrive, the results of its
// sends and the calls that come back from the call pool, all on the loop's
// thread. Nothing of it is shared with another thread except the records of a
// call while that call runs on the pool.
//
// Reading: requests are decoded one after another from the bytes received so
// far: a Request header, then the argument record of the method it names. A
// value whose bytes have not all arrived is decoded again once they have.
// A call that can run without waiting (MethodEntry::try_invoke, such as
// reading the chat history when no writer holds or wants its lock) runs at
// once on the loop, unless an earlier call of the connection is still
// running on the call pool (so a GetHistory sent right after a SendMessage
// never overtakes it); every other call runs on the call pool, since the chat
// operations block on their lock and on standard output. A failed lookup or
// argument is answered with an error response whose body is EmptyBody.
// Finished responses queue in the order in which they finished.
//
// Writing: the connection alone owns its StreamEncoder and write buffer. When
// the loop flushes it (once per turn), it encodes every response waiting, in
// queue order (type descriptions go out once per stream, before the first
// value that needs them), and sends them all in one gathered send; a short
// send is finished before the next batch. A long history goes out straight
// from the history's storage: the reply record that holds it lives until its
// bytes are written. A response that cannot be encoded sends what was
// buffered, has one standard-error line written (on the call pool, as console
// writes may block) and closes the connection. A failed send makes every
// later response of the connection fail at once, silently.
//
// Backpressure: a connection owes a response for every request it has read.
// While it owes kMaxOwedResponses responses, or the requests behind them and
// the bytes it still has to send hold kMaxOwedBytes, it reads nothing more
// from its socket. A peer that pipelines calls without reading its responses
// is thus slowed by the network's flow control, and only that peer. Every
// request that has been read is still carried out and answered.
//
// Ending: when a header cannot be read, reading stops; once every owed
// response has been written (or has failed), the connection is closed, and
// the loop destroys it when its back end holds nothing of it any more.
//
// Steady state: once a connection has made a call, the calls that follow
// allocate nothing on the heap: the method name is read into the storage of
// the last one, the argument and reply records of the last call of the same
// method are used again, the header is encoded from one record, and write
// storage comes from the loop's spares.
//
// Memory: an idle connection holds its decoder's and encoder's records of
// the types seen on its stream (the descriptions it received are the
// process's shared copies, see codec/shared_descriptions.h, and the plan
// that reads descriptions is one for the process) and nothing else: no read buffer (bytes are
// decoded where the back end received them, and only the unread tail of a
// request is kept), no write storage.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "callserver/io_backend.h"
#include "callserver/receive_buffer.h"
#include "callserver/service_table.h"
#include "callserver/write_buffer.h"
#include "codec/stream_decoder.h"
#include "codec/stream_encoder.h"
#include "protocol/call_headers.h"

namespace velmorin::callserver {

class EventLoop;

// The fixed texts of the standard-error line written when a response cannot
// be encoded; the line is the local time, this text, a blank and the
// encoder's error text.
inline constexpr std::string_view kHeaderEncodingFailed = "cannot encode response header:";
inline constexpr std::string_view kBodyEncodingFailed = "cannot encode reply body:";

// A response a connection owes: the request it answers and, once the call has
// finished, its outcome.
struct OwedResponse {
  protocol::Request request;  // its ServiceMethod and Seq go back in the header
  Error error;                // set: an error response, body EmptyBody
  const codec::TypeInfo* reply_type = nullptr;
  const MethodEntry* method = nullptr;   // the method called, once found
  std::unique_ptr<CallRecords> records;  // holds the reply until it is sent
  std::size_t request_bytes = 0;         // what the request took on the wire
};

class ServerConnection {
 public:
  // Responses a connection may owe before it stops reading.
  static constexpr std::size_t kMaxOwedResponses = 128;
  // Bytes of owed requests and of unsent responses before it stops reading.
  static constexpr std::size_t kMaxOwedBytes = 1024 * 1024;

  // Takes over the connected socket `fd`; served by `loop` with the calls of
  // `table`, which must outlive it.
  ServerConnection(int fd, const ServiceTable& table, EventLoop& loop);
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  Channel& channel() { return channel_; }

  // Events, from the loop, on its thread.
  void Start();
  void Received(codec::Bytes bytes);
  void ReceiveEnded(int error);
  void Sent(long result);
  void Released();
  // A call that ran on the pool has finished.
  void CallFinished(OwedResponse owed);
  // The encoding-failure line has been written.
  void FailureReported();
  // Sends what is ready; the loop calls it once per turn for a connection
  // that asked for it (wants_flush).
  void Flush();
  bool wants_flush() const { return wants_flush_; }
  void set_wants_flush(bool on) { wants_flush_ = on; }

  // True once the connection has been closed, owes nothing and its back end
  // holds nothing of it: the loop may destroy it.
  bool Finished() const;

  // Moving to another loop. A connection that is still reading may be
  // chosen (Movable); its loop stops its receiving, lets it finish what it
  // has read, and hands it over once it is quiet: not held back, with no
  // call running, nothing owed, nothing being sent, and nothing of it left
  // with the back end. Whatever it keeps of a request still arriving moves
  // with it; the new loop calls ArriveAt on its own thread. A connection
  // whose reading ends meanwhile stays (StayAfterAll) and ends where it is.
  bool Movable() const;
  bool Quiet() const;
  bool moving() const { return moving_; }
  void set_moving(bool on) { moving_ = on; }
  void StayAfterAll();
  void ArriveAt(EventLoop& loop);

 private:
  // Where the reading of a request stands.
  enum class Stage : std::uint8_t { kHeader, kArguments, kSkipArgument };

  // Decodes and starts requests from the bytes received, as far as they go
  // and backpressure allows.
  void Parse();
  // One step of reading; false when it needs more bytes or reading ended.
  bool Step();
  void EndReading();
  // The connection owes a response for current_ from now on.
  void Owe();
  void Ready(OwedResponse owed);
  bool OwesTooMuch() const;
  // Reads again after backpressure, when it allows.
  void ResumeIfAllowed();

  // Why a response could not be encoded: which part, and the encoder's text.
  struct EncodingFailure {
    std::string_view what;
    Error error;
  };
  EncodingFailure Encode(std::size_t batch);
  Error EncodeBody(const OwedResponse& owed);
  // The send of `result` bytes (or a negated errno value) finished.
  void ApplySent(long result);
  // The batch being written has been written, or has failed.
  void BatchDone();
  void GatherPending();
  // Keeps what an answered response holds for the next request to use.
  void Recycle(OwedResponse& answered);
  void CloseOnce();
  // Closes once reading has ended and nothing is owed.
  void MaybeEnd();

  const ServiceTable& table_;
  EventLoop* loop_;  // the loop that serves it now
  Channel channel_;

  // Reading.
  ReceiveBuffer receive_;
  codec::StreamDecoder decoder_;
  Stage stage_ = Stage::kHeader;
  OwedResponse current_;  // the request being read
  MethodLookup found_;    // its method
  std::uint64_t request_start_ = 0;
  std::size_t pool_calls_ = 0;  // calls whose operation runs on the call pool
  bool paused_ = false;         // not reading because of backpressure
  bool reading_ended_ = false;

  // Reused from one request to the next, so that a connection's calls
  // allocate nothing once it has made one: the storage of the last method
  // name read, and the records of the last call answered, made fresh.
  std::string spare_name_;
  std::unique_ptr<CallRecords> spare_records_;
  const MethodEntry* spare_method_ = nullptr;

  // Writing.
  WriteBuffer write_buffer_;
  protocol::Response header_;  // the header being encoded
  codec::StreamEncoder encoder_;
  std::vector<iovec> gather_;  // the runs of one send
  std::size_t batch_ = 0;      // responses being written: the first of ready_
  bool sending_ = false;       // a send waits for the kernel
  bool failing_ = false;       // the batch being written holds an encoding failure
  bool reporting_ = false;     // its line is being written on the pool
  EncodingFailure failure_;
  bool wants_flush_ = false;
  bool moving_ = false;  // its loop is handing it to another

  std::vector<OwedResponse> ready_;  // finished responses, in finishing order
  std::size_t owed_ = 0;             // responses owed: read and not yet written
  std::size_t owed_bytes_ = 0;       // bytes of the requests behind them
  bool closed_ = false;
  bool released_ = false;
};

}  // namespace velmorin::callserver
