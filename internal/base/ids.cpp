/*
 * Turns random bytes into hex text, two characters for each byte.
 */
#include "base/ids.h"

#include "base/crypto.h"
#include "base/text.h"

namespace cuebolt {

std::string randomHex(size_t bytes) {
  std::string buf = crypto::randomBytes(bytes);
  return hexEncode(buf.data(), buf.size());
}

}  // namespace cuebolt
