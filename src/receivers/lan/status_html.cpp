#include "receivers/lan/status_html.hpp"

#include <fmt/format.h>

#include <cctype>
#include <optional>

#include "core/base64.hpp"
#include "core/embedded_files.hpp"
#include "core/timefmt.hpp"
#include "files/naming.hpp"
#include "http/escape.hpp"
#include "receivers/lan/endpoints.hpp"
#include "thumbs/thumbs.hpp"

namespace qv {

namespace {

constexpr std::string_view kStyle = R"css(
*{box-sizing:border-box}
body{margin:0;background:#0B1220;color:#E8EEF9;font-family:-apple-system,"PingFang SC","Microsoft YaHei",sans-serif;font-size:14px;line-height:1.5}
.wrap{max-width:880px;margin:0 auto;padding:28px 20px}
.brand{display:flex;align-items:center;gap:14px;margin-bottom:18px}
.brand img{width:56px;height:56px;border-radius:14px;box-shadow:0 6px 20px rgba(59,130,246,.35)}
h1{font-size:22px;margin:0;font-weight:700}
.sub{color:#93A4C3;font-size:13px;margin-top:4px}
.banner{display:flex;flex-wrap:wrap;align-items:center;gap:16px;padding:18px;border-radius:16px;background:#161F33;border:1px solid rgba(148,163,184,.14)}
.qr{background:#fff;border-radius:12px;padding:8px;text-align:center}
.qr img{display:block;width:140px;height:140px}
.qr .cap{color:#0B1220;font-size:11px;font-weight:700;margin-top:4px}
.info{flex:1;min-width:220px}
.ready{font-weight:700;font-size:16px}
.dir{color:#93A4C3;font-size:13px;margin:6px 0 8px;word-break:break-all}
code{display:block;font-family:ui-monospace,Menlo,Consolas,monospace;color:#93C5FD;background:rgba(0,0,0,.25);padding:8px 10px;border-radius:8px;word-break:break-all}
.btns{display:flex;flex-wrap:wrap;gap:8px;margin-top:12px}
button,.button{font:inherit;font-size:13px;border:0;border-radius:8px;padding:7px 14px;cursor:pointer;color:#E8EEF9;background:rgba(255,255,255,.08)}
.button{display:inline-block;text-decoration:none}
button.primary,.button.primary{background:#3B82F6;color:#fff}
h2{font-size:15px;color:#93A4C3;font-weight:600;margin:24px 0 12px}
.grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(140px,1fr));gap:12px}
.tile{background:#161F33;border:1px solid rgba(148,163,184,.14);border-radius:12px;overflow:hidden}
.thumb{aspect-ratio:1/1;background:#0F172A}
.thumb img{display:block;width:100%;height:100%;object-fit:cover}
.video{display:flex;align-items:center;justify-content:center;background:#05080F center/cover no-repeat;color:#93A4C3;font-weight:700;letter-spacing:2px;text-shadow:0 1px 3px #000}
.meta{padding:8px 10px;font-size:12px;color:#93A4C3;word-break:break-all}
.tag{display:inline-block;margin-right:6px;padding:0 8px;border-radius:999px;background:rgba(59,130,246,.18);color:#93C5FD;font-size:11px}
.client{padding:10px 12px;font-size:12px;color:#93A4C3}
.client b{color:#E8EEF9}
.empty{color:#93A4C3;text-align:center;padding:28px 0}
.empty.small{padding:6px 0;font-size:13px;text-align:left}
)css";

// The pictures never change while the program runs: encode them once.
const std::string& logoDataUrl() {
  static const std::string url =
      "data:image/png;base64," + base64Encode(embeddedFile("frontend/desktop/assets/logo.png"));
  return url;
}

const std::string& miniProgramDataUrl() {
  static const std::string url =
      "data:image/jpeg;base64," + base64Encode(embeddedFile("frontend/desktop/assets/miniprogram-qr.jpg"));
  return url;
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

void appendFileTile(std::string& out, const FileRecord& f) {
  out += R"(<div class="tile">)";
  const std::optional<std::string> thumb = thumbUrl(f);
  if (f.isVideo) {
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

std::string renderStatusHTML(const StatusPageData& status) {
  const std::string dir = http::htmlEscape(status.uploadDir);
  const std::string url = http::htmlEscape(status.url);
  const std::vector<FileRecord>& files = status.files;
  const std::vector<ClientInfo>& clients = status.clients;

  std::string out;
  out.reserve(logoDataUrl().size() + miniProgramDataUrl().size() + 8192 + files.size() * 400);
  out += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>Quorvane · 状态</title>\n<style>";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n<div class=\"wrap\">\n";

  out += "<div class=\"brand\"><img src=\"" + logoDataUrl() + "\" alt=\"logo\">";
  out += "<div><h1>Quorvane · 等待上传</h1>";
  out +=
      "<div class=\"sub\">手机与电脑连接同一 Wi-Fi，用微信小程序扫码或填入地址即可传输</div></div></div>\n";

  out += "<div class=\"banner\">\n";
  out += "<div class=\"qr\"><img src=\"/qrcode\" alt=\"服务端\"><div class=\"cap\">服务端</div></div>\n";
  out += "<div class=\"qr\"><img src=\"" + miniProgramDataUrl() +
         "\" alt=\"小程序码\"><div class=\"cap\">小程序</div></div>\n";
  out += "<div class=\"info\"><div class=\"ready\">服务已就绪</div>";
  out += "<div class=\"dir\">保存目录：" + dir + "</div>";
  out += "<code>" + url + "</code>\n<div class=\"btns\">";
  out += "<a class=\"button primary\" href=\"/send\">发送文件</a>";
  // The address rides in an attribute, not inside a script string, so no character of it can end
  // the string and become script.
  out += "<button class=\"primary\" data-url=\"" + url +
         "\" onclick=\"navigator.clipboard.writeText(this.dataset.url)\">复制地址</button>";
  out += "<button onclick=\"fetch('/open-dir',{method:'POST'})\">打开目录</button>";
  out += "<button onclick=\"location.reload()\">刷新</button></div></div>\n</div>\n";

  out += fmt::format("<h2>最近文件 ({})</h2>\n", files.size());
  if (files.empty()) {
    out += "<div class=\"empty\">还没有文件，用小程序传一张试试</div>\n";
  } else {
    out += "<div class=\"grid\">\n";
    for (const FileRecord& f : files) appendFileTile(out, f);
    out += "</div>\n";
  }

  out += "<h2>在线客户端</h2>\n";
  if (clients.empty()) {
    out += "<div class=\"empty small\">暂无</div>\n";
  } else {
    out += "<div class=\"grid\">\n";
    for (const ClientInfo& c : clients) appendClientTile(out, c);
    out += "</div>\n";
  }

  out += "</div>\n<script>setTimeout(function(){location.reload()},8000)</script>\n</body>\n</html>\n";
  return out;
}

}  // namespace qv
