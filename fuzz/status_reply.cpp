// The launcher's status probe reading a reply from whatever answers on the UI server's port: the
// bytes arrive in reads of some size and the connection may close at any point.
//
// The first input byte: bits 0-3 pick the read size, bits 4-5 the body limit, bit 6 closes the
// connection after the last byte. The rest is what
// the other end sent.
//
// Checked: a complete reply has a status from 100 to 999 and at most the limit of body bytes,
// and for short inputs the outcome does not depend on how the bytes were cut into reads.

#include "fuzz_support.hpp"
#include "launcher/status_probe.hpp"

#include <cstdlib>

using namespace tovo;
using launcher::LoopbackReplyReader;

namespace {

constexpr size_t READ_SIZES[16] = {1, 2, 3, 5, 7, 16, 64, 100, 511, 512, 1024, 4096, 4097, 16384, 65536, 0};
constexpr size_t BODY_LIMITS[4] = {0, 1, 16, 1048576};

void check(bool condition) {
  if (!condition) std::abort();
}

struct Outcome {
  LoopbackReplyReader::State state;
  int status = 0;
  std::string body;
};

Outcome readReply(std::string_view bytes, size_t readSize, size_t maxBody, bool closes) {
  LoopbackReplyReader reader(maxBody);
  auto state = LoopbackReplyReader::State::NeedMore;
  if (readSize == 0) readSize = bytes.size() + 1;
  for (size_t at = 0; at < bytes.size() && state == LoopbackReplyReader::State::NeedMore; at += readSize)
    state = reader.feed(bytes.substr(at, readSize));
  if (closes) state = reader.endOfStream();
  return {state, reader.reply().status, reader.reply().body};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const std::string_view bytes = fuzz::asText(data + 1, size - 1);
  const size_t readSize = READ_SIZES[control & 0x0f];
  const size_t maxBody = BODY_LIMITS[(control >> 4) & 0x03];
  const bool closes = (control & 0x40) != 0;

  const Outcome outcome = readReply(bytes, readSize, maxBody, closes);
  if (outcome.state == LoopbackReplyReader::State::Complete) {
    check(outcome.status >= 100 && outcome.status <= 999);
    check(outcome.body.size() <= maxBody);
  }
  // Limits on a head or a chunk-size line that never ends make long inputs depend on the cut.
  if (bytes.size() <= 1000) {
    const Outcome whole = readReply(bytes, 0, maxBody, closes);
    check(whole.state == outcome.state);
    if (whole.state == LoopbackReplyReader::State::Complete) {
      check(whole.status == outcome.status);
      check(whole.body == outcome.body);
    }
  }
  return 0;
}
