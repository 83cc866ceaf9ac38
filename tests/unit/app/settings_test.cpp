#include "app/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "unit/support/temp_dir.hpp"

namespace qv {
namespace {

using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

appConfig onlyFolder(std::string dir) {
  appConfig c;
  c.uploadDir = std::move(dir);
  return c;
}

class SettingsTest : public ::testing::Test {
 protected:
  TempDir home_;
  ScopedEnv homeEnv_{"HOME", home_.str()};
  ScopedEnv configEnv_{"XDG_CONFIG_HOME", (home_ / "cfg").string()};
  std::string file_ = (home_ / "cfg/Quorvane/config.json").string();
};

TEST_F(SettingsTest, FilePathFollowsTheConfigFolder) {
  EXPECT_EQ(configFilePath(), file_);
  {
    ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(configFilePath(), (home_ / ".config/Quorvane/config.json").string());
  }
  {
    ScopedEnv empty("XDG_CONFIG_HOME", "");
    ScopedEnv noHome("HOME", "");
    EXPECT_EQ(configFilePath(), ".config/Quorvane/config.json");
  }
}

TEST_F(SettingsTest, SaveWritesTheIndentedFormAndReadsBack) {
  const mode_t old = ::umask(022);
  ASSERT_TRUE(saveAppConfig(onlyFolder("/data/a&b/照片 \"x\"\\y")).ok());
  ::umask(old);
  EXPECT_EQ(readFile(file_), "{\n  \"uploadDir\": \"/data/a\\u0026b/照片 \\\"x\\\"\\\\y\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((home_ / "cfg/Quorvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  const Result<appConfig> back = loadAppConfig();
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->uploadDir, "/data/a&b/照片 \"x\"\\y");
  EXPECT_FALSE(back->keepNames);
  EXPECT_EQ(uploadDirAtStart(), "/data/a&b/照片 \"x\"\\y");

  // A shorter value replaces the whole earlier content.
  ASSERT_TRUE(saveAppConfig(onlyFolder("/s")).ok());
  EXPECT_EQ(readFile(file_), "{\n  \"uploadDir\": \"/s\"\n}");
}

TEST_F(SettingsTest, KeepNamesIsWrittenOnlyWhenOnAndSurvivesAFolderChange) {
  const std::string plain = "{\n  \"uploadDir\": \"/a\"\n}";
  ASSERT_TRUE(saveAppConfig({"/a"}).ok());
  EXPECT_EQ(readFile(file_), plain);

  ASSERT_TRUE(updateAppConfig([](appConfig& c) { c.keepNames = true; }).ok());
  EXPECT_EQ(readFile(file_), "{\n  \"uploadDir\": \"/a\",\n  \"keepNames\": true\n}");
  EXPECT_TRUE(keepNamesAtStart());
  // A folder switch rewrites the folder and keeps the switch.
  ASSERT_TRUE(updateAppConfig([](appConfig& c) { c.uploadDir = "/b"; }).ok());
  EXPECT_EQ(readFile(file_), "{\n  \"uploadDir\": \"/b\",\n  \"keepNames\": true\n}");
  // Turned off again: the file is the one a user who never turned it on has.
  ASSERT_TRUE(updateAppConfig([](appConfig& c) { c.keepNames = false; }).ok());
  EXPECT_EQ(readFile(file_), "{\n  \"uploadDir\": \"/b\"\n}");

  // Without a file, the switch alone writes an empty folder, which start-up reads as the default.
  std::filesystem::remove(file_);
  ASSERT_TRUE(updateAppConfig([](appConfig& c) { c.keepNames = true; }).ok());
  EXPECT_EQ(readFile(file_), "{\n  \"uploadDir\": \"\",\n  \"keepNames\": true\n}");
  EXPECT_EQ(uploadDirAtStart(), (home_ / "Quorvane").string());
}

TEST_F(SettingsTest, SaveFailsWhenTheFolderCannotBeMade) {
  writeFile(home_ / "cfg", "a file where the folder belongs");
  EXPECT_FALSE(saveAppConfig(onlyFolder("/x")).ok());
}

struct LoadCase {
  const char* name;
  const char* content;  // nullptr: no file
  bool ok;
  std::string value;
  bool keepNames = false;
};

TEST_F(SettingsTest, LoadCasesAndTheFolderAtStart) {
  const std::string fallback = (home_ / "Quorvane").string();
  const LoadCase cases[] = {
      {"missing", nullptr, false, ""},
      {"empty file", "", false, ""},
      {"not JSON", "uploadDir=/x", false, ""},
      {"cut short", "{\n  \"uploadDir\": \"/x", false, ""},
      {"not an object", "5", false, ""},
      {"number member", R"({"uploadDir": 5})", false, ""},
      {"null member", R"({"uploadDir": null})", true, ""},
      {"blank", R"({"uploadDir": "  \t "})", true, "  \t "},
      {"other members only", R"({"dir": "/x", "n": 1})", true, ""},
      {"different case", R"({"UPLOADDIR": "/x"})", true, "/x"},
      {"different case, other members", R"({"uploaddir": "/y", "other": [1]})", true, "/y"},
      {"blanks around", R"({"uploadDir": " /z "})", true, " /z "},
      {"escaped ampersand", R"({"uploadDir": "/a\u0026b"})", true, "/a&b"},
      {"keepNames on", R"({"uploadDir": "/k", "keepNames": true})", true, "/k", true},
      {"keepNames in another case, alone", R"({"KEEPNAMES": true})", true, "", true},
      {"keepNames false", R"({"uploadDir": "/k", "keepNames": false})", true, "/k", false},
      {"keepNames not a boolean", R"({"uploadDir": "/k", "keepNames": "true"})", true, "/k", false},
      {"keepNames null", R"({"uploadDir": "/k", "keepNames": null})", true, "/k", false},
  };
  for (const LoadCase& c : cases) {
    std::filesystem::remove(file_);
    if (c.content) writeFile(file_, c.content);
    const Result<appConfig> got = loadAppConfig();
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    if (c.ok && got.ok()) {
      EXPECT_EQ(got->uploadDir, c.value) << c.name;
      EXPECT_EQ(got->keepNames, c.keepNames) << c.name;
    }
    EXPECT_EQ(keepNamesAtStart(), c.keepNames) << c.name;
    if (!c.ok && !got.ok()) {
      EXPECT_FALSE(got.error().message.empty()) << c.name;
    }
    // The folder at start: the saved value only when readable and not blank, blanks kept.
    const bool usable = c.ok && !c.value.empty() && c.value.find_first_not_of(" \t") != std::string::npos;
    EXPECT_EQ(uploadDirAtStart(), usable ? c.value : fallback) << c.name;
    // Reading never writes the file.
    if (c.content) {
      EXPECT_EQ(readFile(file_), c.content) << c.name;
    }
  }
}

// The LocalSend members appear only when set, so a file that never had them keeps its form.
TEST_F(SettingsTest, LocalSendMembersAreWrittenOnlyWhenSet) {
  ASSERT_TRUE(saveAppConfig({.uploadDir = "/u", .localSend = false, .pin = "1234"}).ok());
  EXPECT_EQ(readFile(file_), "{\n  \"uploadDir\": \"/u\",\n  \"localSend\": false,\n  \"pin\": \"1234\"\n}");
  // The PIN is a secret: the file that holds it is not readable by others.
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<appConfig> back = loadAppConfig();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->uploadDir, "/u");
  EXPECT_FALSE(back->localSend);
  EXPECT_EQ(back->pin, "1234");

