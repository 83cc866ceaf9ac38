#pragma once
// A small blocking HTTP/1.1 client for calls to peers on the LAN (the LocalSend register call): one
// request on a fresh connection, the whole exchange bounded by a time-out.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/result.hpp"

namespace qv::http {

struct ClientCall {
  std::string host;  // an IP literal: nothing is looked up
  std::uint16_t port = 0;
  // TLS without checking the peer's certificate: LAN peers present self-signed ones and are known by
  // what they say, not by a certificate authority.
  bool tls = false;
  std::string method = "POST";
  std::string target = "/";
  std::string contentType = "application/json";
  std::string body;
  std::chrono::milliseconds timeout{2000};  // connect, handshake, request and reply together
};

struct ClientReply {
  int status = 0;
  std::string body;  // at most 64 KiB are read; a longer reply fails
};

Result<ClientReply> fetch(const ClientCall& call);

}  // namespace qv::http
