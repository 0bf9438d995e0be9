/*
 * Checks the run-time descriptions of C++ types that the codec works from: names, ordered fields,
 * field accessors, printed type names and the exported-name rule. TypeOf gives a description,
 * which leads on from a field to its type and from a list to its element.
 */
#include "codec/type_info.h"

#include <gtest/gtest.h>

#include "codec/description_records.h"
#include "protocol/call_headers.h"
#include "shared/chat_records.h"

namespace velmorin::codec {
namespace {

TEST(TypeInfoTest, RecordsDeclareNamePackageAndFieldsInOrder) {
  const TypeInfo& reply = TypeOf<shared::SendMessageReply>();
  EXPECT_EQ(reply.kind, Kind::kRecord);
  EXPECT_EQ(reply.name, "SendMessageReply");
  EXPECT_EQ(reply.package, "shared");
  ASSERT_EQ(reply.fields.size(), 2u);
  EXPECT_EQ(reply.fields[0].name, "Success");
  // Compares addresses, not contents: the field must lead to the very object that TypeOf<bool>()
  // returns.
  EXPECT_EQ(&reply.fields[0].type(), &TypeOf<bool>());
  EXPECT_EQ(reply.fields[1].name, "History");
  const TypeInfo& list = reply.fields[1].type();
  EXPECT_EQ(list.kind, Kind::kList);
  EXPECT_EQ(&list.elem(), &TypeOf<shared::Message>());
  EXPECT_EQ(LocalTypeName(list), "[]shared.Message");
  EXPECT_EQ(TypeOf<protocol::EmptyBody>().name, "");
  EXPECT_TRUE(TypeOf<shared::GetHistoryArgs>().fields.empty());
}

TEST(TypeInfoTest, AccessorsReachTheFields) {
  shared::SendMessageArgs args{"ann", "hi"};
  const TypeInfo& t = TypeOf<shared::SendMessageArgs>();
  // The accessors give untyped pointers, so the cast has to name the member's real type.
  EXPECT_EQ(*static_cast<const std::string*>(t.fields[1].get_const(&args)), "hi");
  *static_cast<std::string*>(t.fields[0].get(&args)) = "bob";
  EXPECT_EQ(args.Sender, "bob");
}

TEST(TypeInfoTest, LocalTypeNames) {
  EXPECT_EQ(LocalTypeName(TypeOf<std::string>()), "string");
  EXPECT_EQ(LocalTypeName(TypeOf<std::uint64_t>()), "uint64");
  EXPECT_EQ(LocalTypeName(TypeOf<std::int32_t>()), "int32");
  EXPECT_EQ(LocalTypeName(TypeOf<shared::SendMessageArgs>()), "shared.SendMessageArgs");
  EXPECT_EQ(LocalTypeName(TypeOf<std::vector<FieldDescription>>()), "[]codec.FieldDescription");
}

TEST(TypeInfoTest, ExportedNames) {
  struct Case {
    std::string_view name;
    bool exported;
  };
  // The first character decides, not the first byte: C3 89 is upper case, C3 A9 lower case, and FF
  // alone is not UTF-8.
  for (const Case& c : {Case{"Sender", true}, Case{"sender", false}, Case{"", false},
                        Case{"_X", false}, Case{"\xC3\x89t\xC3\xA9", true} /* Été */,
                        Case{"\xC3\xA9t\xC3\xA9", false} /* été */, Case{"\xFF", false}}) {
    EXPECT_EQ(IsExportedName(c.name), c.exported) << c.name;
  }
}

}  // namespace
}  // namespace velmorin::codec
