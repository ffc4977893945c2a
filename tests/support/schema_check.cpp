/*
 * Validates a JSON document against a subset of JSON Schema and collects every violation as a
 * "<pointer>: <message>" line instead of stopping at the first. schemaViolations builds one
 * Checker whose root is the schema itself, so $ref is resolved against that same schema. check
 * then recurses through object members, array items, $ref targets and anyOf options, extending the
 * JSON pointer at each step. Each anyOf option runs in a throwaway Checker, so the option's own
 * errors never reach the result. schemaFileViolations adds reading and parsing the schema file,
 * and turns either failure into a single violation line.
 */
#include "support/schema_check.hpp"

#include "core/files.hpp"

#include <cmath>
#include <set>

namespace tovo::test {

namespace {

// These keywords are accepted and ignored. Together with CHECKED they form the whitelist that
// every key of a schema object is compared against.
const std::set<std::string> ANNOTATIONS = {"$schema", "$id", "title", "description", "definitions"};
const std::set<std::string> CHECKED = {
    "type",    "enum",    "const",     "required", "properties", "additionalProperties", "items", "minItems",
    "minimum", "maximum", "minLength", "anyOf",    "$ref"};

class Checker {
public:
  explicit Checker(const Json& root) : m_root(root) {}

  // Keywords are applied independently, so one value can collect several errors. Only a type
  // mismatch ends the checks for a value early. `at` is the JSON pointer of doc and is empty for
  // the root.
  void check(const Json& schema, const Json& doc, const std::string& at) {
    if (schema.is_boolean()) {
      if (!schema.get<bool>()) fail(at, "no value is allowed here");
      return;
    }
    if (!schema.is_object()) {
      fail(at, "the schema here is neither an object nor a boolean");
      return;
    }
    // This runs before any other check, so an unsupported keyword is reported even when the type
    // check fails afterwards.
    for (const auto& [key, value] : schema.items())
      if (!ANNOTATIONS.count(key) && !CHECKED.count(key)) fail(at, "unsupported schema keyword " + key);

    // The referenced schema is applied to the same doc and pointer. The sibling keywords of this
    // object are still applied afterwards.
    if (schema.contains("$ref")) {
      const Json* target = resolve(schema.at("$ref"));
      if (!target)
        fail(at, "unresolved $ref " + schema.at("$ref").dump());
      else if (m_depth >= 64)
        fail(at, "$ref nests too deep");
      else {
        // The depth counter bounds recursion through $ref, so a definition that refers to itself
        // stops with an error at 64 levels.
        ++m_depth;
        check(*target, doc, at);
        --m_depth;
      }
    }
    if (schema.contains("type") && !typeMatches(schema.at("type"), doc)) {
      fail(at, "expected type " + schema.at("type").dump() + ", got " + typeName(doc));
      return; // the other keywords would only repeat the mismatch
    }
    if (schema.contains("enum")) {
      bool found = false;
      for (const Json& v : schema.at("enum"))
        found = found || v == doc;
      if (!found) fail(at, doc.dump() + " is not one of " + schema.at("enum").dump());
    }
    if (schema.contains("const") && schema.at("const") != doc)
      fail(at, doc.dump() + " is not " + schema.at("const").dump());
    // Integer, unsigned and float values are all compared as double. Both bounds are inclusive, so
    // a value equal to minimum or maximum passes.
    if (doc.is_number()) {
      const double v = doc.get<double>();
      if (schema.contains("minimum") && v < schema.at("minimum").get<double>())
        fail(at, doc.dump() + " is below the minimum " + schema.at("minimum").dump());
      if (schema.contains("maximum") && v > schema.at("maximum").get<double>())
        fail(at, doc.dump() + " is above the maximum " + schema.at("maximum").dump());
    }
    // size() counts bytes, so each byte of a multi-byte UTF-8 character counts toward minLength.
    if (doc.is_string() && schema.contains("minLength") &&
        doc.get<std::string>().size() < schema.at("minLength").get<size_t>())
      fail(at, "the text is shorter than " + schema.at("minLength").dump());
    if (doc.is_object()) checkObject(schema, doc, at);
    if (doc.is_array()) {
      if (schema.contains("minItems") && doc.size() < schema.at("minItems").get<size_t>())
        fail(at, "fewer than " + schema.at("minItems").dump() + " items");
      // Each element is checked against the single items schema, with its index appended to the
      // pointer. For example, element 2 of "/list" is reported at "/list/2".
      if (schema.contains("items"))
        for (size_t i = 0; i < doc.size(); ++i)
          check(schema.at("items"), doc.at(i), at + "/" + std::to_string(i));
    }
    if (schema.contains("anyOf")) {
      bool any = false;
      // An option matches when its own error list stays empty. If no option matches, only one
      // summary error is added.
      for (const Json& option : schema.at("anyOf")) {
        Checker inner(m_root);
        inner.check(option, doc, at);
        any = any || inner.m_errors.empty();
      }
      if (!any) fail(at, "matches none of anyOf");
    }
  }

