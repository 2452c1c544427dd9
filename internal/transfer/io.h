#pragma once
// The reader and writer contracts the byte movers share. Failures are thrown as
// Error; a reader returns 0 only at the end of its data.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace cuebolt::transfer {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into p; 0 means the end of the data. Throws on failure.
  virtual size_t read(char* p, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all n bytes or throws.
  virtual void write(const char* p, size_t n) = 0;
};

// Told the number of bytes done so far (the total, not the bytes of one step).
using Progress = std::function<void(int64_t)>;

}  // namespace cuebolt::transfer
