#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/udp.h"

namespace {

// The address as the system's own inet_ntop writes it.
std::string Expected(uint32_t ipNetworkOrder) {
  char text[INET_ADDRSTRLEN];
  in_addr address{};
  address.s_addr = ipNetworkOrder;
  return inet_ntop(AF_INET, &address, text, sizeof text);
}

// Every octet value in every position, and the edges of each width.
TEST(AddressText, WritesEveryAddressAsInetNtopDoes) {
  for (uint32_t octet = 0; octet < 256; ++octet) {
    for (int shift : {0, 8, 16, 24}) {
      uint32_t ip = (octet << shift) | (octet == 7 ? 0 : 0x01010101u & ~(0xFFu << shift));
      ASSERT_EQ(platform::AddressText(ip), Expected(ip)) << ip;
    }
  }
  for (uint32_t ip : {0u, 0xFFFFFFFFu, 0x0A09630Bu, 0x64636463u, 0xC8C7FE0Au}) {
    EXPECT_EQ(platform::AddressText(ip), Expected(ip)) << ip;
  }
  uint32_t seed = 99;
  for (int i = 0; i < 100000; ++i) {
    seed = seed * 1103515245u + 12345u;
    ASSERT_EQ(platform::AddressText(seed), Expected(seed)) << seed;
  }
}

}  // namespace
