// The configuration text: set applies key=value lines in order and stops at the first bad one;
// get writes the state back in the same form.
#include <openssl/crypto.h>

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

std::optional<base::bytes32> parseKey(std::string_view hex) {
    auto k = base::parseKey(hex);
    if (!k) return std::nullopt;
    return *k;
}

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

base::status device::setPrivateKey(const base::bytes32& key) {
    if (isZero(key)) {
        OPENSSL_cleanse(identity_.privateKey.data(), identity_.privateKey.size());
        identity_ = localIdentity{};
    } else {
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
        p->secrets.staticSharedValid = false;
        p->secrets.staticShared = {};
        if (identity_.valid) {
            if (auto ss = base::x25519(identity_.privateKey, pub)) {
                p->secrets.staticShared = *ss;
                p->secrets.staticSharedValid = true;
            }
        }
        // Sessions under the old identity are void.
        wipeKeypairs(*p);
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

peer* device::createPeer(const base::bytes32& key) {
    auto p = std::make_shared<peer>(key);
    if (identity_.valid) {
        if (auto ss = base::x25519(identity_.privateKey, key)) {
            p->secrets.staticShared = *ss;
            p->secrets.staticSharedValid = true;
        }
    }
    peer* raw = p.get();
    peers_.emplace(key, std::move(p));
    return raw;
}

void device::removePeer(peer* p) {
    const base::bytes32 key = p->secrets.publicKey;
    routes_.removePeer(p);
    wipeKeypairs(*p);
    dropHandshakeIndex(*p);
    p->hs.clear();
    std::erase_if(indices_, [&](const auto& e) { return e.second == p; });
    log_.debug(p->name + " - removed");
    dropQueued(*p);
    p->wipeSecrets();
    peers_.erase(key);
    resumeSoon();
}

base::status device::set(std::string_view config) {
    peer* current = nullptr;
    bool ignoring = false;  // lines of a peer that update_only, remove or our own key set aside
    bool created = false;
    while (!config.empty()) {
        auto nl = config.find('\n');
        std::string_view line = config.substr(0, nl);
        config = nl == std::string_view::npos ? std::string_view{} : config.substr(nl + 1);
        if (line.empty()) continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) return base::fail("configuration line without '='");
        std::string_view key = line.substr(0, eq);
        std::string_view value = line.substr(eq + 1);

        if (key == "public_key") {
            auto pub = parseKey(value);
            if (!pub) return base::fail(invalidValue(key));
            current = nullptr;
            ignoring = false;
            created = false;
            if (identity_.valid && *pub == identity_.publicKey) {
                ignoring = true;
                continue;
            }
            if (auto it = peers_.find(*pub); it != peers_.end()) {
                current = it->second.get();
            } else {
                current = createPeer(*pub);
                created = true;
                log_.debug(current->name + " - created");
            }
            continue;
        }

        if (!current && !ignoring) {
            // Device keys.
            if (key == "private_key") {
                auto k = parseKey(value);
                if (!k) return base::fail(invalidValue(key));
                auto r = setPrivateKey(*k);
                OPENSSL_cleanse(k->data(), k->size());
                if (!r) return r;
            } else if (key == "listen_port") {
                auto port = parseNumber<std::uint16_t>(value);
                if (!port) return base::fail(invalidValue(key));
                if (auto r = setListenPort(*port); !r) return r;
            } else if (key == "fwmark") {
                auto mark = parseNumber<std::uint32_t>(value);
                if (!mark) return base::fail(invalidValue(key));
                fwmark_ = *mark;
                if (auto r = bind_.setMark(*mark); !r) return r;
            } else if (key == "replace_peers") {
                if (value != "true") return base::fail(invalidValue(key));
                while (!peers_.empty()) removePeer(peers_.begin()->second.get());
            } else {
                return base::fail("unknown device key " + std::string(key));
            }
            continue;
        }

        // Peer keys. Values are checked even for a peer that is being ignored.
        if (key == "update_only") {
            if (value != "true") return base::fail(invalidValue(key));
            if (created && current) {
                removePeer(current);
                current = nullptr;
                ignoring = true;
            }
        } else if (key == "remove") {
            if (value != "true") return base::fail(invalidValue(key));
            if (current) removePeer(current);
            current = nullptr;
            ignoring = true;
        } else if (key == "preshared_key") {
            auto k = parseKey(value);
            if (!k) return base::fail(invalidValue(key));
            if (current) current->secrets.presharedKey = *k;
            OPENSSL_cleanse(k->data(), k->size());
        } else if (key == "endpoint") {
            auto ep = bind_.parseEndpoint(value);
            if (!ep) return base::fail(ep.error());
            if (current) current->endpoint = *ep;
        } else if (key == "persistent_keepalive_interval") {
            auto secs = parseNumber<std::uint16_t>(value);
            if (!secs) return base::fail(invalidValue(key));
            if (current) {
                bool wasOff = current->persistentKeepaliveInterval == 0;
                current->persistentKeepaliveInterval = *secs;
                if (*secs == 0) current->persistentKeepaliveAt.reset();
                if (wasOff && *secs != 0 && up_) sendKeepalive(*current);
            }
        } else if (key == "replace_allowed_ips") {
            if (value != "true") return base::fail(invalidValue(key));
            if (current) routes_.removePeer(current);
        } else if (key == "allowed_ip") {
            auto prefix = ipPrefix::parse(value);
            if (!prefix) return base::fail(invalidValue(key));
            if (current) routes_.insert(*prefix, current);
        } else if (key == "protocol_version") {
            if (value != "1") return base::fail(invalidValue(key));
        } else {
            return base::fail("unknown peer key " + std::string(key));
        }
    }
    return {};
}

std::string device::get() const {
    std::string out;
    auto line = [&](std::string_view k, std::string_view v) { out.append(k).append("=").append(v).append("\n"); };
    if (identity_.valid) line("private_key", base::hexEncode(identity_.privateKey));
    if (listenPort_) line("listen_port", std::to_string(listenPort_));
    if (fwmark_) line("fwmark", std::to_string(fwmark_));
    for (const auto& [pub, p] : peers_) {
        line("public_key", base::hexEncode(pub));
        line("preshared_key", base::hexEncode(p->secrets.presharedKey));
        line("protocol_version", "1");
        if (p->endpoint) line("endpoint", p->endpoint->dstToString());
        std::int64_t secs = 0, nsecs = 0;
        if (p->lastHandshake) {
            auto since = p->lastHandshake->time_since_epoch();
            auto s = std::chrono::floor<std::chrono::seconds>(since);
            secs = s.count();
            nsecs = std::chrono::duration_cast<std::chrono::nanoseconds>(since - s).count();
        }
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
