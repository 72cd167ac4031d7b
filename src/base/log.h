// The program's line logger: lines on standard error, no prefix, no time stamp, written by a thread of
// the logger's own from a bounded queue, so that a reader of standard error that stalls (a pipe nobody
// drains, a terminal paused with Ctrl-S) never holds up the event loop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace base {

// Writes whole lines to one descriptor, one write per line, in the order they were logged. Safe to
// use from several threads.
class lineLogger {
public:
    explicit lineLogger(int fd, std::size_t capacity = 4096);
    // Writes what is still queued, then stops the writer.
    ~lineLogger();
    lineLogger(const lineLogger&) = delete;
    lineLogger& operator=(const lineLogger&) = delete;

    // Queues the line and returns at once. With `capacity` lines already waiting the line is dropped;
    // the next line written after drops is "N log lines dropped".
    void log(std::string_view message);
    // Writes every queued line, then this one, even if that has to wait for the reader; then ends the
    // process with status 1 at once, without clean-up.
    [[noreturn]] void fatal(std::string_view message);
    // Waits until every queued line has been written.
    void flush();

private:
    void run();
    [[nodiscard]] std::deque<std::string> takeQueued();  // with mu_ held

    const int fd_;
    const std::size_t capacity_;
    std::mutex writeMu_;  // held while lines go out, so the fatal line cannot overtake older lines
    std::mutex mu_;       // guards what follows
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<std::string> queue_;
    std::uint64_t dropped_ = 0;
    bool writing_ = false;
    bool stop_ = false;
    std::thread writer_;
};

// The process's logger, on standard error; its queued lines are written at normal exit.
[[nodiscard]] lineLogger& stderrLogger();

void logLine(std::string_view message);
// Writes the line (after those still queued) and ends the process with status 1 at once, without clean-up.
[[noreturn]] void fatal(std::string_view message);

}  // namespace base
