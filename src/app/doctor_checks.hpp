#pragma once
// The doctor's checks, each adding its lines to the report (doctor.hpp is the interface).

#include <string>
#include <string_view>
#include <vector>

#include "app/doctor.hpp"
#include "app/doctor_rules.hpp"

namespace qv::doctor {

// A port the program needs, and what a user calls it.
struct Needed {
  Port port;
  std::string_view label;  // "HTTP", "发现", "LocalSend"
};

// What the firewall checks need from the ones before.
struct Found {
  std::string iface;    // the advertised address's interface ("" when none)
  std::string address;  // the advertised address
};

void add(Report& report, Line::Level level, std::string text);

// The interfaces, the advertised address and why; a VPN or virtual network; Avahi.
Found checkAddresses(Report& report, const Options& options);
// Listeners on the ports; fills in the HTTP port actually in use.
void checkListening(Report& report, std::vector<Needed>& ports, const Options& options);
// ufw, firewalld and nftables, each read by its own tool.
void checkFirewalls(Report& report, const std::vector<Needed>& ports, const Found& found);

// "TCP 5000 (HTTP)"
std::string portName(const Needed& needed);

}  // namespace qv::doctor
