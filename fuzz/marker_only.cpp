// The verification gate's marker-only reader: a command as a provider reported it, read as a
// shell would, and the same bytes as a one-liner of each interpreter the reader knows. The input
// comes from an agent; nothing may come out but a verdict, at any depth of nesting. One invariant
// holds whatever the text: a command that does nothing, on a line before the input, never turns
// an input that proves nothing into proof.

#include "engine/quality.hpp"
#include "fuzz_support.hpp"

#include <cstdlib>

using namespace tovo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const bool markerOnly = engine::isMarkerOnlyCommand(text);
  for (engine::ScriptLanguage language :
       {engine::ScriptLanguage::Python, engine::ScriptLanguage::JavaScript, engine::ScriptLanguage::Perl,
        engine::ScriptLanguage::Ruby, engine::ScriptLanguage::Awk})
    (void)engine::codePrintsOnlyLiterals(text, language);
  if (markerOnly && !engine::isMarkerOnlyCommand("true\n" + std::string(text))) std::abort();
  return 0;
}
