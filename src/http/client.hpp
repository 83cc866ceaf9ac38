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
  // TLS to a LAN peer: its certificate is self-signed, so no authority vouches for it; it must be
  // the one whose SHA-256 (of the DER form, hex, any case) is `peerFingerprint`, or no request is
  // sent.
  bool tls = false;
  std::string peerFingerprint;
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
