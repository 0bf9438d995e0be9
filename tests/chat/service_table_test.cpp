// The service table: request-name dispatch and its error texts, entering
// services, which declared methods become callable, and calls through the
// table.
#include "callserver/service_table.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "callserver/service_declaration.h"
#include "fd_capture.h"
#include "server/server.h"

namespace velmorin::callserver {
namespace {

using server::ChatServer;
using test_support::FileCapture;

// Runs a looked-up method on fresh records after `fill` has set the argument.
template <class Args, class Reply, class Fill>
Reply CallThrough(const MethodLookup& found, Fill fill, Error* error = nullptr) {
  // The lookup must have succeeded, since a failed one has a null method. Args and Reply must be
  // the method's own record types: the casts below are unchecked.
  std::unique_ptr<CallRecords> call = found.method->new_call();
  fill(*static_cast<Args*>(call->args()));
  Error e = ServiceTable::Call(found, *call);
  if (error != nullptr) *error = e;
  // Returned as a copy, because the records are destroyed with call when this function ends.
  return *static_cast<const Reply*>(call->reply());
}

// Gives each test a new table with one ChatServer entered. The table refers to chat by address,
// which is what the tests compare with to tell which object serves a name.
class DispatchTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can take the entry for
  // granted.
  void SetUp() override { ASSERT_FALSE(table.AddService(chat).failed()); }
  ServiceTable table;
  ChatServer chat;
};

TEST_F(DispatchTest, RequestNames) {
  struct Case {
    std::string name;
    std::string method;  // found method, or empty when the lookup fails
    std::string error;   // expected error text when it fails
  };
  // 22 counts the 21 visible characters plus the trailing NUL, which must make the method name a
  // different one.
  const std::string nul_method("ChatServer.GetHistory\0", 22);
  // The name is split at its last dot: "ChatServer.GetHistory.x" asks for service
  // "ChatServer.GetHistory", hence a missing service and not a missing method. No dot at all is
  // ill-formed, while an empty half is simply a name that is not found. Case and spaces count, and
  // the error repeats the request name unchanged.
  const Case cases[] = {
      {"ChatServer.SendMessage", "SendMessage", ""},
      {"ChatServer.GetHistory", "GetHistory", ""},
      {"chatserver.GetHistory", "", "rpc: can't find service chatserver.GetHistory"},
      {"CHATSERVER.GetHistory", "", "rpc: can't find service CHATSERVER.GetHistory"},
      {"ChatServer.getHistory", "", "rpc: can't find method ChatServer.getHistory"},
      {"ChatServer", "", "rpc: service/method request ill-formed: ChatServer"},
      {"", "", "rpc: service/method request ill-formed: "},
      {"ChatServer.", "", "rpc: can't find method ChatServer."},
      {".GetHistory", "", "rpc: can't find service .GetHistory"},
      {".", "", "rpc: can't find service ."},
      {"ChatServer.GetHistory.x", "", "rpc: can't find service ChatServer.GetHistory.x"},
      {"ChatServer..GetHistory", "", "rpc: can't find service ChatServer..GetHistory"},
      {" ChatServer.GetHistory", "", "rpc: can't find service  ChatServer.GetHistory"},
      {"ChatServer.GetHistory ", "", "rpc: can't find method ChatServer.GetHistory "},
      {nul_method, "", "rpc: can't find method " + nul_method},
      {"ChatServer/GetHistory", "",
       "rpc: service/method request ill-formed: ChatServer/GetHistory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    MethodLookup found = table.FindMethod(c.name);
    if (c.method.empty()) {
      EXPECT_TRUE(found.error.failed());
      EXPECT_EQ(found.error.text(), c.error);
      EXPECT_EQ(found.method, nullptr);
      // Null even where the service half did match, as for "ChatServer.getHistory".
      EXPECT_EQ(found.service, nullptr);
    } else {
      EXPECT_FALSE(found.error.failed());
      ASSERT_NE(found.method, nullptr);
      ASSERT_NE(found.service, nullptr);
      EXPECT_EQ(found.method->name, c.method);
      EXPECT_EQ(found.service->name, "ChatServer");
      EXPECT_EQ(found.service->object, &chat);
    }
  }
}

TEST_F(DispatchTest, MethodsCarryTheirRecordTypes) {
  MethodLookup send = table.FindMethod("ChatServer.SendMessage");
  MethodLookup get = table.FindMethod("ChatServer.GetHistory");
  ASSERT_NE(send.method, nullptr);
  ASSERT_NE(get.method, nullptr);
  // Compares addresses: TypeOf gives the same description object for the same type, so identity is
  // enough.
  EXPECT_EQ(send.method->args_type, &codec::TypeOf<shared::SendMessageArgs>());
  EXPECT_EQ(send.method->reply_type, &codec::TypeOf<shared::SendMessageReply>());
  EXPECT_EQ(get.method->args_type, &codec::TypeOf<shared::GetHistoryArgs>());
  EXPECT_EQ(get.method->reply_type, &codec::TypeOf<shared::GetHistoryReply>());
  EXPECT_EQ(send.service->methods.size(), 2u);
}

TEST_F(DispatchTest, CallsReachTheServiceWithFreshRecords) {
  MethodLookup send = table.FindMethod("ChatServer.SendMessage");
  MethodLookup get = table.FindMethod("ChatServer.GetHistory");

  // Built but not yet called, to show that a new call starts from default values and carries
  // nothing over from another call.
  std::unique_ptr<CallRecords> fresh = send.method->new_call();
  EXPECT_EQ(*static_cast<shared::SendMessageArgs*>(fresh->args()), shared::SendMessageArgs{});
  const auto* fresh_reply = static_cast<const shared::SendMessageReply*>(fresh->reply());
  EXPECT_FALSE(fresh_reply->Success);
  EXPECT_TRUE(fresh_reply->History.empty());

  // Starts as a failure, so the check below passes only if the call really stored its result here.
  Error error = Error::Text("not called");
  shared::SendMessageReply sent;
  {
    // SendMessage prints its line to standard output; the capture keeps it out of the test's own
    // output.
    FileCapture out(STDOUT_FILENO);
    sent = CallThrough<shared::SendMessageArgs, shared::SendMessageReply>(
        send,
        [](shared::SendMessageArgs& a) {
          a = {"ann", "hi"};
        },
        &error);
    out.Text();
  }
  EXPECT_FALSE(error.failed());
  EXPECT_TRUE(sent.Success);
  ASSERT_EQ(sent.History.size(), 1u);
  EXPECT_EQ(sent.History[0], (shared::Message{"ann", "hi"}));

  auto got = CallThrough<shared::GetHistoryArgs, shared::GetHistoryReply>(
      get, [](shared::GetHistoryArgs&) {}, &error);
  EXPECT_FALSE(error.failed());
  // Both calls went to the same object, so the history read back equals the one in the send reply.
  EXPECT_EQ(got.History, sent.History);

  // A failed lookup handed to Call gives back its own error.
  MethodLookup missing = table.FindMethod("ChatServer.Nothing");
  // The records belong to SendMessage and merely fill the parameter; the lookup's error is what
  // comes back.
  EXPECT_EQ(ServiceTable::Call(missing, *fresh).text(),
            "rpc: can't find method ChatServer.Nothing");
}

TEST_F(DispatchTest, SecondServiceOfTheSameNameIsRefusedSilently) {
  ChatServer second;
  Error error;
  std::string err_output;
  {
    FileCapture err(STDERR_FILENO);
    error = table.AddService(second);
    err_output = err.Text();
  }
  EXPECT_EQ(error.text(), "rpc: service already defined: ChatServer");
  // A duplicate name prints nothing, unlike the refusals in AddServiceFailureTest, which each
  // print a line.
  EXPECT_EQ(err_output, "");

  // The first entry goes on serving.
  MethodLookup send = table.FindMethod("ChatServer.SendMessage");
  ASSERT_NE(send.service, nullptr);
  // Had the refused entry replaced the first, this would be the address of second.
  EXPECT_EQ(send.service->object, &chat);
  {
    FileCapture out(STDOUT_FILENO);
    CallThrough<shared::SendMessageArgs, shared::SendMessageReply>(send,
                                                                   [](shared::SendMessageArgs& a) {
                                                                     a = {"ann", "to the first"};
                                                                   });
    out.Text();
  }
  shared::GetHistoryReply first, other;
  // Asks both objects directly, past the table, to see which of them received the message.
  chat.GetHistory({}, first);
  second.GetHistory({}, other);
  EXPECT_EQ(first.History.size(), 1u);
  EXPECT_TRUE(other.History.empty());
}

TEST(ProcessServiceTableTest, AddServiceEntersTheProcessTable) {
  static ChatServer chat;  // lives as long as the process table
  // Static so that the entry is made once per process. If the test is repeated in the same
  // process, a plain local would add chat again and get the "already defined" error.
  static const Error first = AddService(chat);
  EXPECT_FALSE(first.failed());
  MethodLookup found = ServiceTable::Process().FindMethod("ChatServer.GetHistory");
  ASSERT_FALSE(found.error.failed());
  EXPECT_EQ(found.service->object, &chat);
  // Every call must hand out the same table, or services entered in one place would not be found
  // in another.
  EXPECT_EQ(&ServiceTable::Process(), &ServiceTable::Process());
  // Adding the very same object again is refused too: the name decides, not the address.
  EXPECT_EQ(AddService(chat).text(), "rpc: service already defined: ChatServer");
}

// ---- which declared methods become callable ------------------------------

struct Note {
  std::string Text;
};
// Same content as Note, but the name starts with a lower-case letter, which is enough to bar
// methods that use it.
struct lowNote {
  std::string Text;
};
// Has no DescribeRecord overload, so a method taking it must be dropped while the declaration
// still compiles.
struct NotForTheWire {
  int value = 0;
};
// Lives in the same namespace as Note, so argument-dependent lookup through Tag<Note> can find it.
constexpr auto DescribeRecord(codec::Tag<Note>) {
  return codec::Record<Note>("probe", "Note", codec::Field<&Note::Text>("Text"));
}
constexpr auto DescribeRecord(codec::Tag<lowNote>) {
  return codec::Record<lowNote>("probe", "lowNote", codec::Field<&lowNote::Text>("Text"));
}

// Callable methods write their own name into the reply, so a test can tell
// which one ran.
class Probe {
 public:
  // Callable.
  Error Good(const Note& a, Note& r) { return Mark(r, "Good", a); }
  // Covers a const method whose argument and reply are plain strings rather than records.
  Error GoodConst(const std::string& a, std::string& r) const {
    r = "GoodConst:" + a;
    return {};
  }
  // Records may be taken by pointer as well as by reference, and noexcept, part of the function
  // type since C++17, must not get in the way.
  Error GoodPointers(const Note* a, Note* r) noexcept { return Mark(*r, "GoodPointers", *a); }
  // The argument may be a copy, but the reply has to be something the method can write through.
  Error GoodByValue(Note a, std::vector<Note>& r) {
    r.push_back({"GoodByValue:" + a.Text});
    return {};
  }
  // The & qualifier is accepted because the service object is an lvalue; compare Rvalue below,
  // which is not.
  Error GoodOptional(const std::optional<Note>&, std::uint64_t& r) & {
    r = 7;
    return {};
  }
  // Declared further down under the name "Good", already taken by then, so its marker must not
  // appear in a reply.
  Error Second(const Note& a, Note& r) { return Mark(r, "Second", a); }
  Error Failing(const Note&, Note&) { return Error::Text("it went wrong"); }

  // Left out.
  Error lower(const Note& a, Note& r) { return Mark(r, "lower", a); }
  Error OneInput(const Note&) { return {}; }
  Error ThreeInputs(const Note&, Note&, int) { return {}; }
  // Here and in the next two methods the shape is right and just the record type's name
  // disqualifies them, the last one through the optional around it.
  Error UnexportedArg(const lowNote&, Note&) { return {}; }
  Error UnexportedReply(const Note&, lowNote&) { return {}; }
  Error UnexportedInOptional(const std::optional<lowNote>&, Note&) { return {}; }
  // From here to ReplyByRvalue, the second parameter gives no writable reply that the caller could
  // read afterwards: a copy, const access, or an rvalue.
  Error ReplyByValue(const Note&, Note) { return {}; }
  Error ReplyByConstReference(const Note&, const Note&) { return {}; }
  Error ReplyByConstPointer(const Note&, const Note*) { return {}; }
  Error ReplyByRvalue(const Note&, Note&&) { return {}; }
  Error NotDeclared(const NotForTheWire&, Note&) { return {}; }
  // One level of pointer is accepted, as in GoodPointers; two are not.
  Error PointerToPointer(const Note**, Note&) { return {}; }
  // The result type has to be Error, so that a call can report failure.
  int WrongResult(const Note&, Note&) { return 0; }
  void NoResult(const Note&, Note&) {}
  // The address of a static member is an ordinary function pointer, not a pointer to member,
  // although the parameters fit.
  static Error Static(const Note&, Note&) { return {}; }
  Error Rvalue(const Note&, Note&) && { return {}; }
  Error Variadic(const Note&, Note&, ...) { return {}; }
  std::string Field;

 private:
  // Puts who ran and what it was given into one text, for example "Good:x" for argument "x", so a
  // single comparison checks both dispatch and argument passing.
  static Error Mark(Note& r, const char* who, const Note& a) {
    r.Text = std::string(who) + ":" + a.Text;
    return {};
  }
};

// Its method has a fitting signature but belongs to a class that Probe does not derive from, so it
// cannot be called on a Probe.
struct Other {
  Error Good(const Note&, Note&) { return {}; }
};

// Order matters for "Good", which is listed twice: the first entry wins. Probe::Good also appears
// under other names so that the name alone decides: the UTF-8 upper-case U-umlaut is accepted,
// while its lower-case form and the empty name are not. The last entries hand over a data member,
// another class's method and the number 42; they must compile and be left out.
constexpr auto DescribeService(ServiceTag<Probe>) {
  return Service<Probe>(
      "Probe", Method<&Probe::Good>("Good"), Method<&Probe::GoodConst>("GoodConst"),
      Method<&Probe::GoodPointers>("GoodPointers"), Method<&Probe::GoodByValue>("GoodByValue"),
      Method<&Probe::GoodOptional>("GoodOptional"), Method<&Probe::Second>("Good"),
      Method<&Probe::Failing>("Failing"), Method<&Probe::Good>("\303\234ber"),
      Method<&Probe::lower>("lower"), Method<&Probe::Good>("\303\274ber"), Method<&Probe::Good>(""),
      Method<&Probe::OneInput>("OneInput"), Method<&Probe::ThreeInputs>("ThreeInputs"),
      Method<&Probe::UnexportedArg>("UnexportedArg"),
      Method<&Probe::UnexportedReply>("UnexportedReply"),
      Method<&Probe::UnexportedInOptional>("UnexportedInOptional"),
      Method<&Probe::ReplyByValue>("ReplyByValue"),
      Method<&Probe::ReplyByConstReference>("ReplyByConstReference"),
      Method<&Probe::ReplyByConstPointer>("ReplyByConstPointer"),
      Method<&Probe::ReplyByRvalue>("ReplyByRvalue"), Method<&Probe::NotDeclared>("NotDeclared"),
      Method<&Probe::PointerToPointer>("PointerToPointer"),
      Method<&Probe::WrongResult>("WrongResult"), Method<&Probe::NoResult>("NoResult"),
      Method<&Probe::Static>("Static"), Method<&Probe::Rvalue>("Rvalue"),
      Method<&Probe::Variadic>("Variadic"), Method<&Probe::Field>("Field"),
      Method<&Other::Good>("OtherGood"), Method<42>("FortyTwo"));
}

TEST(MethodSelectionTest, OnlyMethodsPassingEveryTestAreCallable) {
  ServiceTable table;
  Probe probe;
  std::string err_output;
  Error error;
  {
    FileCapture err(STDERR_FILENO);
    error = table.AddService(probe);
    err_output = err.Text();
  }
  EXPECT_FALSE(error.failed());
  // Leaving methods out is silent as long as at least one callable method remains.
  EXPECT_EQ(err_output, "");

  std::vector<std::string> callable;
  // Looked up merely to reach the service entry and its method map.
  MethodLookup any = table.FindMethod("Probe.Good");
  ASSERT_NE(any.service, nullptr);
  for (const auto& [name, entry] : any.service->methods) callable.push_back(name);
  // The names come out in byte order, not declaration order: "Failing" precedes "Good", and the
  // name starting with byte \303 sorts after the ASCII ones.
  EXPECT_EQ(callable, (std::vector<std::string>{"Failing", "Good", "GoodByValue", "GoodConst",
                                                "GoodOptional", "GoodPointers", "\303\234ber"}));
  for (const char* absent : {"Probe.lower", "Probe.OneInput", "Probe.ReplyByValue",
                             "Probe.NotDeclared", "Probe.Field", "Probe.OtherGood"}) {
    // A declared but unsuitable method gives the same error as a name that was never declared.
    EXPECT_EQ(table.FindMethod(absent).error.text(),
              std::string("rpc: can't find method ") + absent);
  }
}

TEST(MethodSelectionTest, CallsPassRecordsTheWayTheMethodTakesThem) {
  ServiceTable table;
  Probe probe;
  ASSERT_FALSE(table.AddService(probe).failed());
  // Calls with argument "x" and returns the marker text, so the expected value names the method
  // that ran.
  auto note_call = [&](const char* name) {
    return CallThrough<Note, Note>(table.FindMethod(name), [](Note& a) { a.Text = "x"; }).Text;
  };
  // The first declaration of a name wins.
  EXPECT_EQ(note_call("Probe.Good"), "Good:x");
  EXPECT_EQ(note_call("Probe.GoodPointers"), "GoodPointers:x");
  // The marker is "Good" because this entry is Probe::Good under another name.
  EXPECT_EQ(note_call("Probe.\303\234ber"), "Good:x");
  // The extra parentheses keep the comma in the template arguments from splitting the macro's
  // argument.
  EXPECT_EQ((CallThrough<std::string, std::string>(table.FindMethod("Probe.GoodConst"),
                                                   [](std::string& a) { a = "y"; })),
            "GoodConst:y");
  auto list = CallThrough<Note, std::vector<Note>>(table.FindMethod("Probe.GoodByValue"),
                                                   [](Note& a) { a.Text = "z"; });
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Text, "GoodByValue:z");
  // The optional is left empty; the 7 in the reply shows that the method ran all the same.
  EXPECT_EQ((CallThrough<std::optional<Note>, std::uint64_t>(table.FindMethod("Probe.GoodOptional"),
                                                             [](std::optional<Note>&) {})),
            7u);
  Error error;
  CallThrough<Note, Note>(
      table.FindMethod("Probe.Failing"), [](Note&) {}, &error);
  // The method's own error comes back through Call unchanged.
  EXPECT_EQ(error.text(), "it went wrong");
}

// ---- services that cannot be entered --------------------------------------

struct lowService {
  Error Good(const Note&, Note&) { return {}; }
};
constexpr auto DescribeService(ServiceTag<lowService>) {
  return Service<lowService>("lowService", Method<&lowService::Good>("Good"));
}
// The name is fine but no method qualifies: hidden starts in lower case, and Nothing has neither
// the parameters nor the result type.
struct Useless {
  Error hidden(const Note&, Note&) { return {}; }
  void Nothing() {}
};
constexpr auto DescribeService(ServiceTag<Useless>) {
  return Service<Useless>("Useless", Method<&Useless::hidden>("hidden"),
                          Method<&Useless::Nothing>("Nothing"));
}
// Again a callable method, so that the empty service name given below is what gets it refused.
struct Unnamed {
  Error Good(const Note&, Note&) { return {}; }
};
constexpr auto DescribeService(ServiceTag<Unnamed>) {
  return Service<Unnamed>("", Method<&Unnamed::Good>("Good"));
}

TEST(AddServiceFailureTest, RefusalsReturnAnErrorAndPrintOneStandardErrorLine) {
  ServiceTable table;
  lowService low;
  Useless useless;
  Unnamed unnamed;
  struct Outcome {
    Error error;
    std::string err_output;
  };
  // The text is read, and standard error put back, before o is returned, so a failing assertion
  // later prints where it should.
  auto add = [&](auto& service) {
    Outcome o;
    FileCapture err(STDERR_FILENO);
    o.error = table.AddService(service);
    o.err_output = err.Text();
    return o;
  };
  // Matches the 20-character time prefix: 10 for the date, a space, 8 for the time, a space.
  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (Outcome o : {add(low), add(useless), add(unnamed)}) {
    ASSERT_TRUE(o.error.failed());
    // With no newline inside the error text, the comparison below proves that exactly one line was
    // printed.
    EXPECT_EQ(o.error.text().find('\n'), std::string::npos);
    ASSERT_GE(o.err_output.size(), 20u);
    EXPECT_TRUE(std::regex_match(o.err_output.substr(0, 20), stamp)) << o.err_output;
    EXPECT_EQ(o.err_output.substr(20), o.error.text() + "\n");
  }
  EXPECT_NE(add(low).error.text().find("lowService"), std::string::npos);
  EXPECT_NE(add(useless).error.text().find("Useless"), std::string::npos);
  // A refused service leaves nothing behind, not even its callable method.
  EXPECT_TRUE(table.FindMethod("lowService.Good").error.failed());
  // The error speaks of the service, not the method, which shows that Useless was not entered with
  // an empty method list.
  EXPECT_EQ(table.FindMethod("Useless.hidden").error.text(),
            "rpc: can't find service Useless.hidden");
  EXPECT_EQ(table.FindMethod(".Good").error.text(), "rpc: can't find service .Good");
}

// ---- lookups while services are being entered -----------------------------

constexpr std::array<std::string_view, 12> kNumberedNames = {"N0", "N1", "N2", "N3", "N4",  "N5",
                                                             "N6", "N7", "N8", "N9", "N10", "N11"};

// Each N makes a distinct type whose single method replies with N, so a reply tells which service
// answered: Numbered<3> is entered as "N3" and must give 3.
template <int N>
struct Numbered {
  Error Which(const std::string&, std::int64_t& r) {
    r = N;
    return {};
  }
};
// One template describes them all. N indexes kNumberedNames, so it has to stay within 0 to 11.
template <int N>
constexpr auto DescribeService(ServiceTag<Numbered<N>>) {
  return Service<Numbered<N>>(kNumberedNames[N], Method<&Numbered<N>::Which>("Which"));
}

// The fold over the comma operator adds the services one after another, N0 first. std::get by type
// works because the element types all differ.
template <int... N>
void AddNumbered(ServiceTable& table, std::tuple<Numbered<N>...>& services,
                 std::integer_sequence<int, N...>) {
  (table.AddService(std::get<Numbered<N>>(services)), ...);
}

TEST(ServiceTableConcurrencyTest, LookupsDuringInsertsSeeWholeEntries) {
  ServiceTable table;
  ChatServer chat;
  // Entered before the readers start, so a failed lookup of it at any moment counts as a failure.
  ASSERT_FALSE(table.AddService(chat).failed());
  std::tuple<Numbered<0>, Numbered<1>, Numbered<2>, Numbered<3>, Numbered<4>, Numbered<5>,
             Numbered<6>, Numbered<7>, Numbered<8>, Numbered<9>, Numbered<10>, Numbered<11>>
      services;
  // Readers count failures in an atomic and leave the assertions to the test's main thread after
  // the joins.
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};

