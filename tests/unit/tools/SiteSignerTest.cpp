// The publisher's keys and signed index, read back through the launcher's verifier
// (ops/SiteIndex.h): a key is made once and kept private, the index lists every served file of
// the site as it stands on disk, and nothing is signed or written when something is wrong.
#include "PackSite.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "ops/SiteIndex.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testing_support::PathExists;
using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class SiteSignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const KeyResult made = GenerateSiteKey(key);
    ASSERT_EQ(made.error, "");
    publicKey = *ParseSitePublicKey(made.publicKey);
    WriteFile(game + "/readme.txt", std::string(5000, 'r'));
    WriteFile(game + "/data/world.dat", std::string(20000, 'w'));
  }

  SigningOptions Signing() const {
    SigningOptions options;
    options.keyFile = key;
    options.now = kNow;
    return options;
  }

  PackReport Pack(const SigningOptions& signing) { return PackSite(game, site, {false, signing}); }

  SiteIndexResult Verify(int64_t at = kNow) const {
    const SitePublicKey trusted[] = {publicKey};
    return VerifySiteIndex(ReadFile(site + "/index.json"), trusted, at);
  }

  // Every file a web server would serve from the site, with its bytes.
  std::map<std::string, std::string> Served() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(site)) {
      const std::string relative = fs::relative(entry.path(), site).generic_string();
      if (entry.is_regular_file() && relative[0] != '.' && relative != "index.json") files[relative] = ReadFile(entry.path());
    }
    return files;
  }

  TempDir dir;
  std::string game = dir / "game";
  std::string site = dir / "site";
  std::string key = dir / "site-key.pem";
  SitePublicKey publicKey{};
};

