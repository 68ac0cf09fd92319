// Prints row_blocks(n, blocks) and team_size(threads, n_blocks) for the pairs
// of arguments given, one line each, so the R tests can check the partition,
// which no routine returns.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "parallel/parallel_scan.h"

int main(int argc, char** argv) {
  for (int k = 1; k + 2 < argc; k += 3) {
    if (std::strcmp(argv[k], "blocks") == 0) {
      const int n = std::atoi(argv[k + 1]), blocks = std::atoi(argv[k + 2]);
      const std::vector<int> b = korvat::row_blocks(n, blocks);
      for (size_t i = 0; i < b.size(); ++i) std::printf(i ? " %d" : "%d", b[i]);
      std::printf("\n");
    } else {
      const int threads = std::atoi(argv[k + 1]), nb = std::atoi(argv[k + 2]);
      std::printf("%d\n", korvat::team_size(threads, nb));
    }
  }
  return 0;
}
