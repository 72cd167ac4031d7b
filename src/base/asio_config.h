// Included before <asio.hpp>: Asio 1.22 enables co_await under clang only through the old experimental
// header, so clang builds (the fuzzers) would lose asio::awaitable. Clang 16 has the standard one.
#pragma once

#if defined(__clang__) && !defined(ASIO_HAS_CO_AWAIT) && defined(__cpp_impl_coroutine)
#define ASIO_HAS_CO_AWAIT 1
#endif
