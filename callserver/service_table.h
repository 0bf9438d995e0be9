// The table that turns a request name such as "ChatServer.SendMessage" into
// the operation that serves it.
//
// A service declares itself next to its class, found by argument-dependent
// lookup (callserver/service_declaration.h has the templates):
//
//   constexpr auto DescribeService(callserver::ServiceTag<ChatServer>) {
//     return callserver::Service<ChatServer>(
//         "ChatServer",
//         callserver::Method<&ChatServer::SendMessage>("SendMessage"),
//         callserver::Method<&ChatServer::GetHistory>("GetHistory"));
//   }
//
// A method is callable when its name begins with an upper-case letter, it takes
// an argument record (usually by const reference) and a reply record (by
// non-const reference or pointer, so that it fills the caller's record), both
// of exported, unnamed or built-in types, and returns an Error. Methods failing
// these tests are left out silently (service_declaration.h has the details).
//
// Names are exact byte strings: case matters and nothing is trimmed. A request
// name is split at its last "."; the three lookup failures give the texts
// below followed by the whole request name as received.
//
// Ownership: the table refers to each service object and never owns it; the
// object must outlive the table. Entries are never removed or replaced, so the
// pointers in a MethodLookup stay valid for the table's life.
//
// Thread safety: lookups from any number of threads with no lock held by the
// caller (they read an immutable snapshot published atomically); AddService
// is atomic with respect to lookups and other inserts.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "codec/error.h"
#include "codec/type_info.h"

namespace velmorin::callserver {

// The fresh argument and reply records of one call, made by
// MethodEntry::new_call; only the same entry's operation may run on them.
class CallRecords {
 public:
  virtual ~CallRecords() = default;
  virtual void* args() = 0;
  virtual const void* reply() const = 0;
  // Makes the records fresh again, every field zero or empty, so that a
  // connection can use them for its next call of the same method.
  virtual void Clear() = 0;
};

struct MethodEntry {
  std::string name;
  const codec::TypeInfo* args_type = nullptr;
  const codec::TypeInfo* reply_type = nullptr;
  // Fresh records, every field zero or empty.
  std::unique_ptr<CallRecords> (*new_call)() = nullptr;
  // Runs the operation on the service object with the call's records.
  Error (*invoke)(void* service, CallRecords& call) = nullptr;
  // Optional: runs the operation only if it can do so without waiting (for a
  // lock, say), setting `result`; false when it would have to wait, nothing
  // done. Lets the connection answer such calls without handing them to
  // another thread.
  bool (*try_invoke)(void* service, CallRecords& call, Error& result) = nullptr;
};

struct ServiceEntry {
  std::string name;
  void* object = nullptr;  // the service object, shared by every call
  std::map<std::string, MethodEntry, std::less<>> methods;
};

struct MethodLookup {
  const ServiceEntry* service = nullptr;
  const MethodEntry* method = nullptr;
  Error error;  // set when the lookup failed
};

class ServiceTable {
 public:
  ServiceTable();
  ~ServiceTable();
  ServiceTable(const ServiceTable&) = delete;
  ServiceTable& operator=(const ServiceTable&) = delete;

  // The table of this process (never destroyed).
  static ServiceTable& Process();

  // Enters `service` under its declared name with its callable methods.
  // Fails (and prints a line on standard error) when the name does not begin
  // with an upper-case letter or no method is callable; fails with
  // "rpc: service already defined: " + name, printing nothing and keeping the
  // first entry, when the name is taken.
  template <class S>
  Error AddService(S& service);  // defined in service_declaration.h

  // Finds the method for a request name, or fails with one of the dispatch
  // texts ("rpc: service/method request ill-formed: ", "rpc: can't find
  // service ", "rpc: can't find method "), followed by the whole name.
  MethodLookup FindMethod(std::string_view request_name) const;

  // Calls the looked-up method with records made by its own new_call. A failed
  // lookup gives back its error.
  static Error Call(const MethodLookup& found, CallRecords& call);
  // As Call when the method can run without waiting (true, `result` set);
  // false, nothing done, when it would wait or offers no such attempt.
  static bool TryCall(const MethodLookup& found, CallRecords& call, Error& result);

 private:
  // Prints `text` as a standard-error line and returns it as the error.
  static Error Refuse(std::string text);
  // Inserts `entry` unless its name is taken.
  Error Insert(ServiceEntry entry);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmorin::callserver
