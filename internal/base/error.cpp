#include "base/error.h"

#include <boost/stacktrace.hpp>
#include <sstream>

namespace cuebolt {

std::string errorText(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->text();
  return e.what();
}

std::string errorText(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return errorText(ex);
  } catch (...) {
    return "unknown error";
  }
}

bool errorIs(const std::exception_ptr& e, const ErrorId& id) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const Error& err) {
    return err.is(id) || errorIs(err.cause(), id);
  } catch (...) {
    return false;
  }
}

std::string stackTrace() {
  std::ostringstream out;
  out << boost::stacktrace::stacktrace();
  return out.str();
}

}  // namespace cuebolt
