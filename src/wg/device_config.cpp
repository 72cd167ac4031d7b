// The configuration text: set applies key=value lines in order and stops at the first bad one;
// get writes the state back in the same form.
#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/crypto.h"
#include "base/x25519.h"
#include "base/hex.h"
#include "base/key_text.h"
#include "wg/device.h"
#include "wg/peer.h"

namespace wg {
namespace {

std::optional<base::bytes32> parsePublicKey(std::string_view hex) {
    auto k = base::parseKey(hex);
    if (!k) return std::nullopt;
    return *k;
}

// A key parsed from the configuration text, wiped on every way out of the parser.
struct parsedSecret {
    base::bytes32 bytes{};
    bool valid = false;
    explicit parsedSecret(std::string_view hex) {
        auto k = base::parseKey(hex);
        if (!k) return;
        bytes = *k;
        base::wipe(*k);
        valid = true;
    }
    ~parsedSecret() { base::wipe(bytes); }
    parsedSecret(const parsedSecret&) = delete;
    parsedSecret& operator=(const parsedSecret&) = delete;
};

// Appends to text that may hold secrets: when the text must grow, the old buffer is wiped before it
// is freed, so no copy of a key stays behind in freed memory.
void appendWiping(std::string& out, std::string_view s) {
    if (out.size() + s.size() > out.capacity()) {
        std::string bigger;
        // Room for the whole result is reserved, so the append after the swap cannot reallocate by
        // itself and free an unwiped buffer. With size 990, capacity 1000 and 20 bytes to add,
        // max(2000, 1266) reserves 2000. s must not point into out, whose old buffer is cleansed
        // before s is read.
        bigger.reserve(std::max(out.capacity() * 2, out.size() + s.size() + 256));
        bigger.append(out);
        OPENSSL_cleanse(out.data(), out.size());
        out.swap(bigger);
    }
    out.append(s);
}

// Encodes into a stack buffer rather than a temporary string, whose storage would be freed
// uncleansed. Each byte fills two places, high nibble first: 0xa7 at i = 31 puts 'a' in text[62]
// and '7' in text[63].
void appendSecretHex(std::string& out, const base::bytes32& key) {
    static constexpr char digits[] = "0123456789abcdef";
    char text[64];
    for (std::size_t i = 0; i < key.size(); ++i) {
        text[2 * i] = digits[key[i] >> 4];
        text[2 * i + 1] = digits[key[i] & 15];
    }
    appendWiping(out, std::string_view(text, sizeof text));
    OPENSSL_cleanse(text, sizeof text);
}

// Accepts a plain decimal that fills the whole text and fits T. For std::uint16_t, 65535 passes,
// 65536 is out of range, "80x" stops short of the end, and " 80", "+80" and "-1" do not parse.
template <class T>
std::optional<T> parseNumber(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool isZero(const base::bytes32& k) {
    std::uint8_t acc = 0;
    for (auto b : k) acc |= b;
    return acc == 0;
}

base::error invalidValue(std::string_view key) { return base::error("invalid value for " + std::string(key)); }

}  // namespace

// Replaces the identity, then rebuilds what depends on it in every remaining peer. An all-zero key
// means no identity: identity_.valid turns false and handshakes stop, while the peers stay
// configured.
base::status device::setPrivateKey(const base::bytes32& key) {
    // Configuration tools send the key again on every reload; the same key changes nothing.
    if (identity_.valid && CRYPTO_memcmp(key.data(), identity_.privateKey.data(), key.size()) == 0) return {};
    if (isZero(key)) {
        OPENSSL_cleanse(identity_.privateKey.data(), identity_.privateKey.size());
        identity_ = localIdentity{};
    } else {
        // Derived before identity_ is touched, so a failure here leaves the old identity and its
        // sessions in place.
        auto pub = base::x25519Public(key);
        if (!pub) return base::fail(pub.error());
        identity_.privateKey = key;
        identity_.publicKey = *pub;
        identity_.valid = true;
        checker_.setKey(*pub);
        // A peer with our own key cannot be talked to.
        if (auto self = peers_.find(*pub); self != peers_.end()) removePeer(self->second.get());
    }
    for (auto& [pub, p] : peers_) {
        // Invalid until recomputed: with no identity, or when x25519 gives no result, the flag
        // stays false and sendHandshakeInitiation sends nothing for this peer.
        p->secrets.staticSharedValid = false;
        base::wipe(p->secrets.staticShared);
        if (identity_.valid) {
            if (auto ss = base::x25519(identity_.privateKey, pub)) {
                p->secrets.staticShared = *ss;
                p->secrets.staticSharedValid = true;
                base::wipe(*ss);
            }
        }
        // Sessions under the old identity are void.
        wipeKeypairs(*p);
        // Reads hs.localIndex to find the entry in indices_, so it runs before hs.clear().
        dropHandshakeIndex(*p);
        p->hs.clear();
    }
    return {};
}

base::status device::setListenPort(std::uint16_t port) {
    listenPort_ = port;
    if (!up_) return {};
    (void)bind_.close();
    return openTransport();
}

// The key must not be in peers_ yet: emplace would insert nothing and the returned pointer would
// dangle. selectPeer looks the key up first. Without an identity the shared secret stays unset,
// and setPrivateKey fills it in later.
peer* device::createPeer(const base::bytes32& key) {
    auto p = std::make_shared<peer>(key);
    if (identity_.valid) {
        if (auto ss = base::x25519(identity_.privateKey, key)) {
            p->secrets.staticShared = *ss;
            p->secrets.staticSharedValid = true;
            base::wipe(*ss);
        }
    }
    peer* raw = p.get();
    peers_.emplace(key, std::move(p));
    return raw;
}

// Takes the peer out of routes_ and indices_ before the erase, since both lead to it by raw
// pointer. Callers must not use p afterwards, because peers_ has given up its ownership.
void device::removePeer(peer* p) {
    const base::bytes32 key = p->secrets.publicKey;
    routes_.removePeer(p);
    wipeKeypairs(*p);
    dropHandshakeIndex(*p);
    p->hs.clear();
    // wipeKeypairs and dropHandshakeIndex erase the indices they know of; this sweep takes any
    // other entry still naming the peer, which handleTransport would dereference.
    std::erase_if(indices_, [&](const auto& e) { return e.second == p; });
    log_.debug(p->name + " - removed");
    dropQueued(*p);
    p->wipeSecrets();
    peers_.erase(key);
    resumeSoon();
}

// Lines applied before a bad one stay applied; nothing is rolled back. selected carries the
// context from line to line: a public_key line opens a peer's section, which lasts until the next
// public_key.
base::status device::set(std::string_view config) {
    peerSelection selected;
    while (!config.empty()) {
        auto nl = config.find('\n');
        std::string_view line = config.substr(0, nl);
        // Without a final newline nl is npos, line is the whole rest and config becomes empty,
        // ending the loop. With "a=1\nb=2", nl is 3, leaving "b=2" for the next pass.
        config = nl == std::string_view::npos ? std::string_view{} : config.substr(nl + 1);
        if (line.empty()) continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) return base::fail("configuration line without '='");
        std::string_view key = line.substr(0, eq);
        std::string_view value = line.substr(eq + 1);
        base::status applied;
        if (key == "public_key")
            applied = selectPeer(value, selected);
        else if (selected.inDeviceSection())
            applied = setDeviceLine(key, value);
        else
            applied = setPeerLine(key, value, selected);
        if (!applied) return applied;
    }
    return {};
}

base::status device::selectPeer(std::string_view value, peerSelection& selected) {
    auto pub = parsePublicKey(value);
    if (!pub) return base::fail(invalidValue("public_key"));
    selected = peerSelection{};
    // This compares with the identity held now; if the same key becomes ours later, setPrivateKey
    // removes the peer.
    selected.ignoring = identity_.valid && *pub == identity_.publicKey;  // our own key is no peer
    if (selected.ignoring) return {};
    if (auto it = peers_.find(*pub); it != peers_.end()) {
        selected.current = it->second.get();
        return {};
    }
    selected.current = createPeer(*pub);
    selected.created = true;
    log_.debug(selected.current->name + " - created");
    return {};
}

base::status device::setDeviceLine(std::string_view key, std::string_view value) {
    if (key == "private_key") {
        parsedSecret k(value);
        if (!k.valid) return base::fail(invalidValue(key));
        return setPrivateKey(k.bytes);
    }
    if (key == "listen_port") {
        auto port = parseNumber<std::uint16_t>(value);
        if (!port) return base::fail(invalidValue(key));
        return setListenPort(*port);
    }
    if (key == "fwmark") {
        auto mark = parseNumber<std::uint32_t>(value);
        if (!mark) return base::fail(invalidValue(key));
        fwmark_ = *mark;
        return bind_.setMark(*mark);
    }
    // removePeer erases the map entry, so each pass takes begin() afresh instead of keeping an
    // iterator that the erase would invalidate. Any value but "true" is an error, not a no-op.
    if (key == "replace_peers") {
        if (value != "true") return base::fail(invalidValue(key));
        while (!peers_.empty()) removePeer(peers_.begin()->second.get());
        return {};
    }
    return base::fail("unknown device key " + std::string(key));
}

base::status device::setPeerLine(std::string_view key, std::string_view value, peerSelection& selected) {
    // Values are checked even for a peer whose lines are set aside.
    peer* p = selected.current;
    if (key == "update_only") {
        if (value != "true") return base::fail(invalidValue(key));
        // Only a peer created by this section's public_key line is taken back, with whatever
        // earlier lines gave it; one that existed before is kept. With current null, the lines
        // that follow are checked but not applied.
        if (selected.created && p) {
            removePeer(p);
            selected.current = nullptr;
            selected.ignoring = true;
        }
    } else if (key == "remove") {
        if (value != "true") return base::fail(invalidValue(key));
        if (p) removePeer(p);
        // Cleared so that later lines of this section cannot reach the removed peer.
        selected.current = nullptr;
        selected.ignoring = true;
    } else if (key == "preshared_key") {
        parsedSecret k(value);
        if (!k.valid) return base::fail(invalidValue(key));
        if (p) p->secrets.presharedKey = k.bytes;
    } else if (key == "endpoint") {
        auto ep = bind_.parseEndpoint(value);
        if (!ep) return base::fail(ep.error());
        if (p) p->endpoint = *ep;
    } else if (key == "persistent_keepalive_interval") {
        auto secs = parseNumber<std::uint16_t>(value);
        if (!secs) return base::fail(invalidValue(key));
        if (p) setPersistentKeepalive(*p, *secs);
    } else if (key == "replace_allowed_ips") {
        if (value != "true") return base::fail(invalidValue(key));
        // Drops the prefixes the peer has so far, so this line belongs before the allowed_ip lines
        // that build the new set.
        if (p) routes_.removePeer(p);
    } else if (key == "allowed_ip") {
        auto prefix = ipPrefix::parse(value);
        if (!prefix) return base::fail(invalidValue(key));
        if (p) routes_.insert(*prefix, p);
    } else if (key == "protocol_version") {
        if (value != "1") return base::fail(invalidValue(key));
    } else {
        return base::fail("unknown peer key " + std::string(key));
    }
    return {};
}

// Only a change from zero to nonzero while the device is up sends a packet. Going from 25 to 10
// stores the new interval and leaves an armed persistentKeepaliveAt as it is; zero disarms it.
void device::setPersistentKeepalive(peer& p, std::uint16_t seconds) {
    bool wasOff = p.persistentKeepaliveInterval == 0;
    p.persistentKeepaliveInterval = seconds;
    if (seconds == 0) p.persistentKeepaliveAt.reset();
    // Switching it on sends one at once.
    if (wasOff && seconds != 0 && up_) sendKeepalive(p);
}

// The result holds the private and preshared keys as readable hex, so wiping it falls to the
// caller. Secrets go through secretLine; line is for public values, whose temporary strings are
// freed unwiped. A zero port or mark is left out.
std::string device::get() const {
    std::string out;
    auto line = [&](std::string_view k, std::string_view v) {
        appendWiping(out, k);
        appendWiping(out, "=");
        appendWiping(out, v);
        appendWiping(out, "\n");
    };
    auto secretLine = [&](std::string_view k, const base::bytes32& secret) {
        appendWiping(out, k);
        appendWiping(out, "=");
        appendSecretHex(out, secret);
        appendWiping(out, "\n");
    };
    if (identity_.valid) secretLine("private_key", identity_.privateKey);
    if (listenPort_) line("listen_port", std::to_string(listenPort_));
    if (fwmark_) line("fwmark", std::to_string(fwmark_));
    for (const auto& [pub, p] : peers_) {
        line("public_key", base::hexEncode(pub));
        secretLine("preshared_key", p->secrets.presharedKey);
        line("protocol_version", "1");
        if (p->endpoint) line("endpoint", p->endpoint->dstToString());
        std::int64_t secs = 0, nsecs = 0;
        if (p->lastHandshake) {
            auto since = p->lastHandshake->time_since_epoch();
            // Rounding down keeps nsecs from going negative even before the epoch: 5.25 s gives 5
            // and 250000000, -0.25 s gives -1 and 750000000. A peer without a handshake reports 0
            // and 0.
            auto s = std::chrono::floor<std::chrono::seconds>(since);
            secs = s.count();
            nsecs = std::chrono::duration_cast<std::chrono::nanoseconds>(since - s).count();
        }
        // The handshake times and byte counters are for reporting: setPeerLine does not know these
        // keys and would refuse them.
        line("last_handshake_time_sec", std::to_string(secs));
        line("last_handshake_time_nsec", std::to_string(nsecs));
        line("tx_bytes", std::to_string(p->txBytes));
        line("rx_bytes", std::to_string(p->rxBytes));
        line("persistent_keepalive_interval", std::to_string(p->persistentKeepaliveInterval));
        for (const auto& prefix : routes_.prefixesOf(p.get())) line("allowed_ip", prefix.string());
    }
    return out;
}

}  // namespace wg
