// The process-wide numbering of local types and their wire descriptions.
//
// Identifiers 1..8 are the built-in kinds, 16..24 the description records;
// the program's own types are numbered from 64 in the order in which the
// process first needs them, and never change afterwards. A record takes its
// identifier before the types of its fields, a list after its element.
//
// Thread safety: Resolve of a type that already has an entry takes no lock
// (it reads an immutable snapshot published atomically); building new entries
// takes the registry lock. NameOf takes the registry lock. The lock is never
// held while bytes are written anywhere.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/description_records.h"
#include "codec/type_info.h"

namespace velmorin::codec {

// The registry's entry for one local type.
struct RegisteredType {
  TypeId id = 0;
  std::string name;             // wire name, fixed when the type was first built
  const TypeInfo* type = nullptr;
  bool builtin = false;         // a built-in kind: never described
  TypeDescription description;  // the description sent for it (not for builtins)
};

class TypeRegistry {
 public:
  TypeRegistry();  // built-in kinds and description records only, next id 64
  ~TypeRegistry();
  TypeRegistry(const TypeRegistry&) = delete;
  TypeRegistry& operator=(const TypeRegistry&) = delete;

  // The registry of this process, shared by every stream.
  static TypeRegistry& Process();

  // The entry of `type` (references followed), building it and every type it
  // refers to that has none yet. A type first built here is named as the type
  // of a top-level value. The reference stays valid for the registry's life.
  const RegisteredType& Resolve(const TypeInfo& type);

  // Rendering of the type that holds `id` in this process, e.g.
  // "SendMessageReply = struct { Success bool; History []Message = struct {
  // Sender string; Content string; }; }" (one line); "<nil>" when no type
  // holds it; "_reserved1" for 9..15.
  std::string NameOf(TypeId id) const;

  // The built-in description of a description record (16..24 except 22, the
  // field list, which has a List member), or null for any other identifier.
  static const TypeDescription* BuiltinDescription(TypeId id);

 private:
  struct Snapshot;
  struct Impl;
  Impl* impl_;
};

}  // namespace velmorin::codec
