#pragma once
// Route table, CORS wrapper and the reply forms shared by every endpoint.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "http/http.hpp"

namespace qv::http {

// Patterns: "/x" matches exactly that path; "/x/" every path below it; "/" every path no other
// pattern matches. The most specific pattern wins. A path holding "." or ".." elements or
// repeated slashes is redirected (301) to its cleaned form with the query kept; "/x" is redirected
// to "/x/" when only the subtree pattern exists.
//
// A route given its methods (compared case-sensitively; GET brings HEAD along) answers any other
// method of the chosen route with 405 "method not allowed" and an Allow header listing them. A
// route given none serves every method: its handler tells them apart.
class Mux {
 public:
  void handle(std::string pattern, std::vector<std::string> methods, Handler handler);
  void handle(std::string pattern, Handler handler);
  void serve(Request& req, Response& res) const;

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> methods;  // empty: every method
    Handler handler;
  };
  std::vector<Route> routes_;
};

// `next` for the methods given (GET brings HEAD along), and the Mux's 405 for any other: for a
// handler served outside a route table.
Handler onlyMethods(std::vector<std::string> methods, Handler next);

// A path whose replies a page of another origin may read, and what its requests may carry.
struct CorsRoute {
  std::string path;  // the decoded path exactly, or every path below it when it ends in '/'
  std::string methods = "GET, POST, DELETE, OPTIONS";
  std::string headers = "Content-Type";
  std::string expose{};     // Access-Control-Expose-Headers, when not empty
  bool ownOptions = false;  // OPTIONS goes to the handler: the protocol answers it itself
};

// Adds the CORS headers to the replies for `routes` and answers OPTIONS (exactly) on every other
// path, and on routes without ownOptions, with an empty 200. Only the paths a page of another
// origin may use get the headers, so such a page cannot read any other reply.
Handler cors(std::vector<CorsRoute> routes, Handler next);

// Calls `note` with each request before `next` handles it (the routes that note their client).
Handler noting(std::function<void(const Request&)> note, Handler next);

// Plain-text error reply: drops Content-Length, text/plain; charset=utf-8, nosniff, message + "\n".
void httpError(Response& res, std::string_view message, int status);
// "404 page not found", 404.
void notFound(Response& res);
// application/json; charset=utf-8, compact text + "\n", status 200.
void writeJSON(Response& res, const Json& value);
// Redirect with the given Location (used as given).
void redirect(Response& res, std::string_view location, int status);
// The same with the request's query appended to `location` (a path, relative or absolute).
void redirectKeepingQuery(Response& res, const Request& req, std::string location, int status);

// Lexical clean of a slash path as an absolute path ("." and ".." resolved at the root, repeated
// slashes folded, a trailing slash kept when the input had one).
std::string cleanPath(std::string_view p);

// What a request may reach at a path below the served folder.
enum class Reach { nothing, folder, file };

struct FileServerOptions {
  // Given the cleaned path below `root` (relative, "." for `root` itself): what may be served
  // there. A path answered `folder` is served only when it is a folder, `file` only when a regular
  // file; anything else is 404, and a listing leaves it out. Empty: every folder and regular file.
  std::function<Reach(std::string_view rel)> reach;
};

// The headers of every reply about stored files: whatever a file holds, a browser treats it as
// data of a sandboxed, scriptless origin and never guesses another type.
void setStoredFileHeaders(Response& res);

// Serves `rest` (a slash path below `root`, already without its route prefix) from the folder
// `root`: files with type, Last-Modified, ranges and conditional requests; folders as listings or
// their index.html (folders and regular files only, as `options` allow); redirects for folders
// without a trailing slash and for ".../index.html".
// Every reply carries setStoredFileHeaders; files other than pictures, video, audio and plain text
// are sent as attachments.
void serveFiles(Request& req, Response& res, const std::string& root, std::string_view rest,
                const FileServerOptions& options = {});

// The folder `root()` gives at that moment, mounted at `prefix` ("/files/"): a request whose path,
// decoded and as sent, starts with the prefix is served by serveFiles; 503 "upload dir not ready"
// while root() gives "". Every reply carries setStoredFileHeaders.
Handler filesMount(std::string prefix, std::function<std::string()> root, FileServerOptions options = {});

// The WHATWG MIME sniffing algorithm over the first 512 bytes; ends in "application/octet-stream".
std::string sniffContentType(std::string_view data);
// The media type for a file name's extension ("" when unknown).
std::string mimeTypeByExtension(std::string_view name);

}  // namespace qv::http
