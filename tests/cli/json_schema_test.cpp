// Every --json output against its shipped schema, the small schema checker the tests use, and a
// command's own --help, which prints its help and starts nothing.
#include "cli/app_server_job.hpp"
#include "cli/args.hpp"
#include "cli/command_help.hpp"
#include "support/schema_check.hpp"

#include <set>

namespace tovo::engine::test {
namespace {

// Schema files are read from the source tree, so the tests check the schemas that ship rather than
// copies.
const std::string SCHEMAS = std::string(TOVO_SOURCE_DIR) + "/schemas/";

// Each command with --json and the schema of its document.
const std::map<std::string, std::string> SCHEMA_OF = {
    {"forecast", "cli-forecast.schema.json"}, {"go", "cli-forecast.schema.json"},
    {"usage", "cli-usage.schema.json"},       {"history", "cli-history.schema.json"},
    {"models", "cli-models.schema.json"},     {"doctor", "cli-doctor.schema.json"},
};

// Joins violations or arguments with newlines, so an empty result means none and a failure message
// shows one per line.
std::string joined(const std::vector<std::string>& lines) {
  return join(lines, "\n");
}

// Fixture for tests that run the built executable against a fake job; the allowance source is set
// in the constructor, before any test body plays turns.
class JsonSchemas : public ::testing::Test {
protected:
  JsonSchemas() { readAllowanceFromFakeAppServer(job, job.dir().file("usage-answer.json")); }

  // Runs the command and checks its one document against the command's schema.
  Json checked(const std::vector<std::string>& args, int exitCode = 0) {
    const auto r = tovo::test::runTovo(args);
    EXPECT_EQ(r.exitCode, exitCode) << r.err;
    const Json doc = parseJsonOrThrow(r.out); // one document and nothing else
    // SCHEMA_OF.at throws std::out_of_range for a command it does not list, so checked() serves
    // only those commands; an empty join means the document has no violations, and the arguments
    // are printed on failure.
    EXPECT_EQ(joined(tovo::test::schemaFileViolations(SCHEMAS + SCHEMA_OF.at(args[0]), doc)), "")
        << joined(args);
    return doc;
  }

