#pragma once
// The LAN service's endpoints, each made for a context. lanRoutes() puts them in the route table.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "http/http.hpp"
#include "receivers/service_context.hpp"

namespace qv {

// POST /upload: one file of a multipart form into the upload folder (upload.cpp).
http::Handler uploadHandler(ServiceContext& ctx);
// /tus/: resumable uploads (tus.cpp).
http::Handler tusHandler(ServiceContext& ctx);
// Finds the unfinished uploads of the current upload folder's staging folder again and removes
// every upload whose last byte is older than the expiry (at start and then periodically).
void sweepTusUploads(ServiceContext& ctx);
// GET /api/have?size=N&tag=T[&sha256=HEX]: whether a received file of that size (and digest) is
// in that tag folder (have.cpp).
http::Handler haveHandler(ServiceContext& ctx);
// How many received files of `size` bytes the tag folder `tag` holds (no file read).
std::size_t receivedOfSize(ServiceContext& ctx, const std::string& tag, std::int64_t size);
// The stored name of a received file in tag folder `tag` with that size and SHA-256 (hex, any case):
// cached digests first, then at most a few unhashed candidates read, newest first.
std::optional<std::string> receivedFileWith(ServiceContext& ctx, const std::string& tag, std::int64_t size,
                                            std::string_view sha256);
// GET/HEAD /thumbs/<tag>/<name>?w=N: a received picture's or video's thumbnail, N rounded up to
// one of kThumbWidths; 404 for other files and those that do not decode, 503 with Retry-After
// while the queue is full (thumbs_route.cpp).
http::Handler thumbsHandler(ServiceContext& ctx);
inline constexpr std::string_view kThumbsPrefix = "/thumbs/";
// The width the pages' tiles ask first.
inline constexpr int kThumbTileWidth = 320;
// Queues the tile thumbnail of a file just received (open as `file`, `size` bytes), behind every
// request, when the pages would ask for one.
void makeThumbnailAhead(ServiceContext& ctx, int file, std::string_view storedName, std::int64_t size);
// "OK" (query.cpp, with the ones below up to openDirHandler).
http::Handler healthHandler();
// serverInfo() as JSON.
http::Handler infoHandler(ServiceContext& ctx);
// The recent-files list / the client table as JSON arrays.
http::Handler filesJsonHandler(ServiceContext& ctx);
http::Handler clientsJsonHandler(ServiceContext& ctx);
// DELETE or POST /api/delete?path=<url> (the route table refuses it cross-site).
http::Handler deleteHandler(ServiceContext& ctx);
// The file manager on the upload folder, at most once per 2 s (the route table refuses it cross-site).
http::Handler openDirHandler(ServiceContext& ctx);
// The server URL as a QR code picture, drawn anew each time (qrcode.cpp).
http::Handler qrCodeHandler(ServiceContext& ctx);
// "/" and "/status": the status page; every other path it receives is not found (status_page.cpp).
http::Handler statusPageHandler(ServiceContext& ctx);
// GET/HEAD /send: the browser send page (send_page_route.cpp).
http::Handler sendPageHandler();

// {"hostname","ip","port","uploadDir","url"}: what the page and /api/info show of this computer.
// `localHost` is the address the peer reached this computer at ("" or loopback: the advertised one).
Json serverInfo(const ServiceContext& ctx, std::string_view localHost = "");

}  // namespace qv
