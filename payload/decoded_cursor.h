// The reader's place in the decoded bytes, which the decoder in use moves
// on when the reader wants more than is readable.
#pragma once

#include <stdint.h>

struct DecodedCursor {
  const unsigned char* at;     // the next byte to read
  const unsigned char* limit;  // the end of what is readable there now
  uint64_t consumed;           // bytes of the payload moved past
};
