// The HTTP task manager against real servers on loopback: outcomes, events, files on disk, stopping.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <glib.h>

#include "http/HttpMgr.h"
#include "ops/Sha256.h"
#include "platform/MainLoop.h"
#include "support/LoopbackHttpServer.h"
#include "support/NginxServer.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testing_support::LoopbackHttpServer;
using testing_support::NginxServer;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using Clock = std::chrono::steady_clock;
using enum HttpEventType;
using enum HttpTaskType;

// The low-speed window the tests give the manager (production: 30 s).
constexpr long kTestLowSpeedSeconds = 2;

std::string Pattern(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 31) % 251);
  return body;
}

// Serves `body` in pieces of `piece` bytes with `pause` between them; stops early when the server
// is stopping. With `withLength` false the body goes chunked, without a Content-Length.
// Bytes accepted by the connection are added to `sent` when given.
void ServePaced(httplib::Response& response, const LoopbackHttpServer& server, std::string body, size_t piece,
                std::chrono::milliseconds pause, bool withLength = true, std::atomic<size_t>* sent = nullptr) {
  auto send = [&server, body, piece, pause, sent](size_t offset, httplib::DataSink& sink) {
    if (offset > 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
    if (server.stopping()) return false;
    size_t length = std::min(piece, body.size() - offset);
    if (!sink.write(body.data() + offset, length)) return false;
    if (sent != nullptr) *sent += length;
    if (offset + length == body.size() && sink.done) sink.done();
    return true;
  };
  if (withLength)
    response.set_content_provider(body.size(), "application/octet-stream",
                                  [send](size_t offset, size_t, httplib::DataSink& sink) { return send(offset, sink); });
  else
    response.set_chunked_content_provider("application/octet-stream", send);
}

// Sends `sent` bytes of a longer announced body, then nothing until the server stops.
void ServeStalled(httplib::Response& response, const LoopbackHttpServer& server, size_t sent) {
  response.set_content_provider(100000, "application/octet-stream",
                                [&server, sent](size_t offset, size_t, httplib::DataSink& sink) {
                                  if (offset == 0) return sink.write(Pattern(sent).data(), sent);
                                  while (!server.stopping()) std::this_thread::sleep_for(10ms);
                                  return false;
                                });
}

void AddRoutes(LoopbackHttpServer& loopback, int ftpPort, std::atomic<size_t>* pacedSent,
               std::atomic<size_t>* endlessSent) {
  httplib::Server& server = loopback.server();
  server.Get(R"(/bytes/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(Pattern(std::stoul(request.matches[1])), "application/octet-stream");
  });
  server.Get(R"(/chunked/(\d+))", [&loopback](const httplib::Request& request, httplib::Response& response) {
    ServePaced(response, loopback, Pattern(std::stoul(request.matches[1])), 4096, 0ms, false);
  });
  server.Get("/empty", [](const httplib::Request&, httplib::Response& response) { response.set_content("", "text/plain"); });
  server.Get("/cache-control", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.get_header_value("Cache-Control"), "text/plain");
  });
  server.Get("/404", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_content("no such file", "text/plain");
  });
  server.Get("/206", [](const httplib::Request&, httplib::Response& response) {
    response.status = 206;
    response.set_content("part", "text/plain");
  });
  server.Get("/redirect", [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/bytes/1000"); });
  server.Get("/loop", [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/loop"); });
  // /chain/N redirects 30 - N times before the body.
  server.Get(R"(/chain/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
    int step = std::stoi(request.matches[1]);
    response.set_redirect(step >= 30 ? "/bytes/100" : "/chain/" + std::to_string(step + 1));
  });
  server.Get("/to-ftp", [ftpPort](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("ftp://127.0.0.1:" + std::to_string(ftpPort) + "/file");
  });
  server.Get("/stall", [&loopback](const httplib::Request&, httplib::Response& response) {
    // libcurl averages the speed over the last few seconds: a small burst keeps it below the limit.
    ServeStalled(response, loopback, 200);
  });
  server.Get("/trickle", [&loopback](const httplib::Request&, httplib::Response& response) {
    ServePaced(response, loopback, Pattern(100000), 10, 200ms);  // 50 bytes/s
  });
  server.Get("/silent", [&loopback](const httplib::Request&, httplib::Response& response) {
    while (!loopback.stopping()) std::this_thread::sleep_for(10ms);
  });
  server.Get("/paced", [&loopback, pacedSent](const httplib::Request&, httplib::Response& response) {
    ServePaced(response, loopback, Pattern(40 * 16384), 16384, 25ms, true, pacedSent);  // about one second
  });
  // Bodies without end, chunked or announced as a gigabyte, in pieces of 256 KiB.
  for (bool announced : {false, true}) {
    server.Get(announced ? "/gigabyte" : "/endless", [&loopback, announced, endlessSent](const httplib::Request&,
                                                                                        httplib::Response& response) {
      auto send = [&loopback, endlessSent](size_t, httplib::DataSink& sink) {
        static const std::string piece = Pattern(256 * 1024);
        if (loopback.stopping() || !sink.write(piece.data(), piece.size())) return false;
        *endlessSent += piece.size();
        return true;
      };
      if (announced)
        response.set_content_provider(size_t{1} << 30, "application/octet-stream",
                                      [send](size_t offset, size_t, httplib::DataSink& sink) { return send(offset, sink); });
      else
        response.set_chunked_content_provider("application/octet-stream", send);
    });
  }
  server.Get("/paced-chunked", [&loopback](const httplib::Request&, httplib::Response& response) {
    ServePaced(response, loopback, Pattern(40 * 16384), 16384, 25ms, false);
  });
}

// A TCP port that listens and never answers; tells whether anyone connected.
class ListeningPort {
 public:
  ListeningPort() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(m_fd, reinterpret_cast<sockaddr*>(&address), size);
    listen(m_fd, 4);
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size);
    m_port = ntohs(address.sin_port);
  }
  ~ListeningPort() { close(m_fd); }
  int port() const { return m_port; }
  bool WasConnected() {
    int client = accept(m_fd, nullptr, nullptr);
    if (client < 0) return false;
    close(client);
    return true;
  }

 private:
  int m_fd = -1;
  int m_port = 0;
};

// Receives one task's events on the GUI (test) thread.
struct Receiver {
  std::vector<HttpTaskEvent> events;
  std::string body;  // a string task's body as seen by its completion callback
  std::vector<std::string>* order = nullptr;
  std::string name;

  void OnEvent(HttpTaskEvent* event) {
    events.push_back(*event);
    if (order != nullptr) order->push_back(name + (event->type == HTTP_EVENT_PROGRESS ? " progress" : " done"));
    if (event->type != HTTP_EVENT_PROGRESS && event->task->type == HTTP_TASK_STRING)
      body = static_cast<HttpDownloadStringTask*>(event->task)->body;
  }
  bool finished() const { return !events.empty() && events.back().type != HTTP_EVENT_PROGRESS; }
  std::optional<HttpEventType> outcome() const {
    return finished() ? std::optional(events.back().type) : std::nullopt;
  }
  std::vector<HttpTaskEvent> progress() const {
    std::vector<HttpTaskEvent> found;
    for (const HttpTaskEvent& event : events)
      if (event.type == HTTP_EVENT_PROGRESS) found.push_back(event);
    return found;
  }
};

