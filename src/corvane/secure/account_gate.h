// A bound on the account requests in flight at once, with re-checks of logged-in nodes served ahead
// of new logins: a flood of logins cannot starve the nodes already in.
#pragma once

#include <asio.hpp>

#include <deque>
#include <memory>

namespace corvane {

class accountGate {
    struct waiter;

public:
    enum class kind { recheck, login };

    explicit accountGate(int limit) : limit_(limit) {}
    accountGate(const accountGate&) = delete;
    accountGate& operator=(const accountGate&) = delete;

    // A place in the gate, held from grant until the ticket is destroyed; a ticket destroyed before
    // its grant just leaves the queue. The gate must outlive its tickets.
    class ticket {
    public:
        ticket(accountGate& gate, std::shared_ptr<waiter> w) : gate_(&gate), w_(std::move(w)) {}
        ticket(ticket&& other) noexcept : gate_(other.gate_), w_(std::move(other.w_)) {}
        ticket& operator=(ticket&&) = delete;
        ~ticket();
        [[nodiscard]] bool granted() const;
        // Completes once granted: true, or when the wait is cancelled first: false.
        asio::awaitable<bool> wait();

    private:
        accountGate* gate_;
        std::shared_ptr<waiter> w_;
    };

    // Granted at once when a place is free and nobody waits, else queued behind its kind.
    [[nodiscard]] ticket enter(kind k, const asio::any_io_executor& ex);

    [[nodiscard]] int running() const { return running_; }
    [[nodiscard]] std::size_t waiting() const { return rechecks_.size() + logins_.size(); }

private:
    struct waiter {
        explicit waiter(const asio::any_io_executor& ex) : timer(ex) {}
        asio::steady_timer timer;
        bool granted = false;
    };
    void grantWaiting();
    void release(const std::shared_ptr<waiter>& w);

    int limit_;
    int running_ = 0;
    std::deque<std::shared_ptr<waiter>> rechecks_;
    std::deque<std::shared_ptr<waiter>> logins_;
};

}  // namespace corvane
