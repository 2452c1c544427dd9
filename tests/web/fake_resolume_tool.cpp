// The fake Resolume as a program of its own, for the page tests and the page
// benchmark, which start real node programs: a node is pointed at the port this
// program prints.
//
//   cuebolt_fake_resolume FIXTURE.json   serves the composition in the file
//   cuebolt_fake_resolume --cells N      N file cells (16 layers, N/16 columns)
//   --listen ADDR before either           listens on ADDR instead of 127.0.0.1 (only
//                                         inside a network namespace a test made)
//
// It listens on 127.0.0.1 by default, prints "port <n>" on its first output line and serves
// until its standard input closes (the test that started it ended) or a signal.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "fakes/fake_resolume.h"

namespace {

cuebolt::Json manyCells(int cells) {
  constexpr int kLayers = 16;
  const int cols = (cells + kLayers - 1) / kLayers;
  cuebolt::Json layers = cuebolt::Json::array();
  int made = 0;
  for (int l = 1; l <= kLayers; ++l) {
    cuebolt::Json clips = cuebolt::Json::array();
    for (int c = 1; c <= cols; ++c) {
      if (made++ >= cells) {
        clips.push_back(cuebolt::Json::object());
        continue;
      }
      const std::string name = std::to_string(c) + "." + std::to_string(l) + " Clip";
      clips.push_back({{"path", "/show/" + name + ".mov"}, {"name", name}});
    }
    layers.push_back({{"name", "Layer " + std::to_string(l)}, {"clips", clips}});
  }
  return {{"layers", layers}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1";
  if (argc > 2 && std::string(argv[1]) == "--listen") {
    listen = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc < 2) {
    std::cerr << "usage: cuebolt_fake_resolume [--listen ADDR] FIXTURE.json | --cells N\n";
    return 2;
  }
  cuebolt::Json fixture;
  const std::string arg = argv[1];
  if (arg == "--cells" && argc > 2) {
    fixture = manyCells(std::stoi(argv[2]));
  } else {
    std::ifstream in(arg);
    std::stringstream text;
    text << in.rdbuf();
    fixture = cuebolt::Json::parse(text.str());
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  cuebolt::fakes::FakeResolume fake(fixture);
  const int port = fake.start(listen, 0);
  std::printf("port %d\n", port);
  std::fflush(stdout);
  // Standard input closing ends the program as a signal does.
  std::thread([] {
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  int sig = 0;
  sigwait(&stop, &sig);
  fake.stop();
  return 0;
}
