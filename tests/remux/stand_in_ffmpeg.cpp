// A stand-in for the ffmpeg sidecar. It lives as "ffmpeg" in a folder of its own (beside a copy of helper-host)
// and works from files in that folder:
//   args    written at start: one argument per line (written whole, then renamed into place)
//   pid     written at start: its process id
//   stderr  replayed on standard error first (optional)
//   stdout  replayed on standard output next (optional)
//   hang    when present: after replaying, go on writing an empty "free" box every 50 ms until killed
//   wait    when present: after replaying, wait until killed, writing nothing (as ffmpeg waiting for its input)
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

static void replay(const fs::path& file, int fd) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::string data((std::istreambuf_iterator<char>(in)), {});
  std::size_t at = 0;
  while (at < data.size()) {
    ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

int main(int argc, char** argv) {
  const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
  {
    std::ofstream out(dir / "args.tmp");
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
  }
  {
    std::ofstream out(dir / "pid.tmp");
    out << ::getpid() << "\n";
  }
  fs::rename(dir / "args.tmp", dir / "args");
  fs::rename(dir / "pid.tmp", dir / "pid");
  replay(dir / "stderr", 2);
  replay(dir / "stdout", 1);
  if (fs::exists(dir / "wait"))
    for (;;) ::pause();
  if (fs::exists(dir / "hang")) {
    const char free_box[8] = {0, 0, 0, 8, 'f', 'r', 'e', 'e'};
    for (;;) {
      if (::write(1, free_box, sizeof free_box) < 0) return 1;
      ::usleep(50000);
    }
  }
  return 0;
}
