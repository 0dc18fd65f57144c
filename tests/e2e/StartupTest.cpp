// Start-up and exit of the real launcher process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "base/AppInfo.h"
#include "platform/InstanceLock.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestSupport.h"

// Xlib's macros (None, Bool, Status) must come after the test framework's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using testing_support::LauncherSandbox;

const std::vector<std::string> kConfigLines = {"Config Loaded", "LauncherType: ", "LauncherCaption: ", "SwfUrl: ",
                                               "LoginUrl: ", "ShowBorder: ", "LauncherSize: ", "FlashMode: ",
                                               "WorkingPath: "};

// The messages that begin with the configuration lines, in their order, then the rest.
void ExpectConfigurationLinesFirst(const std::vector<std::string>& messages) {
  // messages[0] is the empty line before the banner, [1] the banner.
  ASSERT_GT(messages.size(), kConfigLines.size() + 2);
  for (size_t i = 0; i < kConfigLines.size(); ++i)
    EXPECT_EQ(messages[i + 2].rfind(kConfigLines[i], 0), 0u) << messages[i + 2];
}

bool Contains(const std::vector<std::string>& messages, const std::string& prefix) {
  return std::any_of(messages.begin(), messages.end(), [&](const auto& m) { return m.rfind(prefix, 0) == 0; });
}

// Start-up went past the single-instance test when it reached the runtime loading.
bool PassedSingleInstanceTest(const std::vector<std::string>& messages) {
  return Contains(messages, "Installed Flash Player Version") || Contains(messages, "InitFlashInBox");
}

// The config.txt the sandbox's copy of the launcher reads (beside it).
std::string ConfigPath(LauncherSandbox& sandbox) {
  return (std::filesystem::path(sandbox.Executable()).parent_path() / "config.txt").string();
}

TEST(Startup, UnknownLauncherTypesSaySoOnStandardErrorAndEndWithStatus2) {
  for (int type : {0, 4, 7, -1}) {
    SCOPED_TRACE(type);
    LauncherSandbox sandbox;
    sandbox.RunWithoutDisplay();  // with a display, the failure page would wait for the player
    sandbox.WriteConfig(R"({"LauncherType": )" + std::to_string(type) + "}");
    auto result = sandbox.Run();
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_NE(result.output.find("brimtale-launcher: LauncherType " + std::to_string(type) + " in " +
                                 ConfigPath(sandbox) + " is not 1, 2 or 3\n"),
              std::string::npos)
        << result.output;
    auto messages = sandbox.LogMessages();
    ExpectConfigurationLinesFirst(messages);
    EXPECT_EQ(messages[3], "LauncherType: " + std::to_string(type));
    EXPECT_EQ(messages.back(), "Exit Instance");
    EXPECT_TRUE(PassedSingleInstanceTest(messages));
    EXPECT_FALSE(Contains(messages, "*Load SwfUrl"));
    EXPECT_FALSE(Contains(messages, "After CreateWindowEx"));
  }
}

// A configuration that cannot be used shows the failure page (its console line tells the text)
// until the player quits there; the run ends with status 2.
TEST(Startup, AnUnusableConfigurationShowsTheFailurePageUntilThePlayerQuits) {
  const std::string xdotool = testing_support::FindProgram("xdotool");
  if (xdotool.empty()) GTEST_SKIP() << "xdotool is not installed";
  struct Case {
    const char* name;
    std::string config;
    std::string caption;  // of the failure page's window, as xdotool searches it
    std::string shown;    // the page's text after its title, and the address
    std::string standardError;
  } cases[] = {
      {"unknown type", R"({"LauncherType": 7, "LauncherCaption": "Unknown Type"})", "^Unknown Type$",
       "The launcher is not set up to start a game | {config} | its LauncherType is 7; it must be 1",
       "brimtale-launcher: LauncherType 7 in {config} is not 1, 2 or 3\n"},
      {"not JSON", "{\"LauncherType\": 2,\n  oops }", "^BrimtaleLauncher \\(",
       "The launcher's configuration cannot be read | {config} | it is not a JSON object", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherSandbox sandbox;
    sandbox.WriteConfig(c.config);
    auto fill = [&](std::string text) {
      const size_t at = text.find("{config}");
      return at == std::string::npos ? text : text.replace(at, 8, ConfigPath(sandbox));
    };
    auto options = sandbox.Options();
    options.environment["BRIMTALE_PLAYER_CONSOLE"] = "1";
    testing_support::ChildProcess launcher({sandbox.Executable()}, options);
    const std::string shown = "Failure page: " + fill(c.shown);
    for (int tries = 0; tries < 1200 && launcher.IsRunning() && launcher.output().find(shown) == std::string::npos; ++tries)
      usleep(50000);
    ASSERT_NE(launcher.output().find(shown), std::string::npos) << launcher.output();
    std::string window;
    for (int tries = 0; tries < 200 && window.empty(); ++tries) {
      window = testing_support::RunProcess({xdotool, "search", "--onlyvisible", "--name", c.caption}).output;
      if (window.empty()) usleep(50000);
    }
    ASSERT_FALSE(window.empty());
    window = window.substr(0, window.find('\n'));
    // Quit is the button after Try again, which has the focus.
    testing_support::RunProcess({xdotool, "windowfocus", "--sync", window, "sleep", "0.3", "key", "Tab", "Return"});
    auto result = launcher.Wait();
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 2);
    if (!c.standardError.empty()) {
      EXPECT_NE(result.output.find(fill(c.standardError)), std::string::npos) << result.output;
    }
    EXPECT_TRUE(Contains(sandbox.LogMessages(), "Failure page: the player quits"));
  }
}

