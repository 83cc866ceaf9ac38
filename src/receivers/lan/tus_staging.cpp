/*
 * Keeps each unfinished upload on disk as two files named after its id, and rebuilds the list of
 * uploads from them. createPair writes the JSON description first and makes the data file second;
 * scanStaging later reads both back and deletes an id whose two files do not fit together. No
 * state is held here: each step works on the staging folder's descriptor that the caller passes
 * in, as openStaging gives it.
 */
#include "receivers/lan/tus_staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "core/beneath.hpp"
#include "core/json.hpp"
#include "files/naming.hpp"

namespace qv {

namespace {

constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kInfoSuffix = ".info";
constexpr std::string_view kTempSuffix = ".tmp";
// An .info file is a few hundred bytes; a larger one is not ours.
constexpr std::size_t kInfoLimit = 16 * 1024;

// write() may take only part of the bytes, so the loop goes on with the rest until none is left.
Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno and would loop for ever, so it is reported as EIO.
    if (n <= 0) return Error::fromErrno("write", n < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> readSmall(int staging, const std::string& name) {
  Result<UniqueFd> fd = openBeneath(staging, name, O_RDONLY);
  if (!fd) return fd.error();
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno("read " + name, errno);
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each block, so at most one 4096-byte block beyond the limit is held; exactly
    // 16384 bytes still pass.
    if (out.size() > kInfoLimit) return Error{"read " + name + ": too large", {}};
  }
}

}  // namespace

Result<UniqueFd> openStaging(int root, bool create) {
  if (create) return makeDirsBeneath(root, kTusStagingFolder, 0700);
  return openBeneath(root, kTusStagingFolder, O_PATH | O_DIRECTORY);
}

std::string partName(std::string_view id) {
  return std::string(id) + std::string(kPartSuffix);
}

std::string infoName(std::string_view id) {
  return std::string(id) + std::string(kInfoSuffix);
}

std::string infoText(const TusInfo& info) {
  return jsonText(jsonMap({{"created", info.created},
                           {"filename", info.filename},
                           {"length", info.length},
                           {"metadata", info.metadata},
                           {"peer", info.peer},
                           {"tag", info.tag}}));
}

Result<TusInfo> parseInfo(std::string_view text) {
  // With exceptions off, broken JSON gives a discarded value, which is no object and so fails the
  // next check.
  const Json j = Json::parse(text, nullptr, false);
  const auto bad = [] { return Error{"malformed upload info", {}}; };
  if (!j.is_object()) return bad();
  // Kinds are checked before the get calls below, which throw on a value of the wrong kind.
  for (const char* k : {"created", "length"}) {
    if (!j.contains(k) || !j[k].is_number_integer()) return bad();
  }
  for (const char* k : {"filename", "metadata", "peer", "tag"}) {
    if (!j.contains(k) || !j[k].is_string()) return bad();
  }
  TusInfo info;
  info.created = j["created"].get<std::int64_t>();
  info.length = j["length"].get<std::int64_t>();
  info.filename = j["filename"].get<std::string>();
  info.metadata = j["metadata"].get<std::string>();
  info.peer = j["peer"].get<std::string>();
  info.tag = j["tag"].get<std::string>();
  if (info.length < 0) return bad();
  return info;
}

Status createPair(int staging, std::string_view id, const TusInfo& info) {
  // For id X this is "X.info.tmp": it does not end in ".info", so a scan never takes a
  // half-written description for a finished one.
  const std::string tmp = infoName(id) + std::string(kTempSuffix);
  {
    Result<UniqueFd> fd = openBeneath(staging, tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd) return fd.error();
    if (Status st = writeAll(fd->get(), infoText(info)); !st) return st;
    // The bytes must reach the disk before the rename, or a crash could leave the final name on an
    // empty or cut file.
    if (::fdatasync(fd->get()) != 0) return Error::fromErrno("fdatasync", errno);
  }
  if (::renameat(staging, tmp.c_str(), staging, infoName(id).c_str()) != 0) {
    return Error::fromErrno("rename " + tmp, errno);
  }
  // Received files are 0666 less the umask; the staging folder alone keeps others out meanwhile.
  Result<UniqueFd> part = openBeneath(staging, partName(id), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!part) return part.error();
  return {};
}

void removePair(int staging, std::string_view id) {
  ::unlinkat(staging, partName(id).c_str(), 0);
  ::unlinkat(staging, infoName(id).c_str(), 0);
}

std::vector<StagedUpload> scanStaging(int staging, const std::function<bool(std::string_view id)>& skip) {
  std::vector<StagedUpload> out;
  struct Found {
    bool part = false;
    bool info = false;
  };
  // The folder lists names in no set order, so the halves of a pair are matched up here by id.
  std::map<std::string, Found> ids;
  // Deleted after the walk, so the folder is not changed while it is being listed.
  std::vector<std::string> strays;
  (void)forEachEntry(staging, [&](int /*dirFd*/, std::string_view n) {
    const auto idOf = [&](std::string_view suffix) -> std::string_view {
      if (!n.ends_with(suffix)) return {};
      const std::string_view id = n.substr(0, n.size() - suffix.size());
      return isTusId(id) ? id : std::string_view();
    };
    if (auto id = idOf(kPartSuffix); !id.empty()) {
      ids[std::string(id)].part = true;
    } else if (auto id2 = idOf(kInfoSuffix); !id2.empty()) {
      ids[std::string(id2)].info = true;
    } else if (n.ends_with(kTempSuffix) && n.size() > kTempSuffix.size() &&
               isTusId(n.substr(0, std::min<std::size_t>(32, n.size())))) {
      // The id is the first 32 characters, before ".info.tmp". `skip` is asked because createPair
      // may be writing this very file for an upload in memory.
      if (!skip(n.substr(0, 32))) strays.emplace_back(n);
    }
  });
  for (const std::string& s : strays) ::unlinkat(staging, s.c_str(), 0);

  for (const auto& [id, found] : ids) {
    if (skip(id)) continue;
    // A missing description becomes an error here, so missing, unreadable and malformed ones all
    // end in the same removal below.
    Result<std::string> text = found.info ? readSmall(staging, infoName(id)) : Result<std::string>(Error{});
    Result<TusInfo> info = text ? parseInfo(*text) : Result<TusInfo>(text.error());
    struct stat st {};
    const bool partOk = found.part &&
                        ::fstatat(staging, partName(id).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISREG(st.st_mode);
    // A part may be as long as the declared length but no longer: with length 100, parts of 0 to
    // 100 bytes are kept and one of 101 is removed with its description.
    if (!info || !partOk || st.st_size > info->length) {
      removePair(staging, id);
      continue;
    }
    out.push_back({id, std::move(info).value(), static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec)});
  }
  return out;
}

}  // namespace qv
