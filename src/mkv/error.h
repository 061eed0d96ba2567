// Error values of the container readers: an I/O error with a kind and a short message, and Result<T>.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace mkv {

enum class ErrorKind {
  InvalidData,    // the readers' own refusals, each with a fixed short message
  UnexpectedEof,  // a read needed more bytes than the source delivered before its end
  Interrupted,    // a read that should simply be repeated
  Other,          // anything else a source reports
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
};

// An invalid-data error with the given message ("bad element id", "no segment", ...).
inline Error mkv_error(std::string_view message) { return Error{ErrorKind::InvalidData, std::string(message)}; }
inline Error eof_error(std::string_view message = "unexpected end of data") {
  return Error{ErrorKind::UnexpectedEof, std::string(message)};
}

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

}  // namespace mkv
