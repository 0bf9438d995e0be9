// How local types declare themselves to the codec.
//
// Every type that travels has one static `TypeInfo`, reached with
// `TypeOf<T>()`. Its address is the type's identity in the process: the type
// registry, the encoder and the decoder key their tables on it.
//
// Built-in kinds need no declaration: bool, the fixed-width integers,
// float/double, std::string (text), std::vector<std::uint8_t> (byte string),
// std::vector<T> (list), std::optional<T> (a reference that may be absent).
//
// A record declares itself with one constexpr function found by argument
// dependent lookup, next to the record:
//
//   struct Message { std::string Sender; std::string Content; };
//   constexpr auto DescribeRecord(codec::Tag<Message>) {
//     return codec::Record<Message>("shared", "Message",
//                                   codec::Field<&Message::Sender>("Sender"),
//                                   codec::Field<&Message::Content>("Content"));
//   }
//
// giving the package, the declared name (empty for an unnamed record) and the
// fields in declaration order with name, type and accessor. Fields whose name
// does not begin with an upper-case letter may be declared; they never travel.
//
// A class that behaves as a list of some element type without being a
// std::vector declares itself with `DescribeList(codec::Tag<T>)` returning
// `codec::List<T, Elem>(ops...)`.
//
// Nothing here allocates or locks; every TypeInfo is constant data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velmorin::codec {

enum class Kind : std::uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat,
  kComplex,
  kBytes,
  kString,
  kInterface,
  kRecord,
  kList,
  kArray,
  kMap,
  kOptional,
};

struct TypeInfo;
using TypeRef = const TypeInfo& (*)();

struct FieldInfo {
  std::string_view name;
  TypeRef type;
  void* (*get)(void* record);
  const void* (*get_const)(const void* record);
};

// Receives one run of pre-encoded list elements (see ListOps).
using ElementRunVisitor = void (*)(void* context, std::span<const std::uint8_t> run);

// Operations on a list value, type-erased.
struct ListOps {
  std::size_t (*size)(const void* list) = nullptr;
  const void* (*at)(const void* list, std::size_t index) = nullptr;
  void (*clear)(void* list) = nullptr;
  void (*reserve)(void* list, std::size_t count) = nullptr;
  void* (*append)(void* list) = nullptr;  // appends a zero element, returns it
  // Optional, for a list that keeps its elements already encoded: when it can,
  // calls `visit` with consecutive runs of bytes whose concatenation is every
  // element of the list, in order, each written in full exactly as the
  // encoder writes a list element, and returns true; otherwise calls nothing
  // and returns false. Element bytes hold no type identifier, so they are the
  // same on every stream. The runs stay valid and unchanged for as long as
  // the list value lives unchanged.
  bool (*encoded_elements)(const void* list, ElementRunVisitor visit, void* context) = nullptr;
  // Optional, for a list that counts its elements without keeping them (a
  // tool that only wants to know how many arrived): adds `count` elements
  // that the decoder read and checked in full, exactly as it reads an
  // element given by `append`, but did not store. Elements whose reading
  // stores nothing that could fail (records of texts, byte strings, booleans
  // and 64-bit numbers) then cost what passing over them costs.
  void (*add_unkept)(void* list, std::size_t count) = nullptr;
};

// Operations on a value that may be absent.
struct OptionalOps {
  const void* (*get)(const void* optional) = nullptr;  // null when absent
  void* (*emplace)(void* optional) = nullptr;          // present (zero if it was absent)
};

struct TypeInfo {
  Kind kind;
  std::string_view name;              // declared name; empty for unnamed types
  std::string_view package;           // package of a declared record
  std::size_t size;                   // bytes of one local value
  std::uint8_t bits;                  // width of an integer or floating-point kind
  std::span<const FieldInfo> fields;  // record fields in declaration order
  TypeRef elem;                       // list, optional
  ListOps list;
  OptionalOps optional;
};

template <class T>
struct Tag {};

// ---- record declarations -------------------------------------------------

template <class T, std::size_t N>
struct RecordDecl {
  std::string_view package;
  std::string_view name;
  std::array<FieldInfo, N> fields;
};

template <class T>
const TypeInfo& TypeOf();

namespace detail {
template <auto Member>
struct MemberTraits;
template <class C, class F, F C::*Member>
struct MemberTraits<Member> {
  using Class = C;
  using Field = F;
};
}  // namespace detail

template <auto Member>
constexpr FieldInfo Field(std::string_view name) {
  using Traits = detail::MemberTraits<Member>;
  using C = typename Traits::Class;
  using F = typename Traits::Field;
  return FieldInfo{
      name,
      &TypeOf<F>,
      [](void* record) -> void* { return &(static_cast<C*>(record)->*Member); },
      [](const void* record) -> const void* { return &(static_cast<const C*>(record)->*Member); },
  };
}

template <class T, class... Fields>
constexpr RecordDecl<T, sizeof...(Fields)> Record(std::string_view package, std::string_view name,
                                                  Fields... fields) {
  return RecordDecl<T, sizeof...(Fields)>{package, name, {fields...}};
}