// Tasks that say when they are destroyed.
template <typename Base>
struct Tracked : Base {
  explicit Tracked(std::atomic<bool>* destroyed) : destroyed(destroyed) {}
  ~Tracked() override { *destroyed = true; }
  std::atomic<bool>* destroyed;
};

std::unique_ptr<HttpTask> WithCallback(std::unique_ptr<HttpTask> task, Receiver* receiver) {
  if (receiver != nullptr) task->callback = std::make_unique<HttpCallbackT<Receiver>>(receiver, &Receiver::OnEvent);
  return task;
}

std::unique_ptr<HttpTask> FileTask(const std::string& url, const std::string& path, Receiver* receiver) {
  auto task = std::make_unique<HttpDownloadFileTask>();
  task->url = url;
  task->path = path;
  task->reportProgress = true;
  return WithCallback(std::move(task), receiver);
}

// A file task that must give `file`.
std::unique_ptr<HttpTask> ExpectingTask(const std::string& url, const std::string& path, const std::string& file,
                                        Receiver* receiver) {
  auto task = FileTask(url, path, receiver);
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  static_cast<HttpDownloadFileTask&>(*task).expected = HttpExpectedFile{file.size(), Sha256Of({bytes, file.size()})};
  return task;
}

std::unique_ptr<HttpTask> StringTask(const std::string& url, Receiver* receiver) {
  auto task = std::make_unique<HttpDownloadStringTask>();
  task->url = url;
  return WithCallback(std::move(task), receiver);
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

class HttpMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddRoutes(server, ftpPort.port(), &pacedSent, &endlessSent);
    server.Start();
    manager.SetTimeoutsForTesting(5, kTestLowSpeedSeconds);
  }

  // Delivers events as the application's idle handler would, until `done` or the time limit.
  bool DispatchUntil(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    Clock::time_point end = Clock::now() + limit;
    for (;;) {
      manager.DispatchEvents();
      if (done()) return true;
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  bool Finish(Receiver& receiver) {
    return DispatchUntil([&] { return receiver.finished(); });
  }

  ListeningPort ftpPort;
  std::atomic<size_t> pacedSent{0};  // body bytes of /paced that the server got out
  std::atomic<size_t> endlessSent{0};  // the same of /endless and /gigabyte
  LoopbackHttpServer server;  // outlives the manager, whose workers may still talk to it
  HttpMgr manager;
  TempDir dir;
};

TEST_F(HttpMgrTest, StringTaskCollectsTheBodyWithoutProgress) {
  struct Case {
    const char* path;
    std::string body;
  };
  const Case cases[] = {{"/bytes/70000", Pattern(70000)}, {"/chunked/70000", Pattern(70000)}, {"/empty", ""}};
  manager.Start(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Receiver receiver;
    manager.AddTask(StringTask(server.Url(c.path), &receiver));
    ASSERT_TRUE(Finish(receiver));
    EXPECT_EQ(receiver.outcome(), HTTP_EVENT_COMPLETE);
    EXPECT_EQ(receiver.body, c.body);
    EXPECT_EQ(receiver.events.size(), 1u) << "string tasks report no progress";
  }
  // A task's own request headers go with its request, and with no later one.
  for (const char* header : {"no-cache", ""}) {
    Receiver receiver;
    auto task = StringTask(server.Url("/cache-control"), &receiver);
    if (*header != '\0') task->requestHeaders = {std::string("Cache-Control: ") + header};
    manager.AddTask(std::move(task));
    ASSERT_TRUE(Finish(receiver));
    EXPECT_EQ(receiver.body, header);
  }
}

TEST_F(HttpMgrTest, FileTaskWritesTheBodyAndReportsSizes) {
  struct Case {
    const char* path;
    int64_t expectedTotal;  // 0 when the server gives no length
  };
  const Case cases[] = {{"/bytes/300000", 300000}, {"/chunked/300000", 0}, {"/paced", 40 * 16384}, {"/paced-chunked", 0}};
  manager.Start(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string destination = dir / "file.bin";
    WriteFile(destination, "previous contents");
    Receiver receiver;
    manager.AddTask(FileTask(server.Url(c.path), destination, &receiver));
    ASSERT_TRUE(Finish(receiver));
    EXPECT_EQ(receiver.outcome(), HTTP_EVENT_COMPLETE);
    size_t size = ReadFile(destination).size();
    EXPECT_EQ(ReadFile(destination), Pattern(size));
    EXPECT_GE(size, 300000u);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"file.bin"}) << "no temporary file is left";
    std::vector<HttpTaskEvent> progress = receiver.progress();
    ASSERT_FALSE(progress.empty());
    int64_t last = 0;
    int64_t largestTotal = 0;
    for (const HttpTaskEvent& event : progress) {
      EXPECT_GE(event.current, last);
      EXPECT_LE(event.current, static_cast<int64_t>(size));
      // The length is unknown (0) until the headers have arrived.
      EXPECT_TRUE(event.total == 0 || event.total == c.expectedTotal) << event.total;
      last = event.current;
      largestTotal = std::max(largestTotal, event.total);
    }
    // A paced body spans several progress events, so the announced length shows.
    if (std::string(c.path).starts_with("/paced")) {
      EXPECT_EQ(largestTotal, c.expectedTotal);
    }
    EXPECT_EQ(receiver.events.back().total, 0);
    EXPECT_EQ(receiver.events.back().current, 0);
  }
}

// Only a final status of 200 completes; anything else fails and leaves the old file whole.
TEST_F(HttpMgrTest, FinalStatusDecidesAndFailuresKeepThePreviousFile) {
  struct Case {
    const char* path;
    HttpEventType outcome;
    std::string contents;  // the destination afterwards
  };
  const Case cases[] = {
      {"/404", HTTP_EVENT_FAILED, "previous"},
      {"/206", HTTP_EVENT_FAILED, "previous"},
      {"/redirect", HTTP_EVENT_COMPLETE, Pattern(1000)},
      {"/chain/25", HTTP_EVENT_COMPLETE, Pattern(100)},  // 5 redirects
      {"/chain/1", HTTP_EVENT_FAILED, "previous"},       // 30 redirects
      {"/loop", HTTP_EVENT_FAILED, "previous"},
      {"/to-ftp", HTTP_EVENT_FAILED, "previous"},
  };
  manager.Start(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string destination = dir / "game.dat";
    WriteFile(destination, "previous");
    Receiver receiver;
    manager.AddTask(FileTask(server.Url(c.path), destination, &receiver));
    ASSERT_TRUE(Finish(receiver));
    EXPECT_EQ(receiver.outcome(), c.outcome);
    EXPECT_EQ(ReadFile(destination), c.contents);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"game.dat"});
  }
  EXPECT_FALSE(ftpPort.WasConnected()) << "a redirect to ftp must not be followed";
}

