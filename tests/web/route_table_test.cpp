// The gateway's route table and request targets: which route a path and
// method find, HEAD answered by GET, what a 405 allows, and the numbers of a
// query.
#include "web/route_table.h"

#include <gtest/gtest.h>

#include <string>

#include "web/request_target.h"

namespace velmorin::web {
namespace {

using boost::beast::http::verb;

// HEAD on /a finds the GET route with `head` set, but on /b, which has only POST, it finds
// nothing. Paths match exactly, so "/a/" is not "/a". The allow list depends on the path alone: it
// is filled for a match as well, and leaves HEAD unnamed.
TEST(RouteTableTest, FindsRoutesByPathAndMethod) {
  RouteTable<std::string> routes;
  routes.Add("/a", verb::get, RunsOn::kGateway, "get a");
  routes.Add("/a", verb::post, RunsOn::kConnection, "post a");
  routes.Add("/b", verb::post, RunsOn::kConnection, "post b");
  struct Case {
    const char* path;
    verb method;
    const char* handler;  // null: none
    bool head;
    bool path_known;
    const char* allow;
  };
  for (const Case& test : {
           Case{"/a", verb::get, "get a", false, true, "GET, POST"},
           Case{"/a", verb::head, "get a", true, true, "GET, POST"},
           Case{"/a", verb::post, "post a", false, true, "GET, POST"},
           Case{"/a", verb::delete_, nullptr, false, true, "GET, POST"},
           Case{"/b", verb::head, nullptr, false, true, "POST"},
           Case{"/b", verb::get, nullptr, false, true, "POST"},
           Case{"/c", verb::get, nullptr, false, false, ""},
           Case{"/a/", verb::get, nullptr, false, false, ""},
       }) {
    const auto match = routes.Find(test.path, test.method);
    if (test.handler == nullptr) {
      EXPECT_EQ(match.route, nullptr) << test.path;
    } else {
      // Stops the test before a null route is dereferenced below.
      ASSERT_NE(match.route, nullptr) << test.path;
      EXPECT_EQ(match.route->handler, test.handler);
    }
    EXPECT_EQ(match.head, test.head) << test.path;
    // Tells a known path with the wrong method, such as DELETE on /a, from a path with no routes
    // at all, such as /c.
    EXPECT_EQ(match.path_known, test.path_known) << test.path;
    EXPECT_EQ(match.allow, test.allow) << test.path;
  }
  EXPECT_EQ(routes.Find("/a", verb::get).route->runs_on, RunsOn::kGateway);
}

TEST(RequestTargetTest, SplitsPathAndNumbers) {
  const RequestTarget plain = SplitTarget("/api/history");
  EXPECT_EQ(plain.path, "/api/history");
  // `given` tells a number that was left out from one that was sent.
  EXPECT_FALSE(plain.after.given || plain.limit.given || plain.tail.given);

  // The unknown parameter x is passed over and does not disturb those after it.
  const RequestTarget paged = SplitTarget("/api/history?x=1&after=5&limit=20&tail=3");
  EXPECT_EQ(paged.path, "/api/history");
  EXPECT_EQ(paged.after.value, 5u);
  EXPECT_EQ(paged.limit.value, 20u);
  EXPECT_EQ(paged.tail.value, 3u);

  // A missing, empty, signed, exponential or overflowing value marks only that number as bad; the
  // path is still split off correctly.
  for (const char* bad : {"/p?limit", "/p?limit=", "/p?limit=-1", "/p?limit=1e3", "/p?limit=+2",
                          "/p?limit=99999999999999999999"}) {
    const RequestTarget target = SplitTarget(bad);
    EXPECT_TRUE(target.limit.bad()) << bad;
    EXPECT_EQ(target.path, "/p");
  }
  EXPECT_EQ(SplitTarget("/p?limit=1&limit=2").limit.value, 2u) << "the last counts";
}

}  // namespace
}  // namespace velmorin::web
