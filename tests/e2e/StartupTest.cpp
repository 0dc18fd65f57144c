// Start-up and exit of the real launcher process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <sys/stat.h>
#include <sys/wait.h>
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

// The messages from "Config Loaded" on: before it come the banner and where the configuration
// was looked for.
std::vector<std::string> FromConfigLoaded(const std::vector<std::string>& messages) {
  return {std::find(messages.begin(), messages.end(), "Config Loaded"), messages.end()};
}

// The messages that begin with where the configuration was found, then its values, in their
// order, then the rest.
void ExpectConfigurationLinesFirst(const std::vector<std::string>& messages) {
  // messages[0] is the empty line before the banner, [1] the banner.
  ASSERT_GT(messages.size(), 2u);
  EXPECT_EQ(messages[2].rfind("Config File", 0), 0u) << messages[2];
  const std::vector<std::string> values = FromConfigLoaded(messages);
  ASSERT_GT(values.size(), kConfigLines.size());
  for (size_t i = 0; i < kConfigLines.size(); ++i) EXPECT_EQ(values[i].rfind(kConfigLines[i], 0), 0u) << values[i];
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
    EXPECT_EQ(FromConfigLoaded(messages)[1], "LauncherType: " + std::to_string(type));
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
       "The launcher's configuration cannot be read | {config} | reading it failed: not valid JSON at line 2",
       "brimtale-launcher: cannot use the configuration {config}: not valid JSON at line 2"},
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

TEST(Startup, WithoutADisplayEveryLauncherTypeSaysWhyAndEndsFreeingTheLock) {
  struct {
    const char* name;
    std::map<std::string, std::string> environment;
    std::string said;
    std::string logged;
  } displays[] = {
      {"none", {}, "brimtale-launcher: no display, windows cannot be shown\n", "No display: windows cannot be shown"},
      // A Wayland session without XWayland: the display is there, only not one the windows can use.
      {"Wayland alone",
       {{"WAYLAND_DISPLAY", "wayland-0"}},
       "brimtale-launcher: needs X11 or XWayland, but DISPLAY is unset (only WAYLAND_DISPLAY is set), windows cannot "
       "be shown\n",
       "No display: windows cannot be shown (needs X11 or XWayland, but DISPLAY is unset (only WAYLAND_DISPLAY is "
       "set))"},
  };
  for (const auto& display : displays) {
    for (int type : {1, 2, 3}) {
      SCOPED_TRACE(std::string(display.name) + ", type " + std::to_string(type));
      LauncherSandbox sandbox;
      // Every address goes nowhere, at once, should a request be made.
      sandbox.WriteConfig(R"({"LauncherType": )" + std::to_string(type) +
                          R"(, "LoginUrl": "http://127.0.0.1:9/", "GetSwfUrl": "http://127.0.0.1:9/"})");
      auto options = sandbox.Options();
      options.unset = {"DISPLAY"};
      if (!display.environment.contains("WAYLAND_DISPLAY")) options.unset.push_back("WAYLAND_DISPLAY");
      for (const auto& [name, value] : display.environment) options.environment[name] = value;
      // The second run finds the lock free again: it gets the same answer, not a silent end.
      for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto result = testing_support::RunProcess({sandbox.Executable(), "ID=test"}, options);
        ASSERT_TRUE(result.exited) << result.output;
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_NE(result.output.find(display.said), std::string::npos) << result.output;
      }
      auto messages = sandbox.LogMessages();
      EXPECT_EQ(std::count(messages.begin(), messages.end(), display.logged), 2);
      EXPECT_EQ(messages.back(), "Exit Instance");
    }
  }
}

TEST(Startup, HelpAndVersionAnswerWithoutStartingAndHallArgumentsAreLeftAlone) {
  struct {
    std::vector<std::string> arguments;
    std::string output;  // the start of standard output
    bool started;
  } cases[] = {
      {{"--help"}, "Usage: brimtale-launcher [ID=...,PID=...,PROCPARA=...]\n", false},
      {{"--version"}, std::string("brimtale-launcher ") + BRIMTALE_PROJECT_VERSION + "\n", false},
      {{"ID=7,PROCPARA=x", "--version"}, std::string("brimtale-launcher ") + BRIMTALE_PROJECT_VERSION + "\n", false},
      // The hall's arguments are values, never options.
      {{"ID=--help,PROCPARA=--version"}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    LauncherSandbox sandbox;
    sandbox.WriteConfig(R"({"LauncherType": 1})");
    auto options = sandbox.Options();
    options.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    std::vector<std::string> argv{sandbox.Executable()};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    auto result = testing_support::RunProcess(argv, options);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.output.substr(0, c.output.size()), c.output);
    if (!c.started) {
      EXPECT_EQ(result.exitStatus, 0);
    }
    // Started, it reads its configuration and takes the hall's arguments (then finds no display).
    EXPECT_EQ(Contains(sandbox.LogMessages(), "QQ Sdk Args: ID=--help,PROCPARA=--version"), c.started);
    EXPECT_EQ(testing_support::PathExists(sandbox.LogPath()), c.started);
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
  messages = FromConfigLoaded(messages);
  ASSERT_GE(messages.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + expected.size()), expected);
}