template <class T>
concept DeclaredRecord = requires {
  DescribeRecord(Tag<T>{});
};

// ---- list declarations ---------------------------------------------------

template <class T, class Elem>
struct ListDecl {
  ListOps ops;
};

template <class T, class Elem>
constexpr ListDecl<T, Elem> List(ListOps ops) {
  return ListDecl<T, Elem>{ops};
}

template <class T>
concept DeclaredList = requires {
  DescribeList(Tag<T>{});
};

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {
  using Elem = E;
};

template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {
  using Elem = E;
};

template <class L, class Elem>
constexpr ListOps VectorOps() {
  return ListOps{
      [](const void* l) { return static_cast<const L*>(l)->size(); },
      [](const void* l, std::size_t i) -> const void* { return &(*static_cast<const L*>(l))[i]; },
      [](void* l) { static_cast<L*>(l)->clear(); },
      [](void* l, std::size_t n) { static_cast<L*>(l)->reserve(n); },
      [](void* l) -> void* { return &static_cast<L*>(l)->emplace_back(); },
  };
}

template <class T>
constexpr TypeInfo MakeTypeInfo() {
  if constexpr (std::is_same_v<T, bool>) {
    return TypeInfo{Kind::kBool, {}, {}, sizeof(T), 8, {}, nullptr, {}, {}};
  } else if constexpr (std::is_integral_v<T>) {
    return TypeInfo{std::is_signed_v<T> ? Kind::kInt : Kind::kUint,
                    {},
                    {},
                    sizeof(T),
                    static_cast<std::uint8_t>(sizeof(T) * 8),
                    {},
                    nullptr,
                    {},
                    {}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return TypeInfo{Kind::kFloat, {},      {}, sizeof(T), static_cast<std::uint8_t>(sizeof(T) * 8),
                    {},           nullptr, {}, {}};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return TypeInfo{Kind::kString, {}, {}, sizeof(T), 0, {}, nullptr, {}, {}};
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return TypeInfo{Kind::kBytes, {}, {}, sizeof(T), 0, {}, nullptr, {}, {}};
  } else if constexpr (IsVector<T>::value) {
    using E = typename IsVector<T>::Elem;
    return TypeInfo{Kind::kList, {}, {}, sizeof(T), 0, {}, &TypeOf<E>, VectorOps<T, E>(), {}};
  } else if constexpr (IsOptional<T>::value) {
    using E = typename IsOptional<T>::Elem;
    OptionalOps ops{
        [](const void* o) -> const void* {
          const auto& opt = *static_cast<const T*>(o);
          return opt ? &*opt : nullptr;
        },
        [](void* o) -> void* {
          auto& opt = *static_cast<T*>(o);
          if (!opt) opt.emplace();
          return &*opt;
        },
    };
    return TypeInfo{Kind::kOptional, {}, {}, sizeof(T), 0, {}, &TypeOf<E>, {}, ops};
  } else {
    static_assert(sizeof(T) == 0, "type is not declared to the codec");
    return {};
  }
}

template <class T, class E>
constexpr TypeRef ListElemRef(ListDecl<T, E>) {
  return &TypeOf<E>;
}

template <class T>
struct RecordStorage {
  static constexpr auto decl = DescribeRecord(Tag<T>{});
};

}  // namespace detail

template <class T>
const TypeInfo& TypeOf() {
  using U = std::remove_cv_t<T>;
  if constexpr (DeclaredRecord<U>) {
    static constexpr TypeInfo info{
        Kind::kRecord,
        detail::RecordStorage<U>::decl.name,
        detail::RecordStorage<U>::decl.package,
        sizeof(U),
        0,
        std::span<const FieldInfo>(detail::RecordStorage<U>::decl.fields),
        nullptr,
        {},
        {}};
    return info;
  } else if constexpr (DeclaredList<U>) {
    static constexpr TypeInfo info{Kind::kList,
                                   {},
                                   {},
                                   sizeof(U),
                                   0,
                                   {},
                                   detail::ListElemRef(DescribeList(Tag<U>{})),
                                   DescribeList(Tag<U>{}).ops,
                                   {}};
    return info;
  } else {
    static constexpr TypeInfo info = detail::MakeTypeInfo<U>();
    return info;
  }
}

// The type a reference (std::optional, to any depth) finally refers to;
// `type` itself when it is not a reference.
inline const TypeInfo& FollowReferences(const TypeInfo& type) {
  const TypeInfo* t = &type;
  while (t->kind == Kind::kOptional) t = &t->elem();
  return *t;
}

// True when `name` begins with an upper-case letter: the rule that decides
// whether a record field travels and whether a service or method is callable.
bool IsExportedName(std::string_view name);

// The name a local type has in error texts: "string", "uint64", "int32",
// "bool", "[]uint8", "shared.SendMessageArgs", "[]shared.Message", ...
std::string LocalTypeName(const TypeInfo& type);

}  // namespace velmorin::codec
