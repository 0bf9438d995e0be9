// Numbering, wire names, descriptions and renderings of the type registry.
// Each test makes a fresh registry, standing for a fresh process.
#include "codec/type_registry.h"

#include <gtest/gtest.h>

#include <barrier>
#include <optional>
#include <thread>

#include "codec/stream_encoder.h"
#include "protocol/call_headers.h"
#include "shared/chat_records.h"
#include "tests/encoder/wire_bytes.h"

namespace velmorin::codec {
namespace {

using protocol::EmptyBody;
using protocol::Response;
using shared::GetHistoryReply;
using shared::Message;
using shared::MessageList;
using shared::SendMessageReply;

// Resolving a type numbers it, and the types it is made of, on the first request; later requests
// read the number back. The order of IdOf calls in a test is therefore part of what it checks, and
// moving one can change the numbers expected after it.
template <class T>
TypeId IdOf(TypeRegistry& registry) {
  return registry.Resolve(TypeOf<T>()).id;
}

TEST(TypeRegistryTest, BuiltinKindsAndDescriptionRecords) {
  TypeRegistry registry;
  EXPECT_EQ(IdOf<bool>(registry), 1);
  EXPECT_EQ(IdOf<std::int8_t>(registry), 2);
  EXPECT_EQ(IdOf<std::int64_t>(registry), 2);
  EXPECT_EQ(IdOf<std::uint8_t>(registry), 3);
  EXPECT_EQ(IdOf<std::uint64_t>(registry), 3);
  EXPECT_EQ(IdOf<float>(registry), 4);
  EXPECT_EQ(IdOf<double>(registry), 4);
  EXPECT_EQ(IdOf<std::vector<std::uint8_t>>(registry), 5);
  EXPECT_EQ(IdOf<std::string>(registry), 6);
  // Both optional layers are looked through, so the type gets the string's identifier and no
  // number of its own.
  EXPECT_EQ(IdOf<std::optional<std::optional<std::string>>>(registry), 6);  // followed

  // The description records have fixed identifiers, 16 to 24. Resolving all nine, after the basic
  // kinds above, must use up nothing of the program's own range, which the 64 for EmptyBody at the
  // end confirms.
  EXPECT_EQ(IdOf<TypeDescription>(registry), 16);
  EXPECT_EQ(IdOf<ArrayDescription>(registry), 17);
  EXPECT_EQ(IdOf<CommonDescription>(registry), 18);
  EXPECT_EQ(IdOf<SliceDescription>(registry), 19);
  EXPECT_EQ(IdOf<StructDescription>(registry), 20);
  EXPECT_EQ(IdOf<FieldDescription>(registry), 21);
  EXPECT_EQ(IdOf<std::vector<FieldDescription>>(registry), 22);
  EXPECT_EQ(IdOf<MapDescription>(registry), 23);
  EXPECT_EQ(IdOf<CustomDescription>(registry), 24);
  // The first type of the program's own takes 64.
  EXPECT_EQ(IdOf<EmptyBody>(registry), 64);
}

// What the registry builds for the description records is exactly their
// built-in description, which a reader uses to read descriptions.
TEST(TypeRegistryTest, BuiltinDescriptionsMatchTheDescriptionRecords) {
  TypeRegistry registry;
  // Listed in identifier order, because the loop below finds the record for an identifier at index
  // id - 16: 16 is entry 0 and 24 is entry 8.
  const TypeInfo* records[] = {&TypeOf<TypeDescription>(),
                               &TypeOf<ArrayDescription>(),
                               &TypeOf<CommonDescription>(),
                               &TypeOf<SliceDescription>(),
                               &TypeOf<StructDescription>(),
                               &TypeOf<FieldDescription>(),
                               &TypeOf<std::vector<FieldDescription>>(),
                               &TypeOf<MapDescription>(),
                               &TypeOf<CustomDescription>()};
  for (TypeId id = 16; id <= 24; ++id) {
    const TypeDescription* builtin = TypeRegistry::BuiltinDescription(id);
    ASSERT_NE(builtin, nullptr) << id;
    EXPECT_EQ(registry.Resolve(*records[id - 16]).description, *builtin) << id;
  }
  const TypeDescription* type_description = TypeRegistry::BuiltinDescription(16);
  ASSERT_TRUE(type_description->Record.has_value());
  ASSERT_EQ(type_description->Record->Field.size(), 7u);
  EXPECT_EQ(type_description->Record->Field[6].Name, "TextEncoded");
  EXPECT_EQ(type_description->Record->Field[6].Id, 24);
  ASSERT_TRUE(TypeRegistry::BuiltinDescription(22)->List.has_value());
  EXPECT_EQ(TypeRegistry::BuiltinDescription(22)->List->Elem, 21);
  // The neighbours on both sides of 16 to 24 give null. So does 64, since the lookup is static and
  // knows nothing of the types numbered by one registry.
  EXPECT_EQ(TypeRegistry::BuiltinDescription(15), nullptr);
  EXPECT_EQ(TypeRegistry::BuiltinDescription(25), nullptr);
  EXPECT_EQ(TypeRegistry::BuiltinDescription(64), nullptr);
}

TEST(TypeRegistryTest, FirstCallSendMessage) {
  TypeRegistry registry;
  EXPECT_EQ(IdOf<Response>(registry), 64);
  // The reply takes 65 before its fields are looked at. Its History list then needs its element
  // first, so Message gets 66 and the list 67. The next two calls only read those numbers back,
  // and GetHistoryReply finds its list already numbered and takes just 68.
  EXPECT_EQ(IdOf<SendMessageReply>(registry), 65);
  EXPECT_EQ(IdOf<Message>(registry), 66);
  EXPECT_EQ(IdOf<MessageList>(registry), 67);
  EXPECT_EQ(IdOf<GetHistoryReply>(registry), 68);

  const RegisteredType& list = registry.Resolve(TypeOf<MessageList>());
  EXPECT_EQ(list.name, "[]shared.Message");                        // named as the type of a field
  EXPECT_EQ(registry.Resolve(TypeOf<Message>()).name, "Message");  // as a list element
  const RegisteredType& response = registry.Resolve(TypeOf<Response>());
  ASSERT_TRUE(response.description.Record.has_value());
  EXPECT_EQ(response.description.Record->Common, (CommonDescription{"Response", 64}));
  EXPECT_EQ(response.description.Record->Field,
            (std::vector<FieldDescription>{{"ServiceMethod", 6}, {"Seq", 3}, {"Error", 6}}));
}

// The same types as in the test before, with the two replies asked for in the other order: they
// swap 65 and 68, while Message and the list keep 66 and 67 because either reply brings them in.
TEST(TypeRegistryTest, FirstCallGetHistory) {
  TypeRegistry registry;
  EXPECT_EQ(IdOf<Response>(registry), 64);
  EXPECT_EQ(IdOf<GetHistoryReply>(registry), 65);
  EXPECT_EQ(IdOf<Message>(registry), 66);
  EXPECT_EQ(IdOf<MessageList>(registry), 67);
  EXPECT_EQ(IdOf<SendMessageReply>(registry), 68);
  const auto& fields = registry.Resolve(TypeOf<SendMessageReply>()).description.Record->Field;
  EXPECT_EQ(fields, (std::vector<FieldDescription>{{"Success", 1}, {"History", 67}}));
}

TEST(TypeRegistryTest, ErrorReplyFirst) {
  TypeRegistry registry;
  EXPECT_EQ(IdOf<Response>(registry), 64);
  const RegisteredType& body = registry.Resolve(TypeOf<EmptyBody>());
  EXPECT_EQ(body.id, 65);
  EXPECT_EQ(body.name, "");
  EXPECT_EQ(body.description.Record, (StructDescription{{"", 65}, {}}));
  // EmptyBody has no fields and so brings in no further types; the next one follows directly with
  // 66.
  EXPECT_EQ(IdOf<SendMessageReply>(registry), 66);
}

TEST(TypeRegistryTest, ListWithoutANameAtTopLevelHasTheEmptyName) {
  TypeRegistry registry;
  // The reference is used again after SendMessageReply has been added, so the check of the name at
  // the end sees the registry's entry as it is after later registrations.
  const RegisteredType& list = registry.Resolve(TypeOf<MessageList>());
  EXPECT_EQ(list.id, 65);  // after its element, Message 64
  EXPECT_EQ(list.name, "");
  EXPECT_EQ(IdOf<Message>(registry), 64);
  // The name stays what it was when first built.
  EXPECT_EQ(registry.Resolve(TypeOf<SendMessageReply>()).description.Record->Field[1].Id, 65);
  EXPECT_EQ(list.name, "");
}

// A record that holds a list of itself: the record is numbered before its
// field types; the list, met again while it is still under way, takes the
// next identifier at that moment.
struct Cell {
  std::vector<Cell> More;
  std::string note;  // hidden: not described, never rendered
};
// The hidden field is listed here like the other one; its lower-case name is what keeps it out of
// the description.
constexpr auto DescribeRecord(Tag<Cell>) {
  return Record<Cell>("regtest", "Cell", Field<&Cell::More>("More"), Field<&Cell::note>("note"));
}

TEST(TypeRegistryTest, TypesMetAgainWhileBeingBuilt) {
  {
    TypeRegistry registry;
    EXPECT_EQ(IdOf<Cell>(registry), 64);
    const RegisteredType& list = registry.Resolve(TypeOf<std::vector<Cell>>());
    EXPECT_EQ(list.id, 65);
    EXPECT_EQ(list.name, "[]regtest.Cell");
    // A rendering expands each type once and then falls back on names, which is what ends it for a
    // type that contains itself. Here Cell is already open when the list's element is reached, so
    // the field reads []Cell.
    EXPECT_EQ(registry.NameOf(64), "Cell = struct { More []Cell; }");
    // Starting from the list, it is the list that is met a second time, inside Cell, and its
    // registered name []regtest.Cell is printed.
    EXPECT_EQ(registry.NameOf(65), "[]Cell = struct { More []regtest.Cell; }");
  }
  {
    TypeRegistry registry;  // the list first, at top level
    const RegisteredType& list = registry.Resolve(TypeOf<std::vector<Cell>>());
    // Cell is still 64 although the list was asked for first: the list waits for its element, Cell
    // takes 64, and its field More then gives the unfinished list 65.
    EXPECT_EQ(IdOf<Cell>(registry), 64);
    EXPECT_EQ(list.id, 65);
    EXPECT_EQ(list.name, "");
    EXPECT_EQ(registry.Resolve(TypeOf<Cell>()).description.Record->Field,
              (std::vector<FieldDescription>{{"More", 65}}));
    // The list was first built at top level and has the empty name, so the place where it is met
    // again shows nothing between More and the semicolon.
    EXPECT_EQ(registry.NameOf(65), "[]Cell = struct { More ; }");
  }
}

TEST(TypeRegistryTest, NameOfRenderings) {
  TypeRegistry registry;
  // Called only to number the types: Response 64, SendMessageReply 65, Message 66, the list 67 and
  // EmptyBody 68. The expectations below depend on this order.
  IdOf<Response>(registry);
  IdOf<SendMessageReply>(registry);
  IdOf<EmptyBody>(registry);
  EXPECT_EQ(registry.NameOf(65),
            "SendMessageReply = struct { Success bool; History []Message = struct { Sender "
            "string; Content string; }; }");
  EXPECT_EQ(registry.NameOf(67), "[]Message = struct { Sender string; Content string; }");
  EXPECT_EQ(registry.NameOf(66), "Message = struct { Sender string; Content string; }");
  EXPECT_EQ(registry.NameOf(64),
            "Response = struct { ServiceMethod string; Seq uint; Error string; }");
  // The empty name is printed as it is, which leaves the leading blank.
  EXPECT_EQ(registry.NameOf(68), " = struct { }");
  const char* builtins[] = {"bool",  "int",    "uint",    "float",
                            "bytes", "string", "complex", "interface"};
  for (TypeId id = 1; id <= 8; ++id) EXPECT_EQ(registry.NameOf(id), builtins[id - 1]);
  for (TypeId id = 9; id <= 15; ++id) EXPECT_EQ(registry.NameOf(id), "_reserved1");
  // Zero, negative numbers, both ends of the gap between 24 and 64, and 69, the first number not
  // yet given out, are unknown rather than errors.
  for (TypeId id : {0, -1, -64, 25, 63, 69, 1000}) EXPECT_EQ(registry.NameOf(id), "<nil>") << id;
  EXPECT_EQ(registry.NameOf(17),
            "ArrayDescription = struct { Common CommonDescription = struct { Name string; Id "
            "int; }; Elem int; Len int; }");
  EXPECT_EQ(registry.NameOf(22), "[]FieldDescription = struct { Name string; Id int; }");
}

// ---- many streams numbering new types at once ----------------------------

struct Leaf {
  std::string Text;
};
struct RaceA {
  std::vector<Leaf> Leaves;
};
struct RaceB {
  Leaf One;
  std::vector<Leaf> Many;
};
// The types below contain one another, so a thread may reach RaceA or Leaf directly or from deep
// inside RaceE, while another thread is numbering the same type.
struct RaceC {
  RaceA A;
  std::optional<RaceB> B;
};
struct RaceD {
  std::vector<RaceC> Cs;
  std::int32_t N = 0;
};
struct RaceE {
  std::vector<Message> History;  // a local type of its own beside MessageList
  std::optional<RaceD> D;
};
constexpr auto DescribeRecord(Tag<Leaf>) {
  return Record<Leaf>("regtest", "Leaf", Field<&Leaf::Text>("Text"));
}
constexpr auto DescribeRecord(Tag<RaceA>) {
  return Record<RaceA>("regtest", "RaceA", Field<&RaceA::Leaves>("Leaves"));
}
constexpr auto DescribeRecord(Tag<RaceB>) {
  return Record<RaceB>("regtest", "RaceB", Field<&RaceB::One>("One"), Field<&RaceB::Many>("Many"));
}
constexpr auto DescribeRecord(Tag<RaceC>) {
  return Record<RaceC>("regtest", "RaceC", Field<&RaceC::A>("A"), Field<&RaceC::B>("B"));
}
constexpr auto DescribeRecord(Tag<RaceD>) {
  return Record<RaceD>("regtest", "RaceD", Field<&RaceD::Cs>("Cs"), Field<&RaceD::N>("N"));
}
constexpr auto DescribeRecord(Tag<RaceE>) {
  return Record<RaceE>("regtest", "RaceE", Field<&RaceE::History>("History"),
                       Field<&RaceE::D>("D"));
}

// Writes the values in an order given by `start`, so that threads ask for the
// same new types in different orders.
void WriteAll(StreamEncoder& encoder, int start) {
  RaceD d;
  d.Cs.resize(1);
  d.Cs[0].B = RaceB{{"x"}, {{"y"}}};
  d.N = 3;
  RaceE e;
  e.History.push_back({"a", "b"});
  e.D = d;
  for (int i = 0; i < 6; ++i) {
    Error error;
    // With start 4 the order is 4, 5, 0, 1, 2, 3: every value is written once, and only the
    // starting point differs.
    switch ((start + i) % 6) {
      case 0:
        error = encoder.WriteValue(RaceA{{{"l"}}});
        break;
      case 1:
        error = encoder.WriteValue(RaceB{{"o"}, {}});
        break;
      case 2:
        error = encoder.WriteValue(RaceC{});
        break;
      case 3:
        error = encoder.WriteValue(d);
        break;
      case 4:
        error = encoder.WriteValue(e);
        break;
      case 5:
        error = encoder.WriteValue(GetHistoryReply{});
        break;
    }
    // A failed assertion leaves only this function; the calling thread or loop goes on.
    ASSERT_FALSE(error) << error.text();
  }
}

TEST(TypeRegistryTest, StreamsRacingOnNewTypesShareOneNumbering) {
  // A type is new to a registry only once, so each round needs a fresh one to race again.
  for (int round = 0; round < 20; ++round) {
    TypeRegistry registry;
    // As many threads as WriteAll has cases, so each thread begins with a different value.
    constexpr int kThreads = 6;
    // One sink per thread, created before the threads start: they share the registry but never
    // write to the same sink.
    std::vector<testing::RecordingSink> sinks(kThreads);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        StreamEncoder encoder(sinks[t], registry);
        // The encoder is built before the wait, so that the threads are released straight into
        // their first write and their requests for new types overlap.
        start.arrive_and_wait();
        WriteAll(encoder, t);
      });
    }
    // The sinks are read without a lock below, which is sound only once every thread has ended.
    for (std::thread& t : threads) t.join();