// A download that must give a known file gets exactly that file or fails, and a body that is not
// it neither replaces the destination nor stays to be resumed; one its creator refused is never
// asked for.
TEST_F(HttpMgrTest, ADownloadOfAnExpectedFileGetsThatFileOrNothing) {
  struct Case {
    const char* path;
    std::string expected;
    HttpEventType outcome;
  };
  const Case cases[] = {
      {"/bytes/300000", Pattern(300000), HTTP_EVENT_COMPLETE},
      {"/chunked/300000", Pattern(300000), HTTP_EVENT_COMPLETE},
      {"/empty", "", HTTP_EVENT_COMPLETE},
      {"/bytes/300000", Pattern(300001).substr(1), HTTP_EVENT_FAILED},  // the same length, other bytes
      {"/bytes/300000", Pattern(299999), HTTP_EVENT_FAILED},            // another length announced
      {"/chunked/300000", Pattern(299999), HTTP_EVENT_FAILED},          // longer than expected, unannounced
      {"/chunked/300000", Pattern(300001), HTTP_EVENT_FAILED},          // shorter
      {"/endless", Pattern(1000), HTTP_EVENT_FAILED},                   // stopped as it grows past the file
      {"/404", "no such file", HTTP_EVENT_FAILED},                      // an error page is no file
  };
  manager.Start(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + ", expecting " + std::to_string(c.expected.size()) + " bytes");
    const std::string destination = dir / "file.bin";
    WriteFile(destination, "previous");
    Receiver receiver;
    manager.AddTask(ExpectingTask(server.Url(c.path), destination, c.expected, &receiver));
    ASSERT_TRUE(Finish(receiver));
    EXPECT_EQ(receiver.outcome(), c.outcome);
    EXPECT_TRUE(ReadFile(destination) == (c.outcome == HTTP_EVENT_COMPLETE ? c.expected : "previous"));
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"file.bin"}) << "nothing is kept to be resumed";
  }
  // Refused by its creator: failed in its turn, with no request and the destination as it was.
  const int requests = server.requestCount();
  auto refused = FileTask(server.Url("/bytes/10"), dir / "file.bin", nullptr);
  static_cast<HttpDownloadFileTask&>(*refused).refusal = "not a file of the site";
  Receiver receiver;
  manager.AddTask(WithCallback(std::move(refused), &receiver));
  ASSERT_TRUE(Finish(receiver));
  EXPECT_EQ(receiver.outcome(), HTTP_EVENT_FAILED);
  EXPECT_EQ(receiver.events.size(), 1u);
  EXPECT_EQ(server.requestCount(), requests);
  EXPECT_EQ(ReadFile(dir / "file.bin"), "previous");
  manager.Stop();
}

TEST_F(HttpMgrTest, StalledAndTricklingServersFailWithinTheLowSpeedWindow) {
  const char* paths[] = {"/stall", "/trickle", "/silent"};
  manager.Start(1);
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    std::string destination = dir / "slow.bin";
    WriteFile(destination, "previous");
    Receiver receiver;
    Clock::time_point start = Clock::now();
    manager.AddTask(FileTask(server.Url(path), destination, &receiver));
    ASSERT_TRUE(DispatchUntil([&] { return receiver.finished(); }, 15s)) << "the transfer hung";
    EXPECT_EQ(receiver.outcome(), HTTP_EVENT_FAILED);
    auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::seconds(kTestLowSpeedSeconds));
    EXPECT_LT(elapsed, std::chrono::seconds(kTestLowSpeedSeconds + 5));
    EXPECT_EQ(ReadFile(destination), "previous");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"slow.bin"});
  }
}

TEST_F(HttpMgrTest, SelfSignedCertificateFailsUnlessVerificationIsOff) {
  testing_support::SelfSignedCertificate certificate = testing_support::MakeSelfSignedCertificate(dir.path());
  LoopbackHttpServer secure(certificate);
  secure.server().Get("/hello", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("hello over tls", "text/plain");
  });
  secure.Start();
  manager.Start(1);

  Receiver verified;
  manager.AddTask(StringTask(secure.Url("/hello"), &verified));
  ASSERT_TRUE(Finish(verified));
  EXPECT_EQ(verified.outcome(), HTTP_EVENT_FAILED);
  EXPECT_EQ(verified.body, "");

  manager.SetVerifyTls(false);
  Receiver unverified;
  manager.AddTask(StringTask(secure.Url("/hello"), &unverified));
  ASSERT_TRUE(Finish(unverified));
  EXPECT_EQ(unverified.outcome(), HTTP_EVENT_COMPLETE);
  EXPECT_EQ(unverified.body, "hello over tls");
  manager.Stop();  // closes the kept-alive connection before the server goes
}

TEST_F(HttpMgrTest, TasksCompleteInOrderEachProgressBeforeItsCompletion) {
  std::vector<std::string> order;
  Receiver first;
  first.order = &order;
  first.name = "first";
  Receiver second;
  second.order = &order;
  second.name = "second";
  manager.AddTask(FileTask(server.Url("/bytes/200000"), dir / "first.bin", &first));
  manager.AddTask(FileTask(server.Url("/bytes/100"), dir / "second.bin", &second));
  manager.Start(1);
  ASSERT_TRUE(DispatchUntil([&] { return first.finished() && second.finished(); }));
  EXPECT_EQ(first.outcome(), HTTP_EVENT_COMPLETE);
  EXPECT_EQ(second.outcome(), HTTP_EVENT_COMPLETE);
  // Every progress event of a task comes before its completion, and the first task ends first.
  ASSERT_GE(order.size(), 4u);
  std::vector<std::string> expected;
  for (size_t i = 0; i < first.events.size() - 1; ++i) expected.push_back("first progress");
  expected.push_back("first done");
  for (size_t i = 0; i < second.events.size() - 1; ++i) expected.push_back("second progress");
  expected.push_back("second done");
  EXPECT_EQ(order, expected);
}

TEST_F(HttpMgrTest, ProgressEventsAreAtLeastFiftyMillisecondsApart) {
  manager.Start(1);
  Receiver receiver;
  Clock::time_point start = Clock::now();
  manager.AddTask(FileTask(server.Url("/paced"), dir / "paced.bin", &receiver));
  ASSERT_TRUE(Finish(receiver));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_EQ(receiver.outcome(), HTTP_EVENT_COMPLETE);
  // libcurl reports progress for every piece (40 of them, 25 ms apart); the manager passes on at
  // most one per 50 ms, the first at once.
  size_t progress = receiver.progress().size();
  EXPECT_GE(progress, 3u);
  EXPECT_LE(progress, static_cast<size_t>(elapsed / 50 + 1));
}

TEST_F(HttpMgrTest, TasksAreDestroyedAfterTheirCompletionEvenWithoutCallback) {
  std::atomic<bool> silentDestroyed{false};
  std::atomic<bool> heardDestroyed{false};
  bool destroyedDuringCallback = true;
  auto silent = std::make_unique<Tracked<HttpDownloadStringTask>>(&silentDestroyed);
  silent->url = server.Url("/bytes/10");
  manager.AddTask(std::move(silent));

  struct Watcher {
    std::atomic<bool>* destroyed;
    bool* seenDestroyed;
    bool done = false;
    void OnEvent(HttpTaskEvent* event) {
      *seenDestroyed = destroyed->load();
      done = true;
    }
  } watcher{&heardDestroyed, &destroyedDuringCallback};
  auto heard = std::make_unique<Tracked<HttpDownloadStringTask>>(&heardDestroyed);
  heard->url = server.Url("/bytes/10");
  heard->callback = std::make_unique<HttpCallbackT<Watcher>>(&watcher, &Watcher::OnEvent);
  manager.AddTask(std::move(heard));

  manager.Start(1);
  ASSERT_TRUE(DispatchUntil([&] { return watcher.done; }));
  EXPECT_TRUE(silentDestroyed);
  EXPECT_FALSE(destroyedDuringCallback) << "the task lives while its completion is delivered";
  EXPECT_TRUE(heardDestroyed);
}

