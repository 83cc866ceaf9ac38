// Many threads at once on one App: uploads, deletes, list and client reads, client records, folder
// switches and log writes. Meant for ThreadSanitizer; the end state must also be whole: every
// upload answered 200 is on disk with its bytes unless a delete took it, and the list holds only
// files that exist.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "core/json.hpp"
#include "files/delete_file.hpp"
#include "receivers/lan/endpoints.hpp"
#include "receivers/lan/routes.hpp"
#include "unit/support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;

// Gives the body out in pieces of at most chunk_ bytes, so part boundaries fall across reads at
// changing places. It keeps a reference, so the string must outlive the reader.
class MemoryBody : public http::BodyReader {
 public:
  MemoryBody(const std::string& data, std::size_t chunk) : data_(data), chunk_(chunk) {}
  Result<std::size_t> read(std::span<char> buf) override {
    // A 10-byte body with a chunk of 4 comes out as 4, 4 and 2 bytes, then 0, which marks the end.
    const std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  const std::string& data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Events may come from any thread.
class CountingShell : public ShellContext {
 public:
  void emitEvent(std::string_view name, const Json& values) override {
    (void)jsonText(values);
    // Relaxed is enough: the totals are read only after every thread is joined, and the join
    // orders them.
    events.fetch_add(1, std::memory_order_relaxed);
    if (name == "fileUploaded") uploads.fetch_add(1, std::memory_order_relaxed);
  }
  Result<std::string> chooseFolder(std::string_view, std::string_view) override { return std::string(); }
  std::atomic<int> events{0};
  std::atomic<int> uploads{0};
};

// Must not occur in the random content after a line break and two dashes, or the part would end
// early; at this length the chance is negligible.
const std::string kBoundary = "stressBoundary7";

std::string uploadBody(const std::string& tag, const std::string& content) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"tag\"\r\n\r\n" + tag + "\r\n--" +
         kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.dat\"\r\n\r\n" +
         content + "\r\n--" + kBoundary + "--\r\n";
}

// Joins only the in-memory bytes of the segments, which suits the JSON replies read here.
std::string bodyOf(http::Response& w) {
  std::string out;
  for (const auto& s : w.body()) out += s.bytes;
  return out;
}

// Splits at the first '?': "/api/delete?path=x" gives the path "/api/delete" and the query
// "path=x". Nothing is percent-decoded, so the path part must be written plain.
http::Request request(std::string method, const std::string& target, std::string remote) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  const std::size_t q = target.find('?');
  r.path = target.substr(0, q);
  r.rawPath = r.path;
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.remoteAddr = std::move(remote);
  return r;
}

struct Sent {
  std::string url;
  std::string content;
};

