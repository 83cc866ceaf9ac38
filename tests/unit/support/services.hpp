#pragma once
// The components an endpoint context names, owned together for a test: events are recorded and
// the file manager is a stand-in that only notes the folders it was asked to show.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "receivers/service_context.hpp"

namespace qv::testing {

struct TestServices {
  PublishedText uploadDir;
  std::atomic<std::int64_t> port{0};
  RecentFiles files;
  ClientRegistry clients{[] { return std::string(); }};
  Log log;

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;  // name, values as JSON; guarded by mu
  std::vector<std::string> opened;                          // folders shown; guarded by mu
  // Whether a page is there to hear of stored files.
  std::atomic<bool> window{true};

  ServiceContext ctx{uploadDir, port, files, clients, log, [this](const std::string& folder) -> Status {
                       std::lock_guard lock(mu);
                       opened.push_back(folder);
                       return {};
                     }};

  // The page's event, as the composition adds it.
  TestServices() {
    ctx.inbox.observe([this](StoredFile& stored) {
      if (!stored.listed || !window.load()) return;
      std::lock_guard lock(mu);
      events.emplace_back("fileUploaded", jsonText(Json::array({toJson(stored.record)})));
    });
  }

  std::vector<std::string> eventNames() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
};

}  // namespace qv::testing
