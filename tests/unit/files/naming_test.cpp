#include "files/naming.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "core/text.hpp"
#include "unit/support/temp_dir.hpp"

namespace qv {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct TagCase {
  std::string raw;
  std::string want;
};

TEST(SanitizeTag, Table) {
  const std::string lu = "旅";  // three bytes
  const TagCase cases[] = {
      {"  旅行 2024  ", "旅行 2024"},
      {"a/b:c", "a_b_c"},
      {"x|y?", "x_y_"},
      {"\"*/:<>?\\|", "_________"},
      {"", "默认"},
      {" \t\n\v\f\r", "默认"},
      {"\u3000\u00a0\u2028 \u0085", "默认"},
      {".", "默认"},
      {"..", "默认"},
      {" .. ", "默认"},
      {"\x01\x02\x1f", "默认"},
      {"\x01.\x02", "默认"},  // "." only after the control characters are gone
      // A hidden tag folder is never served: the leading dot gives way.
      {"...", "_.."},
      {". .", "_ ."},
      {".ssh", "_ssh"},
      {" .x", "_x"},
      {".quorvane-tus", "默认"},
      {"Quorvane日志.log", "默认"},
      {"\x01 abc", " abc"},  // trimmed before the control character is dropped
      {"abc \x1f", "abc "},
      {"a\tb\nc", "abc"},
      {"a\x7f", "a\x7f"},
      {"\u3000标签\u202f", "标签"},
      {"a\xff"
       "b",
       "a\uFFFD"
       "b"},
      {"\xe6\x97", "\uFFFD\uFFFD"},
      {"\xc0\xaf", "\uFFFD\uFFFD"},
      {repeat("a", 70), repeat("a", 64)},
      {repeat("a", 64), repeat("a", 64)},
      // The cut never splits a character: a folder named with half of one has no URL that works.
      {repeat(lu, 22), repeat(lu, 21)},                  // 66 bytes: 63 kept
      {"a" + repeat(lu, 21), "a" + repeat(lu, 21)},      // exactly 64, ending in a 3-byte one
      {"ab" + repeat(lu, 21), "ab" + repeat(lu, 20)},    // the last one would end at byte 65
      {repeat("é", 33), repeat("é", 32)},                // 2-byte characters: 64 exactly
      {"a" + repeat("😀", 16), "a" + repeat("😀", 15)},    // 4-byte ones: 61 kept
      {repeat("\xff", 30), repeat("\uFFFD", 21)},        // replacement characters count 3 bytes
      {repeat("a", 62) + "\x01" + lu, repeat("a", 62)},  // the cut follows the dropping
  };
  for (const TagCase& c : cases) EXPECT_EQ(sanitizeTag(c.raw), c.want) << "raw: " << c.raw;
}

TEST(ExtensionOf, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"IMG_0001.JPG", ".JPG"}, {"README", ""},           {"archive.tar.GZ", ".GZ"},
      {"name.", "."},           {".profile", ".profile"}, {"", ""},
      {"dir.d/file", ""},       {"dir.d\\file", ""},      {"a/b.txt", ".txt"},
      {"a\\b.txt", ".txt"},     {"x.log", ".log"},        {"照片.JPEG", ".JPEG"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(extensionOf(name), want) << name;
}

WallTime at(std::int64_t nanos) {
  return WallTime(std::chrono::nanoseconds(nanos));
}

TEST(StoredName, NanosecondsAndLowerCasedExtension) {
  const WallTime t = at(1718000000123456700);  // 2024-06-10T06:13:20.1234567Z
  const std::pair<std::string, std::string> cases[] = {
      {"IMG_0001.JPG", "1718000000123456700.jpg"},     {"README", "1718000000123456700.bin"},
      {"archive.tar.GZ", "1718000000123456700.gz"},    {"name.", "1718000000123456700."},
      {".profile", "1718000000123456700.profile"},     {"a.ÄÖ", "1718000000123456700.äö"},
      {"x.b c?*", "1718000000123456700.b c?*"},  // not cleaned further
      {"C:\\dir.d\\photo", "1718000000123456700.bin"},
  };
  for (const auto& [client, want] : cases) EXPECT_EQ(storedName(client, t), want) << client;
  EXPECT_EQ(storedName("a.png", at(0)), "0.png");
  EXPECT_EQ(storedName("a.png", at(-1500)), "-1500.png");
}

struct KeptCase {
  std::string client;
  std::string want;  // "" : nothing usable, the clock's name is used
};

// Whatever the client sent, a kept name is one safe element of a path.
void expectSafeName(const std::string& name, const std::string& client) {
  EXPECT_LE(name.size(), kStoredNameLimit) << client;
  EXPECT_EQ(text::cutUtf8(name, name.size()).size(), name.size()) << client;
  EXPECT_EQ(name.find_first_of(std::string("/\\\0", 3)), std::string::npos) << client;
  EXPECT_FALSE(name.starts_with('.')) << client;
  for (std::size_t i = 0; i < name.size();) {
    const text::Rune r = text::decodeRune(name, i);
    EXPECT_TRUE(r.valid && !text::isLineOrBidiControl(r.cp)) << client;
    i += static_cast<std::size_t>(r.width);
  }
}

TEST(KeptName, Table) {
  const std::string lu = "旅";  // three bytes
  const KeptCase cases[] = {
      {"IMG_0412.jpg", "IMG_0412.jpg"},
      {"合同.pdf", "合同.pdf"},
      {"😀 party 🎉.heic", "😀 party 🎉.heic"},
      {"Photo.JPG", "Photo.jpg"},  // the extension lower-cased, the rest as sent
      {"Ärger.ÄÖ", "Ärger.äö"},
      {"photo.\u023e", "photo.\u2c66"},  // a lower case longer than its capital
      {"README", "README"},              // no extension is added
      // 300 bytes: cut to 255 on a character boundary, the extension kept.
      {repeat("a", 296) + ".jpg", repeat("a", 251) + ".jpg"},
      {repeat(lu, 100) + ".JPG", repeat(lu, 83) + ".jpg"},   // 249 + 4 bytes
      {repeat("😀", 75) + ".png", repeat("😀", 62) + ".png"},  // 248 + 4 bytes
      // An "extension" too long to be one is cut with the rest.
      {"a." + repeat("b", 300), "a." + repeat("b", 253)},
      {"../x.jpg", "_x.jpg"},
      {".hidden.jpg", "hidden.jpg"},
      {"..", ""},
      {".", ""},
      {"a/b.jpg", "a_b.jpg"},
      {"a\\b.jpg", "a_b.jpg"},
      {"a:b*c?d\"e<f>g|h.txt", "a_b_c_d_e_f_g_h.txt"},
      {"line\nfeed.jpg", "linefeed.jpg"},
      {"tab\tnul" + std::string(1, '\0') + "del\x7f.jpg", "tabnuldel.jpg"},
      {"\u202egpj.exe", "gpj.exe"},  // no right-to-left override to disguise the extension
      {"a\u2028b.jpg", "ab.jpg"},
      {"bad\xff.jpg", "bad\uFFFD.jpg"},
      {"", ""},
      {"...", ""},
      {" . . ", ""},
      {"\u3000.\u00a0", ""},
      {"\n\x01", ""},
      {"  report .PDF  ", "report .pdf"},
      {"photo.", "photo"},
      {". .profile", "profile"},
      {".quorvane-upload-x.part", "quorvane-upload-x.part"},  // never one of the program's own
      {"Quorvane日志.log", "Quorvane日志.log"},               // only ever inside a tag folder
  };
  for (const KeptCase& c : cases) {
    const std::string got = keptName(c.client);
    EXPECT_EQ(got, c.want) << "client: " << c.client;
    if (!got.empty()) expectSafeName(got, c.client);
    const std::string copy = keptName(c.client, 12);
    if (!got.empty()) expectSafeName(copy, c.client);
  }
}

TEST(KeptName, NumberedCopiesGoBeforeTheExtensionAndStayWithinTheLimit) {
  EXPECT_EQ(keptName("same.JPG", 2), "same (2).jpg");
  EXPECT_EQ(keptName("same.jpg", 10), "same (10).jpg");
  EXPECT_EQ(keptName("README", 3), "README (3)");
  EXPECT_EQ(keptName("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(keptName(repeat("a", 296) + ".jpg", 12), repeat("a", 246) + " (12).jpg");
  EXPECT_EQ(keptName(repeat("旅", 100) + ".jpg", 2), repeat("旅", 82) + " (2).jpg");
  EXPECT_EQ(keptName("...", 2), "");
}

TEST(StoredNames, KeptNameThenCopiesThenTheClock) {
  const WallTime t = at(1718000000123456700);
  const auto clock = [&] { return t; };
  StoredNames kept("same.jpg", true, clock);
  EXPECT_EQ(kept.next(), "same.jpg");
  EXPECT_EQ(kept.next(), "same (2).jpg");
  EXPECT_EQ(kept.next(), "same (3).jpg");
  for (int i = 4; i <= kMaxNumberedCopy; ++i) (void)kept.next();
  EXPECT_EQ(kept.next(), "1718000000123456700.jpg");

  StoredNames off("same.JPG", false, clock);
  EXPECT_EQ(off.next(), "1718000000123456700.jpg");
  // Nothing of the name is usable: the name it would have without keepNames.
  StoredNames nothingLeft(" .. ", true, clock);
  EXPECT_EQ(nothingLeft.next(), storedName(" .. ", t));
  EXPECT_EQ(nothingLeft.next(), storedName(" .. ", t));
  StoredNames empty("", true, clock);
  EXPECT_EQ(empty.next(), "1718000000123456700.bin");
}

TEST(SenderNameAttr, ValueIsUtf8CutToOneKibibyteAndOnlySuchValuesAreRead) {
  EXPECT_EQ(senderNameAttrValue("合同.pdf"), "合同.pdf");
  EXPECT_EQ(senderNameAttrValue("a\nb.jpg"), "a\nb.jpg");  // the name as sent: pages and log escape it
  EXPECT_EQ(senderNameAttrValue("a\xff.jpg"), "a\uFFFD.jpg");
  EXPECT_EQ(senderNameAttrValue(""), "");
  EXPECT_EQ(senderNameAttrValue(repeat("旅", 400)), repeat("旅", 341));  // 1023 bytes
  EXPECT_EQ(senderNameAttrValue(repeat("a", 2000)), repeat("a", 1024));

  EXPECT_EQ(senderNameFromAttr("合同.pdf"), "合同.pdf");
  EXPECT_EQ(senderNameFromAttr(repeat("a", 1024)), repeat("a", 1024));
  EXPECT_EQ(senderNameFromAttr(""), std::nullopt);
  EXPECT_EQ(senderNameFromAttr(repeat("a", 1025)), std::nullopt);
  EXPECT_EQ(senderNameFromAttr("a\xff"), std::nullopt);
  EXPECT_EQ(senderNameFromAttr("\xe6\x97"), std::nullopt);  // cut inside a character
}

TEST(FileUrl, JoinedAsIs) {
  EXPECT_EQ(fileUrl("默认", "1718000000123456700.jpg"), "/files/默认/1718000000123456700.jpg");
  EXPECT_EQ(fileUrl("a b%20", "1.jpg"), "/files/a b%20/1.jpg");
}

struct RelCase {
  std::string url;
  std::string want;  // the relative path, or the error text
  bool ok;
};

TEST(UploadPathKind, OnlyTagFoldersAndTheFilesDirectlyInThem) {
  using K = UploadPathKind;
  const std::pair<std::string, K> cases[] = {
      {".", K::uploadFolder},
      {"默认", K::tagFolder},
      {"默认/1.jpg", K::receivedFile},
      {"a b/Quorvane日志.log", K::receivedFile},  // a file sent under the log's name
      {"top.txt", K::tagFolder},                  // a name alone: only a folder may be there
      {"Documents/.ssh/id_ed25519", K::unreachable},
      {"a/b/c.jpg", K::unreachable},
      {".ssh", K::unreachable},
      {".ssh/id_ed25519", K::unreachable},
      {"tag/.hidden", K::unreachable},
      {"Quorvane日志.log", K::unreachable},
      {".quorvane-tus", K::unreachable},
      {".quorvane-tus/0123.info", K::unreachable},
      {"", K::unreachable},
      {"tag/", K::unreachable},
  };
  for (const auto& [rel, want] : cases) EXPECT_EQ(uploadPathKind(rel), want) << rel;
}

TEST(RelativeUploadPath, Table) {
  const std::string dir = "/srv/up";
  const RelCase cases[] = {
      {"/files/默认/1718000000123456700.jpg", "默认/1718000000123456700.jpg", true},
      {"files/默认/x.jpg", "默认/x.jpg", true},
      {"http://192.168.1.5:5000/files/默认/x.jpg", "默认/x.jpg", true},
      {"/files/a/./b//c.jpg", "a/b/c.jpg", true},
      {"/files/a/b/", "a/b", true},
      {"/files/a%20b.jpg", "a%20b.jpg", true},
      {"/files/a.jpg?x=1#f", "a.jpg?x=1#f", true},
      {"/files/a\\b.jpg", "a\\b.jpg", true},  // '\' is a name byte here
      {"/api/files/x", "x", true},            // the first "/files/" anywhere
      {"/files/../up/x", "../up/x", true},    // leads back inside: the cleaned rest is given
      {"/files/../x", "path escapes upload dir", false},
      {"/files/a/../../x", "path escapes upload dir", false},
      {"/files/", "path escapes upload dir", false},
      {"/files/.", "path escapes upload dir", false},
      {"/files/a/..", "path escapes upload dir", false},
      {"/files/../up2/x", "path escapes upload dir", false},  // a sibling sharing the prefix
      {"/files/../Up/x", "path escapes upload dir", false},   // case counts
      {"/api/x", "invalid path", false},
      {"", "invalid path", false},
      {"/Files/x", "invalid path", false},
      {"xfiles/y", "invalid path", false},
      {"/files", "invalid path", false},
  };
  for (const RelCase& c : cases) {
    const Result<std::string> got = relativeUploadPath(c.url, dir);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.url;
    } else {
      ASSERT_FALSE(got.ok()) << c.url << " gave " << *got;
      EXPECT_EQ(got.error().message, c.want) << c.url;
      EXPECT_FALSE(got.error().code) << c.url;
    }
  }
}

TEST(RelativeUploadPath, RootAndUncleanUploadFolders) {
  ASSERT_TRUE(relativeUploadPath("/files/etc/x", "/").ok());
  EXPECT_EQ(*relativeUploadPath("/files/etc/x", "/"), "etc/x");
  EXPECT_FALSE(relativeUploadPath("/files/", "/").ok());
  EXPECT_EQ(*relativeUploadPath("/files/x", "/srv/up/"), "x");
  EXPECT_EQ(*relativeUploadPath("/files/x", "/srv//up/."), "x");
  EXPECT_EQ(relativeUploadPath("/files/../x", "/srv/up/").error().message, "path escapes upload dir");
}

TEST(RelativeUploadPath, RelativeUploadFolderIsTakenFromTheWorkingFolder) {
  testing::TempDir tmp;
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  EXPECT_EQ(*relativeUploadPath("/files/a/x", "up"), "a/x");
  EXPECT_EQ(relativeUploadPath("/files/../x", "up").error().message, "path escapes upload dir");
  // The working folder itself as upload folder: only paths strictly inside it pass.
  EXPECT_EQ(*relativeUploadPath("/files/x", ""), "x");
  EXPECT_EQ(relativeUploadPath("/files/", "").error().message, "path escapes upload dir");
  std::filesystem::current_path(old);
}

}  // namespace
}  // namespace qv