TEST_F(HttpMgrTest, StopBeforeStartLeavesQueuedTasksQueued) {
  Receiver receiver;
  manager.AddTask(StringTask(server.Url("/bytes/5"), &receiver));
  manager.Stop();
  manager.DispatchEvents();
  EXPECT_FALSE(receiver.finished());
  manager.Start(1);
  ASSERT_TRUE(Finish(receiver));
  EXPECT_EQ(receiver.outcome(), HTTP_EVENT_COMPLETE);
  EXPECT_EQ(receiver.body, Pattern(5));
}

TEST_F(HttpMgrTest, StopDuringATransferEndsTheWorkerWithoutCallback) {
  std::string destination = dir / "big.bin";
  WriteFile(destination, "previous");
  std::atomic<bool> destroyed{false};
  Receiver receiver;
  auto task = std::make_unique<Tracked<HttpDownloadFileTask>>(&destroyed);
  task->url = server.Url("/stall");
  task->path = destination;
  task->reportProgress = true;
  task->callback = std::make_unique<HttpCallbackT<Receiver>>(&receiver, &Receiver::OnEvent);
  Receiver queued;
  manager.Start(1);
  manager.AddTask(std::move(task));
  manager.AddTask(StringTask(server.Url("/bytes/5"), &queued));
  // Wait until the body has started to arrive, without delivering anything.
  Clock::time_point limit = Clock::now() + 10s;
  while ((server.requestCount() == 0 || Names(dir.path()).size() < 2) && Clock::now() < limit)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.requestCount(), 1);

  Clock::time_point start = Clock::now();
  manager.Stop();
  EXPECT_LT(Clock::now() - start, 3s) << "the worker aborts the transfer promptly";
  EXPECT_TRUE(destroyed);
  manager.DispatchEvents();
  EXPECT_TRUE(receiver.events.empty());
  EXPECT_TRUE(queued.events.empty());
  EXPECT_EQ(server.requestCount(), 1) << "no transfer starts once stopping";
  EXPECT_EQ(ReadFile(destination), "previous");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"big.bin"});
}

TEST_F(HttpMgrTest, MissingFoldersAreCreated) {
  manager.Start(1);
  Receiver receiver;
  std::string destination = dir / "a/b//c/file.bin";
  manager.AddTask(FileTask(server.Url("/bytes/64"), destination, &receiver));
  ASSERT_TRUE(Finish(receiver));
  EXPECT_EQ(receiver.outcome(), HTTP_EVENT_COMPLETE);
  EXPECT_EQ(ReadFile(destination), Pattern(64));
}

TEST_F(HttpMgrTest, UnwritableDestinationFailsWithoutARequest) {
  WriteFile(dir / "plain.txt", "a file, not a folder");
  std::filesystem::create_directory(dir / "folder");
  const std::string destinations[] = {dir / "folder", dir / "folder/", dir / "plain.txt/inside.bin"};
  manager.Start(1);
  for (const std::string& destination : destinations) {
    SCOPED_TRACE(destination);
    Receiver receiver;
    manager.AddTask(FileTask(server.Url("/bytes/64"), destination, &receiver));
    ASSERT_TRUE(Finish(receiver));
    EXPECT_EQ(receiver.outcome(), HTTP_EVENT_FAILED);
    EXPECT_EQ(receiver.events.size(), 1u) << "no progress without a transfer";
  }
  EXPECT_EQ(server.requestCount(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "folder"));
}

// A write that fails (here: beyond the process's file size limit) ends the transfer at once.
TEST_F(HttpMgrTest, AFailedWriteAbortsTheTransfer) {
  std::string destination = dir / "limited.bin";
  WriteFile(destination, "previous");
  manager.Start(1);
  Receiver receiver;
  rlimit original{};
  getrlimit(RLIMIT_FSIZE, &original);
  void (*originalHandler)(int) = signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
  rlimit limited = original;
  limited.rlim_cur = 100000;
  setrlimit(RLIMIT_FSIZE, &limited);
  manager.AddTask(FileTask(server.Url("/paced"), destination, &receiver));
  bool finished = Finish(receiver);
  setrlimit(RLIMIT_FSIZE, &original);
  signal(SIGXFSZ, originalHandler);
  ASSERT_TRUE(finished);
  EXPECT_EQ(receiver.outcome(), HTTP_EVENT_FAILED);
  EXPECT_EQ(ReadFile(destination), "previous");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"limited.bin"});
  EXPECT_LT(pacedSent.load(), 40u * 16384) << "the server was not left to send the whole body";
}

// Whatever a server sends, a download leaves its disk with 256 MiB free and the old file in place:
// a body without end stops when it would take more, and an announced length that cannot fit fails
// at once.
TEST_F(HttpMgrTest, DownloadsNeverFillTheDisk) {
  // A disk of 300 MiB of the test's own: the test binary runs in a mount namespace of its own.
  std::string disk = dir / "disk";
  std::filesystem::create_directory(disk);
  std::string parentNamespace = "/proc/" + std::to_string(getppid()) + "/ns/mnt";
  ASSERT_NE(std::filesystem::read_symlink("/proc/self/ns/mnt"), std::filesystem::read_symlink(parentNamespace))
      << "run by ctest, which starts this binary under unshare --mount";
  ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=300m"), 0)
      << "needs root in a mount namespace of its own (unshare -m): " << strerror(errno);
  manager.Start(1);
  for (const char* path : {"/endless", "/gigabyte"}) {
    SCOPED_TRACE(path);
    endlessSent = 0;
    std::string destination = disk + "/game.pak";
    WriteFile(destination, "previous");
    Receiver receiver;
    manager.AddTask(FileTask(server.Url(path), destination, &receiver));
    ASSERT_TRUE(Finish(receiver));
    EXPECT_EQ(receiver.outcome(), HTTP_EVENT_FAILED);
    EXPECT_EQ(ReadFile(destination), "previous");
    EXPECT_EQ(Names(disk), std::vector<std::string>{"game.pak"});
    // 44 MiB fit above the reserve; the connection's buffers hold a few more.
    EXPECT_LT(endlessSent.load(), size_t{100} << 20);
  }
  manager.Stop();
  umount2(disk.c_str(), MNT_DETACH);
}

