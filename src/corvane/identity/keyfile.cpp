// The key file: its exact layout, its tolerant reading, and creating it with private modes.
#include "corvane/identity/keyfile.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "base/core_dumps.h"
#include "base/crypto.h"
#include "base/file.h"

namespace corvane {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// The JSON library's own messages quote the bytes it read last, which in a key file are the keys
// themselves; ours say where the text went wrong and nothing of what it holds.
std::string jsonMessage(const nlohmann::json::parse_error& e, std::string_view text) {
    if (e.byte > text.size()) return "unexpected end of JSON input";
    return "invalid JSON at byte " + std::to_string(e.byte);
}

// A key file is 161 bytes; a larger one is read only so far, for a clear error.
constexpr std::size_t maxKeyFileSize = 64 * 1024;

std::string parentDirectory(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::string encodeKeyFile(const keyFile& record) {
    return "{\n  \"private\": \"" + record.privateKey + "\",\n  \"psk\": \"" + record.psk + "\"\n}\n";
}

base::result<keyFile> decodeKeyFile(std::string_view text) {
    nlohmann::ordered_json doc;
    try {
        doc = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        return base::fail(jsonMessage(e, text));
    } catch (const nlohmann::json::exception&) {
        return base::fail("invalid JSON");
    }
    keyFile record;
    if (doc.is_null()) return record;
    if (!doc.is_object()) return base::fail("cannot decode " + std::string(doc.type_name()) + " into a key file");
    // In document order, so that of two spellings of one key the later one wins.
    for (const auto& [name, value] : doc.items()) {
        bool isPrivate = equalFold(name, "private");
        if (!isPrivate && !equalFold(name, "psk")) continue;
        if (value.is_null()) continue;
        // Named as we spell the field, not as the file does.
        const char* field = isPrivate ? "private" : "psk";
        if (!value.is_string())
            return base::fail("cannot decode " + std::string(value.type_name()) + " into " + field + " (want a string)");
        (isPrivate ? record.privateKey : record.psk) = value.get<std::string>();
    }
    return record;
}

loadOrCreateResult loadOrCreateKey(const std::string& path) {
    base::disableCoreDumps();  // the keys are about to be in memory
    auto text = base::readSmallFile(path, maxKeyFileSize);
    if (!text) {
        if (text.error().code() != std::errc::no_such_file_or_directory) return {std::unexpected(text.error()), false};
        key priv{base::randomKey()};
        key psk{base::randomKey()};
        std::string contents = encodeKeyFile({priv.string(), psk.string()});
        if (auto dir = base::makeDirectories(parentDirectory(path), 0700); !dir)
            return {std::unexpected(dir.error()), false};
        // Written beside the path and renamed into place: a link planted at the path is replaced,
        // never followed, and a crash leaves no half-written key file.
        auto written = base::replaceFile(path, contents, 0600);
        base::wipe({reinterpret_cast<std::uint8_t*>(contents.data()), contents.size()});
        if (!written)
            return {std::unexpected(written.error()), true};
        return {loadedKeys{priv, psk, true}, true};
    }
    auto record = decodeKeyFile(*text);
    if (!record) return {std::unexpected(base::wrap(path, record.error())), false};
    auto priv = parseKey(record->privateKey);
    if (!priv) return {std::unexpected(base::wrap(path + ": private", priv.error())), false};
    auto psk = parseKey(record->psk);
    if (!psk) return {std::unexpected(base::wrap(path + ": psk", psk.error())), false};
    return {loadedKeys{*priv, *psk, false}, false};
}

}  // namespace corvane
