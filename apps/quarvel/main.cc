// quarvel: the command-line tool; see tools/cli.h.
#include <string>
#include <vector>

#include "tools/cli.h"

int main(int argc, char** argv) {
  return quarvel::cli::Run(std::vector<std::string>(argv + 1, argv + argc));
}
