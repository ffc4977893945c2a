/*
 * Runs callbacks on one io_context, which run blocks on, and sends blocking work to per-lane
 * thread pools, posting each completion back to the io_context. Timers, pipe readers and
 * descriptor watches keep their asio object and callback in a shared state captured by pending
 * handlers. The handle given to the caller marks that state dead and cancels on destruction, so a
 * handler that still fires returns without calling back.
 */
#include "server/event_loop.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace asio = boost::asio;

namespace tovo::server {

namespace {

// Workers per lane, in the order of Lane (the general lane's count is the caller's). A slow lane
// is bounded so that its kind cannot take over the machine.
constexpr std::array<size_t, 5> LANE_WORKERS = {0, 4, 3, 1, 2};

} // namespace

struct EventLoop::Impl {
  // The general lane gets max(generalWorkers, 1) threads, so 0 or a negative count gives 1.
  explicit Impl(int generalWorkers) {
    for (size_t i = 0; i < LANE_WORKERS.size(); ++i)
      lanes[i] = std::make_unique<asio::thread_pool>(i == static_cast<size_t>(Lane::General)
                                                         ? static_cast<size_t>(std::max(generalWorkers, 1))
                                                         : LANE_WORKERS[i]);
  }
  asio::io_context io{1};
  // Keeps io.run from returning while no work is queued; only stop ends it.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::array<std::unique_ptr<asio::thread_pool>, LANE_WORKERS.size()> lanes;
  // at throws std::out_of_range for a Lane outside the array.
  asio::thread_pool& lane(Lane l) { return *lanes.at(static_cast<size_t>(l)); }
};

namespace {

struct TimerState {
  TimerState(asio::io_context& io, std::function<void()> f) : timer(io), fn(std::move(f)) {}
  asio::steady_timer timer;
  std::function<void()> fn;
  // 0 means one-shot; a positive value re-arms after each firing.
  std::int64_t periodMs = 0;
  bool alive = true;
};

// Re-arms before calling fn, so a periodic timer keeps its schedule even if fn throws or destroys
// its handle. Cancellation errors and dead states end the chain. Exceptions from fn are logged
// rather than left to escape io.run.
void arm(const std::shared_ptr<TimerState>& state, std::int64_t ms) {
  state->timer.expires_after(std::chrono::milliseconds(ms));
  state->timer.async_wait([state](const boost::system::error_code& ec) {
    if (ec || !state->alive) return;
    if (state->periodMs > 0) arm(state, state->periodMs);
    // Copied: the callback may destroy the Timer that owns the function.
    auto fn = state->fn;
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Tovo UI timer failed: %s\n", e.what());
    }
  });
}

class AsioTimer : public Timer {
public:
  explicit AsioTimer(std::shared_ptr<TimerState> state) : m_state(std::move(state)) {}
  ~AsioTimer() override {
    // Setting alive covers a completion already queued, which cancel cannot withdraw.
    m_state->alive = false;
    m_state->timer.cancel();
  }

private:
  std::shared_ptr<TimerState> m_state;
};

struct PipeState {
  // The descriptor takes ownership of fd and closes it when closed or destroyed.
  PipeState(asio::io_context& io, int fd) : pipe(io, fd) {}
  asio::posix::stream_descriptor pipe;
  std::array<char, 65536> buffer{};
  std::function<void(std::string_view)> onData;
  std::function<void()> onEnd;
  bool alive = true;
};

// Each chunk is a view into the shared buffer, valid only during onData. Any error, end of file
// included, sets alive to false and calls onEnd exactly once. If onData destroys the reader, alive
// is false and reading stops.
void readMore(const std::shared_ptr<PipeState>& state) {
  state->pipe.async_read_some(asio::buffer(state->buffer),
                              [state](const boost::system::error_code& ec, size_t n) {
                                if (!state->alive) return;
                                if (ec) {
                                  state->alive = false;
                                  auto onEnd = std::move(state->onEnd);
                                  onEnd();
                                  return;
                                }
                                state->onData(std::string_view(state->buffer.data(), n));
                                if (state->alive) readMore(state);
                              });
}

class AsioPipeReader : public PipeReader {
public:
  explicit AsioPipeReader(std::shared_ptr<PipeState> state) : m_state(std::move(state)) {}
  ~AsioPipeReader() override {
    m_state->alive = false;
    boost::system::error_code ignored;
    // Closing aborts the pending read, and alive being false keeps onEnd from running after
    // destruction.
    m_state->pipe.close(ignored);
  }

private:
  std::shared_ptr<PipeState> m_state;
};

// Waits on a descriptor someone else owns: it is released, never closed, here.
struct WatchState {
  WatchState(asio::io_context& io, int fd) : descriptor(io, fd) {}
  ~WatchState() { descriptor.release(); }
  asio::posix::stream_descriptor descriptor;
  std::function<void()> fn;
  bool alive = true;
};

class AsioWatch : public Timer {
public:
  explicit AsioWatch(std::shared_ptr<WatchState> state) : m_state(std::move(state)) {}
  ~AsioWatch() override {
    m_state->alive = false;
    boost::system::error_code ignored;
    // Cancelling aborts the wait; the descriptor itself is only released when the state goes.
    m_state->descriptor.cancel(ignored);
  }

private:
  std::shared_ptr<WatchState> m_state;
};

} // namespace