// With several workers, transfers run side by side, and each worker keeps using its connection.
TEST_F(HttpMgrTest, SeveralWorkersTransferSideBySideEachOnItsOwnConnection) {
  constexpr int kWorkers = 3;
  LoopbackHttpServer loopback;
  std::mutex lock;
  std::condition_variable arrived;
  int waiting = 0;
  std::set<int> clientPorts;
  // Each answer waits until all workers have asked: one worker alone would never get an answer.
  loopback.server().Get("/together", [&](const httplib::Request& request, httplib::Response& response) {
    std::unique_lock<std::mutex> guard(lock);
    clientPorts.insert(request.remote_port);
    ++waiting;
    arrived.notify_all();
    bool together = arrived.wait_for(guard, 60s, [&] { return waiting >= kWorkers || loopback.stopping(); });
    response.status = together ? 200 : 503;
    response.set_content("together", "text/plain");
  });
  loopback.server().Get("/alone", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard<std::mutex> guard(lock);
    clientPorts.insert(request.remote_port);
    response.set_content("alone", "text/plain");
  });
  loopback.Start();
  manager.Start(kWorkers);

  Receiver together[kWorkers];
  for (Receiver& receiver : together) manager.AddTask(StringTask(loopback.Url("/together"), &receiver));
  ASSERT_TRUE(DispatchUntil([&] { return std::all_of(std::begin(together), std::end(together), [](auto& r) { return r.finished(); }); }, 120s));
  for (Receiver& receiver : together) EXPECT_EQ(receiver.outcome(), HTTP_EVENT_COMPLETE);

  for (int i = 0; i < 2 * kWorkers; ++i) {
    Receiver alone;
    manager.AddTask(StringTask(loopback.Url("/alone"), &alone));
    ASSERT_TRUE(Finish(alone));
    EXPECT_EQ(alone.body, "alone");
  }
  manager.Stop();
  EXPECT_EQ(clientPorts.size(), static_cast<size_t>(kWorkers)) << "no worker opened a second connection";
}

// An HTTPS server that offers HTTP/2 (a real nginx) is spoken to in HTTP/2; plain HTTP stays 1.1.
TEST_F(HttpMgrTest, HttpsServersThatOfferItAreSpokenToInHttp2) {
  WriteFile(dir / "site/hello.txt", "hello");
  testing_support::SelfSignedCertificate certificate = testing_support::MakeSelfSignedCertificate(dir.path());
  testing_support::NginxServer secure("root " + dir / "site" + ";", &certificate);
  ASSERT_EQ(secure.error(), "");
  testing_support::NginxServer plain("root " + dir / "site" + ";");
  ASSERT_EQ(plain.error(), "");
  manager.SetVerifyTls(false);
  manager.Start(1);
  for (testing_support::NginxServer* server : {&secure, &plain}) {
    Receiver receiver;
    manager.AddTask(StringTask(server->Url("/hello.txt"), &receiver));
    ASSERT_TRUE(Finish(receiver));
    EXPECT_EQ(receiver.body, "hello");
  }
  manager.Stop();
  EXPECT_EQ(secure.AccessLog(), std::vector<std::string>{"GET /hello.txt 200 5 - HTTP/2.0"});
  EXPECT_EQ(plain.AccessLog(), std::vector<std::string>{"GET /hello.txt 200 5 - HTTP/1.1"});
}

// A named proxy takes every transfer, also to hosts that no_proxy lists; without one, the
// environment's variables decide, as they do for libcurl. The proxy is a real nginx forwarding
// plain HTTP; its access log shows what went through it.
TEST_F(HttpMgrTest, TransfersGoThroughTheNamedProxyElseTheEnvironments) {
  NginxServer proxy("location / { proxy_pass http://$http_host; }");
  ASSERT_EQ(proxy.error(), "");
  struct Case {
    const char* name;
    std::string configured;     // SetProxy
    const char* httpProxy;      // http_proxy, or null
    const char* noProxy;        // no_proxy, or null
    bool throughProxy;
  };
  const Case cases[] = {
      {"named", proxy.Url(""), nullptr, nullptr, true},
      {"named, over no_proxy", proxy.Url(""), nullptr, "127.0.0.1", true},
      {"from the environment", "", proxy.Url("").c_str(), nullptr, true},
      {"excluded by the environment", "", proxy.Url("").c_str(), "127.0.0.1", false},
      {"none", "", nullptr, nullptr, false},
  };
  const std::string httpProxy = proxy.Url("");
  const char* names[] = {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"};
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* value = getenv(name);
    saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    unsetenv(name);
  }
  manager.Start(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The worker is idle, reading no variable, while they change.
    if (c.httpProxy != nullptr) setenv("http_proxy", httpProxy.c_str(), 1); else unsetenv("http_proxy");
    if (c.noProxy != nullptr) setenv("no_proxy", c.noProxy, 1); else unsetenv("no_proxy");
    manager.SetProxy(c.configured);
    const size_t before = proxy.AccessLog().size();
    Receiver receiver;
    manager.AddTask(StringTask(server.Url("/bytes/100"), &receiver));
    ASSERT_TRUE(Finish(receiver));
    EXPECT_EQ(receiver.body, Pattern(100));
    // nginx logs a request after its answer has gone out: the line may come after the body. A
    // transfer that went through it is waited for, so that its line is not counted in the next case.
    Clock::time_point limit = Clock::now() + 10s;
    while (c.throughProxy && proxy.AccessLog().size() == before && Clock::now() < limit) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(proxy.AccessLog().size() - before, c.throughProxy ? 1u : 0u);
  }
  manager.Stop();
  for (const auto& [name, value] : saved)
    if (value) setenv(name.c_str(), value->c_str(), 1); else unsetenv(name.c_str());
  EXPECT_EQ(proxy.AccessLog().front(), "GET /bytes/100 200 100 - HTTP/1.1");
}

