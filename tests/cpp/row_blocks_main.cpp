// Prints row_blocks(n, blocks) and team_size() for the triples of arguments
// given, one line each, so the R tests can check the partition and the team,
// which no routine returns:
//   blocks N B         row_blocks(N, B)
//   team THREADS NB    team_size(THREADS, NB, pairs) on a scan large enough
//                      that the work per thread does not bind
//   work THREADS PAIRS team_size(THREADS, many blocks, PAIRS)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/parallel_scan.h"

int main(int argc, char** argv) {
  for (int k = 1; k + 2 < argc; k += 3) {
    if (std::strcmp(argv[k], "blocks") == 0) {
      const int n = std::atoi(argv[k + 1]), blocks = std::atoi(argv[k + 2]);
      const std::vector<int> b = korvat::row_blocks(n, blocks);
      for (size_t i = 0; i < b.size(); ++i) std::printf(i ? " %d" : "%d", b[i]);
      std::printf("\n");
    } else if (std::strcmp(argv[k], "team") == 0) {
      const int threads = std::atoi(argv[k + 1]), nb = std::atoi(argv[k + 2]);
      std::printf("%d\n", korvat::team_size(threads, nb, 1e18));
    } else if (std::strcmp(argv[k], "work") == 0) {
      const int threads = std::atoi(argv[k + 1]);
      const double pairs = std::atof(argv[k + 2]);
      std::printf("%d\n", korvat::team_size(threads, 1 << 20, pairs));
    } else {
      std::fprintf(stderr, "unknown command %s\n", argv[k]);
      return 2;
    }
  }
  return 0;
}