TEST(Startup, WithoutADisplayEveryLauncherTypeSaysSoAndEndsFreeingTheLock) {
  for (int type : {1, 2, 3}) {
    SCOPED_TRACE(type);
    LauncherSandbox sandbox;
    // Every address goes nowhere, at once, should a request be made.
    sandbox.WriteConfig(R"({"LauncherType": )" + std::to_string(type) +
                        R"(, "LoginUrl": "http://127.0.0.1:9/", "GetSwfUrl": "http://127.0.0.1:9/"})");
    auto options = sandbox.Options();
    options.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.environment["BRIMTALE_HALL_ANALYSIS_HOST"] = "http://127.0.0.1:9";
    options.environment["BRIMTALE_PORTAL_ANALYSIS_HOST"] = "http://127.0.0.1:9";
    // The second run finds the lock free again: it gets the same answer, not a silent end.
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      auto result = testing_support::RunProcess({sandbox.Executable(), "ID=test"}, options);
      ASSERT_TRUE(result.exited) << result.output;
      EXPECT_EQ(result.exitStatus, 1);
      EXPECT_NE(result.output.find("brimtale-launcher: no display, windows cannot be shown\n"), std::string::npos)
          << result.output;
    }
    auto messages = sandbox.LogMessages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "No display: windows cannot be shown"), 2);
    EXPECT_EQ(messages.back(), "Exit Instance");
  }
}

TEST(Startup, ConfigurationValuesAreLogged) {
  LauncherSandbox sandbox;
  sandbox.RunWithoutDisplay();
  sandbox.WriteConfig(R"({"LauncherType": 0, "LauncherCaption": "Cap", "SwfUrl": "http://s/m.swf",
    "LoginUrl": "http://l/", "ShowBorder": true, "LauncherSize": {"Width": 800, "Height": 3}, "FlashMode": 9,
    "HttpThreadCount": 20, "Proxy": "http://me:secret@127.0.0.1:3128", "MaxDownloadBytesPerSecond": 500000})");
  auto result = sandbox.Run();
  ASSERT_TRUE(result.exited);
  auto messages = sandbox.LogMessages();
  std::vector<std::string> expected = {"Config Loaded",       "LauncherType: 0",          "LauncherCaption: Cap",
                                       "SwfUrl: http://s/m.swf", "LoginUrl: http://l/",    "ShowBorder: true",
                                       "LauncherSize: { 800, 5 }", "FlashMode: 0",
                                       "WorkingPath: " + sandbox.dir().path(), "HttpThreadCount: 8",
                                       "Proxy: http://me:***@127.0.0.1:3128", "MaxDownloadBytesPerSecond: 500000"};
  ASSERT_GE(messages.size(), expected.size() + 2);
  EXPECT_EQ(std::vector<std::string>(messages.begin() + 2, messages.begin() + 2 + expected.size()), expected);
}

TEST(Startup, DefaultCaptionCarriesTheExecutablesVersion) {
  LauncherSandbox sandbox;
  sandbox.RunWithoutDisplay();
  sandbox.WriteConfig(R"({"LauncherType": 0})");
  sandbox.Run();
  auto messages = sandbox.LogMessages();
  EXPECT_TRUE(Contains(messages, std::string("LauncherCaption: BrimtaleLauncher (") + BRIMTALE_PROJECT_VERSION + ")"));
}

