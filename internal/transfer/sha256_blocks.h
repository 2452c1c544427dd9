#pragma once
// The block functions behind the Windows build's SHA-256, open to its tests so that
// both ways of hashing are checked against each other on a processor that has both.
#include <cstddef>
#include <cstdint>

namespace cuebolt::transfer::sha256blocks {

// Feeds `blocks` whole 64-byte blocks into the eight chaining words.
void compressPlain(uint32_t h[8], const unsigned char* data, size_t blocks);
// The same through the processor's SHA instructions; call only when the next is true.
void compressShaNi(uint32_t h[8], const unsigned char* data, size_t blocks);
bool hasShaInstructions();

}  // namespace cuebolt::transfer::sha256blocks