EventLoop::EventLoop(int generalWorkers) : m_impl(std::make_unique<Impl>(generalWorkers)) {}

// All lanes are told to stop before any join, so they wind down together. Queued work that has not
// started may never run.
EventLoop::~EventLoop() {
  for (auto& lane : m_impl->lanes)
    lane->stop();
  for (auto& lane : m_impl->lanes)
    lane->join();
}

asio::io_context& EventLoop::io() {
  return m_impl->io;
}

void EventLoop::run() {
  m_impl->io.run();
}

void EventLoop::stop() {
  m_impl->io.stop();
}

void EventLoop::post(std::function<void()> fn) {
  asio::post(m_impl->io, std::move(fn));
}

// work runs on the chosen lane, and any exception it throws is captured and handed to done on the
// io_context thread. Exceptions from done are logged.
void EventLoop::offload(std::function<void()> work, std::function<void(std::exception_ptr)> done, Lane lane) {
  asio::post(m_impl->lane(lane), [this, work = std::move(work), done = std::move(done)]() mutable {
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    asio::post(m_impl->io, [done = std::move(done), error] {
      try {
        done(error);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Tovo UI request failed: %s\n", e.what());
      }
    });
  });
}

std::unique_ptr<Timer> EventLoop::after(std::int64_t delayMs, std::function<void()> fn) {
  auto state = std::make_shared<TimerState>(m_impl->io, std::move(fn));
  arm(state, delayMs);
  return std::make_unique<AsioTimer>(state);
}

// The first call comes one full period after scheduling, not at once.
std::unique_ptr<Timer> EventLoop::every(std::int64_t periodMs, std::function<void()> fn) {
  auto state = std::make_shared<TimerState>(m_impl->io, std::move(fn));
  state->periodMs = periodMs;
  arm(state, periodMs);
  return std::make_unique<AsioTimer>(state);
}

// Fires at most once, when fd becomes readable; fn is moved out before it is called.
std::unique_ptr<Timer> EventLoop::whenReadable(int fd, std::function<void()> fn) {
  auto state = std::make_shared<WatchState>(m_impl->io, fd);
  state->fn = std::move(fn);
  state->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                               [state](const boost::system::error_code& ec) {
                                 if (ec || !state->alive) return;
                                 state->alive = false;
                                 auto callback = std::move(state->fn);
                                 callback();
                               });
  return std::make_unique<AsioWatch>(state);
}

// Reading starts at once, and onData may run as soon as the io_context is running.
std::unique_ptr<PipeReader> EventLoop::readPipe(int fd, std::function<void(std::string_view)> onData,
                                                std::function<void()> onEnd) {
  auto state = std::make_shared<PipeState>(m_impl->io, fd);
  state->onData = std::move(onData);
  state->onEnd = std::move(onEnd);
  readMore(state);
  return std::make_unique<AsioPipeReader>(state);
}

} // namespace tovo::server
