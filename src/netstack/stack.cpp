// The stack's Asio shell: feeds inbound packets to the core in batches and runs its timers on the executor.
#include "netstack/stack.h"

#include "netstack/tnet.h"

namespace netstack {

struct stack::impl {
    asio::any_io_executor executor;
    stackOptions options;
    outputFn output;
};

stack::stack(asio::any_io_executor executor, stackOptions options)
    : impl_(std::make_unique<impl>(impl{executor, std::move(options), {}})) {}
stack::~stack() = default;
void stack::setOutput(outputFn output) { impl_->output = std::move(output); }
void stack::input(std::span<const std::uint8_t>) {}
tnet& stack::net() { std::abort(); }
engine& stack::core() { std::abort(); }

}  // namespace netstack