// Seven threads share the App: four upload, and one each deletes, reads and switches folders.
// While they run, problems are only counted; the checks on disk and list wait until all have
// ended, when nothing changes any more.
TEST(ConcurrencyStress, UploadsDeletesReadsAndSwitchesTogether) {
  TempDir tmp;
  // Both variables are set before the App is built, so its settings stay in the temporary folder,
  // and they are restored only after it is destroyed.
  ScopedEnv home("HOME", tmp.path().string());
  ScopedEnv config("XDG_CONFIG_HOME", (tmp / "config").string());
  const fs::path dirs[2] = {tmp / "a", tmp / "b"};
  App app;
  auto shell = std::make_shared<CountingShell>();
  app.setShell(shell);
  ASSERT_TRUE(app.setUploadDir(dirs[0].string()));
  const http::Handler routes = lanRoutes(app.services());

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  const auto running = [&] { return std::chrono::steady_clock::now() < until; };
  // Guards sent and deleted, which several threads fill; failures is atomic and needs no lock.
  std::mutex mu;
  std::vector<Sent> sent;
  std::set<std::string> deleted;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(4);

  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // A fixed seed per thread repeats the same sizes and bytes on every run; only the
      // interleaving differs.
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 400 && running(); ++i) {
        std::string content(rng() % 300000, '\0');
        for (char& c : content) c = static_cast<char>(rng());
        // Threads 0 and 2 share tag0, 1 and 3 share tag1, and all send f.dat, so uploads compete
        // for the same name in the same folder.
        const std::string body = uploadBody("tag" + std::to_string(t % 2), content);
        MemoryBody reader(body, 1 + rng() % 70000);
        http::Request r = request("POST", "/upload", "10.0.0." + std::to_string(t) + ":4000");
        r.headers.set("Content-Type", "multipart/form-data; boundary=" + kBoundary);
        r.body = &reader;
        http::Response w;
        routes(r, w);
        if (w.status() != 200) {
          failures.fetch_add(1);
          continue;
        }
        const Json reply = Json::parse(bodyOf(w));
        std::lock_guard lock(mu);
        // The body holds its own copy of the content, so moving it out here is fine once the
        // request is answered.
        sent.push_back({reply["url"].get<std::string>(), std::move(content)});
      }
    });
  }
  threads.emplace_back([&] {  // deletes, through the bridge method and the endpoint
    for (int i = 0; running(); ++i) {
      // The list may change right after this snapshot, so a delete can fail for good reason; that
      // is not counted as a failure.
      const std::vector<FileRecord> files = app.services().files.snapshot();
      if (files.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      const std::string url = files[static_cast<std::size_t>(i) % files.size()].url;
      bool ok = false;
      if (i % 2 == 0) {
        ok = static_cast<bool>(deleteReceivedFile(url, app.services().uploadDir.load(), app.services().files,
                                                  app.log(), app.services().inbox.folders()));
      } else {
        http::Request r = request("DELETE", "/api/delete?path=" + url, "10.0.0.9:1");
        http::Response w;
        routes(r, w);
        ok = w.status() == 200;
      }
      if (ok) {
        std::lock_guard lock(mu);
        deleted.insert(url);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  threads.emplace_back([&] {  // list and client reads, records, sweeps
    for (int i = 0; running(); ++i) {
      const std::string peer = "10.0.1." + std::to_string(i % 50) + ":1";
      app.services().clients.seen(peer);
      http::Request filesRequest = request("GET", "/api/files", peer);
      http::Response files;
      routes(filesRequest, files);
      if (!Json::accept(bodyOf(files))) failures.fetch_add(1);
      http::Request clientsRequest = request("GET", "/api/clients", peer);
      http::Response clients;
      routes(clientsRequest, clients);
      if (!Json::accept(bodyOf(clients))) failures.fetch_add(1);
      (void)serverInfo(app.services());
      // A time one hour ahead makes the records look old, so sweeping runs against live reads
      // without real waiting.
      if (i % 20 == 0) app.services().clients.sweep(std::chrono::steady_clock::now() + std::chrono::hours(1));
    }
  });
  threads.emplace_back([&] {  // folder switches and log writes
    for (int i = 0; running(); ++i) {
      // Even rounds choose a, odd ones b, while uploads are under way. Which folder is last
      // depends on timing, so the checks below ask the App for it.
      if (!app.setUploadDir(dirs[i % 2].string())) failures.fetch_add(1);
      for (int k = 0; k < 20; ++k) app.log().printf("stress line {} {}", i, k);
      (void)app.log().path();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // From here on sent and deleted are read without the lock.
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  // With no upload answered, the loop below would pass without checking anything.
  ASSERT_FALSE(sent.empty());
  // Every answered upload is on disk, byte for byte, in one of the two folders, unless deleted.
  std::size_t kept = 0;
  for (const Sent& s : sent) {
    if (deleted.count(s.url)) continue;
    // A url like "/files/tag0/f.dat" leaves "tag0/f.dat", the path below either folder.
    const std::string rel = s.url.substr(std::string("/files/").size());
    const fs::path* where = nullptr;
    for (const fs::path& d : dirs)
      if (fs::exists(d / rel)) where = &d;
    // Stops the test here, since the next line dereferences the pointer.
    ASSERT_NE(where, nullptr) << s.url;
    EXPECT_EQ(readFile(*where / rel), s.content) << s.url;
    ++kept;
  }
  // Guards against a run in which deletes took everything and no bytes were compared.
  EXPECT_GT(kept, 0u);
  // Every listed record leads to its file in the current folder: an upload that finished after a
  // switch away from its folder is stored but not listed.
  const fs::path current = app.services().uploadDir.load();
  for (const FileRecord& r : app.services().files.snapshot()) {
    const std::string rel = r.url.substr(std::string("/files/").size());
    EXPECT_TRUE(fs::exists(current / rel) || deleted.count(r.url)) << r.url;
  }
  // One event per listed upload; those left unlisted by a switch send none.
  EXPECT_GT(shell->uploads.load(), 0);
  EXPECT_LE(shell->uploads.load(), static_cast<int>(sent.size()));
}

}  // namespace
}  // namespace qv
