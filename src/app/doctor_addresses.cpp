/*
 * Reports the ranked IPv4 candidates, then the one address phones are told and why, and last
 * whether Avahi runs. One ranking feeds both the list and the choice, so the two agree on what
 * exists. The chosen address and its interface are returned for the firewall checks.
 */
#include <fmt/format.h>

#include "app/doctor_checks.hpp"
#include "core/i18n.hpp"
#include "net/address_choice.hpp"
#include "receivers/discovery/mdns_publisher.hpp"

namespace qv::doctor {

Found checkAddresses(Report& report, const Options& options) {
  Found found;
  const std::vector<AddressCandidate> ranked = rankAddresses(readAddressCandidates());
  // An empty ranking does not end the check: the loop below has nothing to list, and the Avahi
  // line still follows.
  if (ranked.empty()) {
    add(report, Line::Level::blocks,
        std::string(tr("没有可用的 IPv4 地址 (只有本机回环或 169.254. 地址)：电脑没有连上网络")));
  }
  for (const AddressCandidate& c : ranked) {
    add(report, Line::Level::info,
        c.defaultRoute
            ? trf("接口 {} ({}) {}/{}，默认路由", c.interface, linkKindName(c.kind), c.address,
                  c.prefixLength)
            : trf("接口 {} ({}) {}/{}", c.interface, linkKindName(c.kind), c.address, c.prefixLength));
  }
  const AdvertisedChoice choice = chooseAdvertised(ranked, options.advertise, options.advertiseSource);
  if (choice.chosen) {
    const AddressCandidate& c = *choice.chosen;
    found.iface = c.interface;
    found.address = c.address;
    add(report, Line::Level::ok, trf("告诉手机的地址: {} ({})：{}", c.address, c.interface, choice.why));
    // This only warns: the address stays chosen and the firewall checks go on with its interface.
    if (c.kind == LinkKind::vpn || c.kind == LinkKind::virtualNet) {
      add(report, Line::Level::warn,
          trf("告诉手机的地址在 {} 网络 {} 上，手机多半连不到：连上手机所在的 Wi-Fi 或有线网络，"
              "或在窗口、桌面页面里选它的地址 (也可以用 --address 指定)",
              linkKindName(c.kind), c.interface));
    }
  }
  // Phones' own hotspots hand out these networks (iPhone, then Android).
  if (found.address.starts_with("172.20.10.") || found.address.starts_with("192.168.43.")) {
    // The closing dot in each prefix keeps the match to whole numbers: without it a third number
    // of 100 would pass for 10.
    add(report, Line::Level::info,
        trf("{} 像是手机热点的地址：开热点的那部手机能连到电脑，连同一热点的其他手机可能被热点隔离",
            found.address));
  }
  if (avahiDaemonRunning()) {
    add(report, Line::Level::ok, std::string(tr("Avahi 在运行：局域网里可以用 <主机名>.local 找到这台电脑")));
  } else {
    add(report, Line::Level::warn,
        std::string(tr("Avahi 没有运行：<主机名>.local 的地址用不了 (IP 地址和二维码不受影响)；启动: sudo "
                       "systemctl enable --now avahi-daemon")));
  }
  // With nothing chosen both fields stay empty, and checkFirewalld then falls back to the default
  // zone.
  return found;
}

}  // namespace qv::doctor
