#pragma once

#include "core/json.hpp"

#include <string>
#include <vector>

namespace tovo::test {

// A checker for the part of JSON Schema (draft-07) that the shipped schemas use, so tests can
// hold each JSON output to its schema without a validator library:
//   type (one name or a list; "integer" is a number without a fraction), enum, const,
//   required, properties, additionalProperties (true, false or a schema), items (one schema),
//   minItems, minimum, maximum, minLength, anyOf, and $ref into "#/definitions/...".
// $schema, $id, title, description and definitions are read as annotations. Any other keyword
// is reported as an error itself, so a schema cannot silently rely on more than is checked here.
// Gives one line per violation ("<JSON pointer>: <what>"); empty when the document conforms.
std::vector<std::string> schemaViolations(const Json& schema, const Json& document);

// The schema file's violations for the document; a missing or unreadable schema is a violation.
std::vector<std::string> schemaFileViolations(const std::string& schemaPath, const Json& document);

} // namespace tovo::test
