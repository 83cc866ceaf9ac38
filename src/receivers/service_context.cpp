#include "receivers/service_context.hpp"

#include <utility>

#include "receivers/lan/endpoints.hpp"

namespace qv {

ServiceContext::ServiceContext(const PublishedText& uploadDir, const std::atomic<std::int64_t>& port,
                               RecentFiles& files, ClientRegistry& clients, Log& log,
                               std::function<Status(const std::string& folder)> openFolder)
    : uploadDir(uploadDir),
      port(port),
      files(files),
      clients(clients),
      log(log),
      openFolder(std::move(openFolder)) {
  // The recent list first: whether the record went in decides whether the page hears of it.
  inbox.observe([this](StoredFile& stored) {
    if (stored.listed) stored.listed = this->files.addIf(stored.record, stored.stillCurrent);
  });
  inbox.observe([this](StoredFile& stored) {
    this->log.printf("收到文件: tag={} name={} size={}", stored.record.tag, stored.record.originalName,
                     stored.record.size);
  });
  // The tile's picture is made now, so the page's tile and toast find it ready.
  inbox.observe([this](StoredFile& stored) {
    if (stored.listed) makeThumbnailAhead(*this, stored.fd, stored.record.filename, stored.record.size);
  });
}

}  // namespace qv