    // One identifier per type, handed out one by one from 64.
    std::set<TypeId> ids;
    for (const TypeInfo* type :
         {&TypeOf<Leaf>(), &TypeOf<RaceA>(), &TypeOf<RaceB>(), &TypeOf<RaceC>(), &TypeOf<RaceD>(),
          &TypeOf<RaceE>(), &TypeOf<std::vector<Leaf>>(), &TypeOf<std::vector<RaceC>>(),
          &TypeOf<MessageList>(), &TypeOf<Message>(), &TypeOf<std::vector<Message>>(),
          &TypeOf<GetHistoryReply>()}) {
      ids.insert(registry.Resolve(*type).id);
    }
    // Twelve distinct numbers from 64 to 75 leave no gap, as 75 - 64 + 1 = 12. A type numbered
    // twice by two threads would push the highest one up, or leave 76 in use.
    EXPECT_EQ(ids.size(), 12u);
    EXPECT_EQ(*ids.begin(), 64);
    EXPECT_EQ(*ids.rbegin(), 75);
    EXPECT_EQ(registry.NameOf(76), "<nil>");

    // Each stream used the numbering the registry holds now: writing the
    // same values again on a new stream gives the same bytes.
    for (int t = 0; t < kThreads; ++t) {
      testing::RecordingSink again;
      StreamEncoder encoder(again, registry);
      // The same start as the thread had is needed, because the order of the values decides the
      // order in which descriptions go out.
      WriteAll(encoder, t);
      EXPECT_EQ(testing::Hex(again.All()), testing::Hex(sinks[t].All())) << "stream " << t;
    }
  }
}

}  // namespace
}  // namespace velmorin::codec