// A proxy's password never reaches the log, however the text places its '@' and ':'. What libcurl
// cannot read as a proxy has all before the last '@' masked.
TEST(ProxyUrlForLog, MasksThePasswordAsLibcurlReadsIt) {
  struct Case {
    const char* proxy;
    const char* logged;
  };
  const Case cases[] = {
      {"http://me:secret@127.0.0.1:3128", "http://me:***@127.0.0.1:3128"},
      {"user:secret@proxy:3128", "user:***@proxy:3128"},  // libcurl takes it for http
      {"socks5h://me:se%40cret@proxy", "socks5h://me:***@proxy"},
      {"http://:secret@proxy", "http://:***@proxy"},
      {"http://user:p@ss@h", "http://***@h"},
      {"http://user:pa/ss@h", "http://***@h"},
      {"http://us@er:secret@h", "http://***@h"},
      {"http://me@proxy:3128", "http://me@proxy:3128"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ProxyUrlForLog(c.proxy), c.logged) << c.proxy;
}

// A receive limit holds every transfer to it, also from a real nginx sending at full speed, and
// never trips the low-speed guard (2 s here), however far ahead of the limit the server is: 64 MiB
// are more than libcurl reads ahead before its own limiter looks. The limit is a ceiling on the
// average from the task's start to its end; a busy machine only makes a transfer slower.
TEST_F(HttpMgrTest, TheReceiveLimitHoldsFastTransfersWithoutTrippingTheStallGuard) {
  struct Case {
    size_t bytes;
    int64_t bytesPerSecond;
  };
  const Case cases[] = {{1u << 20, 512 * 1024}, {64u << 20, 16u << 20}};  // two and four seconds
  for (const Case& c : cases) WriteFile(dir / ("site/" + std::to_string(c.bytes)), Pattern(c.bytes));
  NginxServer nginx("root " + dir / "site" + ";");
  ASSERT_EQ(nginx.error(), "");
  manager.Start(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    manager.SetMaxReceiveBytesPerSecond(c.bytesPerSecond);
    const std::string destination = dir / "limited.bin";
    Receiver receiver;
    Clock::time_point start = Clock::now();
    manager.AddTask(FileTask(nginx.Url("/" + std::to_string(c.bytes)), destination, &receiver));
    ASSERT_TRUE(DispatchUntil([&] { return receiver.finished(); }, 120s));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(receiver.outcome(), HTTP_EVENT_COMPLETE) << "the low-speed guard fired";
    EXPECT_TRUE(ReadFile(destination) == Pattern(c.bytes)) << "not the served file";
    EXPECT_LE(static_cast<double>(c.bytes) / seconds, 1.1 * static_cast<double>(c.bytesPerSecond));
  }
  manager.Stop();
}

// A file served as static web servers serve one: a validator, byte ranges, If-Range. The next
// answer can be cut off after `cutAfter` bytes of its body (the connection closes).
struct ResumableFile {
  std::mutex lock;
  std::string body = Pattern(300000);
  std::string etag = "\"v1\"";  // empty: none sent
  std::string lastModified;       // empty: none sent
  size_t cutAfter = 0;
  bool honoursRanges = true;
  bool honoursIfRange = true;        // false: a range is served whatever If-Range names
  size_t rangeStartsEarlier = 0;     // a range is served from this many bytes before the one asked
  bool rangesUnsatisfiable = false;  // a Range is answered 416
  std::vector<std::string> ranges;  // the Range header of each request, "" without one
  std::atomic<size_t> sent{0};       // body bytes of the last answer

  void Reset() {
    std::lock_guard<std::mutex> guard(lock);
    body = Pattern(300000);
    etag = "\"v1\"";
    lastModified.clear();
    honoursRanges = true;
    honoursIfRange = true;
    rangeStartsEarlier = 0;
    rangesUnsatisfiable = false;
    ranges.clear();
  }

  void Serve(LoopbackHttpServer& loopback) {
    loopback.server().Get("/resumable", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard<std::mutex> guard(lock);
      ranges.push_back(request.get_header_value("Range"));
      if (!etag.empty()) response.set_header("ETag", etag);
      if (!lastModified.empty()) response.set_header("Last-Modified", lastModified);
      std::string ifRange = request.get_header_value("If-Range");
      bool sameFile = ifRange.empty() || ifRange == etag || ifRange == lastModified || !honoursIfRange;
      // The server library applies a request's range itself; a whole answer must not get one.
      auto& applied = const_cast<httplib::Request&>(request).ranges;
      if (rangesUnsatisfiable && !applied.empty()) {
        applied.clear();
        response.status = 416;
        return;
      }
      if (!honoursRanges || !sameFile) applied.clear();
      if (!applied.empty()) applied[0].first -= static_cast<ssize_t>(rangeStartsEarlier);
      sent = 0;
      size_t cut = std::exchange(cutAfter, 0);
      auto whole = std::make_shared<std::string>(body);
      response.set_content_provider(whole->size(), "application/octet-stream",
                                    [this, whole, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                                      // Paced, so that progress is reported while the body comes.
                                      if (sent > 0) std::this_thread::sleep_for(10ms);
                                      size_t count = std::min<size_t>(length, 16384);
                                      if (cut > 0) count = std::min(count, cut - sent);
                                      if (count == 0 || !sink.write(whole->data() + offset, count)) return false;
                                      sent += count;
                                      return true;
                                    });
    });
  }
};

// An interrupted download continues where it stopped when the file on the server is the same,
// and starts from zero otherwise; the destination only ever gets the whole file.
TEST_F(HttpMgrTest, AnInterruptedDownloadResumesOnlyWhereItCan) {
  struct Case {
    const char* name;
    std::function<void(ResumableFile&)> before;  // the server, before the first download
    std::function<void(ResumableFile&, std::string& url)> between;  // after it
    bool kept;        // the partial file outlives the failed download
    bool resumed;     // the second download asks for the rest only and gets it
    size_t requests;  // of both downloads
  };
  const std::string changed = Pattern(300001).substr(1);
  const Case cases[] = {
      {"the same file", [](ResumableFile&) {}, [](ResumableFile&, std::string&) {}, true, true, 2},
      {"only a date as validator", [](ResumableFile& f) { f.etag.clear(), f.lastModified = "Tue, 01 Dec 2026 10:00:00 GMT"; },
       [](ResumableFile&, std::string&) {}, true, true, 2},
      {"the file changed", [](ResumableFile&) {}, [&](ResumableFile& f, std::string&) { f.etag = "\"v2\"", f.body = changed; },
       true, false, 2},
      {"a server that ignores ranges", [](ResumableFile&) {}, [](ResumableFile& f, std::string&) { f.honoursRanges = false; },
       true, false, 2},
      {"a range not satisfiable", [](ResumableFile&) {}, [](ResumableFile& f, std::string&) { f.rangesUnsatisfiable = true; },
       true, false, 3},
      // A part that does not continue the partial file is not appended: the whole file comes anew.
      {"a part of the changed file", [](ResumableFile&) {},
       [&](ResumableFile& f, std::string&) { f.etag = "\"v2\"", f.body = changed, f.honoursIfRange = false; }, true, false, 3},
      {"a part from another place", [](ResumableFile&) {}, [](ResumableFile& f, std::string&) { f.rangeStartsEarlier = 1000; },
       true, false, 3},
      {"another URL", [](ResumableFile&) {}, [](ResumableFile&, std::string& url) { url += "?mirror=2"; }, true, false, 2},
      {"no validator", [](ResumableFile& f) { f.etag.clear(); }, [](ResumableFile&, std::string&) {}, false, false, 2},
      {"a validator too long to keep", [](ResumableFile& f) { f.etag = "\"" + std::string(17000, 'e') + "\""; },
       [](ResumableFile&, std::string&) {}, false, false, 2},
      {"a week old", [](ResumableFile&) {}, [&](ResumableFile&, std::string&) {
         auto partial = std::filesystem::path(dir.path()) / ".file.bin.partial";
         std::filesystem::last_write_time(partial, std::filesystem::last_write_time(partial) - std::chrono::hours(24 * 8));
       }, true, false, 2},
  };
  LoopbackHttpServer loopback;
  ResumableFile file;
  file.Serve(loopback);
  loopback.Start();
  manager.Start(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file.Reset();
    c.before(file);
    const std::string destination = dir / "file.bin";
    WriteFile(destination, "previous");

    file.cutAfter = 100000;
    Receiver first;
    manager.AddTask(FileTask(loopback.Url("/resumable"), destination, &first));
    ASSERT_TRUE(Finish(first));
    EXPECT_EQ(first.outcome(), HTTP_EVENT_FAILED);
    EXPECT_EQ(ReadFile(destination), "previous");
    EXPECT_EQ(Names(dir.path()).size(), c.kept ? 3u : 1u) << "the partial file and its record";

    std::string url = loopback.Url("/resumable");
    c.between(file, url);
    Receiver second;
    manager.AddTask(FileTask(url, destination, &second));
    ASSERT_TRUE(Finish(second));
    EXPECT_EQ(second.outcome(), HTTP_EVENT_COMPLETE);
    EXPECT_TRUE(ReadFile(destination) == file.body) << "not the served file";
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"file.bin"});
    ASSERT_EQ(file.ranges.size(), c.requests);
    EXPECT_EQ(file.ranges[1], c.kept && std::string(c.name) != "another URL" && std::string(c.name) != "a week old"
                                  ? "bytes=100000-" : "");
    EXPECT_EQ(file.sent, c.resumed ? 200000u : file.body.size());
    // Progress counts the whole file, also when only the rest comes.
    int64_t largestTotal = 0;
    for (const HttpTaskEvent& event : second.progress()) {
      largestTotal = std::max(largestTotal, event.total);
      if (event.total != 0) {
        EXPECT_GE(event.current, c.resumed ? 100000 : 0);
      }
    }
    EXPECT_EQ(largestTotal, static_cast<int64_t>(file.body.size()));
  }
  manager.Stop();  // closes the kept-alive connection before the server goes
}

