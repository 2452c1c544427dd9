/*
 * Recognises a full disk by unwrapping a failure cause by cause, outermost first, testing error
 * codes and message wording.
 */
#include "node/receive/receive.h"

#include <system_error>

#include "base/error.h"
#include "base/text.h"

namespace cuebolt::node {
namespace {

bool textSaysFull(std::string t) {
  // Lets "No space left on device" match the lowercase phrases below.
  t = toLowerASCII(t);
  return t.find("no space left") != std::string::npos || t.find("not enough space") != std::string::npos ||
         t.find("disk is full") != std::string::npos;
}

}  // namespace

bool isDiskFull(const std::exception_ptr& e) {
  for (std::exception_ptr cur = e; cur;) {
    try {
      std::rethrow_exception(cur);
    } catch (const std::system_error& se) {
      // Settles the answer either way: the walk goes deeper only through Error.
      return se.code() == std::errc::no_space_on_device || textSaysFull(se.what());
    } catch (const Error& err) {
      if (textSaysFull(err.text())) return true;
      // A null cause ends the loop, giving false.
      cur = err.cause();
    } catch (const std::exception& ex) {
      return textSaysFull(ex.what());
    } catch (...) {
      return false;
    }
  }
  return false;
}

}  // namespace cuebolt::node