TEST(Startup, ConfigurationThatIsNotJsonLogsTheRestOnTheNextLine) {
  LauncherSandbox sandbox;
  sandbox.WriteConfig("{\"LauncherType\": 0,\n  oops: 1 }");
  // The defaults hold, so the launcher goes on to its login page; the configuration lines are
  // all this test needs from it.
  testing_support::ChildProcess launcher({sandbox.Executable()}, sandbox.Options());
  std::vector<std::string> messages;
  for (int tries = 0; tries < 300 && !Contains(messages, "WorkingPath: "); ++tries) {
    usleep(50000);
    messages = sandbox.LogMessages();
  }
  auto failed = std::find(messages.begin(), messages.end(), "Load Config Failed!");
  ASSERT_NE(failed, messages.end());
  ASSERT_NE(failed + 1, messages.end());
  // The physical line after the prefixed one holds the text from where the parser stopped.
  const std::string rest = *(failed + 1);
  EXPECT_FALSE(rest.empty());
  EXPECT_TRUE(std::string("oops: 1 }").ends_with(rest)) << rest;
  EXPECT_TRUE(Contains(messages, "LauncherType: 3"));  // defaults kept
  EXPECT_LT(failed - messages.begin(), std::find(messages.begin(), messages.end(), "Config Loaded") - messages.begin());
}

// An X11 window with a caption, as a running copy would show.
class CaptionedWindow {
 public:
  CaptionedWindow(Display* display, const std::string& caption) : m_display(display) {
    m_window = XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 200, 100, 0, 0, 0);
    XStoreName(display, m_window, caption.c_str());
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    XChangeProperty(display, m_window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(caption.data()), static_cast<int>(caption.size()));
    XMapWindow(display, m_window);
    XSync(display, False);
  }
  ~CaptionedWindow() { XDestroyWindow(m_display, m_window); }
  Window id() const { return m_window; }

 private:
  Display* m_display;
  Window m_window;
};

// The top-most of the given windows, by the root's stacking order.
Window TopMost(Display* display, std::initializer_list<Window> candidates) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  Window top = 0;
  for (unsigned i = 0; i < count; ++i)
    if (std::find(candidates.begin(), candidates.end(), children[i]) != candidates.end()) top = children[i];
  XFree(children);
  return top;
}

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    m_display = XOpenDisplay(nullptr);
    ASSERT_NE(m_display, nullptr) << "needs an X display";
    // The test plays the running copy: it holds the lock in the sandbox's runtime folder.
    setenv("XDG_RUNTIME_DIR", (m_sandbox.dir() / "runtime").c_str(), 1);
  }
  void TearDown() override {
    if (m_display) XCloseDisplay(m_display);
  }
  LauncherSandbox m_sandbox;
  Display* m_display = nullptr;
};

TEST_F(SingleInstance, SecondCopyOfTheSameVersionRaisesTheFirstAndEnds) {
  m_sandbox.WriteConfig(R"({"LauncherType": 0, "LauncherCaption": "Running Copy"})");
  platform::InstanceLock running;
  ASSERT_EQ(running.Acquire("ZELQ_LAUNCHER_MUTEX_" + GetExeVersion(m_sandbox.Executable().c_str())),
            platform::InstanceLock::Result::kAcquired);
  CaptionedWindow first(m_display, "Running Copy");
  CaptionedWindow cover(m_display, "Something Else");
  ASSERT_EQ(TopMost(m_display, {first.id(), cover.id()}), cover.id());

  auto result = m_sandbox.Run();
  ASSERT_TRUE(result.exited) << result.output;
  XSync(m_display, False);
  EXPECT_EQ(TopMost(m_display, {first.id(), cover.id()}), first.id());
  auto messages = m_sandbox.LogMessages();
  ExpectConfigurationLinesFirst(messages);
  EXPECT_EQ(messages.back(), "Exit Instance");
  EXPECT_FALSE(PassedSingleInstanceTest(messages));
}

TEST_F(SingleInstance, LockIsFreeAgainWhenTheCopyEnds) {
  m_sandbox.RunWithoutDisplay();
  m_sandbox.WriteConfig(R"({"LauncherType": 0})");
  ASSERT_TRUE(m_sandbox.Run().exited);
  platform::InstanceLock after;
  EXPECT_EQ(after.Acquire("ZELQ_LAUNCHER_MUTEX_" + GetExeVersion(m_sandbox.Executable().c_str())),
            platform::InstanceLock::Result::kAcquired);
}

