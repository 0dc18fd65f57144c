#pragma once
// Background HTTP GET transfers on libcurl, with their events delivered on the GUI thread.
//
// Threads: the GUI thread constructs, starts, stops and delivers events; any thread may add tasks;
// the workers transfer. The queue, event, settings and pacing locks are never nested and never held
// during a transfer or a callback. A worker that posts an event into an empty incoming list raises
// the manager's loop signal, whose dispatch on the GUI thread delivers the events: delivery neither
// waits for the loop to drain nor for an unrelated window event. A task's progress events that
// have not been delivered yet are merged into the newest, so a GUI thread that is held up (a
// command waiting for a program, say) finds one current progress event per task, not a backlog.
//
// Transfers verify the peer's certificate and host name against the system's store (unless turned
// off), give up a connection attempt after 30 s and a transfer that stays below 100 bytes/s for
// 30 s, follow at most 20 redirects and only to http and https. A file task's body goes to the
// destination's partial file beside it (platform::PartialFile), which replaces the destination only
// when the file is whole; a failed task leaves the destination as it was. A transfer that fails or
// is interrupted keeps the partial file when the server gave a validator (an ETag, else
// Last-Modified), and the next file task of the same URL to the same destination asks for the rest
// (Range with If-Range); an answer of 200 or 416 starts from zero, and so does a part that does not
// continue the partial file (another validator, another first byte): two files are never spliced.
// Progress counts the whole file, in 64-bit counts.
// The tasks' events are those of a download from zero. A body longer than its announced
// length, a download that would leave its disk with less than 256 MiB free, and a string answer
// longer than its task allows (16 MiB unless the task says otherwise) are stopped and fail. A file
// task that names the file it expects (size and SHA-256) fails unless it gets exactly that file,
// and one its creator refused fails unrequested.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/HttpTask.h"
#include "platform/MainLoop.h"

// `proxyUrl` as the log may show it: a password in it is masked ("http://user:***@host:3128"). The
// text is read as libcurl reads a proxy string; one that libcurl cannot read has everything before
// its last '@' masked, since user and password cannot be told apart there. Any thread.
std::string ProxyUrlForLog(const std::string& proxyUrl);

class HttpMgr {
 public:
  HttpMgr();   // curl_global_init
  ~HttpMgr();  // stops a running manager, destroys what is left, curl_global_cleanup
  HttpMgr(const HttpMgr&) = delete;
  HttpMgr& operator=(const HttpMgr&) = delete;

  // Starts `threadCount` workers; always true. With one, tasks run one after another in the order
  // added; with more, side by side. Each worker keeps its own connections open from one task to
  // the next, and speaks HTTP/2 to HTTPS servers that offer it; an idle worker sleeps until a task
  // comes or the manager stops. A worker thread that cannot be created is logged and left out.
  // Does nothing while already running. GUI thread.
  bool Start(int threadCount);
  // Ends the workers (a running transfer is aborted) and waits until they have ended, then frees
  // undelivered events without calling back and destroys their finished tasks and the queued
  // tasks. Does nothing when not running (queued tasks then stay queued). GUI thread.
  void Stop();
  // Takes ownership of `task` (fully built by the caller) and queues it; a null task is ignored.
  // Any thread.
  void AddTask(std::unique_ptr<HttpTask> task);
  // Delivers every pending event to its task's callback, in order; destroys each task right after
  // its completion event. A call made while a callback runs (from a nested loop's idle hook) does
  // nothing: callbacks are never re-entered. GUI thread only.
  void DispatchEvents();
  // How many events wait for delivery. Any thread.
  size_t UndeliveredEventCount();

  // Whether transfers verify the peer's certificate and host name (default true). Read at the
  // start of each transfer. Any thread.
  void SetVerifyTls(bool verify) { m_verifyTls = verify; }
  // The proxy every transfer goes through, as a URL ("http://host:port", "socks5://host"); empty
  // (the default): libcurl's http_proxy, https_proxy and no_proxy environment variables decide.
  // Read at the start of each transfer. Any thread.
  void SetProxy(const std::string& proxyUrl);
  // The most bytes per second each transfer receives; 0 (the default) is no limit. The worker
  // paces the body itself, so the average never runs ahead of the limit by more than one piece of
  // 16 KiB, and Stop wakes a paced worker at once. Read at the start of each transfer. Any thread.
  void SetMaxReceiveBytesPerSecond(int64_t bytesPerSecond) { m_maxReceiveBytesPerSecond = bytesPerSecond; }