  std::vector<std::string> errors() && { return std::move(m_errors); }

private:
  // required only tests that each named member exists. Each member present is then checked against
  // its properties entry, or else against additionalProperties. A member covered by neither is
  // accepted unchecked.
  void checkObject(const Json& schema, const Json& doc, const std::string& at) {
    if (schema.contains("required"))
      for (const Json& name : schema.at("required"))
        if (!doc.contains(name.get<std::string>())) fail(at, "missing member " + name.get<std::string>());
    const Json* properties = schema.contains("properties") ? &schema.at("properties") : nullptr;
    for (const auto& [key, value] : doc.items()) {
      const std::string here = at + "/" + pointerToken(key);
      if (properties && properties->contains(key))
        check(properties->at(key), value, here);
      else if (schema.contains("additionalProperties"))
        check(schema.at("additionalProperties"), value, here);
    }
  }

  // Only refs of the form "#/definitions/<name>" resolve. For example, "#/definitions/item"
  // selects definitions.item of the root. Any other form returns nullptr, which check reports as
  // unresolved.
  const Json* resolve(const Json& ref) const {
    if (!ref.is_string()) return nullptr;
    const std::string text = ref.get<std::string>();
    const std::string prefix = "#/definitions/";
    if (text.rfind(prefix, 0) != 0) return nullptr;
    const std::string name = text.substr(prefix.size());
    if (!m_root.contains("definitions") || !m_root.at("definitions").contains(name)) return nullptr;
    return &m_root.at("definitions").at(name);
  }

  // A float counts as an integer when it is finite and has no fraction. For example, 3.0 passes,
  // while 3.5 and infinity do not.
  static bool isInteger(const Json& doc) {
    if (doc.is_number_integer() || doc.is_number_unsigned()) return true;
    if (!doc.is_number_float()) return false;
    const double v = doc.get<double>();
    return std::isfinite(v) && std::floor(v) == v;
  }

  static bool oneTypeMatches(const std::string& type, const Json& doc) {
    if (type == "null") return doc.is_null();
    if (type == "boolean") return doc.is_boolean();
    if (type == "string") return doc.is_string();
    if (type == "number") return doc.is_number();
    if (type == "integer") return isInteger(doc);
    if (type == "object") return doc.is_object();
    if (type == "array") return doc.is_array();
    return false;
  }

  // A type list matches when any of its string entries matches. Entries that are not strings, and
  // unknown type names, never match.
  static bool typeMatches(const Json& type, const Json& doc) {
    if (type.is_string()) return oneTypeMatches(type.get<std::string>(), doc);
    for (const Json& t : type)
      if (t.is_string() && oneTypeMatches(t.get<std::string>(), doc)) return true;
    return false;
  }

  static std::string typeName(const Json& doc) {
    if (doc.is_null()) return "null";
    if (doc.is_boolean()) return "boolean";
    if (doc.is_string()) return "string";
    if (doc.is_number()) return isInteger(doc) ? "integer" : "number";
    if (doc.is_object()) return "object";
    return "array";
  }

  // RFC 6901: "~" and "/" inside a member name.
  static std::string pointerToken(const std::string& key) {
    // Each character is handled on its own. For example, "a/b~c" becomes "a~1b~0c".
    std::string out;
    for (char c : key) {
      if (c == '~')
        out += "~0";
      else if (c == '/')
        out += "~1";
      else
        out += c;
    }
    return out;
  }

  // An empty pointer is the root and is printed as "/", so root errors read "/: ...".
  void fail(const std::string& at, const std::string& what) {
    m_errors.push_back((at.empty() ? "/" : at) + ": " + what);
  }

  const Json& m_root;
  std::vector<std::string> m_errors;
  int m_depth = 0;
};

} // namespace

std::vector<std::string> schemaViolations(const Json& schema, const Json& document) {
  Checker checker(schema);
  checker.check(schema, document, "");
  return std::move(checker).errors();
}

std::vector<std::string> schemaFileViolations(const std::string& schemaPath, const Json& document) {
  const auto text = readFile(schemaPath);
  // A read failure and a parse exception each become one violation naming the path, so the list is
  // non-empty in both cases.
  if (!text) return {schemaPath + ": cannot be read"};
  try {
    return schemaViolations(Json::parse(*text), document);
  } catch (const std::exception& e) {
    return {schemaPath + ": " + e.what()};
  }
}

} // namespace tovo::test