  // Members of the wrong type keep their defaults and never cost the folder.
  writeFile(file_, R"({"uploadDir": "/v", "localSend": "no", "pin": 1234})");
  back = loadAppConfig();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->uploadDir, "/v");
  EXPECT_TRUE(back->localSend);
  EXPECT_EQ(back->pin, "");
}

TEST_F(SettingsTest, AdvertiseIsATextWrittenOnlyWhenSet) {
  ASSERT_TRUE(saveAppConfig({.uploadDir = "/u", .advertise = "wlan0"}).ok());
  EXPECT_EQ(readFile(file_), "{\n  \"uploadDir\": \"/u\",\n  \"advertise\": \"wlan0\"\n}");
  EXPECT_EQ(loadAppConfig()->advertise, "wlan0");
  writeFile(file_, R"({"uploadDir": "/v", "advertise": 5})");
  EXPECT_EQ(loadAppConfig()->advertise, "");
  EXPECT_EQ(loadAppConfig()->uploadDir, "/v");
  ASSERT_TRUE(saveAppConfig(onlyFolder("/u")).ok());
  EXPECT_EQ(readFile(file_), "{\n  \"uploadDir\": \"/u\"\n}");
}

// background: written only when on; only a JSON true turns it on, and never costs the folder.
TEST_F(SettingsTest, BackgroundIsABooleanWrittenOnlyWhenOn) {
  ASSERT_TRUE(updateAppConfig([](appConfig& c) { c.background = true; }).ok());
  EXPECT_EQ(readFile(file_), "{\n  \"uploadDir\": \"\",\n  \"background\": true\n}");
  EXPECT_TRUE(loadAppConfig()->background);
  for (const char* value : {"false", "\"true\"", "1", "null"}) {
    writeFile(file_, std::string(R"({"uploadDir": "/v", "Background": )") + value + "}");
    const Result<appConfig> back = loadAppConfig();
    ASSERT_TRUE(back.ok()) << value;
    EXPECT_FALSE(back->background) << value;
    EXPECT_EQ(back->uploadDir, "/v") << value;
  }
  ASSERT_TRUE(updateAppConfig([](appConfig& c) { c.background = false; }).ok());
  EXPECT_EQ(readFile(file_), "{\n  \"uploadDir\": \"/v\"\n}");
}