  // Test hook: the connect time-out and the low-speed window (seconds below 100 bytes/s before a
  // transfer is aborted), 30 and 30 unless changed. Read at the start of each transfer, so tests
  // of stalled servers end in seconds. Production code never calls it.
  void SetTimeoutsForTesting(long connectSeconds, long lowSpeedSeconds) {
    m_connectTimeoutSeconds = connectSeconds;
    m_lowSpeedSeconds = lowSpeedSeconds;
  }

 private:
  static unsigned ThreadProc(HttpMgr* manager);
  void RunTasks(void* curlHandle);
  // Runs one task's transfer on the worker's handle; true when it completed (status 200 and, for
  // a file task, the file in place).
  bool RunTransfer(void* curlHandle, HttpTask* task);
  struct Transfer;
  // Runs libcurl's transfer, asking for the rest of a resumable partial file; the final HTTP status,
  // 0 when the transfer failed.
  long Perform(void* curlHandle, Transfer& transfer);
  static bool BeginBody(Transfer& transfer);
  static bool BeginPartialBody(Transfer& transfer);
  static bool BeginExpectedBody(Transfer& transfer);
  static bool IsExpectedFile(Transfer& transfer);
  // Holds the worker until the receive limit lets `bytes` more in; false when the manager stops
  // meanwhile. Worker threads.
  bool AwaitReceiveLimit(Transfer& transfer, size_t bytes);
  // Notes on the task how its transfer ended (HttpTask's responseCode, contentType, failure).
  static void RecordOutcome(void* curlHandle, HttpTask& task, int result, long status, const char* refusal,
                            const char* message);
  static const char* RefuseBody(Transfer& transfer, size_t incoming);
  // An event waiting for delivery. A completion event owns its finished task; a progress event
  // borrows its task from the worker running it.
  struct PendingEvent {
    HttpTaskEvent event;
    std::unique_ptr<HttpTask> finishedTask;  // completion events only
  };
  // Queues `event` for delivery; `finishedTask` goes with a completion event. Worker threads.
  void PostEvent(const HttpTaskEvent& event, std::unique_ptr<HttpTask> finishedTask);
  // Destroys undelivered events without calling back, and with them their finished tasks, and
  // the queued tasks. Only while no worker runs.
  void DiscardPending();
  static size_t WriteCallback(char* data, size_t size, size_t count, void* task);
  static int ProgressCallback(void* task, int64_t downloadTotal, int64_t downloadNow, int64_t uploadTotal,
                              int64_t uploadNow);

  // Tasks are owned through these lists until a worker takes them; a taken task is owned by the
  // worker during its transfer and then by its completion event.
  std::deque<std::unique_ptr<HttpTask>> m_tasks;
  std::mutex m_queueLock;
  std::condition_variable m_queueChanged;  // a task added, or the manager stopping (queue lock)
  std::deque<std::unique_ptr<PendingEvent>> m_events[2];  // incoming (workers), delivery (GUI thread)
  std::mutex m_eventLock;
  std::atomic<bool> m_running{false};
  std::unique_ptr<platform::LoopSignal> m_delivery;  // while running; raised by PostEvent
  bool m_dispatching = false;                         // GUI thread only
  std::vector<std::thread> m_workers;  // GUI thread only
  std::atomic<bool> m_verifyTls{true};
  std::mutex m_settingsLock;  // guards m_proxy
  std::string m_proxy;
  std::atomic<int64_t> m_maxReceiveBytesPerSecond{0};
  std::mutex m_pacingLock;                   // guards nothing; pairs with m_stopRequested
  std::condition_variable m_stopRequested;   // the manager stopping (pacing lock)
  std::atomic<long> m_connectTimeoutSeconds{30};
  std::atomic<long> m_lowSpeedSeconds{30};
};
