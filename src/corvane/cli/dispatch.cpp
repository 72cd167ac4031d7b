// The command table: each command builds its option set, checks its required values and hands over to
// its runner; runners that return only on failure have their error written as the fatal line.
#include "corvane/cli/dispatch.h"

#include <unistd.h>

#include <asio.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/quote.h"
#include "corvane/cli/addr.h"
#include "corvane/cli/flags.h"
#include "corvane/relay/relay.h"
#include "corvane/secure/off_loop.h"
#include "corvane/secure/secure_relay.h"
#include "corvane/tunnel/connect.h"
#include "corvane/tunnel/dial.h"
#include "corvane/tunnel/serve.h"

namespace corvane {

namespace {

using arguments = std::vector<std::string>;

// What every runner gets: its arguments after the command word, and the process's one io_context.
// The context belongs to dispatch(), so it is still alive when a runner's error becomes the fatal
// line: the process ends there without tearing down any task.
struct invocation {
    const arguments& args;
    asio::io_context& io;
};

void writeStdout(const std::string& text) {
    if (int err = base::writeAll(STDOUT_FILENO, text); err != 0) base::fatal(base::systemError("write", "stdout", err).message());
}

// A runner that returns has failed: its error is the fatal line.
[[noreturn]] void endWith(const base::status& ended) {
    base::fatal(ended ? "ended without an error" : ended.error().message());
}

// dial and serve end the process once their connection is over, with the node's tasks still
// suspended on the loop: nothing is torn down, as after a fatal line; queued log lines go out first.
[[noreturn]] void endProcess(int status) {
    base::stderrLogger().flush();
    std::fflush(nullptr);
    ::_exit(status);
}

int addrCommand(const invocation& in) {
    flagSet flags("addr");
    std::string keyPath, publicRelay;
    flags.stringFlag("key", &keyPath, "", "key file");
    flags.stringFlag("public-relay", &publicRelay, "", "relay host:port clients connect to");
    parseOrExit(flags, in.args);
    if (keyPath.empty() || publicRelay.empty()) base::fatal("usage: corvane addr -key <file> -public-relay <host:port>");
    auto address = runAddr(keyPath, publicRelay);
    if (!address) base::fatal(address.error().message());
    writeStdout(address->string() + "\n");
    return 0;
}

int dialCommand(const invocation& in) {
    flagSet flags("dial");
    std::int64_t port = 0;
    bool verbose = false;
    flags.intFlag("port", &port, 1, "tunnel port to connect to");
    flags.boolFlag("v", &verbose, false, "verbose WireGuard logs");
    parseOrExit(flags, in.args);
    if (flags.positional().size() != 1) base::fatal("usage: corvane dial [flags] <cv-addr>");
    dial(in.io, flags.positional()[0], port, verbose);
    endProcess(0);
}

int relayCommand(const invocation& in) {
    flagSet flags("relay");
    std::string listen;
    flags.stringFlag("listen", &listen, ":7000", "TCP address to listen on");
    parseOrExit(flags, in.args);
    endWith(runRelay(in.io, listen));
}

int serveCommand(const invocation& in) {
    flagSet flags("serve");
    std::string relay, publicRelay, keyPath, endpoint, forward;
    std::int64_t udpPort = 0, port = 0;
    bool verbose = false;
    flags.stringFlag("relay", &relay, "", "relay host:port to connect to");
    flags.stringFlag("public-relay", &publicRelay, "",
                     "relay host:port to put in the address, when clients reach the relay differently (default: -relay)");
    flags.stringFlag("key", &keyPath, "",
                     "key file to load or create, so the address survives restarts (default: a new key every run)");
    flags.intFlag("udp-port", &udpPort, 0, "UDP port for direct paths (default: random); fix it to port-forward it");
    flags.stringFlag("endpoint", &endpoint, "",
                     "public host:port of the forwarded UDP port to advertise, e.g. home.example.net:41641");
    flags.intFlag("port", &port, 1, "tunnel port to listen on");
    flags.stringFlag("forward", &forward, "", "proxy each connection to this TCP address, e.g. 127.0.0.1:22");
    flags.boolFlag("v", &verbose, false, "verbose WireGuard logs");
    parseOrExit(flags, in.args);
    if (relay.empty()) base::fatal("serve: -relay is required");
    if (publicRelay.empty()) publicRelay = relay;
    serve(in.io, serveOpts{relay, publicRelay, keyPath, udpPort, endpoint, port, forward, verbose});
    endProcess(0);
}

int connectCommand(const invocation& in) {
    flagSet flags("connect");
    std::string listen;
    std::int64_t port = 0;
    flags.stringFlag("listen", &listen, "127.0.0.1:0", "local TCP listener");
    flags.intFlag("port", &port, 1, "remote tunnel port");
    parseOrExit(flags, in.args);
    if (flags.positional().size() != 1) base::fatal("usage: corvane connect [flags] <address>");
    endWith(runConnect(in.io, flags.positional()[0], listen, port));
}

int secureRelayCommand(const invocation& in) {
    flagSet flags("secure-relay");
    std::string listen, cert, certKey, authUrl;
    flags.stringFlag("listen", &listen, ":7000", "TLS relay address");
    flags.stringFlag("cert", &cert, "", "TLS certificate");
    flags.stringFlag("cert-key", &certKey, "", "TLS private key");
    flags.stringFlag("auth-url", &authUrl, "http://127.0.0.1:18788", "local account API");
    parseOrExit(flags, in.args);
    endWith(runSecureRelay(in.io, listen, cert, certKey, authUrl));
}

struct command {
    const char* name;
    int (*run)(const invocation&);
};

constexpr command commands[] = {
    {"addr", addrCommand},       {"dial", dialCommand},       {"relay", relayCommand},
    {"serve", serveCommand},     {"connect", connectCommand}, {"secure-relay", secureRelayCommand},
};

}  // namespace

int dispatch(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: corvane relay|serve|dial [flags]\n", stderr);
        return 2;
    }
    std::string word = argv[1];
    arguments rest(argv + 2, argv + argc);
    asio::io_context io(1);
    for (const auto& c : commands) {
        if (word != c.name) continue;
        int status = c.run({rest, io});
        // Work still on the pool would hand its result to `io` once it is gone. A job that hangs
        // (a session-token command that never ends) must not hold the exit, so the wait is bounded.
        (void)waitForBlockingWork(std::chrono::seconds(5));
        return status;
    }
    base::fatal("unknown command " + base::quoted(word));
}

}  // namespace corvane
