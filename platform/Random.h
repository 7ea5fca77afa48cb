// 32 random bits from a process-local generator seeded once (in place of GUID creation).
#pragma once

#include <cstdint>

namespace tarv {
uint32_t Random32();
}  // namespace tarv
