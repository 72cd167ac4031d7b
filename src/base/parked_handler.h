// A completion handler set aside until the wait it stands for ends (a lock's waiter, a group's joiner).
#pragma once

#include "base/asio_config.h"
// clang-format off
#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
// clang-format on
#include <memory>

namespace base {

class parkedHandler {
public:
    virtual ~parkedHandler() = default;
    // Posts the handler to its own executor: whoever ends the wait never runs the waiter inside its call.
    virtual void resume() = 0;
};

template <class Handler>
class parked final : public parkedHandler {
public:
    explicit parked(Handler h) : handler_(std::move(h)) {}
    void resume() override {
        auto ex = asio::get_associated_executor(handler_);
        asio::post(ex, std::move(handler_));
    }

private:
    Handler handler_;
};

template <class Handler>
[[nodiscard]] std::unique_ptr<parkedHandler> park(Handler handler) {
    return std::make_unique<parked<Handler>>(std::move(handler));
}

}  // namespace base
