#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "app/doctor_checks.hpp"
#include "core/i18n.hpp"

namespace qv::doctor {

namespace {

std::vector<Socket> sockets(Proto proto) {
  std::vector<Socket> out;
  for (const char* suffix : {"", "6"}) {
    std::ifstream in(fmt::format("/proc/net/{}{}", protoName(proto), suffix));
    if (!in) continue;  // no IPv6 in this kernel
    std::ostringstream text;
    text << in.rdbuf();
    for (const Socket& s : parseProcNet(text.str(), proto)) out.push_back(s);
  }
  return out;
}

}  // namespace

void checkListening(Report& report, std::vector<Needed>& ports, const Options& options) {
  const std::vector<Socket> tcp = sockets(Proto::tcp);
  const std::vector<Socket> udp = sockets(Proto::udp);
  for (Needed& n : ports) {
    const std::vector<Socket>& list = n.port.proto == Proto::tcp ? tcp : udp;
    // The HTTP port is the first free one of its range: the one in use when another program
    // answers is found among the listeners.
    const Socket* hit = nullptr;
    for (const Socket& s : list) {
      const bool wanted = options.httpPort && n.port.first == 5000
                              ? s.port == *options.httpPort
                              : n.port.first <= s.port && s.port <= n.port.last;
      if (wanted && (hit == nullptr || (hit->loopbackOnly && !s.loopbackOnly))) hit = &s;
    }
    if (options.httpPort && n.port.first == 5000) {
      n.port.port = *options.httpPort;
      // Started with --port outside the usual range: that port is the one to open.
      if (n.port.port < n.port.first || n.port.port > n.port.last) n.port.first = n.port.last = n.port.port;
    }
    const std::string range = n.port.first == n.port.last ? fmt::format("{}", n.port.first)
                                                          : fmt::format("{}-{}", n.port.first, n.port.last);
    const std::string_view proto = n.port.proto == Proto::tcp ? "TCP" : "UDP";
    if (hit == nullptr) {
      add(report, n.label == "LocalSend" ? Line::Level::info : Line::Level::warn,
          n.label == "LocalSend"
              ? trf("没有程序在监听 {} {} ({})：Quorvane 没有运行，或设置里关掉了 LocalSend 接收", proto,
                    range, n.label)
              : trf("没有程序在监听 {} {} ({})：Quorvane 没有运行？启动它后再检查", proto, range, n.label));
      continue;
    }
    n.port.port = hit->port;
    if (hit->loopbackOnly) {
      add(report, Line::Level::warn, trf("{} 只在本机地址 (127.0.0.1/::1) 上监听，手机连不到", portName(n)));
    } else {
      add(report, Line::Level::ok, trf("有程序在监听 {}", portName(n)));
    }
  }
}

}  // namespace qv::doctor