TEST(Startup, DefaultCaptionCarriesTheExecutablesVersion) {
  LauncherSandbox sandbox;
  sandbox.RunWithoutDisplay();
  sandbox.WriteConfig(R"({"LauncherType": 0})");
  sandbox.Run();
  auto messages = sandbox.LogMessages();
  EXPECT_TRUE(Contains(messages, std::string("LauncherCaption: BrimtaleLauncher (") + BRIMTALE_PROJECT_VERSION + ")"));
}

TEST(Startup, ConfigurationThatIsNotJsonIsReportedWithItsPathAndTheRestOnTheNextLine) {
  LauncherSandbox sandbox;
  sandbox.WriteConfig("{\"LauncherType\": 0,\n  oops: 1 }");
  // A configuration in the user's folder is not read instead of the faulty one.
  testing_support::WriteFile(sandbox.Home() + "/.config/brimtale/config.txt", R"({"LauncherType": 0})");
  // The defaults hold (LauncherType 3); without a display the launcher ends at once.
  auto options = sandbox.Options();
  options.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  auto result = testing_support::RunProcess({sandbox.Executable()}, options);
  ASSERT_TRUE(result.exited);
  const std::string path = sandbox.dir() / "app/config.txt";
  const std::string where = "not valid JSON at line 2, column 4";  // where cJSON stopped, in "oops"
  EXPECT_NE(result.output.find("brimtale-launcher: cannot use the configuration " + path + ": " + where + "\n"),
            std::string::npos)
      << result.output;
  auto messages = sandbox.LogMessages();
  auto failed = std::find(messages.begin(), messages.end(), "Load Config Failed! " + path + " (" + where + ")");
  ASSERT_NE(failed, messages.end());
  ASSERT_NE(failed + 1, messages.end());
  // The physical line after the prefixed one holds the text from where the parser stopped.
  EXPECT_EQ(*(failed + 1), "ops: 1 }");
  EXPECT_TRUE(Contains(messages, "LauncherType: 3"));  // defaults kept
  EXPECT_LT(failed - messages.begin(), std::find(messages.begin(), messages.end(), "Config Loaded") - messages.begin());
}

TEST(Startup, ConfigurationIsTheFirstFileFoundBesideTheExecutableThenInTheUsersFolder) {
  struct {
    const char* name;
    bool beside;
    bool users;
    std::string caption;
  } cases[] = {{"beside the executable first", true, true, "LauncherCaption: Beside"},
               {"the user's folder next", false, true, "LauncherCaption: Users"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherSandbox sandbox;
    const std::string beside = sandbox.dir() / "app/config.txt";
    const std::string users = sandbox.dir() / "xdg/brimtale/config.txt";
    // Started as by the game hall without its arguments, the launcher ends right after reading it.
    if (c.beside) sandbox.WriteConfig(R"({"LauncherType": 1, "LauncherCaption": "Beside"})");
    if (c.users) testing_support::WriteFile(users, R"({"LauncherType": 1, "LauncherCaption": "Users"})");
    auto options = sandbox.Options();
    options.environment["XDG_CONFIG_HOME"] = sandbox.dir() / "xdg";
    auto result = testing_support::RunProcess({sandbox.Executable()}, options);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 255);
    auto messages = sandbox.LogMessages();
    EXPECT_TRUE(Contains(messages, c.caption));
    EXPECT_TRUE(Contains(messages, c.beside ? "Config File: " + beside : "Config File Passed Over: " + beside + " (not found)"));
    if (!c.beside) {
      EXPECT_TRUE(Contains(messages, "Config File: " + users));
    }
  }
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
  ~CaptionedWindow() {
    XDestroyWindow(m_display, m_window);
    XSync(m_display, False);
  }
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

TEST_F(SingleInstance, SecondCopyWithoutAnAnswerRaisesTheFirstByItsCaptionAndSaysSo) {
  // The test plays a first copy that holds the lock but never answers over its channel (one of an
  // older version): the second copy looks for its window by caption.
  struct {
    const char* name;
    bool window;
    int status;
    std::string said;
  } cases[] = {
      {"found by caption", true, 0, "brimtale-launcher: already running; raised the first copy\n"},
      {"nothing to raise", false, 1,
       "brimtale-launcher: already running; could not raise the first copy (it did not answer, and no window is "
       "titled \"Running Copy\")\n"},
  };
  m_sandbox.WriteConfig(R"({"LauncherType": 0, "LauncherCaption": "Running Copy"})");
  platform::InstanceLock running;
  ASSERT_EQ(running.Acquire("ZELQ_LAUNCHER_MUTEX_" + GetExeVersion(m_sandbox.Executable().c_str())),
            platform::InstanceLock::Result::kAcquired);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CaptionedWindow> first;
    if (c.window) first.emplace(m_display, "Running Copy");
    CaptionedWindow cover(m_display, "Something Else");
    if (first) {
      ASSERT_EQ(TopMost(m_display, {first->id(), cover.id()}), cover.id());
    }

    auto result = m_sandbox.Run();
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exitStatus, c.status);
    EXPECT_EQ(result.output, c.said);
    XSync(m_display, False);
    if (first) {
      EXPECT_EQ(TopMost(m_display, {first->id(), cover.id()}), first->id());
    }
    auto messages = m_sandbox.LogMessages();
    ExpectConfigurationLinesFirst(messages);
    EXPECT_EQ(messages.back(), "Exit Instance");
    EXPECT_FALSE(PassedSingleInstanceTest(messages));
  }
}

