// Speed of hashing and of a download through loopback, beside `openssl dgst -sha256`
// of the same file: the library the node hashes with, so the floor is the same code
// (coreutils' sha256sum has no SHA instructions and takes three times as long).
// Targets: hashFile within 10 % of openssl; a download with its hash at least 80 %
// of openssl's speed. The benchmark and the program it starts run on the same cores
// (CUEBOLT_BENCH_CPUS, default 2,3).
//
// The file is 1 GiB (CUEBOLT_BENCH_MB changes it) in the system's temporary folder.
// Each benchmark reports its own MB/s, openssl's MB/s on the same file (the median
// of 5 runs), and the ratio of the two.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/ids.h"
#include "bench_files.h"
#include "fair.h"
#include "transfer/download.h"
#include "transfer/hash.h"

namespace {

using namespace cuebolt;
using namespace cuebolt::transfer;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct BenchFile {
  fs::path dir = fs::temp_directory_path() / ("cbt-bench-" + newId());
  fs::path path = dir / "clip.mov";
  int64_t size = 0;
  double opensslMBps = 0;

  BenchFile() {
    bench::pinTo(bench::benchCpus());
    int64_t mb = benchMB(1024);
    size = mb << 20;
    fs::create_directories(dir);
    writeRandomFile(path, mb, 42);
    // Warm the page cache so every contender reads from memory.
    hashFile(Context::background(), path, nullptr);
    opensslMBps = timeOpenssl();
  }
  ~BenchFile() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  double timeOpenssl() const {
    std::vector<double> rates;
    for (int i = 0; i < 5; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      runQuiet({"openssl", "dgst", "-sha256", path.string()});
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      rates.push_back(double(size) / 1e6 / secs);
    }
    return bench::medianOf(rates);
  }
};

BenchFile& benchFile() {
  static BenchFile f;
  return f;
}

void report(benchmark::State& state, double seconds, int64_t bytes) {
  auto& f = benchFile();
  double mbps = double(bytes) / 1e6 / seconds;
  state.counters["MB/s"] = mbps;
  state.counters["openssl_MB/s"] = f.opensslMBps;
  state.counters["ratio"] = mbps / f.opensslMBps;
}

void BM_HashFile(benchmark::State& state) {
  auto& f = benchFile();
  double secs = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(hashFile(Context::background(), f.path, nullptr));
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bytes += f.size;
  }
  report(state, secs, bytes);
}
BENCHMARK(BM_HashFile)->Unit(benchmark::kMillisecond)->Iterations(3);

// A plain file server on loopback: answers every request with the whole file by
// sendfile, as an origin without a speed limit would.
class FileServer {
 public:
  explicit FileServer(const fs::path& file) : file_(file) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { loop(); });
  }
  ~FileServer() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket wake(ioc_);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/blob/bench/0"; }

 private:
  void loop() {
    while (!stop_) {
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (stop_ || ec) continue;
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(s, buf, req, ec);
      if (ec) continue;
      int fd = ::open(file_.c_str(), O_RDONLY);
      off_t size = ::lseek(fd, 0, SEEK_END);
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                         std::to_string(size) + "\r\nConnection: close\r\n\r\n";
      asio::write(s, asio::buffer(head), ec);
      off_t off = 0;
      while (!ec && off < size) {
        ssize_t n = ::sendfile(s.native_handle(), fd, &off, static_cast<size_t>(size - off));
        if (n <= 0) break;
      }
      ::close(fd);
      s.shutdown(tcp::socket::shutdown_both, ec);
    }
  }
  fs::path file_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_DownloadLoopback(benchmark::State& state) {
  auto& f = benchFile();
  FileServer srv(f.path);
  auto dest = f.dir / "received.mov";
  double secs = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(download(Context::background(), srv.url(), "", {}, dest, f.size, nullptr, {}, {}));
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bytes += f.size;
    state.PauseTiming();
    discard(dest);
    state.ResumeTiming();
  }
  report(state, secs, bytes);
}
BENCHMARK(BM_DownloadLoopback)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
