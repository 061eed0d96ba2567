// The one error-as-value shape of the program: a value or an Error, for every operation that can fail in a way its
// caller handles (transport failures, refusals of bad data, files that cannot be made). Exceptions stay inside a
// module; across modules a failure travels as a Result.
//
// Header-only and free of other includes of the project, so that every module may use it (net included).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

enum class ErrorKind {
  InvalidData,    // input refused for what it holds (the container readers' refusals, a bad request)
  UnexpectedEof,  // a read needed more bytes than the source delivered before its end
  Interrupted,    // a read that should simply be repeated
  Transport,      // no answer at all from a peer (connection, TLS or time-out failures)
  Other,          // anything else (a file that could not be made, a system call that failed)
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
};

inline Error invalid_data(std::string_view message) { return Error{ErrorKind::InvalidData, std::string(message)}; }
inline Error eof_error(std::string_view message = "unexpected end of data") {
  return Error{ErrorKind::UnexpectedEof, std::string(message)};
}
inline Error transport_error(std::string_view message) { return Error{ErrorKind::Transport, std::string(message)}; }
inline Error other_error(std::string_view message) { return Error{ErrorKind::Other, std::string(message)}; }

// A value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  Error& error() { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success without a value, or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)), ok_(false) {}
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return err_; }
  Error& error() { return err_; }

 private:
  Error err_;
  bool ok_ = true;
};

}  // namespace base
