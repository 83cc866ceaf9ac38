#pragma once
// This device's TLS identity: a self-signed certificate and its private key, kept in a folder and
// made there the first time. Peers remember a device by the certificate's fingerprint, so the pair
// is reused for as long as it is sound; a key others could read, or a pair that does not load, is
// replaced and never used.

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qv {

// The file names inside the identity's folder.
inline constexpr std::string_view kTlsCertificateFile = "tls-cert.pem";
inline constexpr std::string_view kTlsKeyFile = "tls-key.pem";

struct TlsIdentity {
  std::string certificatePem;
  std::string privateKeyPem;
  // SHA-256 of the certificate's DER form: 64 lower-case hex digits, no separators.
  std::string fingerprint;
  bool created = false;  // made now rather than loaded
  // Why the pair found in the folder was replaced; empty when it was loaded, or none was there.
  std::string replaced;
};

// Loads the pair from `dir`, or makes a new one (EC P-256, valid ten years, random serial, subject
// and issuer CN = `commonName`) and writes both files atomically with mode 0600, making `dir` when
// missing. A stored pair is replaced when the key is readable by group or others, when either
// file is not a regular file of this user, does not parse, or the key does not belong to the
// certificate, or when the certificate has expired.
Result<TlsIdentity> loadOrCreateTlsIdentity(const std::string& dir, std::string_view commonName);

// The fingerprint of a PEM certificate, as in TlsIdentity::fingerprint.
Result<std::string> certificateFingerprint(std::string_view certificatePem);

}  // namespace qv
