#include "main/startup.hpp"

namespace ostrel {

int run_main(int, char**) { return 0; }

}  // namespace ostrel
