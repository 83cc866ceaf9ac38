/*
 * Loads a PEM certificate and its private key from a directory, or makes a self-signed P-256 pair
 * there when nothing usable is stored. Loading reads both files under owner, mode and size limits,
 * parses them, then checks that they match and that the certificate has not expired. The entry
 * point does not pass a load error on: it keeps the text in `replaced` and goes on to create a
 * pair over the old one. A new pair is built completely in memory before either file is written,
 * so a failed generation leaves the stored files as they were.
 */
#include "http/tls_identity.hpp"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "core/platform.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace qv {

namespace {

// The release function is a template argument, so the deleter holds no state and one template
// serves each OpenSSL type below.
template <auto F>
struct Free {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;

constexpr std::size_t kFileLimit = 64 * 1024;  // a PEM certificate or key is a few hundred bytes
// 10 * 365 = 3650 days, plus the three leap days that ten years can hold.
constexpr long kValidDays = 3653;              // ten years, leap days included
constexpr long kBackdate = 24 * 60 * 60;       // peers whose clock is a little behind still accept it
constexpr std::string_view kDefaultName = "Quorvane";

// The first queued OpenSSL error as text (and the queue emptied): "what: reason".
Error sslError(std::string_view what) {
  // Takes the oldest entry, usually the root cause, and drops the rest so that a later failure
  // does not report them. With an empty queue the text is `what` alone.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return Error{std::move(text), {}};
}

// Never asks for a pass phrase: an encrypted key is a key we cannot use.
int noPassword(char*, int, int, void*) {
  return 0;
}

std::string lowerHex(const unsigned char* p, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) text::appendHex(out, p[i], 2);
  return out;
}

// The digest covers the certificate's DER encoding, so line breaks or extra text in the PEM do not
// change it. SHA-256 gives 32 bytes, hence 64 hex digits.
Result<std::string> fingerprintOf(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return sslError("certificate digest");
  return lowerHex(md, len);
}

Result<X509Ptr> parseCertificate(std::string_view pem) {
  // The BIO reads from `pem` in place without a copy, so the text must outlive it.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return sslError("certificate buffer");
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr));
  if (!cert) return sslError("certificate does not parse");
  return cert;
}

Result<KeyPtr> parseKey(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return sslError("key buffer");
  // A null callback would bring back OpenSSL's own prompt. Any private key type is read here, so a
  // stored pair need not be of the kind made below.
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
  if (!key) return sslError("key does not parse");
  return key;
}

// A stored file of the pair; nullopt when it does not exist. `forbidden`: permission bits that make
// the file unusable.
Result<std::optional<std::string>> readPairFile(const std::string& path, mode_t forbidden) {
  // O_NONBLOCK: a FIFO put there must not hang the start; O_NOFOLLOW: nor may a link lead elsewhere.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    // Only a file that does not exist counts as absent. A link refused by O_NOFOLLOW or a denied
    // open is an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return Error::fromErrno(path, errno);
  }
  // The checks run on the open descriptor, not the path, so they hold for the very file that is
  // read even if the name is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::fromErrno(path, errno);
  if (!S_ISREG(st.st_mode)) return Error{path + ": not a regular file", {}};
  if (st.st_uid != ::geteuid()) return Error{path + ": owned by another user", {}};
  // With 077 a key of mode 0640 leaves 040 and is refused; with 022 a certificate of mode 0644
  // leaves 0 and passes.
  if ((st.st_mode & forbidden) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Error{path + ": mode " + mode + " gives other users access", {}};
  }
  if (static_cast<std::size_t>(st.st_size) > kFileLimit) return Error{path + ": too large", {}};
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // A read may return less than asked. If the file shrank after fstat, the loop ends at n == 0 and
  // the string is cut to what came.
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  // An empty file gives an empty string, not nullopt: it fails later as unparsable instead of
  // counting as missing.
  return std::optional<std::string>(std::move(out));
}

// The stored pair, checked; nullopt when neither file exists.
Result<std::optional<TlsIdentity>> loadPair(const std::string& dir) {
  const std::string certPath = platform::joinClean(dir, std::string(kTlsCertificateFile));
  const std::string keyPath = platform::joinClean(dir, std::string(kTlsKeyFile));
  // The key must be closed to everyone but its owner; the certificate is public, so others may
  // read but not write it.
  auto keyText = readPairFile(keyPath, 077);
  if (!keyText) return keyText.error();
  auto certText = readPairFile(certPath, 022);
  if (!certText) return certText.error();
  if (!*keyText && !*certText) return std::optional<TlsIdentity>();
  if (!*keyText) return Error{keyPath + ": missing", {}};
  if (!*certText) return Error{certPath + ": missing", {}};

  auto cert = parseCertificate(**certText);
  if (!cert) return wrap(certPath + ": ", cert.error());
  auto key = parseKey(**keyText);
  if (!key) return wrap(keyPath + ": ", key.error());
  if (X509_check_private_key(cert->get(), key->get()) != 1) {
    ERR_clear_error();
    return Error{keyPath + ": not the key of " + certPath, {}};
  }
  // The comparison returns 0 when the date cannot be read, so such a certificate is treated as
  // expired too.
  if (X509_cmp_current_time(X509_get0_notAfter(cert->get())) <= 0) return Error{certPath + ": expired", {}};
  auto fp = fingerprintOf(cert->get());
  if (!fp) return fp.error();
  TlsIdentity id;
  id.certificatePem = std::move(**certText);
  id.privateKeyPem = std::move(**keyText);
  id.fingerprint = std::move(*fp);
  return std::optional<TlsIdentity>(std::move(id));
}

