#include "codec/type_registry.h"

#include <array>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace velmorin::codec {

namespace {

// How the wire name of a type is chosen when the type is first built.
enum class NameRule {
  kTopLevel,   // the declared name, empty when there is none
  kField,      // the declared name, else the written form
  kListElem,   // the declared name, empty when there is none
  kAnonymous,  // array element, map key or element: always empty
};

constexpr TypeId kFirstDescriptionId = kTypeDescriptionId;
constexpr TypeId kLastDescriptionId = kCustomDescriptionId;

constexpr std::array<const char*, 9> kBuiltinNames = {
    "", "bool", "int", "uint", "float", "bytes", "string", "complex", "interface"};
// Index 0 stands for every kind without a number.
constexpr std::array<Kind, 9> kBuiltinKinds = {Kind::kMap,    Kind::kBool,    Kind::kInt,
                                               Kind::kUint,   Kind::kFloat,   Kind::kBytes,
                                               Kind::kString, Kind::kComplex, Kind::kInterface};

// A list type whose elements are single bytes: the built-in byte string.
bool IsByteList(const TypeInfo& t) {
  if (t.kind != Kind::kList) return false;
  const TypeInfo& e = t.elem();
  return e.kind == Kind::kUint && e.bits == 8;
}

// The built-in identifier of `t`, or 0 when `t` is not a built-in kind.
TypeId BuiltinId(const TypeInfo& t) {
  switch (t.kind) {
    case Kind::kBool:
      return kBoolId;
    case Kind::kInt:
      return kIntId;
    case Kind::kUint:
      return kUintId;
    case Kind::kFloat:
      return kFloatId;
    case Kind::kBytes:
      return kBytesId;
    case Kind::kString:
      return kStringId;
    case Kind::kComplex:
      return kComplexId;
    case Kind::kInterface:
      return kInterfaceId;
    case Kind::kList:
      return IsByteList(t) ? kBytesId : 0;
    default:
      return 0;
  }
}

std::string WireName(const TypeInfo& t, NameRule rule) {
  switch (rule) {
    case NameRule::kTopLevel:
    case NameRule::kListElem:
      return std::string(t.name);
    case NameRule::kField:
      if (!t.name.empty()) return std::string(t.name);
      return LocalTypeName(t);
    case NameRule::kAnonymous:
      return {};
  }
  return {};
}

}  // namespace

struct TypeRegistry::Snapshot {
  std::unordered_map<const TypeInfo*, const RegisteredType*> by_type;
};

struct TypeRegistry::Impl {
  mutable std::mutex mu;
  // Index 1..8: the built-in kinds; index 0: kinds this codec cannot number.
  std::array<RegisteredType, 9> builtins;
  // Everything below is used under `mu` only.
  std::vector<std::unique_ptr<RegisteredType>> entries;
  std::unordered_map<TypeId, const RegisteredType*> by_id;
  // Every snapshot ever published; a reader may still hold an old one.
  std::vector<std::unique_ptr<const Snapshot>> snapshots;
  TypeId next_id = kFirstDescriptionId;

  void Render(TypeId id, std::unordered_set<TypeId>& rendered, std::string& out) const;
};

namespace {

// Builds the entries of one Resolve under the registry lock. New entries are
// visible to the build itself at once (a type met again while it is being
// built is used in its current state) and to everybody else when published.
class Builder {
 public:
  using Snapshot = std::unordered_map<const TypeInfo*, const RegisteredType*>;

  Builder(std::array<RegisteredType, 9>& builtins,
          std::vector<std::unique_ptr<RegisteredType>>& entries, const Snapshot& published,
          TypeId& next_id)
      : builtins_(builtins), entries_(entries), published_(published), next_id_(next_id) {}

  const RegisteredType* Build(const TypeInfo& type, NameRule rule) {
    const TypeInfo& t = FollowReferences(type);
    if (TypeId id = BuiltinId(t); id != 0) return &builtins_[id];
    if (auto it = published_.find(&t); it != published_.end()) return it->second;
    if (auto it = building_.find(&t); it != building_.end()) {
      RegisteredType* e = it->second;
      if (e->id == 0) e->id = next_id_++;  // a list, array or map under way
      return e;
    }
    switch (t.kind) {
      case Kind::kRecord:
        return BuildRecord(t, rule);
      case Kind::kList:
        return BuildList(t, rule);
      default:
        return &builtins_[0];  // arrays and maps cannot be declared to the codec
    }
  }

