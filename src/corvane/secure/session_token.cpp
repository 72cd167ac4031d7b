// The session token's three sources: a file, a variable, the keychain tool as a child process.
#include "corvane/secure/session_token.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/crypto.h"
#include "base/file.h"
#include "corvane/secure/secret_text.h"

extern char** environ;

namespace corvane {

namespace {

// A token is at most 256 bytes; a session file is refused well before it could be anything else.
constexpr std::size_t maxSessionFileSize = 4096;

base::error signInFirst() { return base::error("sign in to the Corvane app first"); }

std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

struct fd {
    int v = -1;
    ~fd() { reset(); }
    void reset() {
        if (v >= 0) ::close(v);
        v = -1;
    }
};

// Runs the tool with stdin empty and stderr discarded; its stdout when it exits with status 0.
base::result<std::string> runTool(const std::string& tool, const std::vector<std::string>& args) {
    fd readEnd, writeEnd;
    int p[2];
    if (::pipe(p) != 0) return base::fail(std::error_code(errno, std::system_category()));
    readEnd.v = p[0];
    writeEnd.v = p[1];
    // Neither end may leak into the child beyond its standard output (pipe2 is not everywhere).
    for (int end : p) ::fcntl(end, F_SETFD, FD_CLOEXEC);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.v, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int err = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    writeEnd.reset();
    if (err != 0) return base::fail(std::error_code(err, std::system_category()));

    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(readEnd.v, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    base::wipe({reinterpret_cast<std::uint8_t*>(buf), sizeof buf});
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::fail("keychain tool failed");
    return out;
}

}  // namespace

tokenSources tokenSourcesFromEnvironment() {
    return {envValue("CORVANE_SESSION_FILE"), envValue("CORVANE_SESSION_TOKEN")};
}

base::result<std::string> sessionToken(const tokenSources& sources) {
    if (!sources.sessionFile.empty()) {
        auto content = base::readSmallFile(sources.sessionFile, maxSessionFileSize);
        if (!content) {
            // A file too large to hold a token is a mistake worth naming, not a missing sign-in.
            if (content.error().code() == std::errc::file_too_large) return std::unexpected(content.error());
            return std::unexpected(signInFirst());
        }
        auto token = trimSpace(*content);
        wipeText(*content);
        return token;
    }
    if (!sources.sessionToken.empty()) return sources.sessionToken;
    auto out = runTool(sources.keychainTool,
                       {"find-generic-password", "-s", std::string(keychainService), "-a", "session", "-w"});
    if (!out) return std::unexpected(signInFirst());
    auto token = trimSpace(*out);
    wipeText(*out);
    return token;
}

base::result<std::string> sessionToken() { return sessionToken(tokenSourcesFromEnvironment()); }

}  // namespace corvane
