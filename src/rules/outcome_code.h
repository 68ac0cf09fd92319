// One byte per pair: 3 * level index + (outcome + 1); an overall tie of an
// L-rule hierarchy is 3L + 1. The largest tie code that fits a byte is
// 3 * 84 + 1 = 253, hence the 84-rule limit.
#ifndef KORVAT_OUTCOME_CODE_H
#define KORVAT_OUTCOME_CODE_H

#include <cstdint>

#include "../schema/schema.h"

namespace korvat {

const int kMaxCompactRules = limits::kMaxCompactRules;

inline uint8_t encode_outcome(int level, int outcome) {
  return static_cast<uint8_t>(3 * level + outcome + 1);
}

// Any byte decodes: 254 gives +1 and 255 gives -1 although they are never written.
inline int decode_outcome(uint8_t code) { return static_cast<int>(code % 3) - 1; }

inline int decode_level(uint8_t code) { return static_cast<int>(code / 3); }

}  // namespace korvat

#endif
