// Where a node finds the session token that the companion app issued when the user signed in.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane {

// The companion app's keychain service identifier: the one place it is set.
inline constexpr std::string_view keychainService = "app.corvane.companion";

struct tokenSources {
    std::string sessionFile;   // CORVANE_SESSION_FILE
    std::string sessionToken;  // CORVANE_SESSION_TOKEN
    std::string keychainTool = "/usr/bin/security";
};

// The sources as the environment names them now.
[[nodiscard]] tokenSources tokenSourcesFromEnvironment();

// The first source that is set: the file's content trimmed of white space (a read failure ends the
// search; a file over 4 KiB fails with "read <path>: file larger than 4096 bytes"), the variable's value as it is, or the keychain tool's output trimmed. Fails with "sign in
// to the Corvane app first". Blocks while the keychain tool runs: call it off the event loop.
[[nodiscard]] base::result<std::string> sessionToken(const tokenSources& sources);
[[nodiscard]] base::result<std::string> sessionToken();

}  // namespace corvane
