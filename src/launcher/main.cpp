#include "launcher/launcher.hpp"

// The application archive and its build id, linked in at build time (payload_data.cpp).
extern "C" const unsigned char tovo_payload_start[];
extern "C" const unsigned char tovo_payload_end[];
extern "C" const char tovo_payload_id_start[];
extern "C" const char tovo_payload_id_end[];

int main() {
  const tovo::launcher::PayloadBytes payload{tovo_payload_start,
                                             static_cast<std::size_t>(tovo_payload_end - tovo_payload_start)};
  const std::string_view buildId(tovo_payload_id_start,
                                 static_cast<std::size_t>(tovo_payload_id_end - tovo_payload_id_start));
  return tovo::launcher::runLauncher(payload, buildId);
}
