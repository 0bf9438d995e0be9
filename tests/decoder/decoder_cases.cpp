/*
 * Builds the table of decoder cases: a byte stream and, in order, the target of each decode call
 * with the value or error text it must give. Streams are put together from raw hex, helpers that
 * write descriptions and values, and numbers written by hand where a helper could not produce the
 * bad form. Descriptions give no result of their own; they are taken in by the call that reads the
 * next value. Many cases append Tail(), a good header, to show that a failure used up its message
 * and no more. AllDecoderCases() joins the groups.
 */
#include "decoder/decoder_cases.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace velmorin::codec::testing {

// The text a decoded request header must render as. Fields that were not sent show their zero
// values, so Req("", 0) is Request{ServiceMethod="" Seq=0}.
std::string Req(std::string_view method, std::uint64_t seq) {
  return "Request{ServiceMethod=\"" + std::string(method) + "\" Seq=" + std::to_string(seq) + "}";
}

// The texts go in byte for byte, without escaping, which lets a case expect a NUL or an invalid
// UTF-8 byte in a field.
std::string Args(std::string_view sender, std::string_view content) {
  return "SendMessageArgs{Sender=\"" + std::string(sender) + "\" Content=\"" +
         std::string(content) + "\"}";
}

namespace {

using T = Target;

// ---- client streams ---------------------------------------------------------

// The client's description of its header record as 64.
constexpr std::string_view kRequestDescription =
    "2E 7F 03 01 01 07 \"Request\" 01 FF 80 00 01 02 01 0D \"ServiceMethod\" 01 0C 00 "
    "01 03 \"Seq\" 01 06 00 00 00";

// Zero values are left out, as a sender of this format leaves them out. A field is announced by
// its distance from the one before, counting from -1: Seq after a method is announced by 1, Seq
// alone by 2. Signed numbers such as the identifier are doubled when positive, so 64 travels as
// 128, the bytes FF 80.
Wire RequestValue(std::string_view method, std::uint64_t seq, std::int64_t id = 64) {
  Wire w;
  w.I(id);
  RecordOut r(w);
  if (!method.empty()) r.Field(0).Text(method);
  if (seq != 0) r.Field(1).U(seq);
  r.End();
  return w;
}

// A stream that begins with the header description.
Stream Begin() {
  // Identifier 64 has to be described before any header value, including the one that Tail() adds.
  // A stream that does not start here must bring the description in some other way before its
  // tail.
  Stream s;
  s.Hex(kRequestDescription);
  return s;
}

// A header value after the case's failure shows that the stream goes on.
ByteVector Tail() {
  // Holds a value and no description, so it relies on 64 having been described earlier in the
  // stream.
  Stream s;
  s.Message(RequestValue("ChatServer.GetHistory", 7));
  return s.bytes();
}
const std::string kTail = Req("ChatServer.GetHistory", 7);

// The order matters: it makes Sender field 0 and Content field 1, the numbers ArgsValue writes.
const std::vector<WireField> kArgsFields = {{"Sender", kStringId}, {"Content", kStringId}};

// A description travels as a message whose identifier is negated: the one for 65 starts with -65,
// as the cases written by hand show.
Wire ArgsDescription(std::int64_t id = 65, const std::vector<WireField>& fields = kArgsFields,
                     std::string_view name = "SendMessageArgs") {
  return RecordDesc(id, name, fields);
}

// A value of an argument record described with Sender and Content as fields 0, 1.
Wire ArgsValue(std::int64_t id, std::string_view sender, std::string_view content) {
  // An empty argument means that the field is not sent, not that an empty text is sent.
  // ArgsValue(65, "", "") is therefore just the identifier and the terminator 0.
  Wire w;
  w.I(id);
  RecordOut r(w);
  if (!sender.empty()) r.Field(0).Text(sender);
  if (!content.empty()) r.Field(1).Text(content);
  r.End();
  return w;
}

// The header as 64, then an argument record as 65. Cases pass other fields to test the matching by
// name, and another record name where the error text has to show the peer's name for the record.
Stream WithArgs(const std::vector<WireField>& fields = kArgsFields,
                std::string_view name = "SendMessageArgs") {
  Stream s = Begin();
  s.Message(ArgsDescription(65, fields, name));
  return s;
}

// The one error text for each description refused because of its identifier, whether that is
// reserved, negative or already taken.
std::string Dup() { return CodecErr("duplicate type received"); }

// How this process renders a builtin identifier (left to the registry).
std::string BuiltinName(TypeId id) { return TypeRegistry().NameOf(id); }

// ---- the cases -----------------------------------------------------------------

// The cases are laid out by hand, one to a statement, the bytes of a message
// grouped as they are read; the formatter leaves them as they are.
// clang-format off
std::vector<DecoderCase> Examples() {
  std::vector<DecoderCase> out;
  // Seven messages yield four values: the three descriptions are taken in on the way. The fifth
  // call finds the stream ended between messages, which gives the plain "EOF".
  out.push_back({"first exchange, client to server",
                 Hex(std::string(kRequestDescription) +
                     " 1A FF 80 01 15 \"ChatServer.GetHistory\" 00"
                     " 1A FF 81 03 01 01 0E \"GetHistoryArgs\" 01 FF 82 00 00 00"
                     " 03 FF 82 00"
                     " 1D FF 80 01 16 \"ChatServer.SendMessage\" 01 01 00"
                     " 34 FF 83 03 01 01 0F \"SendMessageArgs\" 01 FF 84 00 01 02 01 06 \"Sender\""
                     " 01 0C 00 01 07 \"Content\" 01 0C 00 00 00"
                     " 0C FF 84 01 03 \"ann\" 01 02 \"hi\" 00"),
                 {{T::kRequest, Req("ChatServer.GetHistory", 0)},
                  {T::kGetArgs, "GetHistoryArgs{}"},
                  {T::kRequest, Req("ChatServer.SendMessage", 1)},
                  {T::kSendArgs, Args("ann", "hi")},
                  {T::kRequest, Err("EOF")}}});
  const std::string response_description =
      "39 7F 03 01 01 08 52 65 73 70 6F 6E 73 65 01 FF 80 00 01 03 01 0D 53 65 72 76 69 63 65 "
      "4D 65 74 68 6F 64 01 0C 00 01 03 53 65 71 01 06 00 01 05 45 72 72 6F 72 01 0C 00 00 00";
  // Descriptions may point ahead: 65 names 67 as the type of its History, and 67 names 66 as its
  // element, before either has arrived. That is fine as long as they are known when a value needs
  // them. The second reply, 68, uses 67 without a new description.
  out.push_back({"first exchange, server to client",
                 Hex(response_description +
                     " 1A FF 80 01 15 \"ChatServer.GetHistory\" 00"
                     " 2A FF 81 03 01 01 0F \"GetHistoryReply\" 01 FF 82 00 01 01 01 07 \"History\""
                     " 01 FF 86 00 00 00"
                     " 1F FF 85 02 01 01 10 \"[]shared.Message\" 01 FF 86 00 01 FF 84 00 00"
                     " 2C FF 83 03 01 01 07 \"Message\" 01 FF 84 00 01 02 01 06 \"Sender\" 01 0C 00"
                     " 01 07 \"Content\" 01 0C 00 00 00"
                     " 03 FF 82 00"
                     " 1D FF 80 01 16 \"ChatServer.SendMessage\" 01 01 00"
                     " 37 FF 87 03 01 01 10 \"SendMessageReply\" 01 FF 88 00 01 02 01 07 \"Success\""
                     " 01 02 00 01 07 \"History\" 01 FF 86 00 00 00"
                     " 11 FF 88 01 01 01 01 01 03 \"ann\" 01 02 \"hi\" 00 00"),
                 {{T::kResponse, "Response{ServiceMethod=\"ChatServer.GetHistory\" Seq=0 Error=\"\"}"},
                  {T::kGetReply, "GetHistoryReply{History=[]}"},
                  {T::kResponse, "Response{ServiceMethod=\"ChatServer.SendMessage\" Seq=1 Error=\"\"}"},
                  {T::kSendReply,
                   "SendMessageReply{Success=true History=[Message{Sender=\"ann\" Content=\"hi\"}]}"}}});
  // The same reply type is 65 here and 68 in the case above, so nothing may depend on a fixed
  // number for a type. The last header has Seq 300, sent as FE 01 2C: two bytes follow, and 0x012C
  // is 300.
  out.push_back({"first response of a process whose first call is SendMessage",
                 Hex(response_description +
                     " 1B FF 80 01 16 \"ChatServer.SendMessage\" 00"
                     " 37 FF 81 03 01 01 10 \"SendMessageReply\" 01 FF 82 00 01 02 01 07 \"Success\""
                     " 01 02 00 01 07 \"History\" 01 FF 86 00 00 00"
                     " 1F FF 85 02 01 01 10 \"[]shared.Message\" 01 FF 86 00 01 FF 84 00 00"
                     " 2C FF 83 03 01 01 07 \"Message\" 01 FF 84 00 01 02 01 06 \"Sender\" 01 0C 00"
                     " 01 07 \"Content\" 01 0C 00 00 00"
                     " 11 FF 82 01 01 01 01 01 03 61 6E 6E 01 02 68 69 00 00"
                     " 1F FF 80 01 16 \"ChatServer.SendMessage\" 01 FE 01 2C 00"),
                 {{T::kResponse, "Response{ServiceMethod=\"ChatServer.SendMessage\" Seq=0 Error=\"\"}"},
                  {T::kSendReply,
                   "SendMessageReply{Success=true History=[Message{Sender=\"ann\" Content=\"hi\"}]}"},
                  {T::kResponse,
                   "Response{ServiceMethod=\"ChatServer.SendMessage\" Seq=300 Error=\"\"}"}}});
  // After the method, U(1).U(1) announces Seq and gives it the value 1, and the next U(1)
  // announces Error. The body is a record without fields, described once; its second value follows
  // without another description.
  out.push_back({"error reply",
                 Stream()
                     .Hex(response_description)
                     .Message(Wire().I(64).U(1).Text("ChatServer.Ping").U(1).U(1).U(1)
                                  .Text("rpc: can't find method ChatServer.Ping").U(0))
                     .Hex("0A FF 81 03 01 02 FF 82 00 00 00 03 FF 82 00 03 FF 82 00")
                     .bytes(),
                 {{T::kResponse, "Response{ServiceMethod=\"ChatServer.Ping\" Seq=1 "
                                 "Error=\"rpc: can't find method ChatServer.Ping\"}"},
                  {T::kEmptyBody, "{}"},
                  {T::kEmptyBody, "{}"}}});
  // A value that is not a record has a 0 between its identifier and its data. In 05 0C 00 02 "hi"
  // the five bytes are identifier 6 (doubled to 0C), that 0, the length 2 and the text.
  out.push_back({"top-level values that are not records",
                 Hex("03 06 00 07 03 0C 00 00 05 0C 00 02 \"hi\" 04 0A 00 01 FF"),
                 {{T::kUint64, "7"}, {T::kString, "\"\""}, {T::kString, "\"hi\""},
                  {T::kBytes, "bytes[255 ]"}}});
  // A small number may come in a longer form than it needs: FF 05 and FE 00 05 both say 5, and
  // both are taken as length prefixes.
  out.push_back({"long length prefixes",
                 Begin().Hex("FF 05 FF 80 01 00 00 FE 00 05 FF 80 01 00 00").Raw(Tail()).bytes(),
                 {{T::kRequest, Req("", 0)}, {T::kRequest, Req("", 0)}, {T::kRequest, kTail}}});
  return out;
}

std::vector<DecoderCase> FramingCases() {
  std::vector<DecoderCase> out;
  // Asked again at the end of the stream, the decoder gives the same answer.
  out.push_back({"empty stream", {}, {{T::kRequest, Err("EOF")}, {T::kRequest, Err("EOF")}}});
  // A message of length 0 also fails with "EOF" although the stream goes on, so that text alone
  // does not prove that the stream has ended.
  out.push_back({"empty message where a value is due", Begin().Hex("00").Raw(Tail()).bytes(),
                 {{T::kRequest, Err("EOF")}, {T::kRequest, kTail}}});
  // The first call has already taken in a description when the stream ends, so the end comes too
  // early for it. The second call has taken in nothing and gets the plain "EOF".
  out.push_back({"stream ends right after a description", Begin().bytes(),
                 {{T::kRequest, Err("unexpected EOF")}, {T::kRequest, Err("EOF")}}});
  // A first byte of 0x80 or above is a negated count of the bytes that follow. 0x80 means 128 of
  // them, more than the 8 a 64-bit number can have. Just this byte is used up, so the tail still
  // reads.
  out.push_back({"length prefix 0x80", Begin().Hex("80").Raw(Tail()).bytes(),
                 {{T::kRequest, CodecErr("encoded unsigned integer out of range")},
                  {T::kRequest, kTail}}});
  // FB announces five bytes, and 02 00 00 00 00 is 2^33, the smallest length refused. No body is
  // passed over after the refusal: the next call starts right behind the prefix.
  out.push_back({"length prefix of 2^33", Begin().Hex("FB 02 00 00 00 00").Raw(Tail()).bytes(),
                 {{T::kRequest, Err("invalid message length")}, {T::kRequest, kTail}}});
  // One less than the length above is within the limit, so this call fails only because the stream
  // holds three bytes of the message.
  out.push_back({"length prefix of 2^33 - 1 on a short stream",
                 Begin().Hex("FB 01 FF FF FF FF FF 80 00").bytes(),
                 {{T::kRequest, Err("unexpected EOF")}, {T::kRequest, Err("EOF")}}});
  // FE promises two bytes for the length and one is there.
  out.push_back({"length prefix cut off", Begin().Hex("FE 01").bytes(),
                 {{T::kRequest, Err("unexpected EOF")}}});
  out.push_back({"message cut off", Begin().Hex("05 FF 80").bytes(),
                 {{T::kRequest, Err("unexpected EOF")}}});
  // The number runs out inside a message that arrived whole. The error is the one for a stream
  // that ends too early, yet the next message can be read.
  out.push_back({"identifier cut off by its message", Begin().Hex("01 FE").Raw(Tail()).bytes(),
                 {{T::kRequest, Err("unexpected EOF")}, {T::kRequest, kTail}}});
  out.push_back({"identifier with count byte 0x80", Begin().Hex("02 80 00").Raw(Tail()).bytes(),
                 {{T::kRequest, CodecErr("encoded unsigned integer out of range")},
                  {T::kRequest, kTail}}});
  // Identifiers are cut to their low 32 bits: 2^32 + 65 leaves 65. The next case shows the same
  // for the header record.
  out.push_back({"identifier 2^32 + 65 stands for 65",
                 WithArgs().Message(ArgsValue((std::int64_t{1} << 32) + 65, "ann", "hi")).bytes(),
                 {{T::kSendArgs, Args("ann", "hi")}}});
  out.push_back({"identifier 2^32 + 64 stands for 64",
                 Begin().Message(RequestValue("x", 1, (std::int64_t{1} << 32) + 64)).bytes(),
                 {{T::kRequest, Req("x", 1)}}});
  return out;
}

std::vector<DecoderCase> DescriptionCases() {
  std::vector<DecoderCase> out;
  // Identifiers below 64 belong to the builtin types, so a peer describing 63 is told that the
  // type is a duplicate.
  out.push_back({"description for 63",
                 Begin().Message(RecordDesc(63, "Low", {})).Raw(Tail()).bytes(),
                 {{T::kRequest, Dup()}, {T::kRequest, kTail}}});
  // The head is -2^31, whose negation, 2^31, does not fit a signed 32-bit identifier. It is
  // refused with the same text as a reserved one.
  out.push_back({"description for a negative identifier",
                 Begin().Message(Wire().I(-(std::int64_t{1} << 31)).U(0)).Raw(Tail()).bytes(),
                 {{T::kRequest, Dup()}, {T::kRequest, kTail}}});
  // A repeated description is refused even when its bytes are identical, and the first one stays
  // in force, as the tail shows.
  out.push_back({"second description for 64", Begin().Hex(kRequestDescription).Raw(Tail()).bytes(),
                 {{T::kRequest, Dup()}, {T::kRequest, kTail}}});
  // The description is complete before the surplus byte is noticed, so the call fails but type 65
  // is recorded. That is why the second description is a duplicate and the value still reads.
  out.push_back({"description with one byte too many",
                 Begin()
                     .Message(ArgsDescription().Raw({0x00}))
                     .Message(ArgsDescription())
                     .Message(ArgsValue(65, "ann", "hi"))
                     .Raw(Tail())
                     .bytes(),
                 {{T::kSendArgs, Err("extra data in buffer")},
                  {T::kSendArgs, Dup()},
                  {T::kSendArgs, Args("ann", "hi")},
                  {T::kRequest, kTail}}});
  // One above the largest signed 32-bit number. Its negation is the smallest one and still fits,
  // so the cases below use -too_big - 1 to get past the lower end.
  const std::int64_t too_big = std::int64_t{1} << 31;
  // A description that fails while it is being read is not recorded, unlike the one with a surplus
  // byte: 65 can be described again afterwards and used.
  out.push_back({"field identifier out of range",
                 WithArgs({{"Sender", too_big}})
                     .Raw(Tail())
                     .Message(ArgsDescription())
                     .Message(ArgsValue(65, "a", "b"))
                     .bytes(),
                 {{T::kRequest, Err("value for \"Id\" out of range")},
                  {T::kRequest, kTail},
                  {T::kSendArgs, Args("a", "b")}}});
  // Written by hand to reach Common.Id: U(3) is the member Record, U(1) its Common, U(2) passes
  // over Name to Id. The three zeros end Common, Record and the description.
  out.push_back({"common identifier out of range",
                 Begin()
                     .Message(Wire().I(-65).U(3).U(1).U(2).I(-too_big - 1).U(0).U(0).U(0))
                     .Raw(Tail())
                     .bytes(),
                 {{T::kRequest, Err("value for \"Id\" out of range")}, {T::kRequest, kTail}}});
  out.push_back({"list element identifier out of range",
                 Begin().Message(ListDesc(65, "[]x", too_big)).Raw(Tail()).bytes(),
                 {{T::kRequest, Err("value for \"Elem\" out of range")}, {T::kRequest, kTail}}});
  out.push_back({"map key identifier out of range",
                 Begin().Message(MapDesc(65, "m", -too_big - 1, 6)).Raw(Tail()).bytes(),
                 {{T::kRequest, Err("value for \"Key\" out of range")}, {T::kRequest, kTail}}});
  // Both ends of the range are taken, and an array length is a 64-bit number, so INT64_MAX is fine
  // there. No value uses these types, so it does not matter that most of the identifiers in them
  // mean nothing.
  out.push_back({"identifiers at the ends of the 32-bit range are taken",
                 Begin()
                     .Message(MapDesc(65, "m", -too_big, too_big - 1))
                     .Message(ArrayDesc(66, "a", 6, INT64_MAX))
                     .Raw(Tail())
                     .bytes(),
                 {{T::kRequest, kTail}}});
  // The length 1000 is compared with the two bytes left in the message.
  out.push_back({"name in a description longer than its message",
                 Begin().Message(Wire().I(-65).U(3).U(1).U(1).U(1000).Raw({'a', 'b'})).Raw(Tail()).bytes(),
                 {{T::kRequest, CodecErr("bad string slice length: 1000")}, {T::kRequest, kTail}}});
  // The count 2^40 is refused by the memory it would need, before the decoder notices that the
  // elements are missing. The expected text takes the element size from sizeof because it depends
  // on how the platform lays out the struct.
  out.push_back(
      {"field list too big for local storage",
       Begin().Message(Wire().I(-65).U(3).U(1).U(0).U(1).U(std::uint64_t{1} << 40)).Raw(Tail()).bytes(),
       {{T::kRequest, CodecErr("codec.FieldDescription slice too big: 1099511627776 elements of " +
                               std::to_string(sizeof(FieldDescription)) + " bytes")},
        {T::kRequest, kTail}}});
  // One complete field is sent where five are promised. The end of a message may close a record,
  // but it does not stand for missing list elements.
  out.push_back({"field list shorter than its count",
                 Begin()
                     .Message(Wire().I(-65).U(3).U(1).U(0).U(1).U(5).U(1).Text("Sender").U(1).I(6).U(0))
                     .Raw(Tail())
                     .bytes(),
                 {{T::kRequest, CodecErr("decoding array or slice: length exceeds input size (5 elements)")},
                  {T::kRequest, kTail}}});
  // Deltas are signed when read: 2^63 has the top bit set and comes out negative.
  out.push_back({"negative delta in a description",
                 Begin().Message(Wire().I(-65).U(std::uint64_t{1} << 63)).Raw(Tail()).bytes(),
                 {{T::kRequest, CodecErr("decode: corrupted data: negative delta")},
                  {T::kRequest, kTail}}});
  // A description has seven members, numbered 0 to 6. A first delta of 8 leads to -1 + 8 = 7, one
  // past the last.
  out.push_back({"description delta past its last member",
                 Begin().Message(Wire().I(-65).U(8).U(0)).Raw(Tail()).bytes(),
                 {{T::kRequest, CodecErr("bad data: field numbers out of bounds")},
                  {T::kRequest, kTail}}});
  // A description with no member present is accepted when it arrives; the failure comes when a
  // value of that type is read into a record.
  out.push_back({"description without members used as an argument",
                 Begin().Message(EmptyDesc(65)).Message(ArgsValue(65, "a", "b")).Raw(Tail()).bytes(),
                 {{T::kSendArgs, CodecErr("type mismatch in decoder: want struct type "
                                          "shared.SendMessageArgs; got non-struct")},
                  {T::kRequest, kTail}}});
  // The record for descriptions, identifier 16, read as plain data. No rule for types applies
  // then, so Len=-3 and a field without a name go through. Where U(2) follows the announcement of
  // a Common, Name is passed over and renders as "". The single U(0) after the field F is a whole
  // element with nothing set.
  out.push_back({"description with every member present, read as a value",
                 Stream()
                     .Message(Wire().I(16).U(1).U(1).U(1).Text("A").U(1).I(70).U(0).U(1).I(6).U(1).I(-3).U(0)
                                  .U(1).U(1).U(2).I(71).U(0).U(1).I(2).U(0)
                                  .U(1).U(1).U(1).Text("R").U(0).U(1).U(2).U(1).Text("F").U(1).I(6).U(0)
                                  .U(0).U(0)
                                  .U(1).U(1).U(0).U(1).I(3).U(1).I(4).U(0)
                                  .U(1).U(1).U(0).U(0)
                                  .U(1).U(0).U(1).U(0).U(0))
                     .bytes(),
                 {{T::kDescription, "TypeDescription{Array=&ArrayDescription{Common=CommonDescription{"
                                    "Name=\"A\" Id=70} Elem=6 Len=-3} List=&SliceDescription{Common="
                                    "CommonDescription{Name=\"\" Id=71} Elem=2} Record=&"
                                    "StructDescription{Common=CommonDescription{Name=\"R\" Id=0} "
                                    "Field=[FieldDescription{Name=\"F\" Id=6} FieldDescription{"
                                    "Name=\"\" Id=0}]} Map=&MapDescription{Common="
                                    "CommonDescription{Name=\"\" Id=0} Key=3 Elem=4} SelfEncoded=&"
                                    "CustomDescription{Common=CommonDescription{Name=\"\" Id=0}} "
                                    "BytesEncoded=&CustomDescription{Common=CommonDescription{"
                                    "Name=\"\" Id=0}} TextEncoded=&CustomDescription{Common="
                                    "CommonDescription{Name=\"\" Id=0}}}"}}});
  return out;
}

std::vector<DecoderCase> RecordCases() {
  std::vector<DecoderCase> out;
  // Fields are matched by name, not by position. Wire field 0 is Content here, so the first text
  // given to ArgsValue, "hi", has to end up in Content.
  out.push_back({"Content described before Sender",
                 WithArgs({{"Content", 6}, {"Sender", 6}}).Message(ArgsValue(65, "hi", "ann")).bytes(),
                 {{T::kSendArgs, Args("ann", "hi")}}});
  // Ten fields are sent, each with delta 1, and two are wanted. Content comes after the unknown
  // ones, so it is right only if each of those was passed over with its exact length; the complex
  // number takes two numbers. The last field, "sender", shows that names are compared with case:
  // it does not overwrite "ann".
  out.push_back({"extra fields of every builtin kind",
                 WithArgs({{"Flag", kBoolId},
                           {"Sender", 6},
                           {"Int", kIntId},
                           {"Uint", kUintId},
                           {"Float", kFloatId},
                           {"Complex", kComplexId},
                           {"Bytes", kBytesId},
                           {"Text", kStringId},
                           {"Content", 6},
                           {"sender", 6}})
                     .Message(Wire().I(65).U(1).U(1).U(1).Text("ann").U(1).I(-5).U(1).U(300)
                                  .U(1).Hex("FE F0 3F").U(1).Hex("40 FE F0 BF").U(1).Text("\x01\x02")
                                  .U(1).Text("time").U(1).Text("hi").U(1).Text("ignored").U(0))
                     .Raw(Tail())
                     .bytes(),
                 {{T::kSendArgs, Args("ann", "hi")}, {T::kRequest, kTail}}});
  out.push_back({"Sender alone", WithArgs({{"Sender", 6}}).Message(ArgsValue(65, "ann", "")).bytes(),
                 {{T::kSendArgs, Args("ann", "")}}});
  // A record that shares no field name with the target is refused, but a target that has no fields
  // itself, GetHistoryArgs, takes the same value.
  out.push_back({"record with other field names",
                 WithArgs({{"From", 6}, {"Text", 6}}, "Args")
                     .Message(ArgsValue(65, "ann", "hi"))
                     .Message(ArgsValue(65, "ann", "hi"))
                     .Raw(Tail())
                     .bytes(),
                 {{T::kSendArgs,
                   CodecErr("type mismatch: no fields matched compiling decoder for SendMessageArgs")},
                  {T::kGetArgs, "GetHistoryArgs{}"},
                  {T::kRequest, kTail}}});
  // The values set no field at all, and both calls still fail: the refusal depends on the two
  // types, not on the data.
  out.push_back({"no fields matched, for every value",
                 WithArgs({{"From", 6}}, "Args")
                     .Message(ArgsValue(65, "", ""))
                     .Message(ArgsValue(65, "", ""))
                     .bytes(),
                 {{T::kSendArgs,
                   CodecErr("type mismatch: no fields matched compiling decoder for SendMessageArgs")},
                  {T::kSendArgs,
                   CodecErr("type mismatch: no fields matched compiling decoder for SendMessageArgs")}}});
  // A description with no fields is not a mismatch and leaves the target empty. The second value
  // has no terminator either; the end of its message does the same.
  out.push_back({"record description without fields",
                 WithArgs({}).Message(Wire().I(65).U(0)).Message(Wire().I(65)).bytes(),
                 {{T::kSendArgs, Args("", "")}, {T::kSendArgs, Args("", "")}}});
  // The third message has identifier 22 (2C is 44, twice 22), a list and no record. The error
  // names the local type that was wanted.
  out.push_back({"builtin text where a record is due",
                 Begin().Hex("03 0C 00 00 03 0C 00 00 03 2C 00 00").Raw(Tail()).bytes(),
                 {{T::kSendArgs, CodecErr("type mismatch in decoder: want struct type "
                                          "shared.SendMessageArgs; got non-struct")},
                  {T::kGetArgs, CodecErr("type mismatch in decoder: want struct type "
                                         "shared.GetHistoryArgs; got non-struct")},
                  {T::kSendArgs, CodecErr("type mismatch in decoder: want struct type "
                                          "shared.SendMessageArgs; got non-struct")},
                  {T::kRequest, kTail}}});
  // Found by the fuzzer: the header record's own name in the same text.
  out.push_back({"builtin text where a header is due",
                 Begin().Hex("03 0C 00 00").Raw(Tail()).bytes(),
                 {{T::kRequest, CodecErr("type mismatch in decoder: want struct type "
                                         "callserver.Request; got non-struct")},
                  {T::kRequest, kTail}}});
  // Three ways to be unknown: a number above the last described one, 0, and a builtin number with
  // no type behind it. The whole message is dropped each time, so the calls stay in step.
  out.push_back({"identifier never described",
                 Begin().Message(Wire().I(99).U(0)).Message(Wire().I(0).U(0)).Message(Wire().I(40).U(0))
                     .Raw(Tail()).bytes(),
                 {{T::kSendArgs, CodecErr("unknown type id or corrupted data")},
                  {T::kSendArgs, CodecErr("unknown type id or corrupted data")},
                  {T::kSendArgs, CodecErr("unknown type id or corrupted data")},
                  {T::kRequest, kTail}}});
  // Record 16 fails because its first member has type 17, which cannot be passed over. Record 18
  // has Name and Id, which can be, and as a builtin it may match nothing. "Sender" is the content
  // of Name here; it is field names that are matched.
  out.push_back({"builtin description record as an argument",
                 Begin().Message(Wire().I(16).U(0)).Message(Wire().I(18).U(1).Text("Sender").U(0))
                     .Raw(Tail()).bytes(),
                 {{T::kSendArgs, CodecErr("bad data: undefined type " + BuiltinName(17))},
                  {T::kSendArgs, Args("", "")},
                  {T::kRequest, kTail}}});
  // The identifier at the head of a description message numbers the type;
  // the Common.Id and the name inside it are not compared with anything.
  out.push_back({"the message head numbers a description, not its Common.Id",
                 Begin()
                     .Message(Wire().I(-65).U(3).U(1).U(1).Text("Other").U(1).I(99).U(0)
                                  .U(1).U(2).U(1).Text("Sender").U(1).I(6).U(0)
                                  .U(1).Text("Content").U(1).I(6).U(0).U(0).U(0))
                     .Message(ArgsValue(65, "ann", "hi"))
                     .Message(ArgsValue(99, "ann", "hi"))
                     .Raw(Tail())
                     .bytes(),
                 {{T::kSendArgs, Args("ann", "hi")},
                  {T::kSendArgs, CodecErr("unknown type id or corrupted data")},
                  {T::kRequest, kTail}}});
  // FieldDescription (21) is a built-in record of built-in fields: read into
  // a record it matches nothing and is skipped, the no-fields-matched rule
  // being for received descriptions only. Its list (22) is not a record.
  out.push_back({"description records 21 and 22 as arguments",
                 Begin()
                     .Message(Wire().I(21).U(1).Text("Sender").U(1).I(6).U(0))
                     .Message(Wire().I(22).U(0).U(0))
                     .Raw(Tail())
                     .bytes(),
                 {{T::kSendArgs, Args("", "")},
                  {T::kSendArgs, CodecErr("type mismatch in decoder: want struct type "
                                          "shared.SendMessageArgs; got non-struct")},
                  {T::kRequest, kTail}}});
  // The other identifiers below 64 as values: interface (8) and reserved (9)
  // are no records; CustomDescription (24) is one, but its field Common (18)
  // cannot be skipped; a text target names the wire type by its rendering.
  out.push_back({"identifiers 8, 9, 24 and 17 as values",
                 Begin()
                     .Message(Wire().I(8).U(0))
                     .Message(Wire().I(9).U(0))
                     .Message(Wire().I(24).U(0))
                     .Message(Wire().I(17).U(0).U(0))
                     .Message(Wire().I(22).U(0).U(0))
                     .Raw(Tail())
                     .bytes(),
                 {{T::kSendArgs, CodecErr("type mismatch in decoder: want struct type "
                                          "shared.SendMessageArgs; got non-struct")},
                  {T::kSendArgs, CodecErr("unknown type id or corrupted data")},
                  {T::kSendArgs, CodecErr("bad data: undefined type " + BuiltinName(18))},
                  {T::kString, CodecErr("decoding into local type string, received remote type " +
                                        BuiltinName(17))},
                  {T::kSkip, CodecErr("bad data: undefined type " + BuiltinName(22))},
                  {T::kRequest, kTail}}});
  // The check compares the types before any data is read: these values set nothing and fail all
  // the same. The text gives the local type in brackets, then the peer's record name and the
  // field, so renaming the records below changes the expected errors.
  out.push_back({"field of the wrong type",
                 Begin()
                     .Message(ArgsDescription(65, {{"Sender", kIntId}}, "Args"))
                     .Message(ArgsValue(65, "", ""))
                     .Message(RecordDesc(66, "Request", {{"Seq", kStringId}}))
                     .Message(Wire().I(66).U(0))
                     .Message(RecordDesc(67, "Hdr", {{"ServiceMethod", kBoolId}}))
                     .Message(Wire().I(67).U(0))
                     .Message(RecordDesc(68, "Args2", {{"Content", 67}}))
                     .Message(Wire().I(68).U(0))
                     .Raw(Tail())
                     .bytes(),
                 {{T::kSendArgs, CodecErr("wrong type (string) for received field Args.Sender")},
                  {T::kRequest, CodecErr("wrong type (uint64) for received field Request.Seq")},
                  {T::kRequest, CodecErr("wrong type (string) for received field Hdr.ServiceMethod")},
                  {T::kSendArgs, CodecErr("wrong type (string) for received field Args2.Content")},
                  {T::kRequest, kTail}}});
  // Counting from -1, a delta of 3 leads to field 2, and the last field is 1.
  out.push_back({"field delta past the last field",
                 WithArgs().Message(Wire().I(65).U(3).Text("x").U(0)).Raw(Tail()).bytes(),
                 {{T::kSendArgs, CodecErr("bad data: field numbers out of bounds")}, {T::kRequest, kTail}}});
  // The delta is 2^63 - 1, the largest that is not read as negative. Field 0 has been read before
  // it, so the check has to hold for a sum this close to the end of the signed range.
  out.push_back({"largest delta past the last field",
                 WithArgs().Message(Wire().I(65).U(1).Text("x").U(INT64_MAX)).Raw(Tail()).bytes(),
                 {{T::kSendArgs, CodecErr("bad data: field numbers out of bounds")}, {T::kRequest, kTail}}});
  // The end of the message closes an open record, and whatever stands behind a terminator in the
  // same message is ignored. Those four bytes would not be a valid number if they were looked at.
  out.push_back({"record without terminator; bytes after a terminator",
                 WithArgs()
                     .Message(Wire().I(65).U(1).Text("ann").U(1).Text("hi"))
                     .Message(Wire().I(65).U(1).Text("bob").U(0).Hex("FF FF 80 01"))
                     .Raw(Tail())
                     .bytes(),
                 {{T::kSendArgs, Args("ann", "hi")}, {T::kSendArgs, Args("bob", "")}, {T::kRequest, kTail}}});
  out.push_back({"text longer than its message",
                 WithArgs().Message(Wire().I(65).U(1).U(1000).Raw({'0', '1', '2', '3', '4', '5', '6', '7',
                                                                  '8', '9'}))
                     .Raw(Tail()).bytes(),
                 {{T::kSendArgs, CodecErr("bad string slice length: 1000")}, {T::kRequest, kTail}}});
  // The length is printed unsigned, so 2^63 must not turn negative on its way into the message.
  out.push_back({"text length of 2^63",
                 WithArgs().Message(Wire().I(65).U(1).U(std::uint64_t{1} << 63)).Raw(Tail()).bytes(),
                 {{T::kSendArgs, CodecErr("bad string slice length: 9223372036854775808")},
                  {T::kRequest, kTail}}});
  // The message ends where the text is due. The error is the plain "EOF", the same as for a closed
  // stream, although the tail follows.
  out.push_back({"value cut off after a field delta",
                 WithArgs().Message(Wire().I(65).U(1)).Raw(Tail()).bytes(),
                 {{T::kSendArgs, Err("EOF")}, {T::kRequest, kTail}}});
  out.push_back({"Seq 2^64 - 1", Begin().Message(RequestValue("m", UINT64_MAX)).bytes(),
                 {{T::kRequest, Req("m", UINT64_MAX)}}});
  // UINT64_MAX is -1 as a signed number; going back to an earlier field is not allowed.
  out.push_back({"negative field delta",
                 WithArgs().Message(Wire().I(65).U(UINT64_MAX)).Raw(Tail()).bytes(),
                 {{T::kSendArgs, CodecErr("decode: corrupted data: negative delta")}, {T::kRequest, kTail}}});
  // The nameless field is not sent and Sender would match, but the description alone is enough to
  // refuse the value.
  out.push_back({"empty field name",
                 WithArgs({{"Sender", 6}, {"", 6}}, "Args").Message(ArgsValue(65, "a", "")).Raw(Tail()).bytes(),
                 {{T::kSendArgs, CodecErr("empty name for remote field of type Args")},
                  {T::kRequest, kTail}}});
  // U(2) announces Seq, and FE wants two bytes where one is left. Inside a value the error gives
  // the numbers; for the identifier at the head of a message it is "unexpected EOF".
  out.push_back({"number cut off inside a value",
                 Begin().Message(Wire().I(64).U(2).Hex("FE 01")).Raw(Tail()).bytes(),
                 {{T::kRequest, CodecErr("invalid uint data length 2: exceeds input size 1")},
                  {T::kRequest, kTail}}});
  out.push_back({"count byte 0x80 inside a value",
                 Begin().Message(Wire().I(64).U(2).Hex("80 00")).Raw(Tail()).bytes(),
                 {{T::kRequest, CodecErr("encoded unsigned integer out of range")}, {T::kRequest, kTail}}});
  // The length 4 is passed because the text holds a NUL, where a plain C string would end. The
  // literal is split so that the "b" is not read as a further hex digit of \xFF.
  out.push_back({"texts are taken byte for byte",
                 WithArgs().Message(Wire().I(65).U(1).U(4).Raw({'a', 0x00, 0xFF, 'b'}).U(0)).bytes(),
                 {{T::kSendArgs, Args(std::string("a\0\xFF" "b", 4), "")}}});
  // Both wire fields are read into the same member, one after the other, so the second text stays.
  out.push_back({"two wire fields of one name: the later wins",
                 WithArgs({{"Sender", 6}, {"Sender", 6}}).Message(ArgsValue(65, "first", "second")).bytes(),
                 {{T::kSendArgs, Args("second", "")}}});
  // The first value fails because type 70 is not known yet. Once 70 has arrived, the same type 65
  // works, so the failure must not be remembered with the type. X holds the list 1, 2 and is
  // passed over.
  out.push_back({"a failed plan is planned afresh",
                 Begin()
                     .Message(ArgsDescription(65, {{"Sender", 6}, {"X", 70}}))
                     .Message(ArgsValue(65, "a", ""))
                     .Message(ListDesc(70, "[]int", kIntId))
                     .Message(Wire().I(65).U(1).Text("a").U(1).U(2).I(1).I(2).U(0))
                     .bytes(),
                 {{T::kSendArgs, CodecErr("bad data: undefined type <nil>")},
                  {T::kSendArgs, Args("a", "")}}});
  // The target starts empty, and the record is made for it; the "&" in the text marks a member
  // that is present.
  out.push_back({"a value read into an optional record",
                 Begin()
                     .Message(RecordDesc(65, "Message", kArgsFields))
                     .Message(ArgsValue(65, "ann", "hi"))
                     .bytes(),
                 {{T::kOptionalMessage, "&Message{Sender=\"ann\" Content=\"hi\"}"}}});
  return out;
}
// clang-format on

// The probe record: a field of every local kind, described with its own
// field names.
// clang-format off
std::vector<WireField> ProbeFields(TypeId message_id, TypeId messages_id, TypeId list16_id,
                                   TypeId nested_id) {
  // The order fixes the field numbers used throughout the cases below: B is 0, I8 is 1, F32 is 9,
  // L16 is 13, Msgs is 15, Nested is 17. A field added in the middle would shift them. Integers of
  // every width use the same wire type, so the width is checked against the local member alone.
  return {{"B", kBoolId},          {"I8", kIntId},          {"I16", kIntId},
          {"I32", kIntId},         {"I64", kIntId},         {"U8", kUintId},
          {"U16", kUintId},        {"U32", kUintId},        {"U64", kUintId},
          {"F32", kFloatId},       {"F64", kFloatId},       {"Raw", kBytesId},
          {"S", kStringId},        {"L16", list16_id},      {"Opt", message_id},
          {"Msgs", messages_id},   {"Inner", message_id},   {"Nested", nested_id}};
}
// clang-format on

// A stream with the probe's description (65) and its types: Message 66, a
// list of Message 67, a list of uint 68, a list of lists of text 69 (of 70).
Stream ProbeStream() {
  // The probe comes first and names types that follow it. It does not describe the header record
  // 64, so a case that ends in a header has to add that itself.
  Stream s;
  s.Message(RecordDesc(65, "P", ProbeFields(66, 67, 68, 69)))
      .Message(RecordDesc(66, "Message", kArgsFields))
      .Message(ListDesc(67, "[]Message", 66))
      .Message(ListDesc(68, "[]uint16", kUintId))
      .Message(ListDesc(69, "[][]string", 70))
      .Message(ListDesc(70, "[]string", kStringId));
  return s;
}

// A probe value that sets one field (number `field`) and nothing else.
Wire ProbeValue(int field, const std::function<void(Wire&)>& value) {
  Wire w;
  // Numbers count from -1, so field 15 is announced by 16. The callback writes just the value; the
  // terminator is added after it.
  w.I(65).U(static_cast<std::uint64_t>(field) + 1);
  value(w);
  w.U(0);
  return w;
}

// What a probe looks like when nothing was set, or when the value sent equals the zero value. It
// has to follow the field order and the rendering of the probe exactly.
const std::string kZeroProbe =
    "Probe{B=false I8=0 I16=0 I32=0 I64=0 U8=0 U16=0 U32=0 U64=0 F32=0 F64=0 Raw=bytes[] S=\"\" "
    "L16=[] Opt=nil Msgs=[] Inner=Message{Sender=\"\" Content=\"\"} Nested=[]}";

// The zero probe with one field rendered otherwise: `from` (as in the zero
// probe) becomes `to`.
std::string ZeroProbeWith(const std::string& from, const std::string& to) {
  // `from` must occur in the zero probe: find would otherwise give npos, and replace throws for
  // that. The first place found is the one replaced, so `from` has to be long enough to be unique.
  std::string s = kZeroProbe;
  s.replace(s.find(from), from.size(), to);
  return s;
}

// A floating-point number as it travels: its bits byte-reversed.
std::uint64_t FloatBits(double v) { return __builtin_bswap64(std::bit_cast<std::uint64_t>(v)); }

// clang-format off
std::vector<DecoderCase> LocalKindCases() {
  std::vector<DecoderCase> out;
  // Sets all 18 fields in order, each with delta 1, and puts most integers at an end of their
  // range. A float travels byte-reversed so that its zero bytes fall away: 0.5 is
  // 3FE0000000000000, reversed it is the short number E03F, sent as FE E0 3F.
  Wire full;
  full.I(65)
      .U(1).U(1)             // B
      .U(1).I(-128)          // I8
      .U(1).I(32767)         // I16
      .U(1).I(-2147483648)   // I32
      .U(1).I(INT64_MIN)     // I64
      .U(1).U(255)           // U8
      .U(1).U(65535)         // U16
      .U(1).U(4294967295)    // U32
      .U(1).U(UINT64_MAX)    // U64
      .U(1).Hex("FE E0 3F")  // F32 0.5
      .U(1).Hex("FE F0 BF")  // F64 -1
      .U(1).Text("\x01\x02") // Raw
      .U(1).Text("s")        // S
      .U(1).U(2).U(1).U(65535)                                 // L16
      .U(1).U(1).Text("o").U(0)                                // Opt
      .U(1).U(2).U(1).Text("a").U(0).U(2).Text("b").U(0)       // Msgs
      .U(1).U(2).Text("in").U(0)                               // Inner
      .U(1).U(2).U(1).Text("x").U(0)                           // Nested
      .U(0);
  out.push_back({"every local kind", ProbeStream().Message(full).bytes(),
                 {{T::kProbe,
                   "Probe{B=true I8=-128 I16=32767 I32=-2147483648 I64=-9223372036854775808 U8=255 "
                   "U16=65535 U32=4294967295 U64=18446744073709551615 F32=0.5 F64=-1 Raw=bytes[1 2 ] "
                   "S=\"s\" L16=[1 65535] Opt=&Message{Sender=\"o\" Content=\"\"} "
                   "Msgs=[Message{Sender=\"a\" Content=\"\"} Message{Sender=\"\" Content=\"b\"}] "
                   "Inner=Message{Sender=\"\" Content=\"in\"} Nested=[[\"x\"] []]}"}}});
  // A field number of the probe, a writer for a value just outside what that field can hold, and
  // the error it must give.
  struct Overflow {
    int field;
    std::function<void(Wire&)> value;
    std::string text;
  };
  // The values lie one past the limits: -129 and 128 for 8 bits, 256 for the unsigned 8 bits. The
  // last entry is a list of two whose second element is too big; its error names the element, not
  // the list.
  const std::vector<Overflow> overflows = {
      {1, [](Wire& w) { w.I(-129); }, "value for \"I8\" out of range"},
      {1, [](Wire& w) { w.I(128); }, "value for \"I8\" out of range"},
      {2, [](Wire& w) { w.I(32768); }, "value for \"I16\" out of range"},
      {2, [](Wire& w) { w.I(-32769); }, "value for \"I16\" out of range"},
      {3, [](Wire& w) { w.I(2147483648); }, "value for \"I32\" out of range"},
      {3, [](Wire& w) { w.I(-2147483649); }, "value for \"I32\" out of range"},
      {5, [](Wire& w) { w.U(256); }, "value for \"U8\" out of range"},
      {6, [](Wire& w) { w.U(65536); }, "value for \"U16\" out of range"},
      {7, [](Wire& w) { w.U(4294967296); }, "value for \"U32\" out of range"},
      {9, [](Wire& w) { w.U(__builtin_bswap64(std::bit_cast<std::uint64_t>(4e38))); },
       "value for \"F32\" out of range"},
      {13, [](Wire& w) { w.U(2).U(3).U(70000); }, "value for \"element of L16\" out of range"},
  };
  for (const Overflow& o : overflows) {
    // The header description is put in after the failing value because the probe stream has none
    // and the tail needs it.
    out.push_back({"overflow of " + o.text, ProbeStream().Message(ProbeValue(o.field, o.value)).Raw(Begin().bytes()).Raw(Tail()).bytes(),
                   {{T::kProbe, Err(o.text)}, {T::kRequest, kTail}}});
  }
  // Everything but 0 counts as true, up to the largest 64-bit number; a flag has no range error.
  out.push_back({"booleans other than 0 and 1 are true",
                 ProbeStream()
                     .Message(ProbeValue(0, [](Wire& w) { w.U(2); }))
                     .Message(ProbeValue(0, [](Wire& w) { w.U(UINT64_MAX); }))
                     .bytes(),
                 {{T::kProbe, ZeroProbeWith("B=false", "B=true")},
                  {T::kProbe, ZeroProbeWith("B=false", "B=true")}}});
  // A 32-bit float takes every finite value whose magnitude is at most the
  // largest 32-bit float (rounded to the nearest 32-bit float, so tiny ones
  // become 0), the infinities and NaN; a finite value beyond it fails, even
  // one that would round down to it.
  const auto f32 = [](double v) { return [v](Wire& w) { w.U(FloatBits(v)); }; };
  // The fifth value is the next double above FLT_MAX. Rounding would bring it back to FLT_MAX, so
  // a check made after the conversion would let it pass; it has to be refused. 1e-50 rounds to 0
  // and gives the zero probe.
  out.push_back({"32-bit float: what fits",
                 ProbeStream()
                     .Message(ProbeValue(9, f32(FLT_MAX)))
                     .Message(ProbeValue(9, f32(-FLT_MAX)))
                     .Message(ProbeValue(9, f32(-INFINITY)))
                     .Message(ProbeValue(9, f32(std::numeric_limits<double>::quiet_NaN())))
                     .Message(ProbeValue(9, f32(std::nextafter(double{FLT_MAX}, INFINITY))))
                     .Message(ProbeValue(9, f32(1e-50)))
                     .bytes(),
                 {{T::kProbe, ZeroProbeWith("F32=0 ", "F32=3.40282e+38 ")},
                  {T::kProbe, ZeroProbeWith("F32=0 ", "F32=-3.40282e+38 ")},
                  {T::kProbe, ZeroProbeWith("F32=0 ", "F32=-inf ")},
                  {T::kProbe, ZeroProbeWith("F32=0 ", "F32=nan ")},
                  {T::kProbe, Err("value for \"F32\" out of range")},
                  {T::kProbe, kZeroProbe}}});
  // The end of the message ends every record open at that point, a nested
  // record and the last element of a list of records included.
  out.push_back({"the end of the message ends nested records",
                 ProbeStream()
                     .Message(Wire().I(65).U(17).U(2).Text("in"))
                     .Message(Wire().I(65).U(16).U(2).U(1).Text("a").U(0).U(2).Text("b"))
                     .bytes(),
                 {{T::kProbe, ZeroProbeWith("Inner=Message{Sender=\"\" Content=\"\"}",
                                            "Inner=Message{Sender=\"\" Content=\"in\"}")},
                  {T::kProbe, ZeroProbeWith("Msgs=[]", "Msgs=[Message{Sender=\"a\" Content=\"\"} "
                                                       "Message{Sender=\"\" Content=\"b\"}]")}}});
  // Raw promises 50 bytes and one follows, besides the terminator. The text calls the type
  // []uint8.
  out.push_back({"bytes longer than their message",
                 ProbeStream().Message(ProbeValue(11, [](Wire& w) { w.U(50).U(1); })).bytes(),
                 {{T::kProbe, CodecErr("bad []uint8 slice length: 50")}}});
  // Msgs claims 2^40 elements. The size of a message is taken from sizeof, since it depends on the
  // standard library in use.
  out.push_back({"list too big for local storage",
                 ProbeStream().Message(ProbeValue(15, [](Wire& w) { w.U(std::uint64_t{1} << 40); })).bytes(),
                 {{T::kProbe, CodecErr("shared.Message slice too big: 1099511627776 elements of " +
                                       std::to_string(sizeof(shared::Message)) + " bytes")}}});
  // 2^63 elements of 2 bytes make 2^64 bytes, which wraps to 0 in 64-bit arithmetic, so a check on
  // the plain product would pass. The count is printed unsigned.
  out.push_back({"list count of 2^63",
                 ProbeStream().Message(ProbeValue(13, [](Wire& w) { w.U(std::uint64_t{1} << 63); })).bytes(),
                 {{T::kProbe, CodecErr("uint16 slice too big: 9223372036854775808 elements of 2 bytes")}}});
  // U(16) announces Msgs and U(3) its count. Two empty messages, one zero each, follow; then the
  // data is at its end with the third element missing.
  out.push_back({"list longer than its message",
                 ProbeStream().Message(Wire().I(65).U(16).U(3).U(0).U(0)).bytes(),
                 {{T::kProbe, CodecErr("decoding array or slice: length exceeds input size (3 elements)")}}});
  // B is sent here with the value false, which has to leave the same probe as not sending it. Opt
  // was not mentioned and stays nil, not an empty message.
  out.push_back({"absent optional member stays absent",
                 ProbeStream().Message(ProbeValue(0, [](Wire& w) { w.U(0); })).bytes(),
                 {{T::kProbe, kZeroProbe}}});
  // The types are numbered from 71 because the probe stream uses 65 to 70. A list or an integer
  // where a message is due gives the "non-struct" text, for a plain and for an optional member
  // alike; a self-encoded type in the same place gives "wrong type".
  out.push_back({"record field described as a list",
                 ProbeStream()
                     .Message(RecordDesc(71, "Q", {{"Inner", 67}}))
                     .Message(Wire().I(71).U(0))
                     .Message(RecordDesc(72, "Q", {{"Msgs", kStringId}}))
                     .Message(Wire().I(72).U(0))
                     .Message(RecordDesc(73, "Q", {{"Opt", kIntId}}))
                     .Message(Wire().I(73).U(0))
                     .Message(CustomDesc(74, "Blob", 5))
                     .Message(RecordDesc(75, "Q", {{"Inner", 74}}))
                     .Message(Wire().I(75).U(0))
                     .Message(RecordDesc(76, "Q", {{"L16", kFieldListId}}))
                     .Message(Wire().I(76).U(0))
                     .bytes(),
                 {{T::kProbe, CodecErr("type mismatch in decoder: want struct type shared.Message; "
                                       "got non-struct")},
                  {T::kProbe, CodecErr("wrong type ([]shared.Message) for received field Q.Msgs")},
                  {T::kProbe, CodecErr("type mismatch in decoder: want struct type shared.Message; "
                                       "got non-struct")},
                  {T::kProbe, CodecErr("wrong type (shared.Message) for received field Q.Inner")},
                  {T::kProbe, CodecErr("wrong type ([]uint16) for received field Q.L16")}}});
  // The field is wanted locally and its type is unknown. An unwanted field of an unknown type
  // fails with another text, "undefined type", as the cases on skipping show.
  out.push_back({"record field of a type never described",
                 ProbeStream()
                     .Message(RecordDesc(71, "Q", {{"Inner", 99}}))
                     .Message(Wire().I(71).U(0))
                     .bytes(),
                 {{T::kProbe, CodecErr("unknown type id or corrupted data")}}});
  // Sharing no names is refused for a whole value but accepted for a record inside another: X is
  // passed over and Inner stays empty. The text read into S afterwards proves that the nested
  // record was left at the right byte.
  out.push_back({"nested record with other names is skipped field by field",
                 ProbeStream()
                     .Message(RecordDesc(71, "Other", {{"X", kIntId}}))
                     .Message(RecordDesc(72, "Q", {{"Inner", 71}, {"S", 6}}))
                     .Message(Wire().I(72).U(1).U(1).I(5).U(0).U(1).Text("after").U(0))
                     .bytes(),
                 {{T::kProbe, "Probe{B=false I8=0 I16=0 I32=0 I64=0 U8=0 U16=0 U32=0 U64=0 F32=0 "
                              "F64=0 Raw=bytes[] S=\"after\" L16=[] Opt=nil Msgs=[] Inner=Message{"
                              "Sender=\"\" Content=\"\"} Nested=[]}"}}});
  // The second value has 1 where the 0 before a plain value belongs. In the third, FE 01 00 is
  // 256, which stands for the signed 128 and is too big for 8 bits; the name in its error is empty
  // because no field is involved.
  out.push_back({"top-level values: mismatch, singleton delta, range",
                 Hex("03 06 00 07 03 06 01 07 05 04 00 FE 01 00 03 04 00 80 03 06 00 07"),
                 {{T::kString, CodecErr("decoding into local type string, received remote type uint")},
                  {T::kUint64, CodecErr("decode: corrupted data: non-zero delta for singleton")},
                  {T::kInt8, Err("value for \"\" out of range")},
                  {T::kInt8, CodecErr("encoded unsigned integer out of range")},
                  {T::kUint64, "7"}}});
  // The two failures name the remote type as the process knows it: 66 was not described and shows
  // as <nil>, 6 is the builtin string.
  out.push_back({"top-level list",
                 Stream()
                     .Message(ListDesc(65, "[]string", kStringId))
                     .Message(Wire().I(65).U(0).U(2).Text("a").Text("b"))
                     .Message(Wire().I(66).U(0).U(0))
                     .Message(Wire().I(6).U(0).U(0))
                     .bytes(),
                 {{T::kStringList, "[\"a\" \"b\"]"},
                  {T::kStringList, CodecErr("decoding into local type []string, received remote "
                                            "type <nil>")},
                  {T::kStringList, CodecErr("decoding into local type []string, received remote "
                                            "type string")}}});
  return out;
}
// clang-format on

// ---- skipping ---------------------------------------------------------------

// SendMessageArgs described as 65 with Sender, the extra field X of type
// `extra`, and Content; its value sets all three.
Stream ExtraField(Stream s, std::int64_t extra, const std::function<void(Wire&)>& extra_value) {
  // Content stands behind X on purpose: "hi" comes out right only if X was passed over to its last
  // byte. The type `extra` can be described in `s` beforehand; the stream is taken and returned by
  // value, so a case can go on from the result.
  s.Message(ArgsDescription(65, {{"Sender", 6}, {"X", extra}, {"Content", 6}}, "Args"));
  Wire w;
  w.I(65).U(1).Text("ann").U(1);
  extra_value(w);
  w.U(1).Text("hi").U(0);
  s.Message(w);
  return s;
}

// clang-format off
std::vector<DecoderCase> SkipCases() {
  std::vector<DecoderCase> out;
  const std::string ok = Args("ann", "hi");
  // The types refer to one another in a circle: Holder 69 has a field Self of type 70, a list of
  // Holder. A plan for skipping them has to allow for a type that is still being planned.
  Stream composite = Begin();
  composite.Message(ListDesc(66, "[]int", kIntId))
      .Message(MapDesc(67, "map[string]int", kStringId, kIntId))
      .Message(ArrayDesc(68, "[3]string", kStringId, 3))
      .Message(RecordDesc(69, "Holder", {{"L", 66}, {"M", 67}, {"A", 68}, {"Self", 70}, {"R", 71}}))
      .Message(ListDesc(70, "[]Holder", 69))
      .Message(RecordDesc(71, "Leaf", {{"T", kStringId}}));
  // In the value of H, U(1).U(2).U(1).U(1).I(9).U(0).U(0) is the field Self: two holders, the
  // first with the list of one number, 9, the second empty. All five fields of the outer holder
  // are set, and Content must still be found behind it.
  out.push_back({"extra fields of list, map, array and record types",
                 composite
                     .Message(ArgsDescription(65, {{"Sender", 6}, {"L", 66}, {"M", 67}, {"A", 68}, {"H", 69},
                                                   {"Content", 6}}, "Args"))
                     .Message(Wire().I(65).U(1).Text("ann")
                                  .U(1).U(3).I(1).I(-1).I(1000)
                                  .U(1).U(2).Text("a").I(1).Text("b").I(2)
                                  .U(1).U(3).Text("x").Text("").Text("z")
                                  .U(1)  // H: a Holder holding lists, maps, itself and a record
                                  .U(1).U(1).I(5)
                                  .U(1).U(0)
                                  .U(1).U(3).Text("").Text("").Text("")
                                  .U(1).U(2).U(1).U(1).I(9).U(0).U(0)  // Self: two holders
                                  .U(1).U(1).Text("leaf").U(0)
                                  .U(0)
                                  .U(1).Text("hi").U(0))
                     .Raw(Tail())
                     .bytes(),
                 {{T::kSendArgs, ok}, {T::kRequest, kTail}}});
  // An array carries its count on the wire as well. It has to equal the described length, 3; here
  // it is 2, and the value fails although both elements are there.
  out.push_back({"array count differs from its description",
                 ExtraField(Begin().Message(ArrayDesc(66, "[3]int", kIntId, 3)), 66,
                            [](Wire& w) { w.U(2).I(1).I(2); })
                     .Raw(Tail()).bytes(),
                 {{T::kSendArgs, CodecErr("length mismatch in array skip")}, {T::kRequest, kTail}}});
  // The count 2^64 - 1 is -1 when read as signed, which equals the described length. There is
  // nothing to pass over, and Content follows at once.
  out.push_back({"array of negative length",
                 ExtraField(Begin().Message(ArrayDesc(66, "[?]int", kIntId, -1)), 66,
                            [](Wire& w) { w.U(UINT64_MAX); }).bytes(),
                 {{T::kSendArgs, ok}}});
  // The promised 1000 elements need at least a byte each, and the message is far shorter than
  // that.
  out.push_back({"list count larger than the elements left",
                 ExtraField(Begin().Message(ListDesc(66, "[]int", kIntId)), 66,
                            [](Wire& w) { w.U(1000).I(1).I(2); })
                     .Raw(Tail()).bytes(),
                 {{T::kSendArgs, CodecErr("decoding array or slice: length exceeds input size (1000 elements)")},
                  {T::kRequest, kTail}}});
  // Read as signed, 2^63 is negative, so a loop up to it does not run and the next field starts
  // right behind the count. A list that is stored is refused for the same count; the two paths
  // have to differ here.
  out.push_back({"list count of 2^63 passes over no elements",
                 ExtraField(Begin().Message(ListDesc(66, "[]int", kIntId)), 66,
                            [](Wire& w) { w.U(std::uint64_t{1} << 63); }).bytes(),
                 {{T::kSendArgs, ok}}});
  // An empty record can be closed by the end of the message, so it may take no bytes at all.
  // Without a test for data left, the loop would go through a billion such entries and succeed.
  out.push_back({"map of records whose count runs past the message",
                 Begin()
                     .Message(RecordDesc(66, "K", {{"A", kIntId}}))
                     .Message(MapDesc(67, "map[K]K", 66, 66))
                     .Message(ArgsDescription(65, {{"Sender", 6}, {"M", 67}}, "Args"))
                     .Message(Wire().I(65).U(1).Text("ann").U(1).U(1000000000))
                     .Raw(Tail())
                     .bytes(),
                 {{T::kSendArgs, CodecErr("decoding map: length exceeds input size (1000000000 entries)")},
                  {T::kRequest, kTail}}});
  out.push_back({"map count of 2^63 passes over no entries",
                 ExtraField(Begin().Message(MapDesc(66, "m", kIntId, kIntId)), 66,
                            [](Wire& w) { w.U(UINT64_MAX); }).bytes(),
                 {{T::kSendArgs, ok}}});
  // An interface value whose concrete type the peer describes on the way:
  // the message ends after the first description, the second description is
  // a message of its own, and the value goes on in the next message.
  {
    Stream s = Begin();
    s.Message(ArgsDescription(65, {{"Sender", 6}, {"Any", kInterfaceId}, {"Content", 6}}, "Args"));
    Wire first;
    first.I(65).U(1).Text("ann").U(1).Text("Point");
    // The bytes of the description end the first message in the middle of the interface value; 67,
    // which Point needs for Tags, comes as a message of its own.
    first.Raw(RecordDesc(66, "Point", {{"X", kIntId}, {"Tags", 67}}).bytes());
    s.Message(first);
    s.Message(ListDesc(67, "[]string", kStringId));
    Wire rest;
    Wire concrete;
    concrete.U(1).I(5).U(1).U(1).Text("t").U(0);
    // The length of the concrete data goes in front of it, here 7 bytes, so the data is built
    // first. Content follows in the same message, as a field of the outer record 65.
    rest.I(66).U(concrete.size()).Raw(concrete.bytes()).U(1).Text("hi").U(0);
    s.Message(rest);
    // Sent again just to be refused: the two duplicates prove that descriptions met inside a
    // skipped value were recorded.
    s.Message(RecordDesc(66, "Point", {}));
    s.Message(ListDesc(67, "[]string", kStringId));
    s.Raw(Tail());
    out.push_back({"interface value with descriptions of its own", s.bytes(),
                   {{T::kSendArgs, ok}, {T::kRequest, Dup()}, {T::kRequest, Dup()}, {T::kRequest, kTail}}});
  }
  // The same in one message: after each description comes the length of the
  // next unit.
  {
    Stream s = Begin();
    s.Message(ArgsDescription(65, {{"Sender", 6}, {"Any", kInterfaceId}, {"Content", 6}}, "Args"));
    Wire w;
    w.I(65).U(1).Text("ann").U(1).Text("Point");
    Wire description = RecordDesc(66, "Point", {{"X", kIntId}});
    // The first 3 is the length of the next unit. The second 3 belongs to the concrete data,
    // U(1).I(5).U(0), which takes three bytes.
    w.Raw(description.bytes()).U(3).I(66).U(3).U(1).I(5).U(0).U(1).Text("hi").U(0);
    s.Message(w).Raw(Tail());
    out.push_back({"interface value with its description inside the message", s.bytes(),
                   {{T::kSendArgs, ok}, {T::kRequest, kTail}}});
  }
  out.push_back({"list of interface values with a nil element",
                 ExtraField(Begin().Message(ListDesc(66, "[]interface {}", kInterfaceId)), 66,
                            [](Wire& w) {
                              // A nil element is an empty name, the single 0, with nothing after
                              // it. The one in the middle has its name, its identifier and the
                              // length 4, which covers the 0 before a plain value and the three
                              // bytes of "hi".
                              w.U(3).U(0).Text("string").I(kStringId).U(4).U(0).Text("hi").U(0);
                            }).bytes(),
                 {{T::kSendArgs, ok}}});
  // Skipping an interface value reads its name, its descriptions, its
  // identifier and its data length; the identifier need not name any type and
  // the data is not looked at.
  out.push_back({"interface value: its identifier and data are not checked",
                 ExtraField(Begin(), kInterfaceId,
                            [](Wire& w) { w.Text("Nowhere").I(99).U(3).Hex("FF FF 80"); })
                     .Raw(Tail()).bytes(),
                 {{T::kSendArgs, ok}, {T::kRequest, kTail}}});
  // A description with both Array and Record present: skipping a field of it
  // passes over an array (Array comes first among the members), skipping a
  // whole value of it passes over a record (a value's Record decides).
  out.push_back({"Array and Record both present: the field skips an array, the value a record",
                 ExtraField(Begin().Message(Wire().I(-66)
                                                .U(1).U(2).I(kIntId).U(1).I(2).U(0)
                                                .U(2).U(1).U(1).Text("R").U(1).I(66).U(0)
                                                .U(1).U(1).U(1).Text("A").U(1).I(6).U(0).U(0)
                                                .U(0)),
                            66, [](Wire& w) { w.U(2).I(1).I(2); })
                     .Message(Wire().I(66).U(1).Text("x").U(0))
                     .Raw(Tail()).bytes(),
                 {{T::kSendArgs, ok}, {T::kSkip, "skipped"}, {T::kRequest, kTail}}});
  out.push_back({"interface name longer than its message",
                 ExtraField(Begin(), kInterfaceId, [](Wire& w) { w.U(100); }).Raw(Tail()).bytes(),
                 {{T::kSendArgs, CodecErr("bad interface encoding: name too large for buffer")},
                  {T::kRequest, kTail}}});
  out.push_back({"interface data longer than its message",
                 ExtraField(Begin(), kInterfaceId, [](Wire& w) { w.Text("n").I(6).U(100); }).Raw(Tail()).bytes(),
                 {{T::kSendArgs, CodecErr("bad interface encoding: data length too large for buffer")},
                  {T::kRequest, kTail}}});
  // Identifier 64 is taken by the header. The rule against duplicates holds for descriptions
  // inside a value as well.
  out.push_back({"duplicate description inside an interface value",
                 ExtraField(Begin(), kInterfaceId,
                            [](Wire& w) { w.Text("n").Raw(RecordDesc(64, "R", {}).bytes()); })
                     .Raw(Tail()).bytes(),
                 {{T::kSendArgs, Dup()}, {T::kRequest, kTail}}});
  {
    Stream s = Begin();
    s.Message(ArgsDescription(65, {{"Sender", 6}, {"Any", kInterfaceId}}, "Args"));
    // The call has taken in a description from inside the value, so the end of the stream comes
    // too early for it. The next case has the same cut without one and gets "EOF".
    s.Message(Wire().I(65).U(1).Text("ann").U(1).Text("Point").Raw(RecordDesc(66, "Point", {}).bytes()));
    out.push_back({"stream ends while an interface value goes on, after a description", s.bytes(),
                   {{T::kSendArgs, Err("unexpected EOF")}}});
  }
  {
    // The descriptions are taken in by the first call; the second has taken
    // in none when the stream ends.
    Stream s = Begin();
    s.Message(ArgsDescription(65, {{"Sender", 6}, {"Any", kInterfaceId}}, "Args"));
    s.Raw(Tail());
    s.Message(Wire().I(65).U(1).Text("ann").U(1).Text("Point"));
    out.push_back({"stream ends while an interface value goes on", s.bytes(),
                   {{T::kRequest, kTail}, {T::kSendArgs, Err("EOF")}}});
  }
  out.push_back({"extra field of a type never described",
                 ExtraField(Begin(), 99, [](Wire& w) { w.U(0); }).Raw(Tail()).bytes(),
                 {{T::kSendArgs, CodecErr("bad data: undefined type <nil>")}, {T::kRequest, kTail}}});
  // Type 66 is described but has no member that says how to read it, which is another error than a
  // type not described at all.
  out.push_back({"extra field of a described type with no member",
                 ExtraField(Begin().Message(EmptyDesc(66)), 66, [](Wire& w) { w.U(0); })
                     .Raw(Tail()).bytes(),
                 {{T::kSendArgs, CodecErr("bad data: ignore can't handle type <nil>")}, {T::kRequest, kTail}}});
  // Error texts name a type by this process's own numbering, not by the peer's. The peer's 66 is
  // an empty description, but the setup function makes 66 the local Message and 67 the list of it,
  // so those names appear. 68 is used for the last value because 65 is taken by then.
  DecoderCase named{"names come from the process's own numbering",
                    ExtraField(Begin().Message(EmptyDesc(66)), 66, [](Wire& w) { w.U(0); })
                        .Message(ArgsDescription(65, {{"X", 67}}))
                        .Message(ArgsDescription(68, {{"Sender", 6}, {"X", 67}}))
                        .Message(ArgsValue(68, "", ""))
                        .bytes(),
                    {{T::kSendArgs, CodecErr("bad data: ignore can't handle type Message = struct { "
                                             "Sender string; Content string; }")},
                     {T::kSendArgs, Dup()},
                     {T::kSendArgs, CodecErr("bad data: undefined type []Message = struct { Sender "
                                             "string; Content string; }")}},
                    [](TypeRegistry& registry) {
                      // The order counts: identifiers are handed out as types are resolved.
                      // Response takes 64, SendMessageReply 65, and the types inside it 66 and 67.
                      registry.Resolve(TypeOf<protocol::Response>());
                      registry.Resolve(TypeOf<shared::SendMessageReply>());
                    }};
  out.push_back(named);
  out.push_back({"skipped text longer than its message",
                 ExtraField(Begin(), kStringId, [](Wire& w) { w.U(100); }).Raw(Tail()).bytes(),
                 {{T::kSendArgs, CodecErr("slice length too large")}, {T::kRequest, kTail}}});
  // Compared as a signed number 2^63 would be below what is left; it has to fail like any length
  // that is too large.
  out.push_back({"skipped bytes of length 2^63",
                 ExtraField(Begin(), kBytesId, [](Wire& w) { w.U(std::uint64_t{1} << 63); }).Raw(Tail()).bytes(),
                 {{T::kSendArgs, CodecErr("slice length too large")}, {T::kRequest, kTail}}});
  // Members 4, 5 and 6 are SelfEncoded, BytesEncoded and TextEncoded. All three travel as a length
  // and that many bytes, so they are skipped alike. The second value announces X with U(2) and
  // claims 50 bytes that are not there.
  for (int member = 4; member <= 6; ++member) {
    out.push_back({"self-encoded extra field, member " + std::to_string(member),
                   ExtraField(Begin().Message(CustomDesc(66, "Blob", member)), 66,
                              [](Wire& w) { w.Text("\x01\x02\x03"); })
                       .Message(Wire().I(65).U(2).U(50).U(0))
                       .Raw(Tail())
                       .bytes(),
                   {{T::kSendArgs, ok},
                    {T::kSendArgs, CodecErr("self-encoded value: length too large for buffer")},
                    {T::kRequest, kTail}}});
  }
  // The text begins with "ignore", unlike the one for a negative delta in a record that is read,
  // so the two paths can be told apart.
  out.push_back({"skipped record with a negative delta",
                 ExtraField(Begin().Message(RecordDesc(66, "In", {{"A", kIntId}})), 66,
                            [](Wire& w) { w.U(UINT64_MAX); })
                     .Raw(Tail()).bytes(),
                 {{T::kSendArgs, CodecErr("ignore decode: corrupted data: negative delta")},
                  {T::kRequest, kTail}}});
  out.push_back({"skipped record with a delta past its last field",
                 ExtraField(Begin().Message(RecordDesc(66, "In", {{"A", kIntId}})), 66,
                            [](Wire& w) { w.U(2).I(1); })
                     .Raw(Tail()).bytes(),
                 {{T::kSendArgs, CodecErr("bad data: field numbers out of bounds")}, {T::kRequest, kTail}}});
  // The nameless field is not sent; planning how to skip the record is what fails.
  out.push_back({"skipped record whose description has an empty field name",
                 ExtraField(Begin().Message(RecordDesc(66, "In", {{"", kIntId}})), 66,
                            [](Wire& w) { w.U(0); })
                     .Raw(Tail()).bytes(),
                 {{T::kSendArgs, CodecErr("empty name for remote field of type In")}, {T::kRequest, kTail}}});
  out.push_back({"skipped number missing",
                 Begin().Message(ArgsDescription(65, {{"Sender", 6}, {"X", kIntId}}, "Args"))
                     .Message(Wire().I(65).U(2)).Raw(Tail()).bytes(),
                 {{T::kSendArgs, Err("EOF")}, {T::kRequest, kTail}}});
  // A complex number is two numbers in a row. The first, 40, is complete; FE wants two bytes for
  // the second and finds one.
  out.push_back({"skipped complex number cut off",
                 Begin().Message(ArgsDescription(65, {{"Sender", 6}, {"X", kComplexId}}, "Args"))
                     .Message(Wire().I(65).U(2).Hex("40 FE F0")).Raw(Tail()).bytes(),
                 {{T::kSendArgs, CodecErr("invalid uint data length 2: exceeds input size 1")},
                  {T::kRequest, kTail}}});
  // Node contains itself both directly and through a list. The second value opens eight records,
  // the arguments, X and six Next inside it, and closes five of them; the end of the message
  // closes the other three.
  out.push_back({"self-referential record types",
                 ExtraField(Begin()
                                .Message(RecordDesc(66, "Node", {{"Next", 66}, {"V", kIntId}, {"Kids", 67}}))
                                .Message(ListDesc(67, "[]Node", 66)),
                            66,
                            [](Wire& w) {
                              // Node{Next: Node{V: 1, Kids: [Node{}, Node{Next: Node{}}]}, V: 2}
                              w.U(1).U(2).I(1).U(1).U(2).U(0).U(1).U(0).U(0).U(0).U(1).I(2).U(0);
                            })
                     .Message(Wire().I(65).U(2).U(1).U(1).U(1).U(1).U(1).U(1).U(0).U(0).U(0).U(0).U(0))
                     .bytes(),
                 {{T::kSendArgs, ok}, {T::kSendArgs, Args("", "")}}});
  // Here the circle is entered through the list. Two elements: the first has Kids with one empty
  // T, the second is empty.
  out.push_back({"skipped record type that is its own list element",
                 ExtraField(Begin()
                                .Message(ListDesc(66, "[]T", 67))
                                .Message(RecordDesc(67, "T", {{"Kids", 66}})),
                            66, [](Wire& w) { w.U(2).U(1).U(1).U(0).U(0).U(0); })
                     .bytes(),
                 {{T::kSendArgs, ok}}});
  // There is no record to end the circle, just counts: a list of two lists, the first of which
  // holds one empty list.
  out.push_back({"list type that contains itself",
                 ExtraField(Begin().Message(ListDesc(66, "T", 66)), 66,
                            [](Wire& w) { w.U(2).U(1).U(0).U(0); })
                     .bytes(),
                 {{T::kSendArgs, ok}}});
  return out;
}

std::vector<DecoderCase> SkipValueCases() {
  std::vector<DecoderCase> out;
  // A skip takes in the descriptions in front of its value like any other call, so the second
  // unwanted argument needs no description of its own.
  out.push_back({"unwanted argument after a header",
                 Begin()
                     .Message(RequestValue("ChatServer.Ping", 3))
                     .Message(ArgsDescription())
                     .Message(ArgsValue(65, "ann", "hi"))
                     .Message(RequestValue("ChatServer.Ping", 4))
                     .Message(ArgsValue(65, "bob", "yo"))
                     .Raw(Tail())
                     .bytes(),
                 {{T::kRequest, Req("ChatServer.Ping", 3)},
                  {T::kSkip, "skipped"},
                  {T::kRequest, Req("ChatServer.Ping", 4)},
                  {T::kSkip, "skipped"},
                  {T::kRequest, kTail}}});
  // As long as 70 is unknown, every attempt drops one message. The failure must not stick to the
  // identifier: after the description the same bytes are skipped. The last value promises three
  // elements and has two.
  out.push_back({"value of an undefined identifier until its description arrives",
                 Begin()
                     .Message(Wire().I(70).U(0).U(2).I(1).I(2))
                     .Message(Wire().I(70).U(0).U(2).I(1).I(2))
                     .Message(ListDesc(70, "[]int", kIntId))
                     .Message(Wire().I(70).U(0).U(2).I(1).I(2))
                     .Message(Wire().I(70).U(0).U(3).I(1).I(2))
                     .Raw(Tail())
                     .bytes(),
                 {{T::kSkip, CodecErr("bad data: undefined type <nil>")},
                  {T::kSkip, CodecErr("bad data: undefined type <nil>")},
                  {T::kSkip, "skipped"},
                  {T::kSkip, CodecErr("decoding array or slice: length exceeds input size (3 elements)")},
                  {T::kRequest, kTail}}});
  // Ten messages for ten calls. The last three have the identifiers 16, 8 and 9, doubled on the
  // wire to 20, 10 and 12 in hex: 8 is an interface value, here nil, and can be skipped; the other
  // two cannot.
  out.push_back({"builtin values",
                 Hex("03 04 00 06 03 04 01 06 02 04 00 03 04 00 80 04 0E 00 40 40 03 0C 00 05 02 00 00"
                     "03 20 00 00 03 10 00 00 03 12 00 00"),
                 {{T::kSkip, "skipped"},
                  {T::kSkip, CodecErr("decode: corrupted data: non-zero delta for singleton")},
                  {T::kSkip, Err("EOF")},
                  {T::kSkip, CodecErr("encoded unsigned integer out of range")},
                  {T::kSkip, "skipped"},
                  {T::kSkip, CodecErr("slice length too large")},
                  {T::kSkip, CodecErr("bad data: undefined type <nil>")},
                  {T::kSkip, CodecErr("bad data: undefined type " + BuiltinName(16))},
                  {T::kSkip, "skipped"},
                  {T::kSkip, CodecErr("bad data: undefined type " + BuiltinName(9))}}});
  // The description has both an Array and a Record with the one field A. The first value fits the
  // record; the second goes to field 1, which does not exist, so the error shows that the value
  // was treated as a record and not as an array.
  out.push_back({"record value: the record decides",
                 Begin()
                     .Message(Wire().I(-65).U(1).U(2).I(6).U(0)  // Array member
                                  .U(2).U(1).U(1).Text("R").U(1).I(65).U(0)  // Record member
                                  .U(1).U(1).U(1).Text("A").U(1).I(6).U(0).U(0).U(0))
                     .Message(Wire().I(65).U(1).Text("abc").U(0))
                     .Message(Wire().I(65).U(2).Text("abc").U(0))
                     .Raw(Tail())
                     .bytes(),
                 {{T::kSkip, "skipped"},
                  {T::kSkip, CodecErr("bad data: field numbers out of bounds")},
                  {T::kRequest, kTail}}});
  // The same rule one level down: a record that could not be skipped because of a field's type is
  // planned again once that type is known.
  out.push_back({"record value whose field type is undefined, until it is described",
                 Begin()
                     .Message(RecordDesc(65, "R", {{"A", 66}}))
                     .Message(Wire().I(65).U(1).U(2).I(1).I(2).U(0))
                     .Message(ListDesc(66, "[]int", kIntId))
                     .Message(Wire().I(65).U(1).U(2).I(1).I(2).U(0))
                     .Raw(Tail())
                     .bytes(),
                 {{T::kSkip, CodecErr("bad data: undefined type <nil>")},
                  {T::kSkip, "skipped"},
                  {T::kRequest, kTail}}});
  // The end comes too early for the call that took in the description, and is a plain end for the
  // next one, just as when a value is read.
  out.push_back({"skip of a value whose stream ends",
                 Begin().bytes(), {{T::kSkip, Err("unexpected EOF")}, {T::kSkip, Err("EOF")}}});
  // The value's message arrives in pieces after the description: each time
  // the call is repeated from after the description, and the stream ending in
  // the value still ends it too early.
  out.push_back({"stream ends in an interface value that follows a description in its call",
                 Begin()
                     .Message(ListDesc(66, "[]int", kIntId))
                     .Message(Wire().I(kInterfaceId).U(0).Text("n"))
                     .bytes(),
                 {{T::kSkip, Err("unexpected EOF")}, {T::kSkip, Err("EOF")}}});
  return out;
}
// clang-format on

}  // namespace

const std::vector<DecoderCase>& AllDecoderCases() {
  // Built at the first call and kept to the end of the program, so references into it stay valid.
  // The cases copy strings such as kTail that are themselves set up at start, so this must not be
  // called from another file's static initialisers, whose order is not fixed.
  static const std::vector<DecoderCase> all = [] {
    std::vector<DecoderCase> v;
    // The groups are listed in a fixed order, so a case keeps its index from run to run. Elements
    // of a braced list are const, hence the copies below.
    for (auto part : {Examples(), FramingCases(), DescriptionCases(), RecordCases(),
                      LocalKindCases(), SkipCases(), SkipValueCases()}) {
      v.insert(v.end(), part.begin(), part.end());
    }
    return v;
  }();
  return all;
}

}  // namespace velmorin::codec::testing