TEST_F(SingleInstance, WithoutAUsableRuntimeFolderTheLockFallsBackToTheTempFolder) {
  struct Case {
    const char* name;
    std::string runtimeFolder;
  };
  // /proc stands for a read-only folder: nobody, root included, can make a file in it.
  const Case cases[] = {{"missing", m_sandbox.dir() / "no-such-folder"}, {"read-only", "/proc"}};
  m_sandbox.WriteConfig(R"({"LauncherType": 0, "LauncherCaption": "Fallback Copy"})");
  const std::string temp = m_sandbox.dir() / "tmp";
  std::filesystem::create_directories(temp);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("XDG_RUNTIME_DIR", c.runtimeFolder.c_str(), 1);
    setenv("TMPDIR", temp.c_str(), 1);
    platform::InstanceLock running;
    ASSERT_EQ(running.Acquire("ZELQ_LAUNCHER_MUTEX_" + GetExeVersion(m_sandbox.Executable().c_str())),
              platform::InstanceLock::Result::kAcquired);
    auto options = m_sandbox.Options();
    options.environment["XDG_RUNTIME_DIR"] = c.runtimeFolder;
    options.environment["TMPDIR"] = temp;
    auto result = testing_support::RunProcess({m_sandbox.Executable()}, options);
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_FALSE(PassedSingleInstanceTest(m_sandbox.LogMessages()));
  }
  unsetenv("TMPDIR");
}

TEST(InstanceLock, ALinkOrAFileOfAnotherUserInTheTempFolderIsNeverUsed) {
  testing_support::TempDir temp;
  setenv("XDG_RUNTIME_DIR", (temp / "no-such-folder").c_str(), 1);
  setenv("TMPDIR", temp.path().c_str(), 1);
  const std::string lockFile = temp / ("Shared-" + std::to_string(getuid()) + ".lock");
  const std::string target = temp / "target";

  // A link planted at the path is not followed: nothing is made at its target.
  ASSERT_EQ(symlink(target.c_str(), lockFile.c_str()), 0);
  platform::InstanceLock lock;
  EXPECT_EQ(lock.Acquire("Shared"), platform::InstanceLock::Result::kFailed);
  EXPECT_FALSE(testing_support::PathExists(target));
  ASSERT_EQ(unlink(lockFile.c_str()), 0);

  if (geteuid() == 0) {
    // Another user's file, which that user could hold locked for ever.
    testing_support::WriteFile(lockFile, "");
    chmod(lockFile.c_str(), 0666);
    ASSERT_EQ(chown(lockFile.c_str(), 65534, 65534), 0);
    EXPECT_EQ(lock.Acquire("Shared"), platform::InstanceLock::Result::kFailed);
    ASSERT_EQ(unlink(lockFile.c_str()), 0);
  }
  // The user's own file is used.
  EXPECT_EQ(lock.Acquire("Shared"), platform::InstanceLock::Result::kAcquired);
  platform::InstanceLock second;
  EXPECT_EQ(second.Acquire("Shared"), platform::InstanceLock::Result::kHeldElsewhere);
  unsetenv("TMPDIR");
  unsetenv("XDG_RUNTIME_DIR");
}

// Rewrites the version note of a copy of the launcher.
void SetVersion(const std::string& executable, uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  struct {
    uint32_t nameSize = 9, descSize = 8, type = 1;
    char name[12] = "Brimtale";
    uint32_t ms, ls;
  } note;
  note.ms = (uint32_t{a} << 16) | b;
  note.ls = (uint32_t{c} << 16) | d;
  std::string notePath = executable + ".note";
  std::ofstream(notePath, std::ios::binary).write(reinterpret_cast<const char*>(&note), sizeof note);
  auto result = testing_support::RunProcess(
      {"/usr/bin/objcopy", "--update-section", ".note.brimtale.version=" + notePath, executable});
  ASSERT_EQ(result.exitStatus, 0) << result.output;
}

TEST_F(SingleInstance, CopiesOfDifferentVersionsRunSideBySide) {
  m_sandbox.RunWithoutDisplay();
  m_sandbox.WriteConfig(R"({"LauncherType": 0, "LauncherCaption": "Other Version"})");
  platform::InstanceLock running;
  ASSERT_EQ(running.Acquire("ZELQ_LAUNCHER_MUTEX_" + GetExeVersion(m_sandbox.Executable().c_str())),
            platform::InstanceLock::Result::kAcquired);
  SetVersion(m_sandbox.Executable(), 9, 8, 7, 6);
  ASSERT_EQ(GetExeVersion(m_sandbox.Executable().c_str()), "9.8.7.6");

  auto result = m_sandbox.Run();
  ASSERT_TRUE(result.exited) << result.output;
  auto messages = m_sandbox.LogMessages();
  EXPECT_TRUE(Contains(messages, "LauncherCaption: Other Version"));
  EXPECT_TRUE(PassedSingleInstanceTest(messages));
  EXPECT_EQ(messages.back(), "Exit Instance");
}

}  // namespace
