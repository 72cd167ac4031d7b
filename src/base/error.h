// The error value every fallible operation returns: a message and an optional wrapped cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <system_error>

namespace base {

class error {
public:
    explicit error(std::string message) : message_(std::move(message)) {}
    // A platform error, passed on with the platform's own text.
    explicit error(std::error_code code) : message_(code.message()), code_(code) {}
    // A platform error with a text of our own that names what failed.
    error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}

    // The whole text: a wrapped error reads "context: " followed by its cause's text.
    [[nodiscard]] const std::string& message() const { return message_; }
    [[nodiscard]] const error* cause() const { return cause_.get(); }
    // The platform code of this error or of the innermost wrapped one, if any.
    [[nodiscard]] std::error_code code() const { return cause_ ? cause_->code() : code_; }

    friend error wrap(std::string_view context, error cause);

private:
    std::string message_;
    std::error_code code_;
    std::shared_ptr<const error> cause_;
};

// "context: cause", keeping the cause for inspection.
[[nodiscard]] inline error wrap(std::string_view context, error cause) {
    error e(std::string(context) + ": " + cause.message());
    e.cause_ = std::make_shared<const error>(std::move(cause));
    return e;
}

template <class T>
using result = std::expected<T, error>;
using status = std::expected<void, error>;

[[nodiscard]] inline std::unexpected<error> fail(std::string message) {
    return std::unexpected(error(std::move(message)));
}
[[nodiscard]] inline std::unexpected<error> fail(std::error_code code) {
    return std::unexpected(error(code));
}
[[nodiscard]] inline std::unexpected<error> fail(error e) { return std::unexpected(std::move(e)); }

}  // namespace base
