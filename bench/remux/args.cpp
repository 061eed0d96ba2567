// bench-remux-args <input address> [start seconds] [audio track]: the arguments the "/remux/" route gives ffmpeg
// (audio converted to AAC, no subtitle output), one a line.
#include <cstdint>
#include <iostream>
#include <string>

#include "remux/remux.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench-remux-args <input address> [start seconds] [audio track]\n";
    return 2;
  }
  const double t = argc > 2 ? std::stod(argv[2]) : 0.0;
  const auto audio = static_cast<std::uint32_t>(argc > 3 ? std::stoul(argv[3]) : 0);
  for (const auto& arg : remux::ffmpeg_arguments(t, argv[1], audio, std::nullopt, std::nullopt))
    std::cout << arg << '\n';
  return 0;
}