  const std::unordered_map<const TypeInfo*, RegisteredType*>& built() const { return building_; }

 private:
  RegisteredType* NewEntry(const TypeInfo& t, NameRule rule) {
    auto entry = std::make_unique<RegisteredType>();
    entry->name = WireName(t, rule);
    entry->kind = t.kind;
    entry->type = &t;
    RegisteredType* e = entry.get();
    entries_.push_back(std::move(entry));
    building_.emplace(&t, e);
    return e;
  }

  const RegisteredType* BuildRecord(const TypeInfo& t, NameRule rule) {
    RegisteredType* e = NewEntry(t, rule);
    e->id = next_id_++;
    StructDescription record;
    record.Common = {e->name, e->id};
    for (const FieldInfo& f : t.fields) {
      if (!IsExportedName(f.name)) continue;
      const RegisteredType* ft = Build(f.type(), NameRule::kField);
      e->fields.push_back({&f, &f.type(), &FollowReferences(f.type()), ft});
      record.Field.push_back({std::string(f.name), ft->id});
    }
    e->description.Record = std::move(record);
    return e;
  }

  const RegisteredType* BuildList(const TypeInfo& t, NameRule rule) {
    RegisteredType* e = NewEntry(t, rule);
    const RegisteredType* elem = Build(t.elem(), NameRule::kListElem);
    if (e->id == 0) e->id = next_id_++;
    e->elem = elem;
    e->description.List = SliceDescription{{e->name, e->id}, elem->id};
    return e;
  }

  std::array<RegisteredType, 9>& builtins_;
  std::vector<std::unique_ptr<RegisteredType>>& entries_;
  const Snapshot& published_;
  TypeId& next_id_;
  std::unordered_map<const TypeInfo*, RegisteredType*> building_;
};

}  // namespace

TypeRegistry::TypeRegistry() : impl_(std::make_unique<Impl>()), snapshot_(nullptr) {
  impl_->builtins[0].kind = kBuiltinKinds[0];
  for (TypeId id = 1; id < static_cast<TypeId>(impl_->builtins.size()); ++id) {
    RegisteredType& b = impl_->builtins[id];
    b.id = id;
    b.name = kBuiltinNames[id];
    b.kind = kBuiltinKinds[id];
    b.builtin = true;
  }

  auto empty = std::make_unique<const Snapshot>();
  snapshot_.store(empty.get(), std::memory_order_release);
  impl_->snapshots.push_back(std::move(empty));

  // The description records take 16..24 by the ordinary build order,
  // starting from TypeDescription; then the program's own types start at 64.
  impl_->next_id = kFirstDescriptionId;
  Resolve(TypeOf<TypeDescription>());
  impl_->next_id = kFirstUserId;
}

TypeRegistry::~TypeRegistry() = default;

TypeRegistry& TypeRegistry::Process() {
  // Never destroyed: streams of other threads may still use it at exit.
  static TypeRegistry* process = new TypeRegistry();
  return *process;
}

const RegisteredType& TypeRegistry::Resolve(const TypeInfo& type) {
  const TypeInfo& t = FollowReferences(type);
  if (TypeId id = BuiltinId(t); id != 0) return impl_->builtins[id];
  {
    const Snapshot* s = snapshot_.load(std::memory_order_acquire);
    if (auto it = s->by_type.find(&t); it != s->by_type.end()) return *it->second;
  }

  std::lock_guard lock(impl_->mu);
  const Snapshot* current = snapshot_.load(std::memory_order_relaxed);
  if (auto it = current->by_type.find(&t); it != current->by_type.end()) return *it->second;

  Builder builder(impl_->builtins, impl_->entries, current->by_type, impl_->next_id);
  const RegisteredType* result = builder.Build(t, NameRule::kTopLevel);
  if (builder.built().empty()) return *result;  // a kind without a number

  auto next = std::make_unique<Snapshot>(*current);
  for (const auto& [local, entry] : builder.built()) {
    next->by_type.emplace(local, entry);
    impl_->by_id.emplace(entry->id, entry);
  }
  snapshot_.store(next.get(), std::memory_order_release);
  impl_->snapshots.push_back(std::move(next));
  return *result;
}

