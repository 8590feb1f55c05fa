// The G.711 tables of the raw PCM engine, for handlers that code u-law or
// A-law bytes themselves.
#ifndef WYN_PCM_H
#define WYN_PCM_H

#include "wyn.h"

#include <array>
#include <cstddef>
#include <cstdint>

// Byte to signed 16-bit linear value.
extern std::array<int16_t, 256> const vek_ulaw_decode;
extern std::array<int16_t, 256> const vek_alaw_decode;
// 14-bit linear value + 8192 to a u-law byte; 13-bit linear value + 4096 to an A-law byte.
extern std::array<uint8_t, 16384> const vek_ulaw_encode;
extern std::array<uint8_t, 8192> const vek_alaw_encode;

#endif