TEST_F(SingleInstance, WithoutAnyLockTheLauncherRefusesToStart) {
  // /proc stands for a read-only folder: nobody, root included, can make a file in it.
  m_sandbox.WriteConfig(R"({"LauncherType": 0})");
  auto options = m_sandbox.Options();
  options.environment["XDG_RUNTIME_DIR"] = "/proc";
  options.environment["TMPDIR"] = "/proc";
  options.environment["XDG_CACHE_HOME"] = "/proc/no-cache";
  auto result = testing_support::RunProcess({m_sandbox.Executable()}, options);
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.exitStatus, 1);
  const std::string name = "ZELQ_LAUNCHER_MUTEX_" + GetExeVersion(m_sandbox.Executable().c_str());
  const std::string places = "/proc/" + name + ".lock, /proc/" + name + "-" + std::to_string(getuid()) +
                             ".lock, /proc/no-cache/brimtale/lock/" + name + ".lock";
  EXPECT_EQ(result.output, "brimtale-launcher: cannot make the single-instance lock in any of " + places +
                               "; not starting\n");
  auto messages = m_sandbox.LogMessages();
  EXPECT_TRUE(Contains(messages, "No Instance Lock: none can be made in " + places));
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
  setenv("XDG_CACHE_HOME", (temp / "cache").c_str(), 1);
  const std::string lockFile = temp / ("Shared-" + std::to_string(getuid()) + ".lock");
  const std::string own = temp / "cache/brimtale/lock/Shared.lock";
  const std::string target = temp / "target";

  // A link planted at the path is not followed: nothing is made at its target, and the lock
  // goes to the user's private folder.
  ASSERT_EQ(symlink(target.c_str(), lockFile.c_str()), 0);
  platform::InstanceLock lock;
  EXPECT_EQ(lock.Acquire("Shared"), platform::InstanceLock::Result::kAcquired);
  EXPECT_EQ(lock.Path(), own);
  EXPECT_FALSE(testing_support::PathExists(target));
  lock.Release();
  ASSERT_EQ(unlink(lockFile.c_str()), 0);

  if (geteuid() == 0) {
    // Another user's file, which that user could hold locked for ever.
    testing_support::WriteFile(lockFile, "");
    chmod(lockFile.c_str(), 0666);
    ASSERT_EQ(chown(lockFile.c_str(), 65534, 65534), 0);
    EXPECT_EQ(lock.Acquire("Shared"), platform::InstanceLock::Result::kAcquired);
    EXPECT_EQ(lock.Path(), own);
    lock.Release();
    ASSERT_EQ(unlink(lockFile.c_str()), 0);
  }
  // The user's own file is used.
  EXPECT_EQ(lock.Acquire("Shared"), platform::InstanceLock::Result::kAcquired);
  EXPECT_EQ(lock.Path(), lockFile);
  platform::InstanceLock second;
  EXPECT_EQ(second.Acquire("Shared"), platform::InstanceLock::Result::kHeldElsewhere);
  unsetenv("TMPDIR");
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("XDG_CACHE_HOME");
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

// Every test's X server (tests/support/own-x-server.sh) must take a client that connects just as
// the last one leaves: a launcher started again after its first run, a screenshot after a window
// closed. An X server that resets itself then drops that client ("cannot open the X display").
TEST(TestXServer, AClientThatConnectsAsTheLastOneLeavesIsKept) {
  constexpr int kClients = 4;
  constexpr int kConnections = 150;
  std::vector<pid_t> children;
  for (int i = 0; i < kClients; ++i) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int refused = 0;
      for (int k = 0; k < kConnections; ++k) {
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) {
          ++refused;
          continue;
        }
        XCloseDisplay(display);
      }
      _exit(std::min(refused, 100));
    }
    children.push_back(child);
  }
  int refused = 0;
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    refused += WEXITSTATUS(status);
  }
  EXPECT_EQ(refused, 0) << "of " << kClients * kConnections << " connections";
}

}  // namespace
