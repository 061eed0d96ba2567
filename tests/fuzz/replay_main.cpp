// Runs a fuzz target over every file of the given files and folders (the corpus as a plain test).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Links with one target's entry point to make an ordinary program that needs no fuzzing engine.
// The targets' checks abort the process, so the exit status reflects only the arguments.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  std::size_t runs = 0;
  auto one = [&](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    ++runs;
  };
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      // Dot files are skipped here, yet one named directly as an argument is replayed.
      for (const auto& e : std::filesystem::recursive_directory_iterator(p))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') one(e.path());
    } else if (std::filesystem::is_regular_file(p)) {
      one(p);
    } else {
      std::fprintf(stderr, "missing: %s\n", argv[i]);
      return 1;
    }
  }
  std::printf("replayed %zu inputs\n", runs);
  // An empty corpus fails, so a run that tested nothing cannot pass.
  return runs > 0 ? 0 : 1;
}
