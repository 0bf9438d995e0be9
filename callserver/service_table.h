// The table that turns a request name such as "ChatServer.SendMessage" into
// the operation that serves it.
//
// A service declares itself next to its class, found by argument-dependent
// lookup:
//
//   constexpr auto DescribeService(callserver::ServiceTag<ChatServer>) {
//     return callserver::Service<ChatServer>(
//         "ChatServer",
//         callserver::Method<&ChatServer::SendMessage>("SendMessage"),
//         callserver::Method<&ChatServer::GetHistory>("GetHistory"));
//   }
//
// A method is callable when its name begins with an upper-case letter, it takes
// an argument record (by const reference) and a reply record (by reference, so
// that it fills the caller's record), both of exported or built-in types, and
// returns an Error. Methods failing these tests are left out silently.
//
// Thread safety: lookups from any number of threads with no lock held by the
// caller; AddService is atomic with respect to lookups and other inserts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "codec/error.h"
#include "codec/type_info.h"

namespace velmorin::callserver {

// The fresh argument and reply records of one call.
class CallRecords {
 public:
  virtual ~CallRecords() = default;
  virtual void* args() = 0;
  virtual const void* reply() const = 0;
};

struct MethodEntry;
struct ServiceEntry;

struct MethodEntry {
  std::string name;
  const codec::TypeInfo* args_type = nullptr;
  const codec::TypeInfo* reply_type = nullptr;
  // Fresh records, every field zero or empty.
  std::unique_ptr<CallRecords> (*new_call)() = nullptr;
  // Runs the operation on the service object with the call's records.
  Error (*invoke)(void* service, CallRecords& call) = nullptr;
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

  // The table of this process.
  static ServiceTable& Process();

  template <class S>
  Error AddService(S& service);  // defined in service_declaration.h

  // Finds the method for a request name, or fails with one of the dispatch
  // texts ("rpc: service/method request ill-formed: ", "rpc: can't find
  // service ", "rpc: can't find method "), followed by the whole name.
  MethodLookup FindMethod(std::string_view request_name) const;

  // Calls the looked-up method with the call's records.
  static Error Call(const MethodLookup& found, CallRecords& call);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmorin::callserver
