// A wire between two network interfaces that delays, drops and rate-limits packets: every
// Ethernet frame that arrives on one side leaves on the other after the one-way delay, once
// the link's rate lets it out, unless the loss draw drops it or the queue is full. Both
// directions alike, each on a thread of its own. This kernel has no netem: the packet rig
// (bench/packet_rig.h) joins two network namespaces through this relay in a third.
//   packet_relay IF_A IF_B --delay-us N [--rate-bps N] [--loss P] [--queue-us N]
//                [--seed S] [--seconds N] [--count-file FILE]
// Runs until killed (or for --seconds); prints "relay ready" once both sides are open, and
// at the end per direction what it passed and dropped; with --count-file it keeps there the
// number of TCP connections side A opened (SYNs seen).
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::chrono::microseconds delay{0};
  double rateBitsPerSecond = 0;  // 0: no limit
  double loss = 0;               // 0 to 1, per packet
  // A router's buffer: a frame that would wait longer than this for the link is dropped.
  std::chrono::microseconds queue{100'000};
  uint32_t seed = 1;
};

std::atomic<bool> stopping{false};

int OpenRaw(const char* name) {
  int fd = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  if (fd < 0) {
    std::perror("socket(AF_PACKET)");
    std::exit(2);
  }
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = static_cast<int>(if_nametoindex(name));
  if (addr.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "packet_relay: cannot bind to %s\n", name);
    std::exit(2);
  }
  // Frames addressed to the far side's MAC arrive too, as a wire would pass them.
  packet_mreq mreq{};
  mreq.mr_ifindex = addr.sll_ifindex;
  mreq.mr_type = PACKET_MR_PROMISC;
  ::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mreq, sizeof mreq);
  int buffer = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  return fd;
}

struct Stats {
  std::atomic<uint64_t> passed{0}, lost{0}, overflowed{0}, bytes{0}, connections{0};
};

// A TCP segment that opens a connection (SYN without ACK) in an IPv4 Ethernet frame: its
// source port and initial sequence number, which a SYN sent again repeats.
std::optional<uint64_t> OpenedConnection(const unsigned char* f, size_t n) {
  if (n < 14 + 20 || f[12] != 0x08 || f[13] != 0x00) return std::nullopt;
  const size_t ip = 14, ihl = static_cast<size_t>(f[ip] & 0x0F) * 4;
  if (f[ip + 9] != 6 || n < ip + ihl + 14) return std::nullopt;
  const unsigned char* tcp = f + ip + ihl;
  const unsigned char flags = tcp[13];
  if (!(flags & 0x02) || (flags & 0x10)) return std::nullopt;
  uint64_t key = (static_cast<uint64_t>(tcp[0]) << 40) | (static_cast<uint64_t>(tcp[1]) << 32);
  for (int i = 4; i < 8; ++i) key |= static_cast<uint64_t>(tcp[i]) << (8 * (7 - i));
  return key;
}

// Frames from `in` leave on `out`.
void Direction(int in, int out, const Options& o, uint32_t seed, Stats& stats) {
  struct Frame {
    Clock::time_point due;
    std::vector<unsigned char> bytes;
  };
  std::deque<Frame> queue;
  std::set<uint64_t> connections;  // opened so far (a SYN sent again is the same one)
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> draw(0, 1);
  Clock::time_point linkFree = Clock::now();  // when the link has sent what it holds
  std::vector<unsigned char> buffer(65536 + 64);
  while (!stopping.load(std::memory_order_relaxed)) {
    auto now = Clock::now();
    while (!queue.empty() && queue.front().due <= now) {
      Frame& f = queue.front();
      if (::send(out, f.bytes.data(), f.bytes.size(), 0) >= 0) {
        stats.passed.fetch_add(1, std::memory_order_relaxed);
        stats.bytes.fetch_add(f.bytes.size(), std::memory_order_relaxed);
      }
      queue.pop_front();
    }
    timespec wait{0, 50'000'000};
    if (!queue.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(queue.front().due - now);
      wait = {static_cast<time_t>(left.count() / 1'000'000'000), left.count() % 1'000'000'000};
    }
    pollfd p{in, POLLIN, 0};
    if (::ppoll(&p, 1, &wait, nullptr) <= 0) continue;
    for (;;) {
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(in, buffer.data(), buffer.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) break;
      if (from.sll_pkttype == PACKET_OUTGOING) continue;  // what this relay sent itself
      if (auto opened = OpenedConnection(buffer.data(), static_cast<size_t>(n)))
        if (connections.insert(*opened).second)
          stats.connections.fetch_add(1, std::memory_order_relaxed);
      if (o.loss > 0 && draw(random) < o.loss) {
        stats.lost.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      const auto arrived = Clock::now();
      if (linkFree - arrived > o.queue) {
        stats.overflowed.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // The link sends one frame after the other at its rate; the delay runs from the
      // frame's last bit.
      auto start = std::max(arrived, linkFree);
      if (o.rateBitsPerSecond > 0) {
        const double seconds = static_cast<double>(n + 24) * 8 / o.rateBitsPerSecond;
        linkFree = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(seconds));
      } else {
        linkFree = arrived;
      }
      queue.push_back({linkFree + o.delay, {buffer.begin(), buffer.begin() + n}});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: packet_relay IF_A IF_B --delay-us N [--rate-bps N] [--loss P] "
                 "[--queue-us N] [--seed S] [--seconds N]\n");
    return 2;
  }
  Options o;
  double seconds = 0;
  std::string countFile;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--delay-us") o.delay = std::chrono::microseconds(std::atoll(value));
    if (name == "--rate-bps") o.rateBitsPerSecond = std::atof(value);
    if (name == "--loss") o.loss = std::atof(value);
    if (name == "--queue-us") o.queue = std::chrono::microseconds(std::atoll(value));
    if (name == "--seed") o.seed = static_cast<uint32_t>(std::atoll(value));
    if (name == "--seconds") seconds = std::atof(value);
    if (name == "--count-file") countFile = value;
  }
  signal(SIGTERM, [](int) { stopping = true; });
  signal(SIGINT, [](int) { stopping = true; });
  const int a = OpenRaw(argv[1]), b = OpenRaw(argv[2]);
  std::printf("relay ready\n");  // the rig waits for this line
  std::fflush(stdout);
  Stats ab, ba;
  std::thread forth([&] { Direction(a, b, o, o.seed, ab); });
  std::thread back([&] { Direction(b, a, o, o.seed * 7919 + 1, ba); });
  const auto started = Clock::now();
  while (!stopping) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!countFile.empty()) {
      // Connections opened from side A so far (a SYN sent again counts once), for
      // the benchmark to read between runs; written whole and renamed into place.
      const std::string temp = countFile + ".new";
      if (FILE* f = std::fopen(temp.c_str(), "w")) {
        std::fprintf(f, "%llu\n", static_cast<unsigned long long>(ab.connections.load()));
        std::fclose(f);
        std::rename(temp.c_str(), countFile.c_str());
      }
    }
    if (seconds > 0 && Clock::now() - started > std::chrono::duration<double>(seconds)) break;
  }
  stopping = true;
  forth.join();
  back.join();
  for (auto [name, s] : {std::pair{"a->b", &ab}, std::pair{"b->a", &ba}})
    std::printf("%s: %llu frames (%llu bytes) passed, %llu lost, %llu over the queue\n", name,
                static_cast<unsigned long long>(s->passed.load()),
                static_cast<unsigned long long>(s->bytes.load()),
                static_cast<unsigned long long>(s->lost.load()),
                static_cast<unsigned long long>(s->overflowed.load()));
  return 0;
}
