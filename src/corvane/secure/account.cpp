// The account request over libcurl's multi interface on one worker thread.
#include "corvane/secure/account.h"

#include <algorithm>
#include <cstdlib>

#include "base/file.h"
#include "corvane/secure/login.h"
#include "corvane/secure/secret_text.h"

namespace corvane {

namespace {

// The answer's body is never read: the status line is the whole answer.
std::size_t dropBody(char*, std::size_t, std::size_t, void*) { return 0; }

// The service was not reached, or said nothing in time: not an answer about the login.
bool unreached(CURLcode result) {
    // Failures outside this list count as a no: a host name that does not resolve falls to the
    // default.
    switch (result) {
        case CURLE_COULDNT_CONNECT: case CURLE_OPERATION_TIMEDOUT: case CURLE_GOT_NOTHING: case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return true;
        default:
            return false;
    }
}

}  // namespace

// One exchange and what must outlive it. It stays on the heap behind a unique_ptr, so `body`,
// which libcurl reads in place, keeps its address when the map takes ownership.
struct sessionChecker::transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string url;
    std::string body;
    std::move_only_function<void(accountAnswer)> done;

    // Must run after the handle has left the multi handle. Both curl calls accept null, so a
    // half-built transfer can be destroyed too.
    ~transfer() {
        wipeText(body);
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
    }
};

sessionChecker::sessionChecker(std::chrono::milliseconds limit) : limit_(limit) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    // Started last, since run() uses `multi_` at once.
    worker_ = std::thread([this] { run(); });
}

sessionChecker::~sessionChecker() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    // Cuts short the worker's poll; a wakeup sent before the poll begins makes that poll return at
    // once, so it is not lost.
    curl_multi_wakeup(multi_);
    worker_.join();
    // The worker has ended, so this thread may touch `running_` and `multi_`. Handles leave the
    // multi handle before their cleanup, and the multi handle goes last.
    for (auto& [easy, t] : running_) curl_multi_remove_handle(multi_, easy);
    running_.clear();
    curl_multi_cleanup(multi_);
}

void sessionChecker::submit(request r) {
    {
        std::lock_guard lock(mu_);
        incoming_.push_back(std::move(r));
    }
    curl_multi_wakeup(multi_);
}

void sessionChecker::run() {
    for (;;) {
        std::vector<request> fresh;
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
            // Takes the whole batch, so file reads and handlers in start() run without the lock
            // and submit() never waits for them.
            fresh.swap(incoming_);
        }
        for (auto& r : fresh) start(std::move(r));
        int active = 0;
        curl_multi_perform(multi_, &active);
        int left = 0;
        // finish() removes the handle, which invalidates `m`; its fields are therefore passed by
        // value and not read afterwards.
        while (CURLMsg* m = curl_multi_info_read(multi_, &left))
            if (m->msg == CURLMSG_DONE) finish(m->easy_handle, m->data.result);
        // Sleeps until socket activity, a libcurl timer or a wakeup, for at most 1000 ms.
        curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
}

void sessionChecker::start(request r) {
    std::string secret;
    if (!r.secretFile.empty()) {
        auto content = base::readFile(r.secretFile);
        if (!content) return r.done(accountAnswer::no);
        secret = trimSpace(*content);
        wipeText(*content);
    }
    auto t = std::make_unique<transfer>();
    t->done = std::move(r.done);
    t->url = r.api + "/relay";
    t->body = encodeLogin({r.pub, r.token});
    wipeText(r.token);
    t->easy = curl_easy_init();
    t->headers = curl_slist_append(t->headers, "Content-Type: application/json");
    // libcurl would wait for a "100 Continue" before larger bodies; never wait.
    t->headers = curl_slist_append(t->headers, "Expect:");
    // Decided by the file's name, not its content: a file holding only blanks still sends the
    // header, with an empty value.
    if (!r.secretFile.empty()) {
        // "Name;" is libcurl's way of sending a header with an empty value.
        std::string header = secret.empty() ? "X-Corvane-Relay-Key;" : "X-Corvane-Relay-Key: " + secret;
        t->headers = curl_slist_append(t->headers, header.c_str());  // curl keeps its own copy
        wipeText(header);
        wipeText(secret);
    }
    if (!t->easy || !t->headers) return t->done(accountAnswer::no);
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    // Covers the whole exchange, connecting included. libcurl takes 0 as no limit.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_.count()));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // the service is local: no proxy from the environment
    // Any other scheme fails inside libcurl with status 0 and an error unreached() does not list,
    // so the answer is no.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, dropBody);
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) return t->done(accountAnswer::no);
    running_.emplace(e, std::move(t));
}

void sessionChecker::finish(CURL* easy, CURLcode result) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // A body cut off by dropBody is a whole answer: the status had arrived.
    bool whole = result == CURLE_OK || result == CURLE_WRITE_ERROR;
    // 200 with a write error is yes; 200 followed by a timeout is no, because a status had
    // arrived; status 0 with a refused connection is silent.
    auto answer = status == 200 && whole ? accountAnswer::yes
                  : status == 0 && unreached(result) ? accountAnswer::silent
                                                     : accountAnswer::no;
    curl_multi_remove_handle(multi_, easy);
    auto it = running_.find(easy);
    if (it == running_.end()) return;
    // Ownership leaves the map first, so the transfer is freed on return, after its handler has
    // been called.
    auto t = std::move(it->second);
    running_.erase(it);
    t->done(answer);
}

sessionChecker& accountService() {
    static sessionChecker checker;
    return checker;
}

asio::awaitable<accountAnswer> relaySession(std::string api, std::string token, std::string pub) {
    const char* secretFile = std::getenv("CORVANE_RELAY_SECRET_FILE");
    // An unset variable becomes an empty name, which sends no key header. The answer is posted
    // back to the awaiting coroutine's executor, so the caller never resumes on the worker thread.
    auto asking = accountService().asyncCheck(std::move(api), std::move(token), std::move(pub),
                                              secretFile ? secretFile : "", asio::use_awaitable);
    co_return co_await std::move(asking);
}

}  // namespace corvane
