// What compression saves on the answers a page loads, and what it costs.
//
// Sizes (printed once, before the timed runs): the page files as embedded, plain
// and in their build-time gzip copies; the clip index (/ui/index) and the live deck
// (/ui/deck) of a composition of 8,000 cells (16 layers x 500 columns, the page
// benchmark's map) served by the fake Resolume on loopback, plain and gzipped at
// the levels measured below.
//
// Timed: the CPU time to gzip each of the two answers at levels 1, 4, 6 and 9, with
// the same encoder the node's replies use.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/gzip.h"
#include "base/json.h"
#include "fakes/fake_resolume.h"
#include "node/common/config.h"
#include "node/core/node.h"
#include "node/placement/resmgr.h"
#include "node/placement/resviews.h"
#include "node/web/pages.h"
#include "resolume/deck.h"
#include "support/built_paths.h"

namespace {

using namespace cuebolt;
namespace fs = std::filesystem;

constexpr int kLayers = 16;
constexpr int kColumns = 500;

Json composition() {
  Json layers = Json::array();
  for (int l = 1; l <= kLayers; ++l) {
    Json clips = Json::array();
    for (int c = 1; c <= kColumns; ++c) {
      const std::string name = std::to_string(c) + "." + std::to_string(l) + " Clip";
      clips.push_back({{"path", "/show/" + name + ".mov"}, {"name", name}});
    }
    layers.push_back({{"name", "Layer " + std::to_string(l)}, {"clips", clips}});
  }
  return Json{{"layers", layers}};
}

struct Answers {
  std::string index, deck;
};

// The two answers as the node writes them, from a node that has scanned the map and
// mirrors the live deck.
const Answers& answers() {
  static const Answers kAnswers = [] {
    ::setenv("BOLTCUE_QUIET", "1", 1);
    const fs::path home = fs::temp_directory_path() / ("cuebolt-compress-bench-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fakes::FakeResolume fake(composition());
    const int port = fake.start();
    Answers out;
    {
      auto n = node::Node::create(home.string(), false, 0, false);
      n->cfg().update([&](node::Config& c) {
        c.resolumePort = port;
        c.resolumeHost = "127.0.0.1";
        c.noRealtime = true;
      });
      n->res().reconfigure(n->cfg().get());
      n->res().timing.firstScanStep = std::chrono::milliseconds(10);
      n->start();
      const Context ctx = Context::background();
      n->res().waitOnline(ctx);
      n->res().rescan(ctx, Duration::zero());
      const auto until = Clock::now() + 120s;
      resolume::DeckView deck;
      do {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        deck = n->res().deckView(0, 0);
      } while (deck.cells.size() < kLayers * kColumns && Clock::now() < until);
      out.index = dumpJSON(node::indexView(n->res(), n->cfg())) + "\n";
      out.deck = dumpJSON(resolume::toOJson(deck)) + "\n";
      n->stop();
    }
    fake.stop();
    fs::remove_all(home);
    return out;
  }();
  return kAnswers;
}

void printSizes() {
  // Every page file as the node serves it: the page folder's markup, stylesheets
  // and pictures, and each page's script bundle and source map (only what is
  // embedded is found); the operator page's total leaves out the guest's and the
  // login page's own files and the source maps, which only the browser's tools ask for.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::path(built::kPageSources)))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  for (const char* page : {"app", "guest", "login"})
    for (const char* ext : {".js", ".js.map"}) names.push_back(std::string(page) + ext);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  size_t plainOp = 0, gzipOp = 0;
  for (const auto& name : names) {
    const auto* f = node::findPageFile(name);
    if (!f) continue;
    const size_t gz = f->gzip.empty() ? f->bytes.size() : f->gzip.size();
    fmt::print("page {:<20} {:>8} B plain {:>8} B gzip -9\n", name, f->bytes.size(), gz);
    if (!name.starts_with("guest") && !name.starts_with("login") && !name.ends_with(".map")) {
      plainOp += f->bytes.size();
      gzipOp += gz;
    }
  }
  fmt::print("operator page files     {:>8} B plain {:>8} B gzip -9\n", plainOp, gzipOp);
  const auto& a = answers();
  for (const auto& [what, text] : {std::pair{"/ui/index", &a.index}, std::pair{"/ui/deck", &a.deck}}) {
    fmt::print("{:<10} {:>8} B plain", what, text->size());
    for (int level : {1, 4, 6, 9}) fmt::print("  {:>7} B level {}", http::gzipBytes(*text, level).size(), level);
    fmt::print("\n");
  }
}

void BM_Gzip(benchmark::State& state, bool deck) {
  const std::string& text = deck ? answers().deck : answers().index;
  const int level = static_cast<int>(state.range(0));
  size_t out = 0;
  for (auto _ : state) out = http::gzipBytes(text, level).size();
  state.counters["plain_bytes"] = static_cast<double>(text.size());
  state.counters["gzip_bytes"] = static_cast<double>(out);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_Gzip, index, false)->Arg(1)->Arg(4)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Gzip, deck, true)->Arg(1)->Arg(4)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  printSizes();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
