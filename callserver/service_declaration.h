// How a service declares itself to the ServiceTable, and AddService.
//
// A service class declares its name and its methods once, next to the class,
// with a constexpr function found by argument-dependent lookup:
//
//   constexpr auto DescribeService(callserver::ServiceTag<ChatServer>) {
//     return callserver::Service<ChatServer>(
//         "ChatServer",
//         callserver::Method<&ChatServer::SendMessage>("SendMessage"),
//         callserver::Method<&ChatServer::GetHistory>("GetHistory"));
//   }
//
// AddService keeps the declared methods that pass all of these tests and
// leaves the others out silently (no compile error, nothing printed):
//   1. the method name begins with an upper-case letter;
//   2. the member function takes exactly two parameters;
//   3. the argument's type, with a pointer or reference removed, is a type
//      the codec can carry and is built-in, unnamed, or a record whose name
//      begins with an upper-case letter;
//   4. the reply is taken by non-const reference (or pointer), so that the
//      method fills the caller's record;
//   5. the reply's type passes test 3;
//   6. the result type is exactly Error.
// Tests 2, 4 and 6 (and the codec part of 3 and 5) are decided from the
// member-function pointer's type at compile time; the name tests run when the
// service is entered. A member function may be plain, const, noexcept or
// lvalue-ref-qualified. When two declared methods share a name, the first one
// that passes is kept.
//
// A method may name a second member function that tries the same operation
// without waiting, for callers that must never block (the connection's I/O
// threads):
//
//   callserver::Method<&ChatServer::GetHistory, &ChatServer::TryGetHistory>("GetHistory")
//
// It takes the same argument and reply parameters plus an Error& for the
// result, and returns true when it ran, false (having done nothing) when it
// would have had to wait; the caller then calls the method itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "callserver/service_table.h"
#include "codec/type_info.h"

namespace velmorin::callserver {

template <class S>
struct ServiceTag {};

// One declared method: the member function, its optional attempt that never
// waits, and its name.
template <auto Member, auto TryMember = nullptr>
struct MethodDecl {
  std::string_view name;
};

template <auto Member, auto TryMember = nullptr>
constexpr MethodDecl<Member, TryMember> Method(std::string_view name) {
  return MethodDecl<Member, TryMember>{name};
}

// A declared service: its name (the bare class name) and its methods.
template <class S, class... Methods>
struct ServiceDecl {
  std::string_view name;
  std::tuple<Methods...> methods;
};

template <class S, class... Methods>
constexpr ServiceDecl<S, Methods...> Service(std::string_view name, Methods... methods) {
  return ServiceDecl<S, Methods...>{name, std::tuple<Methods...>(methods...)};
}

namespace detail {

// Whether values of T can travel in the value stream: the kinds codec::TypeOf
// accepts (asking TypeOf itself about any other type is a compile error).
template <class T>
constexpr bool IsCodecValue() {
  using U = std::remove_cv_t<T>;
  if constexpr (codec::DeclaredRecord<U> || codec::DeclaredList<U>) {
    return true;
  } else if constexpr (std::is_arithmetic_v<U> || std::is_same_v<U, std::string>) {
    return true;
  } else if constexpr (codec::detail::IsVector<U>::value) {
    return IsCodecValue<typename codec::detail::IsVector<U>::Elem>();
  } else if constexpr (codec::detail::IsOptional<U>::value) {
    return IsCodecValue<typename codec::detail::IsOptional<U>::Elem>();
  } else {
    return false;
  }
}

// The argument parameter: by value, by reference or by pointer.
template <class P>
struct ArgParam {
  using Bare = std::remove_cvref_t<P>;
  static constexpr bool by_pointer = std::is_pointer_v<Bare> && !std::is_reference_v<P>;
  using Record =
      std::remove_cv_t<std::conditional_t<by_pointer, std::remove_pointer_t<Bare>, Bare>>;
  static constexpr bool passable =
      by_pointer || std::is_lvalue_reference_v<P> || std::is_constructible_v<Bare, Record&&>;
  static constexpr bool ok = !std::is_pointer_v<Record> && IsCodecValue<Record>() && passable;

  static decltype(auto) Pass(Record& record) {
    if constexpr (by_pointer) {
      return &record;
    } else if constexpr (std::is_lvalue_reference_v<P>) {
      return (record);
    } else {
      return std::move(record);
    }
  }
};

// The reply parameter: by non-const lvalue reference or pointer to non-const.
template <class P>
struct ReplyParam {
  static constexpr bool by_reference =
      std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>>;
  static constexpr bool by_pointer =
      std::is_pointer_v<P> && !std::is_const_v<std::remove_pointer_t<P>>;
  using Record = std::remove_cv_t<
      std::conditional_t<by_pointer, std::remove_pointer_t<P>, std::remove_reference_t<P>>>;
  static constexpr bool ok =
      (by_reference || by_pointer) && !std::is_pointer_v<Record> && IsCodecValue<Record>();

