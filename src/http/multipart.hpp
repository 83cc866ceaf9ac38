#pragma once
// Streaming multipart/form-data parser (RFC 7578, RFC 2046). Push style: the caller feeds body bytes
// as they arrive and gets callbacks per part; part data is handed over straight from the caller's
// buffer, so memory stays bounded by one part header block whatever the part sizes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace qv::http {

// A media type ("type/subtype", lower-cased) and its parameters (names lower-cased; RFC 2231
// extended and continued parameters already decoded; an extended value wins over a plain one).
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;

  [[nodiscard]] std::optional<std::string_view> param(std::string_view name) const;
};

// Parses a Content-Type or Content-Disposition value. Fails on a malformed type, a malformed
// parameter list or two different values for one parameter.
Result<MediaType> parseMediaType(std::string_view value);

// The boundary of a request whose Content-Type is `contentType` (absent when the request has none).
// Fails with "request Content-Type isn't multipart/form-data" for every other or malformed type.
Result<std::string> multipartBoundary(std::optional<std::string_view> contentType);

// The client's file name as the form keeps it: the last element of `filename`, with '/' and '\'
// both separating, trailing separators ignored and a drive prefix such as "C:" dropped; a name
// made only of separators gives "\".
std::string clientFileName(std::string_view filename);

struct PartInfo {
  std::string name;          // the form name; "" when the part is not form-data or has none
  std::string filename;      // the filename parameter as sent (decoded), not yet reduced
  bool hasFilename = false;  // a non-empty filename: the part is a file, else a text field
};

// Receives the parts. A failure returned here stops the parser, which hands it back unchanged.
class MultipartSink {
 public:
  virtual ~MultipartSink() = default;
  virtual Status onPartBegin(const PartInfo& part) = 0;
  virtual Status onPartData(std::string_view bytes) = 0;  // never empty
  virtual Status onPartEnd() = 0;
};

struct MultipartLimits {
  std::size_t maxHeaderBytes = 16 * 1024;  // one part's header block
  std::size_t maxParts = 1000;
  std::size_t maxTextBytes = 32u << 20;  // data of all named text fields together
};

class MultipartParser {
 public:
  // `boundary` as multipartBoundary() gives it (1..70 bytes, no control characters).
  MultipartParser(std::string_view boundary, MultipartSink& sink, MultipartLimits limits = {});

  // Feeds the next bytes of the body. After a failure every later call gives the same failure.
  Status feed(std::string_view bytes);
  // The body has ended: fails unless the final boundary was seen.
  Status finish();

  [[nodiscard]] bool complete() const { return state_ == State::Epilogue; }

 private:
  enum class State {
    Preamble,     // looking for the first boundary line
    Data,         // inside a part, looking for the next boundary
    AfterMarker,  // just after "--boundary": a boundary line, the final boundary or data?
    AfterDash,    // after "--boundary-"
    Padding,      // transport padding before the line end
    LineFeed,     // after the CR that ends a boundary line
    Headers,      // part header block
    Epilogue,     // after the final boundary: everything is ignored
    Failed,
  };

  const char* scan(const char* p, const char* end);
  const char* afterMarker(const char* p, const char* end);
  const char* readHeaders(const char* p, const char* end);
  void notBoundary(bool withDash);
  void boundaryLineEnd(bool lfOnly);
  void beginPart();
  void emit(std::string_view bytes);
  void fail(std::string message);
  void fail(Error error);

  std::string boundary_;
  std::string needle_;  // line break + "--" + boundary; its first byte occurs in it only once
  std::string carry_;   // a proper prefix of needle_ seen at the end of the previous chunk
  MultipartSink& sink_;
  MultipartLimits limits_;
  State state_ = State::Preamble;
  bool preamble_ = true;  // no boundary line seen yet
  bool closing_ = false;  // the boundary line being read is the final one
  bool inPart_ = false;
  bool textPart_ = false;  // the current part's data counts against maxTextBytes
  std::size_t parts_ = 0;
  std::size_t textBytes_ = 0;
  std::string header_;
  std::size_t headerLineStart_ = 0;
  std::optional<Error> error_;
};

}  // namespace qv::http
