// The line logger's queue and writer thread.
#include "base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "base/file.h"

namespace base {

namespace {

std::string withNewline(std::string_view message) {
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message);
    line.push_back('\n');
    return line;
}

std::string droppedNote(std::uint64_t n) { return std::to_string(n) + " log lines dropped\n"; }

}  // namespace

lineLogger::lineLogger(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity), writer_([this] { run(); }) {}

lineLogger::~lineLogger() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    wake_.notify_one();
    writer_.join();
}

void lineLogger::log(std::string_view message) {
    std::string line = withNewline(message);
    {
        std::lock_guard lk(mu_);
        if (queue_.size() >= capacity_) {
            ++dropped_;
            return;
        }
        // The note takes the place of the lines it counts.
        if (dropped_ > 0) {
            queue_.push_back(droppedNote(dropped_));
            dropped_ = 0;
        }
        queue_.push_back(std::move(line));
    }
    wake_.notify_one();
}

std::deque<std::string> lineLogger::takeQueued() {
    std::deque<std::string> lines;
    lines.swap(queue_);
    if (dropped_ > 0) lines.push_back(droppedNote(std::exchange(dropped_, 0)));
    return lines;
}

void lineLogger::run() {
    for (;;) {
        {
            std::unique_lock lk(mu_);
            wake_.wait(lk, [&] { return stop_ || !queue_.empty() || dropped_ > 0; });
            if (stop_ && queue_.empty() && dropped_ == 0) return;
        }
        std::lock_guard w(writeMu_);
        std::deque<std::string> lines;
        {
            std::lock_guard lk(mu_);
            lines = takeQueued();
            writing_ = true;
        }
        // A failing descriptor loses the lines: there is nowhere else to report it.
        for (const auto& line : lines) (void)writeAll(fd_, line);
        {
            std::lock_guard lk(mu_);
            writing_ = false;
        }
        drained_.notify_all();
    }
}

void lineLogger::flush() {
    std::unique_lock lk(mu_);
    drained_.wait(lk, [&] { return queue_.empty() && dropped_ == 0 && !writing_; });
}

void lineLogger::fatal(std::string_view message) {
    std::lock_guard w(writeMu_);
    std::deque<std::string> lines;
    {
        std::lock_guard lk(mu_);
        lines = takeQueued();
    }
    lines.push_back(withNewline(message));
    for (const auto& line : lines) (void)writeAll(fd_, line);
    ::_exit(1);
}

lineLogger& stderrLogger() {
    // Never destroyed, so that lines logged while other statics are torn down still have a logger;
    // what is queued is written at normal exit.
    static lineLogger* logger = [] {
        auto* l = new lineLogger(STDERR_FILENO);
        std::atexit([] { stderrLogger().flush(); });
        return l;
    }();
    return *logger;
}

void logLine(std::string_view message) { stderrLogger().log(message); }

void fatal(std::string_view message) { stderrLogger().fatal(message); }

}  // namespace base
