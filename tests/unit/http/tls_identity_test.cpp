// The device's TLS identity: made once and then reused (peers know the device by its
// fingerprint), never readable by others, and replaced — never used — when the stored pair is
// unsafe or broken.
#include "http/tls_identity.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>

#include "unit/support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<X509, X509Free> parse(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  return std::unique_ptr<X509, X509Free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

TEST(TlsIdentity, MadeOnceThenReusedWithFilesOnlyItsOwnerCanRead) {
  testing::TempDir tmp;
  const std::string dir = (tmp / "config" / "Quorvane").string();  // made when missing
  const mode_t old = ::umask(0);  // even a umask that would let everyone read
  auto first = loadOrCreateTlsIdentity(dir, "Büro-PC");
  ::umask(old);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->replaced, "");
  EXPECT_TRUE(std::regex_match(first->fingerprint, std::regex("[0-9a-f]{64}"))) << first->fingerprint;
  for (const auto name : {kTlsCertificateFile, kTlsKeyFile}) {
    EXPECT_EQ(modeOf(fs::path(dir) / name), 0600u) << name;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);  // no temporary left

  auto again = loadOrCreateTlsIdentity(dir, "another name");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->replaced, "");
  EXPECT_EQ(again->fingerprint, first->fingerprint);
  EXPECT_EQ(again->certificatePem, first->certificatePem);
  EXPECT_EQ(again->privateKeyPem, first->privateKeyPem);
  EXPECT_EQ(certificateFingerprint(again->certificatePem).value(), first->fingerprint);
}

TEST(TlsIdentity, CertificateIsASelfSignedP256OfTenYearsNamedAfterTheDevice) {
  testing::TempDir tmp;
  auto id = loadOrCreateTlsIdentity(tmp.str(), "Büro-PC");
  ASSERT_TRUE(id.ok()) << id.error().message;
  auto cert = parse(id->certificatePem);
  ASSERT_TRUE(cert);

  char cn[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Büro-PC");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(key, "EC"));
  char group[64] = {};
  EVP_PKEY_get_group_name(key, group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert.get(), key), 1);  // signed by its own key

  int days = 0;
  int seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())),
            1);
  EXPECT_GE(days, 3650);
  EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(cert.get())), -1);  // valid now

  // Two identities never share a serial.
  testing::TempDir other;
  auto second = loadOrCreateTlsIdentity(other.str(), "Büro-PC");
  ASSERT_TRUE(second.ok());
  auto cert2 = parse(second->certificatePem);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(cert.get()), X509_get0_serialNumber(cert2.get())), 0);
  EXPECT_NE(second->fingerprint, id->fingerprint);
}

TEST(TlsIdentity, UnsafeOrBrokenPairIsReplacedNeverUsed) {
  const auto chmodKey = [](mode_t m) {
    return [m](const fs::path& dir) { ::chmod((dir / kTlsKeyFile).c_str(), m); };
  };
  const struct {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    const char* reason;  // part of TlsIdentity::replaced
  } cases[] = {
      {"key readable by the group", chmodKey(0640), "mode 0640"},
      {"key readable by everyone", chmodKey(0604), "mode 0604"},
      {"corrupt certificate",
       [](const fs::path& d) { testing::writeFile(d / kTlsCertificateFile, "garbage"); },
       "certificate does not parse"},
      {"corrupt key",
       [](const fs::path& d) {
         testing::writeFile(d / kTlsKeyFile,
                            "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
       },
       "key does not parse"},
      {"key of another certificate",
       [](const fs::path& d) {
         testing::TempDir other;
         ASSERT_TRUE(loadOrCreateTlsIdentity(other.str(), "other").ok());
         fs::copy_file(other / std::string(kTlsKeyFile), d / kTlsKeyFile,
                       fs::copy_options::overwrite_existing);
       },
       "not the key of"},
      {"certificate missing", [](const fs::path& d) { fs::remove(d / kTlsCertificateFile); }, "missing"},
      {"key is a link",
       [](const fs::path& d) {
         fs::rename(d / kTlsKeyFile, d / "elsewhere.pem");
         fs::create_symlink(d / "elsewhere.pem", d / kTlsKeyFile);
       },
       "tls-key.pem"},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    auto first = loadOrCreateTlsIdentity(tmp.str(), "pc");
    ASSERT_TRUE(first.ok()) << c.name;
    c.spoil(tmp.path());

    auto next = loadOrCreateTlsIdentity(tmp.str(), "pc");
    ASSERT_TRUE(next.ok()) << c.name << ": " << next.error().message;
    EXPECT_TRUE(next->created) << c.name;
    EXPECT_NE(next->replaced.find(c.reason), std::string::npos) << c.name << ": " << next->replaced;
    EXPECT_NE(next->fingerprint, first->fingerprint) << c.name;
    EXPECT_EQ(modeOf(tmp / std::string(kTlsKeyFile)), 0600u) << c.name;  // a file again, not the link
    EXPECT_EQ(modeOf(tmp / std::string(kTlsCertificateFile)), 0600u) << c.name;

    auto reused = loadOrCreateTlsIdentity(tmp.str(), "pc");
    ASSERT_TRUE(reused.ok()) << c.name;
    EXPECT_FALSE(reused->created) << c.name;
    EXPECT_EQ(reused->fingerprint, next->fingerprint) << c.name;
  }
}

TEST(TlsIdentity, FolderThatCannotHoldThePairIsAnError) {
  testing::TempDir tmp;
  testing::writeFile(tmp / "file");
  auto id = loadOrCreateTlsIdentity((tmp / "file").string(), "pc");  // a file where the folder should be
  EXPECT_FALSE(id.ok());
}

}  // namespace
}  // namespace qv
