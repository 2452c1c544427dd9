#include "base/ids.h"

#include <openssl/rand.h>

#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace cuebolt {

std::string randomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1) throw Error("random source failed");
  return hexEncode(buf.data(), buf.size());
}

}  // namespace cuebolt