  auto reader = [&] {
    // Local to each reader, so it needs no lock; it records which entries this thread has already
    // found.
    std::array<bool, 12> seen{};
    while (!done.load()) {
      if (table.FindMethod("ChatServer.GetHistory").error.failed()) failures.fetch_add(1);
      for (int n = 0; n < 12; ++n) {
        MethodLookup found = table.FindMethod(std::string(kNumberedNames[n]) + ".Which");
        if (found.error.failed()) {
          if (seen[n]) failures.fetch_add(1);  // an entry never disappears
          continue;
        }
        seen[n] = true;
        // No service replies with -1, so a value left unset could not pass for a right answer.
        std::int64_t which = -1;
        std::unique_ptr<CallRecords> call = found.method->new_call();
        // Calls through the lookup while more services are being added, so the entry it points to
        // has to stay valid and complete during inserts.
        ServiceTable::Call(found, *call);
        which = *static_cast<const std::int64_t*>(call->reply());
        if (which != n) failures.fetch_add(1);
      }
    }
  };
  std::thread a(reader), b(reader);
  // Inserts run on this thread while both readers are looping; done is set after the last one.
  AddNumbered(table, services, std::make_integer_sequence<int, 12>());
  done.store(true);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  for (int n = 0; n < 12; ++n) {
    // Readers skip names they do not find and may end before seeing the late ones, so this checks
    // that all twelve were entered.
    EXPECT_FALSE(table.FindMethod(std::string(kNumberedNames[n]) + ".Which").error.failed());
  }
}

}  // namespace
}  // namespace velmorin::callserver