// A resumed download of an expected file is checked whole: the part kept from before counts in
// the digest, so a kept part that was changed (or a server whose bytes changed under the same
// validator) fails the check, and the partial file is thrown away rather than resumed again.
TEST_F(HttpMgrTest, AResumedDownloadOfAnExpectedFileIsCheckedWhole) {
  struct Case {
    const char* name;
    std::function<void(ResumableFile&, const std::string& partial)> between;
    HttpEventType outcome;
  };
  const Case cases[] = {
      {"nothing changed", [](ResumableFile&, const std::string&) {}, HTTP_EVENT_COMPLETE},
      {"the kept part changed on disk", [](ResumableFile&, const std::string& partial) {
         std::string kept = ReadFile(partial);
         kept[50000] ^= 1;
         WriteFile(partial, kept);
       }, HTTP_EVENT_FAILED},
      {"the served bytes changed, not the validator", [](ResumableFile& f, const std::string&) { f.body[250000] ^= 1; },
       HTTP_EVENT_FAILED},
  };
  LoopbackHttpServer loopback;
  ResumableFile file;
  file.Serve(loopback);
  loopback.Start();
  manager.Start(1);
  const std::string destination = dir / "file.bin";
  const std::string partial = dir / ".file.bin.partial";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file.Reset();
    const std::string expected = file.body;
    WriteFile(destination, "previous");
    file.cutAfter = 100000;
    Receiver first;
    manager.AddTask(ExpectingTask(loopback.Url("/resumable"), destination, expected, &first));
    ASSERT_TRUE(Finish(first));
    ASSERT_EQ(first.outcome(), HTTP_EVENT_FAILED);
    ASSERT_TRUE(testing_support::PathExists(partial)) << "an interrupted download stays to be resumed";

    c.between(file, partial);
    Receiver second;
    manager.AddTask(ExpectingTask(loopback.Url("/resumable"), destination, expected, &second));
    ASSERT_TRUE(Finish(second));
    EXPECT_EQ(file.ranges.back(), "bytes=100000-");
    EXPECT_EQ(second.outcome(), c.outcome);
    EXPECT_TRUE(ReadFile(destination) == (c.outcome == HTTP_EVENT_COMPLETE ? expected : "previous"));
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"file.bin"});
  }
  manager.Stop();
}

// A partial file or record that is not a file of our own (a hard link to a file elsewhere, a
// symbolic link, a FIFO, another user's file) is never written, truncated or appended to, and
// never holds the worker: the download goes to a staged file under a new name, or starts over with
// a record of its own, and completes with the server's bytes.
TEST_F(HttpMgrTest, PartialFilesAndRecordsNotOfOurOwnAreLeftAlone) {
  constexpr uid_t kOtherUser = 65534;
  struct Case {
    const char* name;
    const char* suffix;  // of the name put in the partial file's or the record's place
    std::function<int(const std::string& path, const std::string& outside)> make;
    bool otherOwner;  // the replaced file is given to another user (root only) and kept as it was;
                      // otherwise the outside file is
  };
  auto hardLink = [](const std::string& path, const std::string& outside) { return unlink(path.c_str()) || link(outside.c_str(), path.c_str()); };
  auto symbolicLink = [](const std::string& path, const std::string& outside) { return unlink(path.c_str()) || symlink(outside.c_str(), path.c_str()); };
  auto fifo = [](const std::string& path, const std::string&) { return unlink(path.c_str()) || mkfifo(path.c_str(), 0600); };
  auto otherUsers = [](const std::string& path, const std::string&) { return chown(path.c_str(), kOtherUser, kOtherUser); };
  const Case cases[] = {
      {"a partial file hard-linked to a file elsewhere", ".partial", hardLink, false},
      {"a record hard-linked to a file elsewhere", ".partial.meta", hardLink, false},
      {"a partial file that is a symbolic link", ".partial", symbolicLink, false},
      {"a partial file that is a FIFO", ".partial", fifo, false},
      {"a record that is a FIFO", ".partial.meta", fifo, false},
      {"another user's partial file", ".partial", otherUsers, true},
      {"another user's record", ".partial.meta", otherUsers, true},
  };
  LoopbackHttpServer loopback;
  ResumableFile file;
  file.Serve(loopback);
  loopback.Start();
  manager.Start(1);
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherOwner && geteuid() != 0) continue;
    const std::string folder = dir / ("case" + std::to_string(++number));
    const std::string destination = folder + "/file.bin";
    const std::string outside = dir / ("outside" + std::to_string(number));
    const std::string replaced = folder + "/.file.bin" + c.suffix;
    WriteFile(outside, Pattern(100000).replace(0, 7, "outside"));
    file.Reset();
    file.cutAfter = 100000;
    Receiver first;
    manager.AddTask(FileTask(loopback.Url("/resumable"), destination, &first));
    ASSERT_TRUE(Finish(first));
    ASSERT_EQ(Names(folder).size(), 2u) << "a resumable partial file and its record";
    ASSERT_EQ(c.make(replaced, outside), 0) << strerror(errno);
    const std::string kept = c.otherOwner ? replaced : outside;
    const std::string keptContents = ReadFile(kept);

    std::atomic<bool> finished{false};
    std::atomic<bool> rescued{false};
    // Should the worker wait on a FIFO, this lets its open go on after a while.
    std::thread watchdog([&] {
      Clock::time_point limit = Clock::now() + 10s;
      while (!finished && Clock::now() < limit) std::this_thread::sleep_for(10ms);
      struct stat info {};
      if (finished || lstat(replaced.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode)) return;
      rescued = true;
      int reader = open(replaced.c_str(), O_RDONLY | O_NONBLOCK);
      while (!finished) std::this_thread::sleep_for(10ms);
      close(reader);
    });
    Receiver second;
    manager.AddTask(FileTask(loopback.Url("/resumable"), destination, &second));
    bool done = Finish(second);
    finished = true;
    watchdog.join();
    ASSERT_TRUE(done);
    EXPECT_FALSE(rescued) << "the worker waited on a FIFO";
    EXPECT_EQ(second.outcome(), HTTP_EVENT_COMPLETE);
    EXPECT_TRUE(ReadFile(destination) == file.body) << "not the served file";
    EXPECT_TRUE(ReadFile(kept) == keptContents) << kept << " was changed";
    ASSERT_EQ(file.ranges.size(), 2u);
    EXPECT_EQ(file.ranges[1], "") << "nothing is resumed from a file not of our own";
  }
  manager.Stop();  // closes the kept-alive connection before the server goes
}

