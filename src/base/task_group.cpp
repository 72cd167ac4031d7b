// The task group's bookkeeping: one cancellation signal per running task, the count, and the
// coroutines waiting in join().
#include "base/task_group.h"

#include "base/asio_config.h"
// clang-format off
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>
// clang-format on
#include <exception>
#include <list>
#include <vector>

#include "base/parked_handler.h"

namespace base {

namespace {

bool isAbort(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const asio::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

}  // namespace

struct taskGroup::state {
    explicit state(asio::any_io_executor ex) : executor(std::move(ex)) {}

    struct task {
        asio::cancellation_signal signal;
        bool ended = false;
    };
    using taskList = std::list<task>;

    // A task's signal holds the cancellation state its coroutine reads, so it is freed only on a later
    // turn of the loop, once the coroutine's frames are certainly gone.
    void finished(const std::shared_ptr<state>& self, taskList::iterator t, const std::exception_ptr& e) {
        --running;
        t->ended = true;
        asio::post(executor, [self, t] { self->tasks.erase(t); });
        if (running == 0) {
            auto waiting = std::move(joiners);
            joiners.clear();
            for (auto& j : waiting) j->resume();
        }
        if (e && !(closed && isAbort(e))) std::rethrow_exception(e);
    }

    asio::any_io_executor executor;
    taskList tasks;  // in spawn order
    std::size_t running = 0;
    bool closed = false;
    std::vector<std::unique_ptr<parkedHandler>> joiners;
};

namespace {

// Marks a task ended when its frame goes, also when the io_context destroys it unfinished: its
// signal then leads to handlers that are gone, and close() must not emit on it.
template <class Task>
struct endMark {
    Task* task;
    ~endMark() { task->ended = true; }
};

template <class State, class Iterator>
// `self` keeps the task entry alive for as long as this frame exists.
asio::awaitable<void> runTask([[maybe_unused]] std::shared_ptr<State> self, Iterator t, asio::awaitable<void> task) {
    endMark<typename Iterator::value_type> mark{&*t};
    co_await std::move(task);
}

}  // namespace

taskGroup::taskGroup(asio::any_io_executor executor) : state_(std::make_shared<state>(std::move(executor))) {}

taskGroup::~taskGroup() { close(); }

void taskGroup::spawn(asio::awaitable<void> task) {
    if (state_->closed) return;  // the awaitable is destroyed unstarted here
    auto t = state_->tasks.emplace(state_->tasks.end());
    ++state_->running;
    asio::co_spawn(state_->executor, runTask(state_, t, std::move(task)),
                   asio::bind_cancellation_slot(t->signal.slot(), [self = state_, t](std::exception_ptr e) {
                       self->finished(self, t, e);
                   }));
}

void taskGroup::close() {
    if (state_->closed) return;
    state_->closed = true;
    // Emitting only marks the tasks and cancels what they wait on; their code runs on later turns.
    for (auto& t : state_->tasks)
        if (!t.ended) t.signal.emit(asio::cancellation_type::terminal);
}

bool taskGroup::closed() const { return state_->closed; }

std::size_t taskGroup::size() const { return state_->running; }

asio::awaitable<void> taskGroup::join() {
    auto self = state_;  // kept by this frame, so a group destroyed meanwhile leaves it valid
    if (self->running == 0) co_return;
    // The initiation holds a plain pointer: GCC 12 may destroy a temporary that a co_await expression
    // captures twice, which would release an owning copy once too often.
    auto* st = self.get();
    auto queue = [st](auto handler) {
        st->joiners.push_back(park(std::move(handler)));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(queue, asio::use_awaitable);
}

}  // namespace base
