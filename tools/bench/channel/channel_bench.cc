// Measures two nodes in two processes joined by one portal pair against a
// bare Unix socket pair carrying the same bytes, in the same run: the round
// trip of a small parcel, and the throughput of 4 KiB and 1 MiB parcels.
// Prints medians for both and the ratio (ours / socket for the round trip,
// socket / ours for throughput): below 1.0 means ours is faster. The two
// sides take turns, one repetition of each workload at a time, so that a
// change in the machine's load reaches both alike.
//
//   channel_bench [round trips] [all|trip|4k|1m]
//
// The second argument runs one workload alone (for a profile of it).
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/wait.h>

#include "tools/bench/bench_util.h"
#include "zavik/api.h"
#include "zavik/test/test_driver.h"

namespace {

using bench::Clock;
using bench::Median;
using bench::Seconds;
using zavik::Handle;

constexpr int kRepetitions = 5;
// Which workloads run.
constexpr unsigned kTrip = 1;
constexpr unsigned k4K = 2;
constexpr unsigned k1M = 4;
constexpr size_t kSmall = 16;
const zavik::ZavikApi* Api() { return zavik::GetZavikApi(); }

// Commands from the parent, as the first byte of a parcel or socket frame.
constexpr char kEcho = 'e';
constexpr char kCount = 'c';  // Receive; answer once the count is reached.
constexpr char kQuit = 'q';

bool ReadAll(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size) {
    const ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
  auto* p = static_cast<const uint8_t*>(data);
  while (size) {
    const ssize_t n = write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Wakes a Take that sleeps until a parcel arrives.
struct Waker {
  std::mutex mutex;
  std::condition_variable arrived;
  bool fired = false;

  static void OnTrap(const zavik::TrapEvent* event) {
    auto* self = reinterpret_cast<Waker*>(event->context);
    std::lock_guard lock(self->mutex);
    self->fired = true;
    self->arrived.notify_one();
  }
};

// Sleeps until |portal| has a parcel or its peer is gone, as the socket side
// sleeps in read; returns at once when it already has one.
void SleepUntilParcel(Handle portal) {
  static Waker waker;
  {
    std::lock_guard lock(waker.mutex);
    waker.fired = false;
  }
  // Set without the waker's lock: the trap may fire on the channel's thread
  // before the call returns.
  const zavik::TrapConditions conditions = {
      sizeof(conditions),
      zavik::kTrapAboveMinLocalParcels | zavik::kTrapPeerClosed, 0, 0, 0};
  if (Api()->table->Trap(Api(), portal, &conditions, &Waker::OnTrap,
                         reinterpret_cast<uint64_t>(&waker), 0, nullptr,
                         nullptr, nullptr) != zavik::kResultOk) {
    return;
  }
  std::unique_lock lock(waker.mutex);
  waker.arrived.wait(lock, [] { return waker.fired; });
}

// The next parcel's bytes, waiting by spinning for a millisecond, then by
// sleeping until one arrives, so that an idle side leaves the processor to
// the channel's threads and to the other side's turn. The buffer is reused:
// the view lasts until the next call.
std::span<const uint8_t> Take(Handle portal) {
  static std::vector<uint8_t> buffer(2 << 20);
  const auto start = Clock::now();
  for (;;) {
    size_t num_bytes = buffer.size();
    size_t num_handles = 0;
    const zavik::Result result =
        Api()->table->Get(Api(), portal, 0, nullptr, buffer.data(), &num_bytes,
                          nullptr, &num_handles, nullptr);
    if (result == zavik::kResultOk) return {buffer.data(), num_bytes};
    if (result != zavik::kResultUnavailable) return {};
    if (Seconds(start) < 1e-3) {
      sched_yield();
    } else {
      SleepUntilParcel(portal);
    }
  }
}

void Put(Handle portal, std::span<const uint8_t> data) {
  Api()->table->Put(Api(), portal, data.data(), data.size(), nullptr, 0, 0,
                    nullptr);
}

// Serves the bare socket's far end until the quit frame.
void ServeSocket(int socket_fd) {
  std::vector<uint8_t> buffer(2 << 20);
  for (;;) {
    uint32_t header[2];  // Size, then count for kCount frames.
    if (!ReadAll(socket_fd, header, sizeof(header))) break;
    if (!ReadAll(socket_fd, buffer.data(), header[0])) break;
    if (buffer[0] == kQuit) break;
    if (buffer[0] == kEcho) {
      WriteAll(socket_fd, header, sizeof(header));
      WriteAll(socket_fd, buffer.data(), header[0]);
    } else {
      for (uint32_t i = 1; i < header[1]; ++i) {
        ReadAll(socket_fd, header, sizeof(header));
        ReadAll(socket_fd, buffer.data(), header[0]);
      }
      const char ack = kCount;
      WriteAll(socket_fd, &ack, 1);
    }
  }
}

// The child: a non-broker node, and the bare socket's far end.
int Child(int node_fd, int socket_fd) {
  zavik::test::TestDriver driver(
      zavik::test::TestDriver::Options{.socket_transports = true});
  Handle node = 0;
  Api()->table->CreateNode(Api(), driver.driver(), 0, nullptr, &node);
  Handle portal = 0;
  Api()->table->ConnectNode(Api(), node, driver.AdoptSocketTransport(node_fd),
                            1, 1, nullptr, &portal);
  // The socket side on a thread of its own, as the parent alternates.
  std::thread socket_side([socket_fd] { ServeSocket(socket_fd); });
  for (;;) {
    std::span<const uint8_t> parcel = Take(portal);
    if (parcel.empty() || parcel[0] == kQuit) break;
    if (parcel[0] == kEcho) {
      Put(portal, parcel);
    } else if (parcel[0] == kCount) {
      uint32_t count;
      std::memcpy(&count, parcel.data() + 1, sizeof(count));
      for (uint32_t i = 1; i < count; ++i) Take(portal);
      const uint8_t ack = kCount;
      Put(portal, {&ack, 1});
    }
  }
  socket_side.join();
  Api()->table->Close(Api(), portal, 0, nullptr);
  Api()->table->Close(Api(), node, 0, nullptr);
  return 0;
}

struct Figures {
  std::vector<double> trips_us;
  std::vector<double> mib_per_s_4k;
  std::vector<double> mib_per_s_1m;
};

// One repetition of each workload over the portal.
void MeasurePortal(Handle portal, int round_trips, unsigned workloads,
                   Figures& f) {
  std::vector<uint8_t> small(kSmall, 0);
  small[0] = kEcho;
  for (int i = 0; i < (workloads & kTrip ? round_trips : 0); ++i) {
    const auto start = Clock::now();
    Put(portal, small);
    Take(portal);
    f.trips_us.push_back(Seconds(start) * 1e6);
  }
  for (size_t size : {size_t{4096}, size_t{1} << 20}) {
    if (!(workloads & (size == 4096 ? k4K : k1M))) continue;
    const uint32_t count = size == 4096 ? 4096 : 64;
    std::vector<uint8_t> data(size, 0x5a);
    const auto start = Clock::now();
    data[0] = kCount;
    std::memcpy(data.data() + 1, &count, sizeof(count));
    Put(portal, data);
    data[0] = 0;
    for (uint32_t i = 1; i < count; ++i) Put(portal, data);
    Take(portal);
    (size == 4096 ? f.mib_per_s_4k : f.mib_per_s_1m)
        .push_back(double(size) * count / (1 << 20) / Seconds(start));
  }
}

// The same over the bare socket.
void MeasureSocket(int fd, int round_trips, unsigned workloads, Figures& f) {
  std::vector<uint8_t> small(kSmall, 0);
  small[0] = kEcho;
  uint32_t header[2] = {kSmall, 1};
  for (int i = 0; i < (workloads & kTrip ? round_trips : 0); ++i) {
    const auto start = Clock::now();
    WriteAll(fd, header, sizeof(header));
    WriteAll(fd, small.data(), small.size());
    uint32_t back[2];
    ReadAll(fd, back, sizeof(back));
    ReadAll(fd, small.data(), back[0]);
    f.trips_us.push_back(Seconds(start) * 1e6);
  }
  for (size_t size : {size_t{4096}, size_t{1} << 20}) {
    if (!(workloads & (size == 4096 ? k4K : k1M))) continue;
    const uint32_t count = size == 4096 ? 4096 : 64;
    std::vector<uint8_t> data(size, 0x5a);
    const auto start = Clock::now();
    uint32_t h[2] = {static_cast<uint32_t>(size), count};
    data[0] = kCount;
    for (uint32_t i = 0; i < count; ++i) {
      WriteAll(fd, h, sizeof(h));
      WriteAll(fd, data.data(), size);
      data[0] = 0;
    }
    char ack;
    ReadAll(fd, &ack, 1);
    (size == 4096 ? f.mib_per_s_4k : f.mib_per_s_1m)
        .push_back(double(size) * count / (1 << 20) / Seconds(start));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int round_trips = argc > 1 ? std::atoi(argv[1]) : 20000;
  const std::string only = argc > 2 ? argv[2] : "all";
  const unsigned workloads = only == "trip" ? kTrip
                             : only == "4k" ? k4K
                             : only == "1m" ? k1M
                                            : kTrip | k4K | k1M;
  // Both processes keep the memory they free for the next parcel, as a
  // long-lived process's allocator does, instead of handing megabytes back
  // to the system after every parcel and faulting them in again: the
  // socket side allocates nothing per frame, and the measure is the
  // channel, not the C library's trimming policy.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  int node_fds[2];
  int socket_fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, node_fds) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket_fds) != 0) {
    return 1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(node_fds[0]);
    close(socket_fds[0]);
    _exit(Child(node_fds[1], socket_fds[1]));
  }
  close(node_fds[1]);
  close(socket_fds[1]);

  Figures ours;
  Figures bare;
  {
    zavik::test::TestDriver driver(
        zavik::test::TestDriver::Options{.socket_transports = true});
    Handle node = 0;
    Api()->table->CreateNode(Api(), driver.driver(), zavik::kCreateNodeAsBroker,
                             nullptr, &node);
    Handle portal = 0;
    Api()->table->ConnectNode(Api(), node,
                              driver.AdoptSocketTransport(node_fds[0]), 1, 0,
                              nullptr, &portal);
    for (int r = 0; r < kRepetitions; ++r) {
      MeasurePortal(portal, round_trips / kRepetitions, workloads, ours);
      MeasureSocket(socket_fds[0], round_trips / kRepetitions, workloads, bare);
    }
    const uint8_t quit_parcel = kQuit;
    Put(portal, {&quit_parcel, 1});
    Api()->table->Close(Api(), portal, 0, nullptr);
    Api()->table->Close(Api(), node, 0, nullptr);
  }
  uint32_t quit[2] = {1, 1};
  const char q = kQuit;
  WriteAll(socket_fds[0], quit, sizeof(quit));
  WriteAll(socket_fds[0], &q, 1);
  waitpid(pid, nullptr, 0);

  const double ours_trip = Median(ours.trips_us);
  const double bare_trip = Median(bare.trips_us);
  const double ours_4k = Median(ours.mib_per_s_4k);
  const double bare_4k = Median(bare.mib_per_s_4k);
  const double ours_1m = Median(ours.mib_per_s_1m);
  const double bare_1m = Median(bare.mib_per_s_1m);
  std::printf("%-28s %12s %12s %8s\n", "", "portal pair", "socket pair",
              "ratio");
  std::printf("%-28s %12.2f %12.2f %8.2f\n", "round trip, 16 B (us)", ours_trip,
              bare_trip, ours_trip / bare_trip);
  std::printf("%-28s %12.1f %12.1f %8.2f\n", "throughput, 4 KiB (MiB/s)",
              ours_4k, bare_4k, bare_4k / ours_4k);
  std::printf("%-28s %12.1f %12.1f %8.2f\n", "throughput, 1 MiB (MiB/s)",
              ours_1m, bare_1m, bare_1m / ours_1m);
  return 0;
}
