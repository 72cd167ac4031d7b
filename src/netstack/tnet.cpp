// Stub of the network handle while the core is built.
#include "netstack/tnet.h"

namespace netstack {

tcpConn::tcpConn() = default;
tcpConn::tcpConn(std::shared_ptr<detail::socketState> state) : state_(std::move(state)) {}
tcpConn::tcpConn(tcpConn&&) noexcept = default;
tcpConn& tcpConn::operator=(tcpConn&&) noexcept = default;
tcpConn::~tcpConn() = default;
tcpConn::executor_type tcpConn::get_executor() { return {}; }
void tcpConn::shutdownSend() {}
void tcpConn::close() {}
endpoint tcpConn::localEndpoint() const { return {}; }
endpoint tcpConn::remoteEndpoint() const { return {}; }
void tcpConn::startRead(std::span<const asio::mutable_buffer>, detail::ioHandler handler, asio::cancellation_slot) {
    handler(asio::error::operation_not_supported, 0);
}
void tcpConn::startWrite(std::span<const asio::const_buffer>, detail::ioHandler handler, asio::cancellation_slot) {
    handler(asio::error::operation_not_supported, 0);
}
tcpListener::tcpListener() = default;
tcpListener::tcpListener(std::shared_ptr<detail::listenerState> state) : state_(std::move(state)) {}
tcpListener::tcpListener(tcpListener&&) noexcept = default;
tcpListener& tcpListener::operator=(tcpListener&&) noexcept = default;
tcpListener::~tcpListener() = default;
asio::awaitable<base::result<tcpConn>> tcpListener::accept() { co_return base::fail("not implemented"); }
void tcpListener::close() {}
endpoint tcpListener::localEndpoint() const { return {}; }
tnet::tnet(asio::any_io_executor executor, engine& core) : executor_(std::move(executor)), core_(core) {}
tnet::~tnet() = default;
base::result<tcpListener> tnet::listenTcp(const ipv6Address&, std::uint16_t) { return base::fail("not implemented"); }
asio::awaitable<base::result<tcpConn>> tnet::dialTcp(const ipv6Address&, std::uint16_t, std::chrono::milliseconds) {
    co_return base::fail("not implemented");
}
void tnet::wakeReady() {}

}  // namespace netstack