// A file of 2 GiB or more is counted whole: progress counts are 64-bit. The partial file of the
// first, cut download is made sparse up to 3 GiB, so the rest that the second one gets is small.
TEST_F(HttpMgrTest, ProgressCountsFilesOf2GiBAndMoreWhole) {
  constexpr int64_t kKept = int64_t{3} << 30;
  constexpr int64_t kRest = 100;
  LoopbackHttpServer loopback;
  loopback.server().Get("/huge", [&](const httplib::Request& request, httplib::Response& response) {
    response.set_header("ETag", "\"huge\"");
    if (request.get_header_value("Range") != "bytes=" + std::to_string(kKept) + "-") {
      // The start of the file, cut off: the connection closes after a thousand bytes.
      response.set_content_provider(2000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
        return offset == 0 && sink.write(Pattern(1000).data(), 1000);
      });
      return;
    }
    const_cast<httplib::Request&>(request).ranges.clear();  // answered here, not by the library
    response.status = 206;
    response.set_header("Content-Range", "bytes " + std::to_string(kKept) + "-" + std::to_string(kKept + kRest - 1) + "/" +
                                             std::to_string(kKept + kRest));
    // In two pieces, apart: libcurl reports progress between them.
    response.set_content_provider(kRest, "application/octet-stream", [&](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) std::this_thread::sleep_for(200ms);
      return !loopback.stopping() && sink.write(Pattern(kRest / 2).data(), kRest / 2);
    });
  });
  loopback.Start();
  manager.Start(1);
  const std::string destination = dir / "huge.bin";
  Receiver first;
  manager.AddTask(FileTask(loopback.Url("/huge"), destination, &first));
  ASSERT_TRUE(Finish(first));
  ASSERT_EQ(first.outcome(), HTTP_EVENT_FAILED);
  std::filesystem::resize_file(dir / ".huge.bin.partial", kKept);

  Receiver second;
  manager.AddTask(FileTask(loopback.Url("/huge"), destination, &second));
  ASSERT_TRUE(Finish(second));
  EXPECT_EQ(second.outcome(), HTTP_EVENT_COMPLETE);
  EXPECT_EQ(std::filesystem::file_size(destination), static_cast<uintmax_t>(kKept + kRest));
  int64_t largestCurrent = 0;
  for (const HttpTaskEvent& event : second.progress()) {
    EXPECT_TRUE(event.total == 0 || event.total == kKept + kRest) << event.total;
    largestCurrent = std::max(largestCurrent, event.current);
  }
  EXPECT_GT(largestCurrent, kKept);
  EXPECT_LE(largestCurrent, kKept + kRest);
  manager.Stop();
}

// Delivery must not wait for an unrelated event: the worker wakes the GUI thread's loop.
TEST_F(HttpMgrTest, APostedEventWakesTheMainLoop) {
  manager.Start(1);
  Receiver receiver;
  std::atomic<bool> finished{false};
  std::atomic<bool> rescued{false};
  // Should the wake-up be missing, this ends the otherwise endless wait after a while.
  std::thread watchdog([&] {
    Clock::time_point limit = Clock::now() + 10s;
    while (!finished && Clock::now() < limit) std::this_thread::sleep_for(10ms);
    if (!finished) {
      rescued = true;
      while (!finished) {
        platform::WakeMainLoop();
        std::this_thread::sleep_for(10ms);
      }
    }
  });
  // The loop has nothing else to do: without a wake-up its first pass blocks for good.
  manager.AddTask(StringTask(server.Url("/bytes/5"), &receiver));
  platform::RunMainLoopUntil([&] { return receiver.finished(); }, [&] { manager.DispatchEvents(); });
  finished = true;
  watchdog.join();
  EXPECT_FALSE(rescued);
  EXPECT_EQ(receiver.outcome(), HTTP_EVENT_COMPLETE);
}

// A source that is always ready, as a web view streaming a large file keeps the loop: the loop
// never drains, and it counts the passes.
class BusySource {
 public:
  BusySource() : m_source(g_source_new(&kFuncs, sizeof(Counted))) {
    reinterpret_cast<Counted*>(m_source)->passes = &m_passes;
    g_source_attach(m_source, nullptr);
  }
  ~BusySource() {
    g_source_destroy(m_source);
    g_source_unref(m_source);
  }
  int passes() const { return m_passes; }

 private:
  struct Counted {
    GSource base;
    int* passes;
  };
  static gboolean Ready(GSource*, gint* timeout) {
    *timeout = 0;
    return TRUE;
  }
  static gboolean Dispatch(GSource* source, GSourceFunc, gpointer) {
    ++*reinterpret_cast<Counted*>(source)->passes;
    return G_SOURCE_CONTINUE;
  }
  static inline GSourceFuncs kFuncs = {Ready, nullptr, Dispatch, nullptr, nullptr, nullptr};
  GSource* m_source;
  int m_passes = 0;
};

// Waits, without running the loop, until the manager holds `count` undelivered events.
void AwaitUndelivered(HttpMgr& manager, size_t count) {
  while (manager.UndeliveredEventCount() < count) std::this_thread::sleep_for(1ms);
}

// A loop that never drains still delivers at once, and an event that was ready when a loop was
// left is delivered by the next loop, even when nothing else is ready there.
TEST_F(HttpMgrTest, DeliveryDoesNotWaitForTheLoopToDrain) {
  manager.Start(1);
  Receiver first;
  manager.AddTask(StringTask(server.Url("/bytes/5"), &first));
  AwaitUndelivered(manager, 1);
  {
    BusySource busy;
    platform::RunMainLoopUntil([&] { return first.finished() || busy.passes() >= 1000; },
                               [&] { manager.DispatchEvents(); });
    EXPECT_TRUE(first.finished());
    EXPECT_LE(busy.passes(), 2);
  }

  Receiver second;
  manager.AddTask(StringTask(server.Url("/bytes/5"), &second));
  AwaitUndelivered(manager, 1);
  {
    BusySource busy;
    platform::RunMainLoopUntil([&] { return busy.passes() >= 1; }, [&] { manager.DispatchEvents(); });
  }
  if (!second.finished()) {
    std::atomic<bool> finished{false};
    std::atomic<bool> rescued{false};
    // Should the event be stranded, this ends the otherwise endless wait after a while.
    std::thread watchdog([&] {
      Clock::time_point limit = Clock::now() + 10s;
      while (!finished && Clock::now() < limit) std::this_thread::sleep_for(10ms);
      rescued = !finished;
      while (!finished) {
        platform::WakeMainLoop();
        std::this_thread::sleep_for(10ms);
      }
    });
    platform::RunMainLoopUntil([&] { return second.finished() || rescued; }, [] {});
    finished = true;
    watchdog.join();
    EXPECT_FALSE(rescued);
  }
  EXPECT_TRUE(second.finished());
}

// A GUI thread held up while a download runs finds one progress event, the newest, before the
// completion: not a backlog.
TEST_F(HttpMgrTest, UndeliveredProgressIsMerged) {
  std::string destination = dir / "merged.bin";
  manager.Start(1);
  Receiver receiver;
  manager.AddTask(FileTask(server.Url("/paced"), destination, &receiver));
  while (!std::filesystem::exists(destination)) std::this_thread::sleep_for(5ms);
  AwaitUndelivered(manager, 2);
  manager.DispatchEvents();
  ASSERT_EQ(receiver.events.size(), 2u);
  EXPECT_EQ(receiver.events[0].type, HTTP_EVENT_PROGRESS);
  EXPECT_EQ(receiver.outcome(), HTTP_EVENT_COMPLETE);
}

}  // namespace
