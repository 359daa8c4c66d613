#include "protocol/wire.h"

#include <cstring>

size_t BuildInfoRequest(uint8_t* buffer) {
  static const uint8_t payload[9] = {0x01, 0x00, 's', '_', 'n', 'a', 'm', 'e', 0};
  std::memcpy(buffer, payload, sizeof payload);
  return sizeof payload;
}
