#include "cli/cli.hpp"

namespace tovo::cli {

int main(int, char**) { return 0; }

} // namespace tovo::cli
