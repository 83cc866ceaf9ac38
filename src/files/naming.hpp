#pragma once
// Where a received file lands and how it is addressed: tags, stored names, file URLs and the way
// back from a URL to a path strictly inside the upload folder.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/timefmt.hpp"

namespace qv {

inline constexpr std::string_view kDefaultTag = "默认";
inline constexpr std::string_view kFilesPrefix = "/files/";
// The folder, directly in the upload folder, where resumable uploads keep their bytes until they
// are complete; the rescan, the listings and the file server never show it, and no tag names it.
inline constexpr std::string_view kTusStagingFolder = ".quorvane-tus";
// Longer tags are cut (on a character boundary) to this many bytes.
inline constexpr std::size_t kTagLimit = 64;

// Trimmed; '"' '*' '/' ':' '<' '>' '?' '\' '|' -> '_'; control characters dropped; invalid UTF-8
// bytes -> U+FFFD; "", ".", "..", the staging folder's and the log's names -> "默认"; a leading '.' -> '_'
// (a hidden tag folder is never served); cut to 64 bytes on a character boundary.
std::string sanitizeTag(std::string_view raw);

// From the last '.', stopping at '/' or '\'; "" when there is none.
std::string extensionOf(std::string_view name);

// Nanoseconds since 1970 of `now` in decimal + the lower-cased extension of `clientName` (".bin"
// when it has none).
std::string storedName(std::string_view clientName, WallTime now);

// The sender's file name is kept with a received file in this extended attribute (UTF-8, at most
// kSenderNameLimit bytes), so it survives a restart.
inline constexpr const char* kSenderNameAttr = "user.quorvane.name";
inline constexpr std::size_t kSenderNameLimit = 1024;

// The attribute's value for a client's name: invalid UTF-8 bytes as U+FFFD, cut on a character
// boundary to kSenderNameLimit bytes; "" for an empty name (nothing to keep).
std::string senderNameAttrValue(std::string_view clientName);
// The sender's name an attribute value stands for; nullopt for a value this program never writes
// (empty, too long, not UTF-8), which then counts as no name at all.
std::optional<std::string> senderNameFromAttr(std::string_view value);

// The longest name one folder entry may have on the usual file systems.
inline constexpr std::size_t kStoredNameLimit = 255;
// With keepNames, a taken name is tried again as "name (2).ext" up to this number, then the clock
// names take over: probing is one link attempt per number.
inline constexpr int kMaxNumberedCopy = 9999;

// The client's name made safe to store a file under, "" when nothing usable is left: control,
// line-separator and bidirectional-control characters dropped, invalid UTF-8 bytes as U+FFFD,
// '/' '\' and the characters other systems refuse in names ('"' '*' ':' '<' '>' '?' '|') as '_',
// white space and dots taken off both ends (a leading dot would hide the file, and no "." or
// ".." is left), the extension lower-cased. `copy` 2, 3… puts " (2)", " (3)"… before the
// extension. Cut on a character boundary to kStoredNameLimit bytes, keeping the extension.
std::string keptName(std::string_view clientName, int copy = 1);

// The names one received file is offered in turn until one is free. With keepNames: the kept name,
// then its numbered copies; without it, or when nothing of the client's name is usable, or after
// kMaxNumberedCopy: storedName() at each call's reading of `clock`.
class StoredNames {
 public:
  StoredNames(std::string clientName, bool keepNames, std::function<WallTime()> clock = {});
  std::string next();

 private:
  std::string clientName_;
  bool keep_;
  std::function<WallTime()> clock_;
  int copy_ = 0;
};

// "/files/" + tag + "/" + stored name, unescaped.
std::string fileUrl(std::string_view tag, std::string_view name);

// What a path below the upload folder (cleaned, relative, "." for the folder itself) may be to a
// peer: the upload folder (its list of tags), a tag folder directly in it, or a received file
// directly in a tag folder. No element may be hidden (start with '.'), and the log and the staging
// folder are never tags; everything else is unreachable. The caller checks the kind on disk: a tag
// folder must be a folder, a received file a regular file.
enum class UploadPathKind { uploadFolder, tagFolder, receivedFile, unreachable };
UploadPathKind uploadPathKind(std::string_view rel);

// The path of `url` relative to `uploadDir` ("invalid path" / "path escapes upload dir").
Result<std::string> relativeUploadPath(std::string_view url, std::string_view uploadDir);

}  // namespace qv
