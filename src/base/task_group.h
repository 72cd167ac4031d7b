// A task group: the coroutines that one owner starts on its executor, counted, cancelled together
// when the owner closes, and awaited as one. It is the one way an object here keeps tasks that point
// at it: the owner closes the group before it goes, and its tasks do not touch it once cancelled.
#pragma once

#include "base/asio_config.h"
// clang-format off
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
// clang-format on
#include <cstddef>
#include <memory>

namespace base {

// Contract.
// - Thread: one executor, one thread. spawn(), close(), size(), closed() and join() are called on
//   the thread that runs the group's executor; tasks run there too.
// - spawn() starts a task (it may run up to its first wait before spawn() returns) and counts it
//   until it ends. After close() a task is refused: it is destroyed unstarted, its body never runs.
// - close() sends terminal cancellation to every running task: the operation a task waits on ends
//   with operation_aborted (a non-throwing wait returns its error; a race of waits ends), and every
//   later co_await in that task throws operation_aborted, so it unwinds at its next suspension.
//   Code between the resumption and that next co_await still runs: a task that may outlive what it
//   points at (its owner destroyed while it waits) reads its own cancellation state first, through
//   stopped() below, and touches nothing of the owner once it is set. Operations that take no
//   cancellation (a lock's queue, a custom awaitable) end only when the owner ends them.
// - A task that ends normally, or by the cancellation's operation_aborted after close(), ends
//   quietly. Any other exception is a fault of ours, not an outcome: it is rethrown from the task's
//   completion, out of the io_context's run(), after the task has stopped counting.
// - join() completes once no task of the group runs (at once when none does), including tasks spawned
//   by tasks meanwhile. A task must not join its own group: it would wait for itself.
// - Destruction closes the group; its tasks may still be suspended then. They hold the group's
//   bookkeeping (never the owner) until they have unwound, so no handler is left pointing at freed
//   memory. An owner that must know its tasks are gone closes and joins before it is destroyed.
//   An io_context destroyed first destroys the tasks still suspended on it; the group, if it outlives
//   them, leaves them alone (it counts them as running still, and cancels nothing of theirs).
class taskGroup {
public:
    explicit taskGroup(asio::any_io_executor executor);
    ~taskGroup();
    taskGroup(const taskGroup&) = delete;
    taskGroup& operator=(const taskGroup&) = delete;

    void spawn(asio::awaitable<void> task);
    // Cancels every running task and refuses new ones. Idempotent.
    void close();
    [[nodiscard]] bool closed() const;
    // Tasks started and not yet ended.
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] asio::awaitable<void> join();

private:
    struct state;
    std::shared_ptr<state> state_;
};

// Whether the coroutine whose state this is has been cancelled. A task takes its state once
// (`co_await asio::this_coro::cancellation_state`); the state lives with the task, not with its owner,
// so it may be read after the owner is gone.
[[nodiscard]] inline bool stopped(const asio::cancellation_state& s) {
    return s.cancelled() != asio::cancellation_type::none;
}

}  // namespace base