TEST_F(SiteSignerTest, AKeyIsMadeOnceAndStaysItsOwnersAlone) {
  struct stat info {};
  ASSERT_EQ(stat(key.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(ReadFile(key).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  const KeyResult readBack = ReadSitePublicKey(key);
  EXPECT_EQ(readBack.publicKey, FormatSitePublicKey(publicKey));

  // Never over an existing file, not even through a link; a restrictive umask changes nothing.
  const std::string before = ReadFile(key);
  EXPECT_NE(GenerateSiteKey(key).error, "");
  EXPECT_EQ(ReadFile(key), before);
  fs::create_symlink(dir / "elsewhere.pem", dir / "link.pem");
  EXPECT_NE(GenerateSiteKey(dir / "link.pem").error, "");
  EXPECT_FALSE(PathExists(dir / "elsewhere.pem"));
  const mode_t umaskBefore = umask(0277);
  const KeyResult strict = GenerateSiteKey(dir / "strict.pem");
  umask(umaskBefore);
  ASSERT_EQ(strict.error, "");
  ASSERT_EQ(stat((dir / "strict.pem").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(strict.publicKey, readBack.publicKey);

  // The command prints the public key alone on standard output.
  const auto printed = RunProcess({"/bin/sh", "-c", std::string(BRIMTALE_PACK_PATH) + " public-key " + key + " 2>/dev/null"});
  EXPECT_EQ(printed.output, FormatSitePublicKey(publicKey) + "\n");
  for (const std::string& notAKey : {dir / "missing.pem", game + "/readme.txt"})
    EXPECT_NE(ReadSitePublicKey(notAKey).error, "") << notAKey;
}

TEST_F(SiteSignerTest, TheIndexListsEveryServedFileOfTheSite) {
  ASSERT_EQ(Pack(Signing()).error, "");
  // The game maker's movie beside the packed files; hidden files are not served.
  WriteFile(site + "/DemoMovie.swf", "movie");
  WriteFile(site + "/files/extra/notes.txt", "notes");
  WriteFile(site + "/.htaccess", "private");
  WriteFile(dir / "intro.flv", "intro");
  SigningOptions signing = Signing();
  signing.movieQueries = {{"DemoMovie.swf", "server=http%3A%2F%2F127.0.0.1%3A8080"}, {"DemoMovie.swf", "?lang=fr"}};
  signing.urls = {{"https://cdn.example.org/intro.flv?v=2", dir / "intro.flv"}};
  signing.nextKey = FormatSitePublicKey(publicKey);
  signing.expiresDays = 7;
  const PackReport report = Pack(signing);
  ASSERT_EQ(report.error, "");

  const SiteIndexResult result = Verify();
  ASSERT_EQ(result.check, SiteIndexCheck::kOk) << result.detail;
  const std::map<std::string, std::string> served = Served();
  ASSERT_EQ(result.index.files.size(), served.size());
  for (const auto& [path, bytes] : served) {
    SCOPED_TRACE(path);
    const SiteIndexEntry* entry = result.index.FindFile(path);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->size, bytes.size());
    EXPECT_EQ(entry->sha256, Sha256Of(Bytes(bytes)));
  }
  EXPECT_TRUE(result.index.AllowsQuery("DemoMovie.swf", "server=http%3A%2F%2F127.0.0.1%3A8080"));
  EXPECT_TRUE(result.index.AllowsQuery("DemoMovie.swf", "lang=fr"));
  EXPECT_FALSE(result.index.AllowsQuery("DemoMovie.swf", ""));
  ASSERT_NE(result.index.FindUrl("https://cdn.example.org/intro.flv?v=2"), nullptr);
  EXPECT_EQ(result.index.FindUrl("https://cdn.example.org/intro.flv?v=2")->sha256, Sha256Of(Bytes("intro")));
  EXPECT_EQ(result.index.nextKey, publicKey);
  EXPECT_EQ(result.index.expires, kNow + 7 * 86400);
  EXPECT_EQ(Verify(kNow + 7 * 86400).check, SiteIndexCheck::kExpired);
  EXPECT_EQ(report.signature.fingerprint, SiteKeyFingerprint(publicKey));

  // The version only grows, even when the clock does not; signing alone sees the site as it is.
  EXPECT_EQ(result.index.version, kNow + 1);
  WriteFile(site + "/DemoMovie.swf", "movie, second cut");
  std::vector<std::string> notes;
  std::string error;
  const SignatureSummary resigned = SignSite(site, Signing(), notes, error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(resigned.version, kNow + 2);
  const SiteIndexResult again = Verify();
  ASSERT_EQ(again.check, SiteIndexCheck::kOk);
  EXPECT_EQ(again.index.FindFile("DemoMovie.swf")->sha256, Sha256Of(Bytes("movie, second cut")));
  SigningOptions later = Signing();
  later.now = kNow + 86400;
  EXPECT_EQ(SignSite(site, later, notes, error).version, kNow + 86400);
}

TEST_F(SiteSignerTest, NothingIsSignedOrChangedWhenSigningCannotBeDone) {
  ASSERT_EQ(Pack(Signing()).error, "");
  WriteFile(game + "/readme.txt", "a new readme");
  struct Case {
    const char* name;
    std::function<void(SigningOptions&)> change;
  };
  const Case cases[] = {
      {"a movie query for a file that is not there", [](SigningOptions& o) { o.movieQueries = {{"Missing.swf", "x=1"}}; }},
      {"no key file", [&](SigningOptions& o) { o.keyFile = dir / "missing.pem"; }},
      {"a key file that is not a key", [&](SigningOptions& o) { o.keyFile = game + "/readme.txt"; }},
      {"a next key that is not a key", [](SigningOptions& o) { o.nextKey = "c2hvcnQ="; }},
      {"an address of another host that is not http", [&](SigningOptions& o) { o.urls = {{"ftp://x/y", key}}; }},
      {"a local copy that cannot be read", [&](SigningOptions& o) { o.urls = {{"https://x/y", dir / "none"}}; }},
      {"no days", [](SigningOptions& o) { o.expiresDays = 0; }},
      {"an index.json of the game maker's", [&](SigningOptions&) { WriteFile(site + "/index.json", "{\"mine\":1}"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string index = ReadFile(site + "/index.json");
    const auto before = Served();
    SigningOptions signing = Signing();
    c.change(signing);
    const std::string indexNow = ReadFile(site + "/index.json");
    EXPECT_NE(Pack(signing).error, "");
    EXPECT_EQ(Served(), before);
    EXPECT_EQ(ReadFile(site + "/index.json"), indexNow);
    std::vector<std::string> notes;
    std::string error;
    SignSite(site, signing, notes, error);
    EXPECT_NE(error, "");
    EXPECT_EQ(ReadFile(site + "/index.json"), indexNow);
    WriteFile(site + "/index.json", index);
  }
}

}  // namespace
