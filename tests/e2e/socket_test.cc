// The UDP socket's buffers: what the master asks the kernel for, what it
// says when it gets less, and that datagrams the kernel drops unread are
// counted where the operator looks.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <string>

#include "e2e/harness.h"

namespace {

constexpr long ASKED = 16L << 20;

const char* const CONFIG = "DEFAULT_PORT: {port}\nRCV_BUFFER: 32768\n";

// A number the master shows as `"key":N` or `key: N`; -1 when absent.
long Figure(const std::string& text, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) return -1;
  return std::stol(match[1]);
}

long ReceiveBuffer(Master& master) {
  return Figure(RunProgram(KALVORN_CTL_BINARY, {"status"}, master.Folder(), 30000).output,
                "receive buffer: (\\d+) bytes");
}

long SystemCap() {
  long cap = -1;
  std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
  return cap;
}

TEST(Socket, ABurstBeyondTheReceiveBufferIsCountedAsDroppedByTheKernel) {
  Master master(CONFIG);
  ASSERT_TRUE(WaitServing(master, 30000));
  long buffer = ReceiveBuffer(master);
  // RCV_BUFFER can only ask for more than the default, never for less.
  ASSERT_GE(buffer, 212992);
  EXPECT_TRUE(master.WaitForFile("log2.txt", "UDP receive buffer set to " + std::to_string(buffer) + " bytes"));
  if (buffer < ASKED) {
    EXPECT_EQ(buffer, SystemCap()) << "the cap is all an unprivileged master gets";
  }

  std::string before = Ctl(master, {"stats", "--json"}, 30000).output;
  long received = Figure(before, "\"datagrams\":(\\d+)");
  long kernel = Figure(before, "\"kernel_dropped\":(\\d+)");
  ASSERT_EQ(kernel, 0) << before;

  // With the master stopped nothing is read, so three buffers' worth of
  // datagrams must overflow it, however large the kernel made it (it
  // counts about twice the bytes it was asked for, overhead included).
  constexpr size_t SIZE = 2000;
  const long sent = 3 * 2 * buffer / static_cast<long>(SIZE) + 1000;
  master.Signal(SIGSTOP);
  {
    UdpPeer flooder;
    std::vector<uint8_t> junk(SIZE, 0xEE);
    for (long i = 0; i < sent; ++i) flooder.Send(master.port(), junk);
  }
  master.Signal(SIGCONT);

  // Every datagram sent was either read or dropped by the kernel: once the
  // master has drained its buffer the two add up to what was sent.
  std::string after;
  long accounted = 0;
  for (int tries = 0; tries < 600 && accounted < sent; ++tries) {
    after = Ctl(master, {"stats", "--json"}, 30000).output;
    accounted = Figure(after, "\"datagrams\":(\\d+)") - received + Figure(after, "\"kernel_dropped\":(\\d+)");
    if (accounted < sent) usleep(50000);
  }
  EXPECT_EQ(accounted, sent) << after;
  long dropped = Figure(after, "\"kernel_dropped\":(\\d+)");
  EXPECT_GT(dropped, 0);

  // The same count in s, the metrics and the status page's history.
  master.Consume();
  master.Type("s\r");
  EXPECT_TRUE(master.WaitFor(std::to_string(buffer) + " bytes receive buffer"));
  EXPECT_TRUE(master.WaitFor(std::to_string(dropped) + " datagrams dropped by the kernel"));
  std::string metrics = RunProgram(KALVORN_CTL_BINARY, {"stats", "--prometheus"}, master.Folder(), 30000).output;
  EXPECT_EQ(Figure(metrics, "\nkalvorn_kernel_dropped_datagrams_total (\\d+)\n"), dropped) << metrics;
  EXPECT_EQ(Figure(metrics, "\nkalvorn_receive_buffer_bytes (\\d+)\n"), buffer);
  EXPECT_NE(metrics.find("# TYPE kalvorn_kernel_dropped_datagrams_total counter\n"), std::string::npos);
}

TEST(Socket, ABufferSmallerThanAskedIsSaidOnceOnStandardError) {
  Master::nextWithoutNetAdmin = true;
  Master master(CONFIG, {}, Input::DevNull);
  ASSERT_TRUE(WaitServing(master, 30000));
  long buffer = ReceiveBuffer(master);
  if (buffer >= ASKED) GTEST_SKIP() << "net.core.rmem_max lets any process have " << ASKED << " bytes here";
  EXPECT_EQ(buffer, SystemCap());
  std::string said = "kalvorn: the system granted a UDP receive buffer of " + std::to_string(buffer) +
                     " bytes, not the 16777216 asked";
  std::string output = master.Output();
  ASSERT_NE(output.find(said), std::string::npos) << output;
  EXPECT_EQ(output.find(said, output.find(said) + 1), std::string::npos) << "said once";
  EXPECT_NE(output.find("sysctl -w net.core.rmem_max=16777216"), std::string::npos);
  EXPECT_TRUE(master.WaitForFile(
      "log2.txt", "UDP receive buffer set to " + std::to_string(buffer) + " bytes, less than the 16777216 asked"));
}

}  // namespace
