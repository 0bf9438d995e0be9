// Which handler answers each path and method, and on which thread it runs:
// the one table the gateway routes by.
//
// A HEAD request finds the GET route of its path and is answered as the GET
// would be, without the body. A path that has routes, asked with another
// method, is a "method not allowed", with the methods its routes take (in
// the order they were added) for the Allow header; any other path is not
// found.
//
// Built once before the gateway serves; then only read, from any thread.
#pragma once

#include <boost/beast/http/verb.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmorin::web {

// Where a route's handler runs.
enum class RunsOn {
  kConnection,  // on the I/O thread of the request's connection
  kGateway,     // on the gateway's own thread, where the history's figures are
};

template <class Handler>
class RouteTable {
 public:
  struct Route {
    std::string path;
    boost::beast::http::verb method;
    RunsOn runs_on;
    Handler handler;
  };

  struct Match {
    const Route* route = nullptr;  // null: not found, or not allowed
    bool head = false;             // a HEAD answered by the GET route
    bool path_known = false;       // the path has routes (405 rather than 404)
    std::string allow;             // the methods of the path, "GET, POST"
  };

  void Add(std::string path, boost::beast::http::verb method, RunsOn runs_on, Handler handler) {
    routes_.push_back({std::move(path), method, runs_on, std::move(handler)});
  }

  Match Find(std::string_view path, boost::beast::http::verb method) const {
    using boost::beast::http::verb;
    Match match;
    const verb wanted = method == verb::head ? verb::get : method;
    for (const Route& route : routes_) {
      if (route.path != path) continue;
      match.path_known = true;
      if (!match.allow.empty()) match.allow += ", ";
      const auto name = boost::beast::http::to_string(route.method);
      match.allow.append(name.data(), name.size());
      if (route.method == wanted && match.route == nullptr) {
        match.route = &route;
        match.head = method == verb::head;
      }
    }
    return match;
  }

 private:
  std::vector<Route> routes_;
};

}  // namespace velmorin::web
