#include "node/placement/placer.h"

#include <utility>

namespace cuebolt::node {

Placer::Placer(Deps d) : d_(std::move(d)) {}

}  // namespace cuebolt::node
