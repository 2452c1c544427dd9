// Clip index and resolution on a composition of 8,000 cells named the way crews
// name them: song folders, song.clip numbers, Vietnamese titles, version words,
// received-file stamps and the same file in several layers.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "match/index.h"

namespace {

using cuebolt::match::Slot;

const char* kTitles[] = {"Đêm Nhạc", "Mở Màn", "Hoà Âm", "Intro", "Verse", "Điệp Khúc",
                         "Outro", "Ánh Sáng", "Sóng Biển", "Mưa Rơi", "Bình Minh", "Trống"};
const char* kSongs[] = {"Ballad", "Rock", "Tình Ca", "Nhạc Trẻ", "Bolero", "EDM"};

std::vector<Slot> composition() {
  std::vector<Slot> slots;
  const int layers = 20, clips = 400;
  for (int l = 1; l <= layers; ++l) {
    for (int c = 1; c <= clips; ++c) {
      // Every third layer repeats the files of the layer above it.
      int fileLayer = l % 3 == 0 ? l - 1 : l;
      int song = (c - 1) / 10 + 1;
      int clip = (fileLayer - 1) * 10 + (c - 1) % 10 + 1;
      std::string title = kTitles[(c + fileLayer) % 12];
      std::string folder = fmt::format("{:02} {}", song, kSongs[song % 6]);
      std::string file = fmt::format("{}.{} {}", song, clip, title);
      if (c % 7 == 0) file += " v2";
      if (c % 11 == 0) file += " 05.03.2026 09h07p";
      Slot s;
      s.layer = l;
      s.clip = c;
      s.clipId = l * 100000 + c;
      s.name = c % 5 == 0 ? "" : fmt::format("{}.{} {}", song, clip, title);
      s.path = fmt::format("D:\\Show\\{}\\{}.mov", folder, file);
      slots.push_back(std::move(s));
    }
  }
  return slots;
}

void BM_BuildIndex(benchmark::State& state) {
  auto slots = composition();
  for (auto _ : state) benchmark::DoNotOptimize(cuebolt::match::buildIndex(slots));
  state.counters["slots"] = static_cast<double>(slots.size());
}
BENCHMARK(BM_BuildIndex)->Unit(benchmark::kMillisecond);

const std::vector<std::string> kNames = {
      "12 Rock/12.15 Mưa Rơi 06.03.2026 10h00p.mov",  // number in its song folder
      "7.33 Đêm nhạc final (2).mov",                   // number, near name
      "Điệp Khúc.mov",                                  // name only: many candidates
      "99.1 Không Có.mov",                              // nothing
      "03 Bolero/Trống v3.mov",                         // name in a song folder
};

// One file name per argument (its position in kNames).
void BM_Resolve(benchmark::State& state) {
  static const auto kIx = cuebolt::match::buildIndex(composition());
  const std::vector<cuebolt::match::Rule> rules = {{"30.1", 1, 1}, {"Logo.png", 2, 2}};
  const std::string& name = kNames[static_cast<size_t>(state.range(0))];
  std::string kind;
  for (auto _ : state) {
    auto r = cuebolt::match::resolve(kIx.get(), name, rules);
    kind = r.kind + " " + std::to_string(r.cands.size() + r.groups.size());
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(kind);
}
BENCHMARK(BM_Resolve)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace
