#pragma once
// What makes a benchmark's contenders comparable on a shared, busy machine: all of
// them on the same cores (the benchmark pins itself, and every program it starts
// inherits that), the load the machine carried beside every figure, and figures
// given as min / median / max over alternating rounds rather than a best round.
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace cuebolt::bench {

// The cores of CUEBOLT_BENCH_CPUS ("2,3", ranges "2-3"), else `fallback`.
inline std::vector<int> benchCpus(const char* fallback = "2,3") {
  const char* e = std::getenv("CUEBOLT_BENCH_CPUS");
  std::string text = e && *e ? e : fallback;
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    auto dash = part.find('-');
    int a = std::atoi(part.substr(0, dash).c_str());
    int b = dash == std::string::npos ? a : std::atoi(part.substr(dash + 1).c_str());
    for (int c = a; c <= b; ++c) out.push_back(c);
  }
  if (out.empty()) throw std::runtime_error("CUEBOLT_BENCH_CPUS names no core");
  return out;
}

// Pins this process (and so every program it starts afterwards) to cpus; returns
// them as taskset writes them.
inline std::string pinTo(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string text;
  for (int c : cpus) {
    CPU_SET(c, &set);
    text += (text.empty() ? "" : ",") + std::to_string(c);
  }
  if (::sched_setaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("cannot pin to cores " + text);
  return text;
}

// The machine's load averages (1, 5, 15 minutes) as uptime prints them.
inline std::string loadNow() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

inline double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "min / median / max" of v, each printed with fmt.
inline std::string spread(const std::vector<double>& v, const char* fmt) {
  if (v.empty()) return "-";
  char buf[64];
  auto put = [&](double x) { return (std::snprintf(buf, sizeof buf, fmt, x), std::string(buf)); };
  return put(*std::min_element(v.begin(), v.end())) + " / " + put(medianOf(v)) + " / " +
         put(*std::max_element(v.begin(), v.end()));
}

}  // namespace cuebolt::bench
