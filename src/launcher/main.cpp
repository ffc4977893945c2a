#include "launcher/launcher.hpp"

// The application archive, linked in at build time (payload_data.cpp).
extern "C" const unsigned char tovo_payload_start[];
extern "C" const unsigned char tovo_payload_end[];

int main() {
  const tovo::launcher::PayloadBytes payload{tovo_payload_start,
                                             static_cast<std::size_t>(tovo_payload_end - tovo_payload_start)};
  return tovo::launcher::runLauncher(payload);
}
