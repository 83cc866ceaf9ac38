// The page's methods: the only place their page-visible names appear.
#include "app/app.hpp"
#include "app/doctor.hpp"
#include "app/open_log.hpp"
#include "app/open_received.hpp"
#include "core/app_info.hpp"
#include "core/launch.hpp"
#include "files/delete_file.hpp"
#include "net/local_address.hpp"
#include "receivers/lan/endpoints.hpp"

namespace qv {

namespace {

using Args = std::vector<std::string>;

// Lets actions that only succeed or fail fit the Result<Json> each table entry returns: success
// becomes JSON null, and an error is passed on unchanged.
Result<Json> fromStatus(const Status& s) {
  if (!s) return s.error();
  return Json(nullptr);
}

}  // namespace

// The entries that need the App capture `this`, so the table must not be called after the App is
// gone. Handlers read v[0] without looking at the size, so the caller must pass exactly `textArgs`
// arguments. State such as the upload folder is loaded inside each call, so one table stays right
// after a folder switch.
BridgeTable App::bridgeTable() {
  return {
      {"GetServerInfo", 0,
       [this](const Args&) -> Result<Json> {
         Json info = serverInfo(service_);
         // The key is left out while the name is empty, so the page tells an absent receiver by
         // the missing member.
         if (std::string name = localSendName(); !name.empty()) info["localSend"] = std::move(name);
         // Only here, never in /api/info's url: phone apps take that one as the server's address.
         if (mdns_) {
           if (std::string url = mdns_->url(); !url.empty()) info["mdns"] = std::move(url);
         }
         return info;
       }},
      {"GetFiles", 0, [this](const Args&) -> Result<Json> { return jsonArrayOf(files_.snapshot()); }},
      {"GetClients", 0, [this](const Args&) -> Result<Json> { return jsonArrayOf(clients_.list()); }},
      {"DeleteFile", 1,
       [this](const Args& v) {
         return fromStatus(
             deleteReceivedFile(v[0], uploadDir_.load(), files_, log_, service_.inbox.folders()));
       }},
      {"OpenFile", 1,
       [this](const Args& v) { return fromStatus(openReceivedFile(v[0], uploadDir_.load())); }},
      // The About box: what the build says; an empty value is a row the box leaves out.
      {"GetAbout", 0,
       [](const Args&) -> Result<Json> {
         return Json{{"version", app_info::kVersion},
                     {"homepage", app_info::kHomepageUrl},
                     {"filingNumber", app_info::kFilingNumber}};
       }},
      {"OpenUploadDir", 0, [this](const Args&) { return fromStatus(openUploadDir()); }},
      {"ChooseUploadDir", 0, [this](const Args&) { return chooseUploadDir(); }},
      {"CheckUploadDir", 1,
       [this](const Args& v) -> Result<Json> {
         // No warning reaches the page as an empty string, not null; a failed check is an error
         // instead.
         Result<std::string> warning = uploadDirWarning(v[0]);
         if (!warning) return warning.error();
         return Json(*warning);
       }},
      {"SetUploadDir", 1, [this](const Args& v) { return fromStatus(setUploadDir(v[0])); }},
      {"OpenLog", 0, [this](const Args&) { return fromStatus(openLog(log_.path())); }},
      {"GetLogPath", 0, [this](const Args&) -> Result<Json> { return Json(log_.path()); }},
      {"GetHostname", 0, [](const Args&) -> Result<Json> { return Json(displayHostName()); }},
      {"GetKeepNames", 0, [this](const Args&) -> Result<Json> { return Json(service_.inbox.keepNames()); }},
      {"GetAddresses", 0, [this](const Args&) -> Result<Json> { return addressChoices(); }},
      {"SetAdvertise", 1, [this](const Args& v) { return fromStatus(setAdvertise(v[0])); }},
      // The network check, with this run's own HTTP port and wish; its tools take a few seconds at most.
      {"RunDoctor", 0,
       [this](const Args&) -> Result<Json> {
         doctor::Options options;
         options.advertise = service_.addresses.wish();
         // The wish may have been replaced from the page since the start. Started with --address
         // eth0 and then switched to wlan0, the texts differ and the source keeps its default.
         if (options_.address && options.advertise == *options_.address)
           options.advertiseSource = "--address";
         // The port is held in 64 bits and is 0 until one is set; the range check keeps the
         // narrowing exact, as 65536 would otherwise wrap to 0. Out of range, httpPort keeps its
         // default.
         if (const std::int64_t port = port_.load(); port > 0 && port <= 65535) {
           options.httpPort = static_cast<std::uint16_t>(port);
         }
         return doctor::reportJson(doctor::run(options));
       }},
      {"SetKeepNames", 1, [this](const Args& v) { return fromStatus(setKeepNames(v[0] == "true")); },
       /*flags=*/true},
      {"GetAutostart", 0, [this](const Args&) -> Result<Json> { return Json(autostart_.enabled()); }},
      {"SetAutostart", 1,
       [this](const Args& v) {
         // Flags arrive as text, and anything but "true" means off.
         const bool on = v[0] == "true";
         Status done = autostart_.setEnabled(on);
         // Logged only once the entry was really written or removed; on failure the page gets the
         // error and the log no claim of a switch.
         if (done) log_.print(on ? "已开启登录时启动" : "已关闭登录时启动");
         return fromStatus(done);
       },
       /*flags=*/true},
      {"GetPaused", 0, [this](const Args&) -> Result<Json> { return Json(paused()); }},
      {"SetPaused", 1,
       [this](const Args& v) -> Result<Json> {
         // setPaused() returns nothing and so cannot fail here; the null stands for success, as in
         // fromStatus().
         setPaused(v[0] == "true");
         return Json(nullptr);
       },
       /*flags=*/true},
      {"GetBackground", 0, [this](const Args&) -> Result<Json> { return Json(background()); }},
      {"SetBackground", 1, [this](const Args& v) { return fromStatus(setBackground(v[0] == "true")); },
       /*flags=*/true},
  };
}

}  // namespace qv
