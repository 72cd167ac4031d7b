// The account service URL check, on libcurl's own URL parser: what is checked is what curl connects to.
#include "corvane/secure/auth_url.h"

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string_view>

namespace corvane {

namespace {

constexpr std::string_view loopbackPrefix = "http://127.0.0.1:";

struct urlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using urlHandle = std::unique_ptr<CURLU, urlDeleter>;

// One part of the parsed URL, or nothing when the URL has none.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(u, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

bool plainBytes(std::string_view s) {
    for (unsigned char ch : s)
        if (ch <= 0x20 || ch >= 0x7f || ch == '\\') return false;
    return true;
}

}  // namespace

base::status checkAccountServiceUrl(const std::string& api) {
    auto refused = [] { return base::fail("auth API must be loopback"); };
    if (!api.starts_with(loopbackPrefix) || !plainBytes(api)) return refused();
    // The authority ends at the first '/', '?' or '#'; percent-encoding inside it is not for us.
    auto authorityEnd = api.find_first_of("/?#", std::string_view("http://").size());
    auto authority = std::string_view(api).substr(0, authorityEnd);
    if (authority.find('%') != std::string_view::npos || authority.find('@') != std::string_view::npos) return refused();

    urlHandle u(curl_url());
    if (!u) return refused();
    std::string request = api + "/relay";
    if (curl_url_set(u.get(), CURLUPART_URL, request.c_str(), 0) != CURLUE_OK) return refused();
    auto scheme = part(u.get(), CURLUPART_SCHEME);
    auto host = part(u.get(), CURLUPART_HOST);
    auto port = part(u.get(), CURLUPART_PORT);
    if (scheme != "http" || host != "127.0.0.1" || !port) return refused();
    for (auto p : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_ZONEID, CURLUPART_QUERY,
                   CURLUPART_FRAGMENT})
        if (part(u.get(), p)) return refused();
    return {};
}

}  // namespace corvane