// The free-space floor: a whole number of MiB from 0 (off) up; anything else keeps the default.
TEST_F(SettingsTest, MinFreeMiBTakesOnlyAWholeNumberInRange) {
  struct Case {
    const char* value;
    std::int64_t expected;
  };
  const Case cases[] = {{"0", 0},
                        {"2048", 2048},
                        {"-1", kDefaultMinFreeMiB},
                        {"1.5", kDefaultMinFreeMiB},
                        {"\"100\"", kDefaultMinFreeMiB},
                        {"null", kDefaultMinFreeMiB},
                        {"1099511627776", kDefaultMinFreeMiB}};
  for (const Case& c : cases) {
    writeFile(file_, std::string(R"({"uploadDir": "/v", "minFreeMiB": )") + c.value + "}");
    const Result<appConfig> back = loadAppConfig();
    ASSERT_TRUE(back.ok()) << c.value;
    EXPECT_EQ(back->minFreeMiB, c.expected) << c.value;
    EXPECT_EQ(back->uploadDir, "/v") << c.value;
  }
  // Written only when it differs from the default, so an untouched file keeps its form.
  ASSERT_TRUE(saveAppConfig({.uploadDir = "/u", .minFreeMiB = 0}).ok());
  EXPECT_EQ(readFile(file_), "{\n  \"uploadDir\": \"/u\",\n  \"minFreeMiB\": 0\n}");
  ASSERT_TRUE(saveAppConfig(onlyFolder("/u")).ok());
  EXPECT_EQ(readFile(file_), "{\n  \"uploadDir\": \"/u\"\n}");
}

// A save replaces the file whole (written beside it, then renamed): no temporary file is left.
TEST_F(SettingsTest, SaveReplacesTheFileWhole) {
  ASSERT_TRUE(saveAppConfig(onlyFolder("/first/with/a/long/name")).ok());
  ASSERT_TRUE(updateAppConfig([](appConfig& c) { c.keepNames = true; }).ok());
  EXPECT_EQ(readFile(file_), "{\n  \"uploadDir\": \"/first/with/a/long/name\",\n  \"keepNames\": true\n}");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home_ / "cfg/Quorvane"))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

TEST_F(SettingsTest, DefaultWithoutHome) {
  ScopedEnv noHome("HOME", "");
  EXPECT_EQ(uploadDirAtStart(), "Quorvane");
}

}  // namespace
}  // namespace qv
