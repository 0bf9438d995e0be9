// The process-wide numbering of local types and their wire descriptions.
//
// Identifiers 1..8 are the built-in kinds, 9..15 reserved, 16..24 the
// description records; the program's own types are numbered from 64 in the
// order in which the process first needs them, and never change afterwards. A
// record takes its identifier before the types of its fields, a list after its
// element. A reference (std::optional) is followed everywhere: it has the
// entry of the type it refers to.
//
// Wire names are fixed when a type is first built: a top-level type carries
// its declared name ("" when it has none); a field's type its declared name or
// else its written form ("[]shared.Message"); a list element its declared
// name; an array element or a map key or element the empty name.
//
// Thread safety: Resolve of a type that already has an entry takes no lock
// (it reads an immutable snapshot published atomically); building new entries
// takes the registry lock. NameOf takes the registry lock. The lock is never
// held while bytes are written anywhere. Entries are never changed once
// published and live as long as the registry.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "codec/description_records.h"
#include "codec/type_info.h"

namespace velmorin::codec {

struct RegisteredType;

// A sent field of a registered record, in wire field order.
struct RegisteredField {
  const FieldInfo* info = nullptr;       // the local field
  const TypeInfo* local = nullptr;       // its declared type (may be a reference)
  const TypeInfo* target = nullptr;      // that type with references followed
  const RegisteredType* type = nullptr;  // entry of `target`
};

// The registry's entry for one local type.
struct RegisteredType {
  TypeId id = 0;     // 0: a kind this codec cannot number (never sent)
  std::string name;  // wire name, fixed when the type was first built
  Kind kind = Kind::kBool;
  const TypeInfo* type = nullptr;        // the local type; null for built-in kinds
  bool builtin = false;                  // a built-in kind: never described
  std::vector<RegisteredField> fields;   // record: the sent fields
  const RegisteredType* elem = nullptr;  // list: the element's entry
  TypeDescription description;           // what is sent for it (not for builtins)

  // True for the types that get a description of their own on a stream:
  // the program's own, never the built-in kinds or the description records.
  bool described() const { return id >= kFirstUserId; }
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

  // The built-in description of a description record, 16..24 (22, the list
  // of FieldDescription, has a List member), or null for any other id.
  static const TypeDescription* BuiltinDescription(TypeId id);

 private:
  struct Snapshot;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<const Snapshot*> snapshot_;
};

}  // namespace velmorin::codec
