// The connect command's event lines, its path reporting and the checks it makes before anything
// touches the network.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "corvane/identity/address.h"
#include "corvane/tunnel/connect.h"

namespace corvane {
namespace {

// Checks the connect command's parts without a tunnel. connectEventLine is compared byte for byte
// as a formatter, one JSON object and a newline per event, and pathReporter is called directly
// with a callback that collects lines. runConnect gets a table of bad arguments and must return
// its error at once, before its io_context has run.
TEST(connectEvents, LinesAreCompactWithKeysInOrderAndEmptyFieldsLeftOut) {
    EXPECT_EQ(connectEventLine({"ready", "127.0.0.1:4567", ""}), "{\"event\":\"ready\",\"address\":\"127.0.0.1:4567\"}\n");
    EXPECT_EQ(connectEventLine({"ready", "[::1]:80", ""}), "{\"event\":\"ready\",\"address\":\"[::1]:80\"}\n");
    EXPECT_EQ(connectEventLine({"path", "", "relay"}), "{\"event\":\"path\",\"path\":\"relay\"}\n");
    EXPECT_EQ(connectEventLine({"path", "", "direct"}), "{\"event\":\"path\",\"path\":\"direct\"}\n");
}

TEST(connectEvents, PathEventsOnlyWhenThePathChanges) {
    std::vector<std::string> lines;
    pathReporter report([&](const connectEvent& e) { lines.push_back(connectEventLine(e)); });
    // Six reports give three lines. Each path is compared with the one just before it, not with
    // all those seen, so the relay at the end is reported again.
    for (auto p : {"relay", "relay", "relay", "direct", "direct", "relay"}) report(p);
    EXPECT_EQ(lines, (std::vector<std::string>{"{\"event\":\"path\",\"path\":\"relay\"}\n",
                                               "{\"event\":\"path\",\"path\":\"direct\"}\n",
                                               "{\"event\":\"path\",\"path\":\"relay\"}\n"}));
}

TEST(runConnect, ChecksListenThenPortThenAddressBeforeAnyNetworkActivity) {
    // The relay named in this address does not exist: reaching it would fail differently.
    const std::string good = cvAddr{key{}, key{}, "192.0.2.1:9"}.string();
    struct row {
        std::string listen;
        // Wide enough to hold -1 and 65536 as they are; 16 bits would wrap them to 65535 and 0.
        std::int64_t port;
        std::string address;
        std::string error;
    };
    // Rows with several bad values fix the order of the checks: port 0 with a bad listener reports
    // the listener, and 65536 with a bad address reports the port. Port 65535 passes and fails
    // only on the address.
    const std::vector<row> rows{
        {"localhost:0", 1, good, "connect listener must be loopback"},
        {"127.0.0.2:0", 1, good, "connect listener must be loopback"},
        {"0.0.0.0:0", 1, good, "connect listener must be loopback"},
        {":0", 1, good, "connect listener must be loopback"},
        {"127.0.0.1", 1, good, "connect listener must be loopback"},
        {"[::ffff:127.0.0.1]:0", 1, good, "connect listener must be loopback"},
        {"localhost:0", 0, "nonsense", "connect listener must be loopback"},
        {"127.0.0.1:0", 0, good, "invalid tunnel port"},
        {"127.0.0.1:0", -1, good, "invalid tunnel port"},
        {"[::1]:0", 65536, "nonsense", "invalid tunnel port"},
        {"127.0.0.1:8080", 65535, "nonsense", "not a corvane address"},
        {"[::1]:0", 1, "CV" + good.substr(2), "not a corvane address"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.listen + " " + std::to_string(r.port) + " " + r.address);
        asio::io_context io;
        auto ended = runConnect(io, r.address, r.listen, r.port);
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().message(), r.error);
        // poll() runs what is ready without blocking and returns how many handlers ran.
        EXPECT_EQ(io.poll(), 0u);  // nothing was started
    }
}

}  // namespace
}  // namespace corvane