  FakeJob job;
};

} // namespace

TEST_F(JsonSchemas, EveryJsonOutputMatchesItsSchema) {
  // Two scout turns, one for forecast and one for go, whose two runs are the two summaries history
  // must then report.
  job.play({codexTurn("thread-schema", {1000, 200, 100}, readCalcScout()),
            codexTurn("thread-schema", {1000, 200, 100}, readCalcScout())});
  const Json forecast = checked({"forecast", "--cwd", job.project(), "--json", "Describe what add() does"});
  checked({"go", "--cwd", job.project(), "--json", "Describe what add() does again"});
  checked({"usage", "--json"});
  checked({"usage", "--json", "--provider", "claude"}); // a provider without telemetry
  const Json history = checked({"history", "--cwd", job.project(), "--json"});
  EXPECT_EQ(history.at("summaries").size(), 2u);
  // A folder that does not exist still gets a document that meets the history schema.
  checked({"history", "--cwd", job.dir().file("nowhere"), "--json"});
  checked({"models", "--json"});

  // The scenario now answers only the version and login calls and holds no turns.
  writeFileAtomic(job.scenarioPath(), Json{{"version", "codex-cli 9.9.9"},
                                           {"login", {{"exitCode", 0}, {"stdout", "Logged in"}}},
                                           {"turns", Json::array()}}
                                          .dump());
  const Json doctor = checked({"doctor", "--json"});
  // The second check carries the version line from the scenario as its detail.
  EXPECT_EQ(doctor.at("checks").at(1),
            Json::parse(R"({"name":"Codex CLI","ok":true,"detail":"codex-cli 9.9.9"})"));
  // Without --probe-models the probes member is null.
  EXPECT_EQ(doctor.at("probes"), nullptr);
  // A failed check still gives the whole document, and the exit code says it failed.
  job.env().set("FERNWHISK_CODEX_BIN", job.dir().file("no-such-codex"));
  const Json failed = checked({"doctor", "--json", "--probe-models"}, 1);
  EXPECT_FALSE(failed.at("ok"));
  EXPECT_EQ(failed.at("probes"), nullptr) << "probes run only on a healthy set-up";
  // A usage read that fails is a record too.
  checked({"usage", "--json"});
}

// The commands whose help lists --json must be exactly those in SCHEMA_OF, each schema must parse
// and declare draft-07, and the README must name each schema file.
TEST_F(JsonSchemas, EveryCommandWithJsonHasASchemaAndTheHelpSaysSo) {
  std::set<std::string> withJson;
  for (const auto& name : cli::commandNames()) {
    std::ostringstream help;
    cli::printCommandHelp(name, help);
    // Only an option line (a newline, two spaces, then "--json ") counts; the word elsewhere in
    // the help text does not.
    if (help.str().find("\n  --json ") != std::string::npos) withJson.insert(name);
  }
  std::set<std::string> listed;
  for (const auto& [name, schema] : SCHEMA_OF) {
    listed.insert(name);
    const auto text = readFile(SCHEMAS + schema);
    ASSERT_TRUE(text) << schema;
    const Json parsed = parseJsonOrThrow(*text);
    EXPECT_EQ(parsed.at("$schema"), "http://json-schema.org/draft-07/schema#");
  }
  // Set equality catches both a --json command without a schema and a schema for a command whose
  // help lacks --json.
  EXPECT_EQ(withJson, listed);
  const std::string readme = *readFile(std::string(TOVO_SOURCE_DIR) + "/README.md");
  for (const auto& [name, schema] : SCHEMA_OF)
    EXPECT_NE(readme.find("schemas/" + schema), std::string::npos) << schema;
}

TEST(SchemaCheck, ReportsEachViolationWithItsPlace) {
  const Json schema = Json::parse(R"({
    "type": "object", "required": ["id", "n"], "additionalProperties": false,
    "properties": {
      "id": {"type": "string", "minLength": 1},
      "n": {"type": "integer", "minimum": 0, "maximum": 10},
      "kind": {"enum": ["a", "b"]},
      "list": {"type": "array", "minItems": 1, "items": {"$ref": "#/definitions/item"}},
      "either": {"anyOf": [{"type": "null"}, {"const": 3}]}
    },
    "definitions": {"item": {"type": ["string", "null"]}}
  })");
  // Each case pairs a document with its expected violations joined by newlines, an empty string
  // meaning valid; 3.0 counts as an integer while 3.5 does not, and the member a/b is placed at
  // /a~1b because places are JSON Pointers, which escape '/' as '~1'.
  const struct {
    const char* doc;
    const char* violations;
  } cases[] = {
      {R"({"id":"x","n":3})", ""},
      {R"({"id":"x","n":3.0,"kind":"b","list":["s",null],"either":null})", ""},
      {R"({"id":"x","n":3,"either":3})", ""},
      {R"({"n":3})", "/: missing member id"},
      {R"({"id":"","n":3})", "/id: the text is shorter than 1"},
      {R"({"id":"x","n":3.5})", "/n: expected type \"integer\", got number"},
      {R"({"id":"x","n":11})", "/n: 11 is above the maximum 10"},
      {R"({"id":"x","n":-1})", "/n: -1 is below the minimum 0"},
      {R"({"id":"x","n":1,"kind":"c"})", "/kind: \"c\" is not one of [\"a\",\"b\"]"},
      {R"({"id":"x","n":1,"list":[]})", "/list: fewer than 1 items"},
      {R"({"id":"x","n":1,"list":["a",2]})", "/list/1: expected type [\"string\",\"null\"], got integer"},
      {R"({"id":"x","n":1,"either":4})", "/either: matches none of anyOf"},
      {R"({"id":"x","n":1,"a/b":0})", "/a~1b: no value is allowed here"},
      {R"([])", "/: expected type \"object\", got array"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(joined(tovo::test::schemaViolations(schema, Json::parse(c.doc))), c.violations) << c.doc;

  // Keywords outside the checked subset are errors, never silently passed.
  EXPECT_EQ(joined(tovo::test::schemaViolations(Json::parse(R"({"pattern": "^a"})"), "b")),
            "/: unsupported schema keyword pattern");
  // Only "#/" references into the same schema resolve; a reference into another file is reported,
  // not followed.
  EXPECT_EQ(joined(tovo::test::schemaViolations(Json::parse(R"({"$ref": "other.json#/x"})"), 1)),
            "/: unresolved $ref \"other.json#/x\"");
}

TEST(CommandHelpFlag, ParsesToTheHelpOfAKnownCommandOnly) {
  // --help right after --cwd is taken as the help flag, not as the value --cwd wants, so no
  // missing-value error arises.
  const cli::ParsedArgs asked = cli::parse({"forecast", "--cwd", "--help"}); // no "requires a value"
  EXPECT_TRUE(asked.help);
  EXPECT_EQ(asked.command, "forecast");
  EXPECT_TRUE(cli::parse({"approve", "--run-id", "r1", "-h"}).help);
  // The flag must be a whole argument; an objective that merely contains --helpful is not a help
  // request.
  EXPECT_FALSE(cli::parse({"forecast", "fix the --helpful flag"}).help);
  // For a command the parser does not know, -h is not help but stays in the task text.
  const cli::ParsedArgs unknown = cli::parse({"frobnicate", "-h"});
  EXPECT_FALSE(unknown.help);
  EXPECT_EQ(unknown.task, "-h");
}

TEST_F(JsonSchemas, CommandHelpFlagPrintsThatHelpAndStartsNothing) {
  // A turn is on hand so that a command which did start work would leave a call in job.calls().
  job.play({codexTurn("thread-help", {1000, 200, 100}, readCalcScout())});
  for (const auto& name : cli::commandNames()) {
    // Each other command's --help and -h must print exactly what `help <name>` prints, exit 0 and
    // write nothing to stderr.
    if (name == "help") continue;
    const auto expected = tovo::test::runTovo({"help", name});
    for (const char* flag : {"--help", "-h"}) {
      SCOPED_TRACE(name + " " + flag);
      const auto r = tovo::test::runTovo({name, flag}, job.project());
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.out, expected.out);
      EXPECT_EQ(r.err, "");
    }
  }
  // The objective's words around the flag change nothing: no workspace, no scout turn.
  const auto r = tovo::test::runTovo({"forecast", "Build", "a", "site", "--help"}, job.project());
  EXPECT_EQ(r.out, tovo::test::runTovo({"help", "forecast"}).out);
  EXPECT_TRUE(job.calls().empty());
  // Neither the project's state folder nor a projects folder under home is created.
  EXPECT_FALSE(fileExists(job.project() + "/.fernwhisk"));
  EXPECT_FALSE(fileExists(job.home() + "/Tovo Projects"));
}

} // namespace tovo::engine::test