void TypeRegistry::Impl::Render(TypeId id, std::unordered_set<TypeId>& rendered,
                                std::string& out) const {
  if (id >= kBoolId && id <= kInterfaceId) {
    out += kBuiltinNames[id];
    return;
  }
  if (id > kInterfaceId && id < kFirstDescriptionId) {
    out += "_reserved1";
    return;
  }
  auto it = by_id.find(id);
  if (it == by_id.end()) {
    out += "<nil>";
    return;
  }
  const RegisteredType& e = *it->second;
  if (!rendered.insert(id).second) {
    out += e.name;
    return;
  }
  const TypeDescription& d = e.description;
  if (d.Record) {
    out += e.name;
    out += " = struct { ";
    for (const FieldDescription& f : d.Record->Field) {
      out += f.Name;
      out += ' ';
      Render(f.Id, rendered, out);
      out += "; ";
    }
    out += '}';
  } else if (d.List) {
    out += "[]";
    Render(d.List->Elem, rendered, out);
  } else if (d.Array) {
    out += '[';
    out += std::to_string(d.Array->Len);
    out += ']';
    Render(d.Array->Elem, rendered, out);
  } else if (d.Map) {
    out += "map[";
    Render(d.Map->Key, rendered, out);
    out += ']';
    Render(d.Map->Elem, rendered, out);
  } else {
    out += e.name;
  }
}

std::string TypeRegistry::NameOf(TypeId id) const {
  std::lock_guard lock(impl_->mu);
  std::unordered_set<TypeId> rendered;
  std::string out;
  impl_->Render(id, rendered, out);
  return out;
}

const TypeDescription* TypeRegistry::BuiltinDescription(TypeId id) {
  static const std::array<TypeDescription, 9> table = [] {
    auto record = [](const char* name, TypeId id, std::vector<FieldDescription> fields) {
      TypeDescription d;
      d.Record = StructDescription{{name, id}, std::move(fields)};
      return d;
    };
    std::array<TypeDescription, 9> t;
    t[0] = record("TypeDescription", kTypeDescriptionId,
                  {{"Array", kArrayDescriptionId},
                   {"List", kSliceDescriptionId},
                   {"Record", kStructDescriptionId},
                   {"Map", kMapDescriptionId},
                   {"SelfEncoded", kCustomDescriptionId},
                   {"BytesEncoded", kCustomDescriptionId},
                   {"TextEncoded", kCustomDescriptionId}});
    t[1] = record("ArrayDescription", kArrayDescriptionId,
                  {{"Common", kCommonDescriptionId}, {"Elem", kIntId}, {"Len", kIntId}});
    t[2] = record("CommonDescription", kCommonDescriptionId, {{"Name", kStringId}, {"Id", kIntId}});
    t[3] = record("SliceDescription", kSliceDescriptionId,
                  {{"Common", kCommonDescriptionId}, {"Elem", kIntId}});
    t[4] = record("StructDescription", kStructDescriptionId,
                  {{"Common", kCommonDescriptionId}, {"Field", kFieldListId}});
    t[5] = record("FieldDescription", kFieldDescriptionId, {{"Name", kStringId}, {"Id", kIntId}});
    t[6].List = SliceDescription{{"[]codec.FieldDescription", kFieldListId}, kFieldDescriptionId};
    t[7] = record("MapDescription", kMapDescriptionId,
                  {{"Common", kCommonDescriptionId}, {"Key", kIntId}, {"Elem", kIntId}});
    t[8] = record("CustomDescription", kCustomDescriptionId, {{"Common", kCommonDescriptionId}});
    return t;
  }();
  if (id < kFirstDescriptionId || id > kLastDescriptionId) return nullptr;
  return &table[id - kFirstDescriptionId];
}

}  // namespace velmorin::codec
