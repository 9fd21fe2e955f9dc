#pragma once
// The packet rig: a client and a server in network namespaces of their own, joined through a
// third by bench/packet_relay, which delays, drops and rate-limits every packet (this kernel
// has no netem). The client is 10.231.N.1, the server 10.231.N.2, on one Ethernet segment
// whose wire is the relay; offloads are off so that the relay sees real frames. Needs root
// (namespaces, veth); everything is removed again when the rig goes.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "hotlaunch/ports/testing/temp_dir.h"
#include "support/process.h"

namespace hotlaunch::bench {

struct LinkProfile {
  std::string name;
  int roundTripMs = 0;
  double rateMbit = 0;  // each direction; 0: no limit
  double lossPercent = 0;
};

class PacketRig {
 public:
  explicit PacketRig(const LinkProfile& link) {
    try {
      Make(link);
    } catch (...) {
      Remove();
      throw;
    }
  }
  ~PacketRig() { Remove(); }
  PacketRig(const PacketRig&) = delete;
  PacketRig& operator=(const PacketRig&) = delete;

  std::string ServerAddress() const { return subnet_ + "2"; }
  // Put before a command to run it on the client's side.
  std::string OnClient() const { return In('c'); }
  // TCP connections the client opened so far, as the relay saw them (SYNs; one sent again
  // counts once). It is a moment behind: the relay writes it every 50 ms.
  double ConnectionsSoFar() const {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    std::ifstream in(dir_.path() / "syns");
    double n = 0;
    in >> n;
    return n;
  }
  // What the relay printed when it stopped: the frames it passed and dropped.
  std::string RelayReport() {
    relay_.reset();
    return testsupport::WaitForFile((dir_.path() / "relay.out").string(), 2);
  }
  // Runs `make` with this thread inside the server's namespace, so that what it starts (a
  // server) lives there.
  template <class F>
  auto InServer(F&& make) {
    const int home = ::open("/proc/self/ns/net", O_RDONLY);
    const int there = ::open(("/run/netns/" + Ns('s')).c_str(), O_RDONLY);
    if (home < 0 || there < 0 || ::setns(there, CLONE_NEWNET) != 0)
      throw std::runtime_error("packet rig: cannot enter the server's namespace");
    ::close(there);
    struct Back {
      int fd;
      ~Back() {
        ::setns(fd, CLONE_NEWNET);
        ::close(fd);
      }
    } back{home};
    return make();
  }

 private:
  void Make(const LinkProfile& link) {
    const std::string n = std::to_string(getpid() % 250);
    id_ = "hl" + n;
    subnet_ = "10.231." + n + ".";
    Sh("ip netns add " + Ns('c') + " && ip netns add " + Ns('r') + " && ip netns add " + Ns('s'));
    made_ = true;
    Sh("ip link add " + Dev("c") + " netns " + Ns('c') + " type veth peer name " + Dev("rc") +
       " netns " + Ns('r'));
    Sh("ip link add " + Dev("s") + " netns " + Ns('s') + " type veth peer name " + Dev("rs") +
       " netns " + Ns('r'));
    for (auto [side, host] : {std::pair{'c', "1"}, std::pair{'s', "2"}}) {
      const std::string dev = Dev(std::string(1, side));
      Sh(In(side) + "ip link set lo up && " + In(side) + "ip addr add " + subnet_ + host +
         "/24 dev " + dev + " && " + In(side) + "ip link set " + dev + " up && " + In(side) +
         "ethtool -K " + dev + " tx off rx off tso off gso off gro off >/dev/null");
    }
    // Static neighbours, as on a real link whose next hop is long known: no ARP round trip
    // through the relay before the first connection.
    const std::string clientMac = Mac('c'), serverMac = Mac('s');
    Sh(In('c') + "ip neigh replace " + subnet_ + "2 lladdr " + serverMac + " dev " + Dev("c") +
       " nud permanent");
    Sh(In('s') + "ip neigh replace " + subnet_ + "1 lladdr " + clientMac + " dev " + Dev("s") +
       " nud permanent");
    for (const char* dev : {"rc", "rs"})
      Sh(In('r') + "ip link set " + Dev(dev) + " up && " + In('r') + "ethtool -K " + Dev(dev) +
         " tx off rx off tso off gso off gro off >/dev/null 2>&1 || true");
    const long oneWayUs = static_cast<long>(link.roundTripMs) * 500;
    char args[200];
    std::snprintf(args, sizeof args, " --delay-us %ld --rate-bps %.0f --loss %.4f", oneWayUs,
                  link.rateMbit * 1e6, link.lossPercent / 100);
    relay_ = std::make_unique<testsupport::BackgroundProcess>(
        In('r') + testsupport::ShellQuote(PACKET_RELAY) + " " + Dev("rc") + " " + Dev("rs") + args +
            " --count-file " + testsupport::ShellQuote((dir_.path() / "syns").string()),
        (dir_.path() / "relay.out").string(), (dir_.path() / "relay.err").string());
    if (testsupport::WaitForFile((dir_.path() / "relay.out").string(), 10).empty())
      throw std::runtime_error("packet rig: the relay did not start");
  }
  void Remove() {
    relay_.reset();
    if (made_)
      testsupport::RunCommand("ip netns del " + Ns('c') + "; ip netns del " + Ns('r') +
                              "; ip netns del " + Ns('s'));
    made_ = false;
  }
  std::string Ns(char side) const { return id_ + side; }
  std::string Mac(char side) const {
    auto r = testsupport::RunCommand(In(side) + "cat /sys/class/net/" + Dev(std::string(1, side)) +
                                     "/address");
    if (r.exitCode != 0 || r.out.size() < 17) throw std::runtime_error("packet rig: no MAC");
    return r.out.substr(0, 17);
  }
  std::string Dev(const std::string& side) const { return id_ + side; }
  std::string In(char side) const { return "ip netns exec " + Ns(side) + " "; }
  static void Sh(const std::string& command) {
    auto r = testsupport::RunCommand(command);
    if (r.exitCode != 0) throw std::runtime_error("packet rig: " + command + ": " + r.err);
  }
  std::string id_, subnet_;
  bool made_ = false;
  platform::testing::TempDir dir_;
  std::unique_ptr<testsupport::BackgroundProcess> relay_;
};

}  // namespace hotlaunch::bench
