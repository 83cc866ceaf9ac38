// Input: a Content-Type line, then the body. The body is parsed whole and again in small chunks whose
// sizes come from the input; both runs must agree, part by part, byte by byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.hpp"

namespace {

using namespace qv;
using namespace qv::http;

struct Trace : MultipartSink {
  std::string log;
  bool inPart = false;
  Status onPartBegin(const PartInfo& p) override {
    if (inPart) std::abort();
    inPart = true;
    const std::string base = clientFileName(p.filename);
    if (p.hasFilename != !p.filename.empty()) std::abort();
    if (p.hasFilename && (base.empty() || base.find('/') != std::string::npos ||
                          (base != "\\" && base.find('\\') != std::string::npos))) {
      std::abort();
    }
    log += "B" + std::to_string(p.name.size()) + ":" + p.name + std::to_string(p.filename.size()) + ":" +
           p.filename;
    return {};
  }
  Status onPartData(std::string_view d) override {
    if (!inPart || d.empty()) std::abort();
    log.append(d);
    return {};
  }
  Status onPartEnd() override {
    if (!inPart) std::abort();
    inPart = false;
    log += "E";
    return {};
  }
};

std::string run(std::string_view boundary, std::string_view body, const std::vector<std::size_t>& sizes,
                MultipartLimits limits) {
  Trace t;
  MultipartParser parser(boundary, t, limits);
  std::size_t at = 0;
  std::size_t i = 0;
  Status st;
  while (at < body.size() && st) {
    const std::size_t n = sizes.empty() ? body.size() : std::min(sizes[i++ % sizes.size()], body.size() - at);
    st = parser.feed(body.substr(at, n));
    at += n;
  }
  if (st) st = parser.finish();
  // A failure may be noticed at a different byte, so compare only what is certain: the outcome and,
  // on success, every callback.
  if (!st) return "fail:" + st.error().message;
  return "ok:" + t.log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string_view contentType = in.substr(0, nl);
  const std::string_view body = in.substr(nl + 1);

  (void)parseMediaType(contentType);
  Result<std::string> boundary = multipartBoundary(contentType);
  const std::string b = boundary ? *boundary : std::string("q");

  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < std::min<std::size_t>(body.size(), 16); ++i) {
    sizes.push_back(static_cast<unsigned char>(body[i]) % 9 + 1);
  }
  const MultipartLimits limits{.maxHeaderBytes = 256, .maxParts = 8, .maxTextBytes = 512};
  const std::string whole = run(b, body, {}, limits);
  const std::string chunked = run(b, body, sizes, limits);
  const std::string bytewise = run(b, body, {1}, limits);
  if (whole != chunked || whole != bytewise) std::abort();
  return 0;
}
