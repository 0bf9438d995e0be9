#include "callserver/service_table.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "callserver/console.h"

namespace velmorin::callserver {

namespace {

constexpr std::string_view kIllFormed = "rpc: service/method request ill-formed: ";
constexpr std::string_view kNoService = "rpc: can't find service ";
constexpr std::string_view kNoMethod = "rpc: can't find method ";

Error DispatchError(std::string_view fixed, std::string_view request_name) {
  std::string text;
  text.reserve(fixed.size() + request_name.size());
  text.append(fixed).append(request_name);
  return Error::Text(std::move(text));
}

}  // namespace

// Lookups read the current snapshot, an immutable map published through an
// atomic pointer; an insert builds a new snapshot under the insert lock and
// publishes it. Snapshots and entries are kept until the table is destroyed,
// so a reader never sees one freed under it (the table gains an entry once per
// service, so this costs next to nothing).
struct ServiceTable::Impl {
  using Snapshot = std::map<std::string, const ServiceEntry*, std::less<>>;

  Impl() {
    published.push_back(std::make_unique<const Snapshot>());
    current.store(published.back().get(), std::memory_order_release);
  }

  std::atomic<const Snapshot*> current{nullptr};
  std::mutex insert_lock;  // guards the two vectors and serialises inserts
  std::vector<std::unique_ptr<const Snapshot>> published;
  std::vector<std::unique_ptr<const ServiceEntry>> entries;
};

ServiceTable::ServiceTable() : impl_(std::make_unique<Impl>()) {}
ServiceTable::~ServiceTable() = default;

ServiceTable& ServiceTable::Process() {
  // Never destroyed: connections may still look methods up while the process
  // exits.
  static ServiceTable* table = new ServiceTable;
  return *table;
}

MethodLookup ServiceTable::FindMethod(std::string_view request_name) const {
  MethodLookup found;
  std::size_t dot = request_name.rfind('.');
  if (dot == std::string_view::npos) {
    found.error = DispatchError(kIllFormed, request_name);
    return found;
  }
  std::string_view service_name = request_name.substr(0, dot);
  std::string_view method_name = request_name.substr(dot + 1);

  const Impl::Snapshot& services = *impl_->current.load(std::memory_order_acquire);
  auto service = services.find(service_name);
  if (service == services.end()) {
    found.error = DispatchError(kNoService, request_name);
    return found;
  }
  auto method = service->second->methods.find(method_name);
  if (method == service->second->methods.end()) {
    found.error = DispatchError(kNoMethod, request_name);
    return found;
  }
  found.service = service->second;
  found.method = &method->second;
  return found;
}

Error ServiceTable::Call(const MethodLookup& found, CallRecords& call) {
  if (found.service == nullptr || found.method == nullptr) return found.error;
  return found.method->invoke(found.service->object, call);
}

bool ServiceTable::TryCall(const MethodLookup& found, CallRecords& call, Error& result) {
  if (found.service == nullptr || found.method == nullptr || found.method->try_invoke == nullptr) {
    return false;
  }
  return found.method->try_invoke(found.service->object, call, result);
}

Error ServiceTable::Refuse(std::string text) {
  WriteTimestampedStderrLine(text);
  return Error::Text(std::move(text));
}

Error ServiceTable::Insert(ServiceEntry entry) {
  std::lock_guard<std::mutex> hold(impl_->insert_lock);
  const Impl::Snapshot& old = *impl_->current.load(std::memory_order_relaxed);
  if (old.find(entry.name) != old.end()) {
    return Error::Text("rpc: service already defined: " + entry.name);
  }
  // Allocate everything first, so a failure leaves the table as it was.
  auto owned = std::make_unique<const ServiceEntry>(std::move(entry));
  auto next = std::make_unique<Impl::Snapshot>(old);
  next->emplace(owned->name, owned.get());
  impl_->entries.reserve(impl_->entries.size() + 1);
  impl_->published.reserve(impl_->published.size() + 1);
  impl_->entries.push_back(std::move(owned));
  impl_->published.push_back(std::move(next));
  impl_->current.store(impl_->published.back().get(), std::memory_order_release);
  return {};
}

}  // namespace velmorin::callserver
