#include "receivers/lan/status_html.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <optional>
#include <utility>

#include "core/base64.hpp"
#include "core/embedded_files.hpp"
#include "core/file_kind.hpp"
#include "core/page_text.hpp"
#include "core/timefmt.hpp"
#include "files/naming.hpp"
#include "http/escape.hpp"
#include "receivers/lan/endpoints.hpp"
#include "thumbs/thumbs.hpp"

namespace qv {

namespace {

// The page around the tiles, with its stylesheet written in by the build.
constexpr std::string_view kTemplate = "frontend/status/status.html";

// The pictures never change while the program runs: encode them once.
const std::string& logoBase64() {
  static const std::string data = base64Encode(embeddedFile("frontend/desktop/assets/logo.png"));
  return data;
}

const std::string& miniProgramBase64() {
  static const std::string data = base64Encode(embeddedFile("frontend/desktop/assets/miniprogram-qr.jpg"));
  return data;
}

using Fill = std::pair<std::string_view, std::string_view>;

// Appends `page` with each "{{name}}" replaced by its value, in one pass: a value is never read as
// template, so a "{{" in a folder's name stays text.
void appendFilled(std::string& out, std::string_view page, std::initializer_list<Fill> values) {
  for (;;) {
    const std::size_t open = page.find("{{");
    const std::size_t close = open == std::string_view::npos ? open : page.find("}}", open + 2);
    if (close == std::string_view::npos) {
      out += page;
      return;
    }
    const std::string_view name = page.substr(open + 2, close - open - 2);
    const auto* value = std::ranges::find(values, name, &Fill::first);
    out += page.substr(0, open);
    out += value != values.end() ? value->second : page.substr(open, close + 2 - open);
    page.remove_prefix(close + 2);
  }
}

// The tile pictures' thumbnails: the browser picks the width its tile and screen need, at most 320
// pixels (a phone fetching 50 tiles at three times the density would take megabytes). Without
// thumbnails (no decoder module, a file that does not decode) a picture falls back to its file and
// a video to its plain tile. A picture up to kThumbWorthBytes is drawn from itself, unless browsers
// cannot draw it.
std::optional<std::string> thumbUrl(const FileRecord& f) {
  const std::optional<ThumbSource> source = thumbSourceOf(f.filename);
  if (!f.url.starts_with(kFilesPrefix) || !source) return std::nullopt;
  if (*source == ThumbSource::image && f.size <= kThumbWorthBytes && !needsThumbToShow(f.filename))
    return std::nullopt;
  // Escaped down to letters, digits and "-._~/": safe in an attribute and inside a CSS url('…').
  return std::string(kThumbsPrefix) +
         http::percentEscape(f.url.substr(kFilesPrefix.size()), [](unsigned char c) {
           return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
         });
}

// A file that is neither picture nor video: its extension on its kind's colour, nothing to load.
void appendTypeTile(std::string& out, const FileRecord& f, FileKind kind) {
  const std::string ext = fileExtensionLabel(f.filename.empty() ? f.originalName : f.filename);
  out += fmt::format(R"(<div class="thumb file k-{}"><span>{}</span></div>)", fileKindName(kind),
                     http::htmlEscape(ext));
}

void appendFileTile(std::string& out, const FileRecord& f) {
  out += R"(<div class="tile">)";
  const std::optional<std::string> thumb = thumbUrl(f);
  const FileKind kind = fileKindOfName(f.filename.empty() ? f.originalName : f.filename);
  if (!f.isVideo && kind != FileKind::picture) {
    appendTypeTile(out, f, kind);
  } else if (f.isVideo) {
    // Only the poster, as the tile's background: the video itself is never fetched by this page.
    out += R"(<div class="thumb video")";
    if (thumb) out += fmt::format(R"x( style="background-image:url('{}?w=320')")x", *thumb);
    out += ">VIDEO</div>";
  } else {
    out += R"(<div class="thumb"><img src=")" + http::htmlEscape(f.url) + R"(" loading="lazy" alt="")";
    if (thumb) {
      out += fmt::format(
          R"x( srcset="{0}?w=160 160w, {0}?w=320 320w" sizes="(max-width: 480px) 50vw, 180px")x", *thumb);
      out += R"x( onerror="if(this.srcset)this.removeAttribute('srcset')")x";
    }
    out += "></div>";
  }
  out += R"(<div class="meta"><span class="tag">)" + http::htmlEscape(f.tag) + "</span>" +
         http::htmlEscape(f.originalName);
  out += fmt::format("<br>{} · {} KB</div></div>\n", clockTime(f.uploadTime), f.size / 1024);
}

void appendClientTile(std::string& out, const ClientInfo& c) {
  out += R"(<div class="tile client"><b>)" + http::htmlEscape(c.ip) + "</b><br>" + clockTime(c.lastActive) +
         "</div>\n";
}

}  // namespace

std::string renderStatusHTML(const StatusPageData& status, const Language& lang) {
  std::string files;
  if (status.files.empty()) {
    files = fmt::format(R"(<div class="empty">{}</div>)", lang.tr("还没有文件，用小程序传一张试试"));
  } else {
    files = "<div class=\"grid\">\n";
    for (const FileRecord& f : status.files) appendFileTile(files, f);
    files += "</div>";
  }
  std::string clients;
  if (status.clients.empty()) {
    clients = fmt::format(R"(<div class="empty small">{}</div>)", lang.tr("暂无"));
  } else {
    clients = "<div class=\"grid\">\n";
    for (const ClientInfo& c : status.clients) appendClientTile(clients, c);
    clients += "</div>";
  }
  const std::string dir = http::htmlEscape(status.uploadDir);
  // The address rides in an attribute (the copy button's data-url), never inside a script string,
  // so no character of it can end the string and become script.
  const std::string url = http::htmlEscape(status.url);
  const std::string fileCount = std::to_string(status.files.size());
  // Styled in place: the stylesheet, written into every page, stays as it was for a page not paused.
  const std::string ready =
      status.paused
          ? fmt::format(R"(<div class="ready" style="color:#FBBF24">{}</div>)", lang.tr("已暂停接收"))
          : fmt::format(R"(<div class="ready">{}</div>)", lang.tr("服务已就绪"));

  const std::string_view page = localizedPage(kTemplate, lang);
  std::string out;
  out.reserve(page.size() + logoBase64().size() + miniProgramBase64().size() + files.size() + clients.size() +
              ready.size() + dir.size() + 2 * url.size());
  appendFilled(out, page,
               {{"logo", logoBase64()},
                {"miniProgram", miniProgramBase64()},
                {"ready", ready},
                {"uploadDir", dir},
                {"url", url},
                {"fileCount", fileCount},
                {"files", files},
                {"clients", clients}});
  return out;
}

}  // namespace qv