// The void* signature lets one function serve both the certificate and the key writer. `data`
// points into the BIO's memory, so the string must be copied out before `bio` is freed.
Result<std::string> toPem(int (*write)(BIO*, void*), void* object) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get(), object) != 1) return sslError("PEM encoding");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

Result<TlsIdentity> makePair(std::string_view commonName) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return sslError("EC key generation");

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return sslError("certificate");
  // A random positive serial of at most 159 bits: no two certificates made here share one.
  BnPtr serial(BN_new());
  // 159 bits fit the 20 octets allowed for a serial with the sign bit clear. BN_RAND_TOP_ANY lets
  // leading bits be zero, so the value itself can come out as zero and is then drawn again.
  do {
    if (!serial || BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1)
      return sslError("certificate serial");
  } while (BN_is_zero(serial.get()));
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    return sslError("certificate serial");
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kBackdate) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, nullptr)) {
    return sslError("certificate validity");
  }

  // The name belongs to the certificate: entries added to it change the subject directly, and it
  // must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string_view cn = text::cutUtf8(commonName, 64);  // the longest common name X.509 allows
  const auto addName = [&](std::string_view v) {
    return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(v.data()),
                                      static_cast<int>(v.size()), -1, 0) == 1;
  };
  // OpenSSL refuses a name that is not valid UTF-8, for example. Its error is dropped and the
  // default name used, so an odd name does not stop creation.
  if (cn.empty() || !addName(cn)) {
    ERR_clear_error();
    if (!addName(kDefaultName)) return sslError("certificate name");
  }
  // Signing comes last because the signature covers all the fields set before. Issuer and subject
  // are the same name, and X509_sign returns the signature's length, hence the test against 0.
  if (X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return sslError("certificate signature");
  }

  auto certPem =
      toPem([](BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); }, cert.get());
  if (!certPem) return certPem.error();
  auto keyPem = toPem(
      [](BIO* b, void* k) {
        // No cipher is given, so the key is written unencrypted: loading has no pass phrase to
        // offer, and the file mode is what keeps others out.
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key.get());
  if (!keyPem) return keyPem.error();
  auto fp = fingerprintOf(cert.get());
  if (!fp) return fp.error();
  TlsIdentity id;
  id.certificatePem = std::move(*certPem);
  id.privateKeyPem = std::move(*keyPem);
  id.fingerprint = std::move(*fp);
  id.created = true;
  return id;
}

// Writes `content` to dir/name through a temporary file of mode 0600 renamed over it: the name
// never holds a partial file, nor, even for an instant, one others may read.
Status writePrivateFile(const std::string& dir, std::string_view name, std::string_view content) {
  const std::string path = platform::joinClean(dir, std::string(name));
  std::string tmp = platform::joinClean(dir, "." + std::string(name) + ".XXXXXX");
  // mkostemp puts the real name into `tmp`, which unlink and rename then use. The file lies in the
  // target directory because rename cannot cross file systems.
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // made with mode 0600, whatever the umask
  if (!fd) return Error::fromErrno("create " + tmp, errno);
  // The caller passes errno by value, so unlink cannot overwrite it before the message is made.
  const auto fail = [&](std::string_view what, int err) {
    ::unlink(tmp.c_str());
    return Error::fromErrno(std::string(what) + " " + tmp, err);
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail("chmod", errno);
  while (!content.empty()) {
    const ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // empty or partial file.
  if (::fsync(fd.get()) != 0) return fail("fsync", errno);
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename to " + path + " from", errno);
  return {};
}

}  // namespace

Result<std::string> certificateFingerprint(std::string_view certificatePem) {
  auto cert = parseCertificate(certificatePem);
  if (!cert) return cert.error();
  return fingerprintOf(cert->get());
}

Result<TlsIdentity> loadOrCreateTlsIdentity(const std::string& dir, std::string_view commonName) {
  std::string replaced;
  // Three outcomes: a good pair is returned as it is, no files leave `replaced` empty, and an
  // error leaves its message there, such as the one for a key with mode 0640.
  auto stored = loadPair(dir);
  if (stored && *stored) return std::move(**stored);
  if (!stored) replaced = stored.error().message;

  if (Status made = platform::makeDirs(dir); !made) return made.error();
  auto id = makePair(commonName);
  if (!id) return id.error();
  // The key first: a crash between the two renames leaves a pair that does not match, which the
  // next start replaces.
  if (Status st = writePrivateFile(dir, kTlsKeyFile, id->privateKeyPem); !st) return st.error();
  if (Status st = writePrivateFile(dir, kTlsCertificateFile, id->certificatePem); !st) return st.error();
  // Syncing the directory makes the renames themselves last through a crash. It is best effort:
  // both files are already in place, so a failure is ignored.
  if (UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d) (void)::fsync(d.get());
  id->replaced = std::move(replaced);
  return id;
}

}  // namespace qv
