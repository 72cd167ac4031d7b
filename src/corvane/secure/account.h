// The account request: asks the local account service whether a node's session token is valid for
// its key. Requests run on a thread of their own through libcurl's multi interface, many at once, so
// a slow or stalled service never holds up the event loop or the other requests.
#pragma once

#include <asio.hpp>

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace corvane {

inline constexpr std::chrono::milliseconds accountRequestLimit{5000};

// What the account service said about a login: yes (200), no (any other answer, or a request that
// could not be made), or nothing at all (it could not be reached, or did not answer in time).
enum class accountAnswer { yes, no, silent };

class sessionChecker {
public:
    // `limit` bounds each whole exchange.
    explicit sessionChecker(std::chrono::milliseconds limit = accountRequestLimit);
    ~sessionChecker();  // requests still open are dropped without an answer
    sessionChecker(const sessionChecker&) = delete;
    sessionChecker& operator=(const sessionChecker&) = delete;

    // POST api + "/relay" with the login record {"public":pub,"token":token} as JSON; completes with
    // yes exactly when the service answers 200 within the limit, silent when no connection could be
    // made or no answer came within the limit, no otherwise. When `secretFile` is not empty, its
    // content, trimmed, goes in the header X-Corvane-Relay-Key; a file that cannot be read answers
    // no without a request. Redirects are answers, not followed. The handler runs on its own
    // executor, which is kept busy until then.
    template <class Token>
    auto asyncCheck(std::string api, std::string token, std::string pub, std::string secretFile, Token&& t) {
        return asio::async_initiate<Token, void(accountAnswer)>(
            [this](auto handler, std::string api, std::string token, std::string pub, std::string secretFile) {
                auto work = asio::make_work_guard(asio::get_associated_executor(handler));
                submit({std::move(api), std::move(token), std::move(pub), std::move(secretFile),
                        [h = std::move(handler), work = std::move(work)](accountAnswer a) mutable {
                            auto ex = work.get_executor();
                            asio::post(ex, [h = std::move(h), a]() mutable { std::move(h)(a); });
                            work.reset();
                        }});
            },
            t, std::move(api), std::move(token), std::move(pub), std::move(secretFile));
    }

private:
    struct request {
        std::string api, token, pub, secretFile;
        std::move_only_function<void(accountAnswer)> done;
    };
    struct transfer;

    void submit(request r);
    void run();
    void start(request r);
    void finish(CURL* easy, CURLcode result);

    std::chrono::milliseconds limit_;
    CURLM* multi_;
    std::mutex mu_;
    std::vector<request> incoming_;  // guarded by mu_
    bool stopping_ = false;          // guarded by mu_
    std::unordered_map<CURL*, std::unique_ptr<transfer>> running_;  // worker thread only
    std::thread worker_;
};

// The process's checker, started on first use.
[[nodiscard]] sessionChecker& accountService();

// True when the account service at `api` authorises the login; reads CORVANE_RELAY_SECRET_FILE afresh.
[[nodiscard]] asio::awaitable<accountAnswer> relaySession(std::string api, std::string token, std::string pub);

}  // namespace corvane
