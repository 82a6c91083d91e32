// Shared inside the base layer.
#pragma once

#include <cstdint>

// The configured CPU count (cached after the first non-zero reading).
int32_t moxSocConfiguredCpus();
