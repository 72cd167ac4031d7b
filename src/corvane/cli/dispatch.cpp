#include "corvane/cli/dispatch.h"

#include <unistd.h>

#include "base/asio_config.h"
// clang-format off
#include <asio/io_context.hpp>
// clang-format on
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/quote.h"
#include "corvane/cli/addr.h"
#include "corvane/cli/flags.h"
#include "corvane/relay/relay.h"
#include "corvane/tunnel/connect.h"
#include "corvane/tunnel/dial.h"
#include "corvane/tunnel/serve.h"

namespace corvane {

namespace {

using arguments = std::vector<std::string>;

void writeStdout(const std::string& text) {
    if (int err = base::writeAll(STDOUT_FILENO, text); err != 0) base::fatal(base::systemError("write", "stdout", err).message());
}

// dial and serve end the process once their connection is over, with the node's tasks still
// suspended on the loop: nothing is torn down, as after a fatal line.
[[noreturn]] void endProcess(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

// Commands whose runners are still being built end clearly instead of pretending to work.
[[noreturn]] void notYetAvailable(const std::string& command) {
    base::fatal(command + ": not available in this build yet");
}

int runAddrCommand(const arguments& args) {
    flagSet flags("addr");
    std::string keyPath, publicRelay;
    flags.stringFlag("key", &keyPath, "", "key file");
    flags.stringFlag("public-relay", &publicRelay, "", "relay host:port clients connect to");
    parseOrExit(flags, args);
    if (keyPath.empty() || publicRelay.empty()) base::fatal("usage: corvane addr -key <file> -public-relay <host:port>");
    auto address = runAddr(keyPath, publicRelay);
    if (!address) base::fatal(address.error().message());
    writeStdout(address->string() + "\n");
    return 0;
}

int runDialCommand(const arguments& args) {
    flagSet flags("dial");
    std::int64_t port = 0;
    bool verbose = false;
    flags.intFlag("port", &port, 1, "tunnel port to connect to");
    flags.boolFlag("v", &verbose, false, "verbose WireGuard logs");
    parseOrExit(flags, args);
    if (flags.positional().size() != 1) base::fatal("usage: corvane dial [flags] <cv-addr>");
    asio::io_context io(1);
    dial(io, flags.positional()[0], port, verbose);
    endProcess(0);
}

int runRelayCommand(const arguments& args) {
    flagSet flags("relay");
    std::string listen;
    flags.stringFlag("listen", &listen, ":7000", "TCP address to listen on");
    parseOrExit(flags, args);
    auto ended = runRelay(listen);
    base::fatal(ended ? "relay ended without an error" : ended.error().message());
}

int runServeCommand(const arguments& args) {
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
    parseOrExit(flags, args);
    if (relay.empty()) base::fatal("serve: -relay is required");
    if (publicRelay.empty()) publicRelay = relay;
    asio::io_context io(1);
    serve(io, serveOpts{relay, publicRelay, keyPath, udpPort, endpoint, port, forward, verbose});
    endProcess(0);
}

int runConnectCommand(const arguments& args) {
    flagSet flags("connect");
    std::string listen;
    std::int64_t port = 0;
    flags.stringFlag("listen", &listen, "127.0.0.1:0", "local TCP listener");
    flags.intFlag("port", &port, 1, "remote tunnel port");
    parseOrExit(flags, args);
    if (flags.positional().size() != 1) base::fatal("usage: corvane connect [flags] <address>");
    asio::io_context io(1);
    auto ended = runConnect(io, flags.positional()[0], listen, port);
    base::fatal(ended ? "connect ended without an error" : ended.error().message());
}

int runSecureRelayCommand(const arguments& args) {
    flagSet flags("secure-relay");
    std::string listen, cert, certKey, authUrl;
    flags.stringFlag("listen", &listen, ":7000", "TLS relay address");
    flags.stringFlag("cert", &cert, "", "TLS certificate");
    flags.stringFlag("cert-key", &certKey, "", "TLS private key");
    flags.stringFlag("auth-url", &authUrl, "http://127.0.0.1:18788", "local account API");
    parseOrExit(flags, args);
    notYetAvailable("secure-relay");
}

struct command {
    const char* name;
    std::function<int(const arguments&)> run;
};

const command commands[] = {
    {"addr", runAddrCommand},
    {"dial", runDialCommand},
    {"relay", runRelayCommand},
    {"serve", runServeCommand},
    {"connect", runConnectCommand},
    {"secure-relay", runSecureRelayCommand},
};

}  // namespace

int dispatch(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: corvane relay|serve|dial [flags]\n", stderr);
        return 2;
    }
    std::string word = argv[1];
    arguments rest(argv + 2, argv + argc);
    for (const auto& c : commands)
        if (word == c.name) return c.run(rest);
    base::fatal("unknown command " + base::quoted(word));
}

}  // namespace corvane
