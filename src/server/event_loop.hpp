#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace tovo::server {

// A pending timer; destroying it cancels it (also from inside its own callback).
class Timer {
public:
  virtual ~Timer() = default;
};

// A pipe end read on the event thread; destroying it closes the descriptor.
class PipeReader {
public:
  virtual ~PipeReader() = default;
};

// Blocking work by kind. Each lane has its own few workers and its own queue, so a slow kind
// (a usage read waits up to 5 s, a forecast runs an agent turn for minutes, the picker waits for
// the user) queues only behind its own kind and never in front of the cheap routes.
enum class Lane {
  General, // files, Git, run states, settings: the cheap routes
  Usage,   // live usage reads
  Scout,   // forecasts with their scout turn
  Picker,  // the native folder dialog
  Network, // the catalog refresh and feedback uploads
};

// The server's one event thread (an io_context) and worker lanes for work that blocks.
// Everything the server keeps in memory is touched only on the event thread.
class EventLoop {
public:
  // `generalWorkers` serve the general lane; the slow lanes have their fixed few.
  explicit EventLoop(int generalWorkers = 6);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& io();
  // Runs the event thread in the calling thread until stop().
  void run();
  void stop();

  // Runs fn on the event thread; callable from any thread.
  void post(std::function<void()> fn);
  // Runs `work` on a worker of the lane, then `done` on the event thread with its failure (null
  // on success).
  void offload(std::function<void()> work, std::function<void(std::exception_ptr)> done,
               Lane lane = Lane::General);
  // Typed form: `done` receives the work's result, `failed` its exception.
  template <class T>
  void compute(std::function<T()> work, std::function<void(T)> done,
               std::function<void(std::exception_ptr)> failed, Lane lane = Lane::General) {
    auto result = std::make_shared<std::optional<T>>();
    offload([result, work = std::move(work)] { result->emplace(work()); },
            [result, done = std::move(done), failed = std::move(failed)](std::exception_ptr error) {
              if (error)
                failed(error);
              else
                done(std::move(**result));
            },
            lane);
  }

  std::unique_ptr<Timer> after(std::int64_t delayMs, std::function<void()> fn);
  std::unique_ptr<Timer> every(std::int64_t periodMs, std::function<void()> fn);
  // Calls fn once when the descriptor (owned by the caller) becomes readable.
  std::unique_ptr<Timer> whenReadable(int fd, std::function<void()> fn);
  // Takes ownership of a non-blocking descriptor: onData for every chunk, then onEnd once at
  // end-of-file or on an error.
  std::unique_ptr<PipeReader> readPipe(int fd, std::function<void(std::string_view)> onData,
                                       std::function<void()> onEnd);

private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

} // namespace tovo::server
