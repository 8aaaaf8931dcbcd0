#pragma once
// One console request from parsed request to answer, in this order:
//   0. in login mode "disabled", a console path whose Host is not this machine's
//      (Auth::host_allowed): 403
//   1. static files: /static/<path inside the ui folder>, /favicon.ico, /robots.txt (no user)
//   2. the route table (first exact match); no match: 404
//   3. a POST or DELETE on a console path must come from the console's own pages (Origin, else
//      Referer, is http:// or https:// and the request's Host): otherwise 403
//   4. the user check, unless the route is open: none gives 302 /login (console paths) or 401
//      with {"status":"error","message":"Unauthorized User"} (REST paths)
//   5. a method the route does not offer: 405
//   6. the route's handler from the HandlerSet; a route without one is not served: 404
// Runs on the console thread only.
#include <string>
#include <vector>

#include "console/handler.h"
#include "console/routes.h"

namespace console {

class Auth;

class ConsoleApp {
public:
    ConsoleApp(std::string ui_dir, std::vector<Route> table, HandlerSet handlers, Auth& auth);

    Answer handle(Request& request);

    static Answer status_page(int status);

private:
    Answer static_file(const std::string& relative) const;

    std::string ui_dir_;
    std::vector<Route> table_;
    HandlerSet handlers_;
    Auth& auth_;
};

}  // namespace console
