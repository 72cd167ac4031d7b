// The stack's Asio shell: feeds inbound packets to the core, flushes once per loop turn (so a batch of
// packets yields one round of ACKs and wake-ups), and runs the core's timers on a steady_timer.
#include "netstack/stack.h"

#include "netstack/core.h"
#include "netstack/tnet.h"

namespace netstack {

namespace {

coreOptions toCoreOptions(const stackOptions& options) {
    coreOptions o;
    o.addresses = options.addresses;
    o.mtu = options.mtu;
    o.congestion = options.congestion;
    return o;
}

}  // namespace

struct stack::impl {
    impl(asio::any_io_executor ex, const stackOptions& options)
        : executor(ex),
          core(std::make_shared<netstack::core>(toCoreOptions(options))),
          network(ex, core),
          timer(ex),
          life(std::make_shared<int>(0)) {}

    asio::any_io_executor executor;
    std::shared_ptr<netstack::core> core;
    tnet network;
    asio::steady_timer timer;
    std::optional<timePoint> timerAt;
    bool flushPosted = false;
    // Handlers hold a weak copy and do nothing once the stack is gone. These are plain handlers, not
    // tasks of a base::taskGroup: a flush posted on almost every loop turn (a coroutine each would cost
    // the fast path an allocation and a cancellation slot) and calls from other threads, which a group,
    // bound to its executor's one thread, does not take.
    std::shared_ptr<int> life;

    void requestFlush() {
        if (flushPosted) return;
        flushPosted = true;
        asio::post(executor, [this, alive = std::weak_ptr<int>(life)] {
            if (alive.expired()) return;
            flushPosted = false;
            runFlush();
        });
    }

    void runFlush() {
        network.noteLoopThread();
        auto next = core->flush(clock::now());
        if (!next) return;
        // A timer already due no later stays: it wakes a flush that finds the true next time. Moving it
        // on every flush (a paced sender moves it on almost every one) would cost a cancelled wait and a
        // timer system call each time.
        if (timerAt && *timerAt <= *next) return;
        timerAt = next;
        timer.expires_at(*next);
        timer.async_wait([this, alive = std::weak_ptr<int>(life)](std::error_code ec) {
            if (ec || alive.expired()) return;
            timerAt.reset();
            runFlush();
        });
    }
};

stack::stack(asio::any_io_executor executor, stackOptions options)
    : impl_(std::make_unique<impl>(executor, options)) {
    impl_->core->onWork = [this] { impl_->requestFlush(); };
    // Learn the loop's thread as soon as it runs, so calls from other threads are recognised.
    asio::post(executor, [net = &impl_->network, alive = std::weak_ptr<int>(impl_->life)] {
        if (!alive.expired()) net->noteLoopThread();
    });
}

stack::~stack() {
    impl_->core->onWork = nullptr;
    impl_->life.reset();
}

void stack::setOutput(outputFn output) { impl_->core->setOutput(std::move(output)); }

void stack::resumeOutput() {
    asio::dispatch(impl_->executor, [this, alive = std::weak_ptr<int>(impl_->life)] {
        if (!alive.expired()) impl_->core->resumeOutput();
    });
}

void stack::pathChanged() {
    asio::dispatch(impl_->executor, [this, alive = std::weak_ptr<int>(impl_->life)] {
        if (!alive.expired()) impl_->core->pathChanged(clock::now());
    });
}

void stack::input(std::span<const std::uint8_t> ipPacket) { impl_->core->input(ipPacket, clock::now()); }

tnet& stack::net() { return impl_->network; }

netstack::core& stack::core() { return *impl_->core; }

}  // namespace netstack
