#pragma once
// The origin's tests of a job's source file live with the other node-wide file
// helpers; the hash request and the hashing read them from here too.
#include "node/common/source.h"