  static decltype(auto) Pass(Record& record) {
    if constexpr (by_pointer) {
      return &record;
    } else {
      return (record);
    }
  }
};

template <class S, class C, class R, class A, class P, bool kConst>
struct MemberShape {
  static constexpr bool ok = std::is_convertible_v<S*, std::conditional_t<kConst, const C, C>*> &&
                             std::is_same_v<R, Error> && ArgParam<A>::ok && ReplyParam<P>::ok;
  using Arg = ArgParam<A>;
  using Reply = ReplyParam<P>;
};

// Whether F, the type of a declared member, is a callable method of S.
template <class S, class F>
struct MethodShape {
  static constexpr bool ok = false;
};
template <class S, class C, class R, class A, class P>
struct MethodShape<S, R (C::*)(A, P)> : MemberShape<S, C, R, A, P, false> {};
template <class S, class C, class R, class A, class P>
struct MethodShape<S, R (C::*)(A, P) noexcept> : MemberShape<S, C, R, A, P, false> {};
template <class S, class C, class R, class A, class P>
struct MethodShape<S, R (C::*)(A, P)&> : MemberShape<S, C, R, A, P, false> {};
template <class S, class C, class R, class A, class P>
struct MethodShape<S, R (C::*)(A, P)& noexcept> : MemberShape<S, C, R, A, P, false> {};
template <class S, class C, class R, class A, class P>
struct MethodShape<S, R (C::*)(A, P) const> : MemberShape<S, C, R, A, P, true> {};
template <class S, class C, class R, class A, class P>
struct MethodShape<S, R (C::*)(A, P) const noexcept> : MemberShape<S, C, R, A, P, true> {};
template <class S, class C, class R, class A, class P>
struct MethodShape<S, R (C::*)(A, P) const&> : MemberShape<S, C, R, A, P, true> {};
template <class S, class C, class R, class A, class P>
struct MethodShape<S, R (C::*)(A, P) const& noexcept> : MemberShape<S, C, R, A, P, true> {};

template <class A, class R>
class TypedCallRecords final : public CallRecords {
 public:
  void* args() override { return &args_record; }
  const void* reply() const override { return &reply_record; }
  void Clear() override {
    args_record = A{};
    reply_record = R{};
  }

  A args_record{};
  R reply_record{};
};

template <class A, class R>
std::unique_ptr<CallRecords> NewCall() {
  return std::make_unique<TypedCallRecords<A, R>>();
}

template <class S, auto Member>
Error Invoke(void* service, CallRecords& call) {
  using Shape = MethodShape<S, decltype(Member)>;
  using Arg = typename Shape::Arg;
  using Reply = typename Shape::Reply;
  auto& records =
      static_cast<TypedCallRecords<typename Arg::Record, typename Reply::Record>&>(call);
  return (static_cast<S*>(service)->*Member)(Arg::Pass(records.args_record),
                                             Reply::Pass(records.reply_record));
}

template <class S, auto Member, auto TryMember>
bool TryInvoke(void* service, CallRecords& call, Error& result) {
  using Shape = MethodShape<S, decltype(Member)>;
  using Arg = typename Shape::Arg;
  using Reply = typename Shape::Reply;
  auto& records =
      static_cast<TypedCallRecords<typename Arg::Record, typename Reply::Record>&>(call);
  return (static_cast<S*>(service)->*TryMember)(Arg::Pass(records.args_record),
                                                Reply::Pass(records.reply_record), result);
}

// The attempt of a method, when it has one of the right shape.
template <class S, auto Member, auto TryMember>
constexpr auto TryInvokerOf() -> bool (*)(void*, CallRecords&, Error&) {
  if constexpr (std::is_same_v<decltype(TryMember), std::nullptr_t>) {
    return nullptr;
  } else {
    using Shape = MethodShape<S, decltype(Member)>;
    using Arg = typename Shape::Arg;
    using Reply = typename Shape::Reply;
    static_assert(std::is_same_v<decltype((std::declval<S&>().*TryMember)(
                                     Arg::Pass(std::declval<typename Arg::Record&>()),
                                     Reply::Pass(std::declval<typename Reply::Record&>()),
                                     std::declval<Error&>())),
                                 bool>,
                  "an attempt takes the method's parameters and an Error&, and returns bool");
    return &TryInvoke<S, Member, TryMember>;
  }
}

// Built-in and unnamed types have an empty name; an optional is looked through.
inline bool IsExportedOrUnnamed(const codec::TypeInfo& type) {
  const codec::TypeInfo* t = &type;
  while (t->kind == codec::Kind::kOptional) t = &t->elem();
  return t->name.empty() || codec::IsExportedName(t->name);
}

template <class S, auto Member, auto TryMember>
void AddMethod(ServiceEntry& entry, MethodDecl<Member, TryMember> decl) {
  using Shape = MethodShape<S, decltype(Member)>;
  if constexpr (Shape::ok) {
    using ArgRecord = typename Shape::Arg::Record;
    using ReplyRecord = typename Shape::Reply::Record;
    const codec::TypeInfo& args = codec::TypeOf<ArgRecord>();
    const codec::TypeInfo& reply = codec::TypeOf<ReplyRecord>();
    if (!codec::IsExportedName(decl.name) || !IsExportedOrUnnamed(args) ||
        !IsExportedOrUnnamed(reply)) {
      return;
    }
    std::string name(decl.name);
    entry.methods.try_emplace(
        name, MethodEntry{name, &args, &reply, &NewCall<ArgRecord, ReplyRecord>, &Invoke<S, Member>,
                          TryInvokerOf<S, Member, TryMember>()});
  }
}

}  // namespace detail

template <class S>
Error ServiceTable::AddService(S& service) {
  const auto decl = DescribeService(ServiceTag<std::remove_cv_t<S>>{});
  std::string name(decl.name);
  if (!codec::IsExportedName(name)) {
    return Refuse("rpc: service name does not begin with an upper-case letter: " + name);
  }
  ServiceEntry entry;
  entry.name = name;
  entry.object = const_cast<void*>(static_cast<const void*>(std::addressof(service)));
  std::apply([&entry](auto... methods) { (detail::AddMethod<S>(entry, methods), ...); },
             decl.methods);
  if (entry.methods.empty()) return Refuse("rpc: service has no callable method: " + name);
  return Insert(std::move(entry));
}

// Enters `service` into the table of this process.
template <class S>
Error AddService(S& service) {
  return ServiceTable::Process().AddService(service);
}

}  // namespace velmorin::callserver
