#pragma once

#include <exception>
#include <string>
#include <utility>

namespace quobel::util {

// A crash of a task. Code that must crash the calling task (a programming
// error such as reading the configuration before it was loaded) throws this;
// the crash guards (Controller::Go, the read loops, the heartbeat) catch it and
// every other exception, and print the value with MakePanicTrace.
class PanicError : public std::exception {
 public:
  explicit PanicError(std::string value) : value_(std::move(value)) {}
  const char* what() const noexcept override { return value_.c_str(); }
  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

[[noreturn]] inline void Panic(std::string value) { throw PanicError(std::move(value)); }

// The crash value of an exception in its default printed form.
inline std::string PanicValue(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace quobel::util
