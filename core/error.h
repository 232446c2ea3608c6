// Errors are values: an Error carries the innermost message and the context added
// by each caller on the way out; Result<T> is what fallible functions return.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace lumvale {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}

  // The operating-system error behind this one, when there is one.
  static Error from_errno(int errnum, std::string_view what = {});
  static Error from_code(std::error_code code, std::string_view what = {});

  // Adds the context of an outer step ("Failed to read config file"); empty adds nothing.
  Error& add_context(std::string context) & {
    if (!context.empty()) contexts_.push_back(std::move(context));
    return *this;
  }
  Error&& add_context(std::string context) && {
    if (!context.empty()) contexts_.push_back(std::move(context));
    return std::move(*this);
  }

  // The innermost message, without context.
  const std::string& message() const { return message_; }
  // The outermost context, or the message when there is none.
  const std::string& outer() const { return contexts_.empty() ? message_ : contexts_.back(); }
  const std::vector<std::string>& contexts() const { return contexts_; }
  std::error_code code() const { return code_; }

  // "outer: inner: cause"
  std::string display() const {
    std::string out;
    for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
      out += *it;
      out += ": ";
    }
    out += message_;
    return out;
  }

 private:
  std::string message_;
  std::vector<std::string> contexts_;  // innermost first
  std::error_code code_;
};

inline Error Error::from_code(std::error_code code, std::string_view what) {
  std::string msg = code.message();
  if (!what.empty()) msg = std::string(what) + ": " + msg;
  return Error(std::move(msg), code);
}

inline Error Error::from_errno(int errnum, std::string_view what) {
  return from_code(std::error_code(errnum, std::generic_category()), what);
}

// A class rather than an alias so that g++ warns about every dropped result.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace lumvale

#define LV_CONCAT_INNER_(a, b) a##b
#define LV_CONCAT_(a, b) LV_CONCAT_INNER_(a, b)

// Returns the error of `expr`, with `context` added, from the enclosing function.
#define LV_RETURN_IF_ERROR(expr, context)                                      \
  do {                                                                         \
    auto&& lv_result_ = (expr);                                                \
    if (!lv_result_) return ::std::unexpected(::std::move(lv_result_.error()).add_context(context)); \
  } while (0)

// Declares or assigns `lhs` from the value of `expr`, or returns its error with `context`.
#define LV_ASSIGN_OR_RETURN(lhs, expr, context)                                \
  auto LV_CONCAT_(lv_result_, __LINE__) = (expr);                              \
  if (!LV_CONCAT_(lv_result_, __LINE__))                                       \
    return ::std::unexpected(::std::move(LV_CONCAT_(lv_result_, __LINE__).error()).add_context(context)); \
  lhs = ::std::move(*LV_CONCAT_(lv_result_, __LINE__))

// Programmer errors abort; they are never an Error.
#define LV_ASSERT(cond, why)                                                   \
  do {                                                                         \
    if (!(cond)) ::lumvale::detail::assert_failed(#cond, why, __FILE__, __LINE__); \
  } while (0)

namespace lumvale::detail {
[[noreturn]] inline void assert_failed(const char* cond, const char* why, const char* file, int line) {
  std::fprintf(stderr, "assertion failed: %s (%s) at %s:%d\n", cond, why, file, line);
  std::abort();
}
}  // namespace lumvale::detail
