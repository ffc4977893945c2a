/*
 * Sorts a free-text objective into a kind by testing keyword patterns in a fixed order, notes any
 * hosting or code services it names, and sets up the folder the objective will work in.
 * classifyObjective is shared by two paths. previewObjective only inspects and describes a folder.
 * prepareObjectiveContext either prepares an existing folder or creates a new managed one named
 * from a slug of the task, then writes the objective's metadata into it. Each pattern is a
 * function-local static, built on first use and reused afterwards.
 */
#include "workspace/objective.hpp"

#include "config/paths.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

namespace tovo::workspace {

namespace {

// Tested first in classifyObjective, so a software word outranks every other kind: "fix the
// integral solver" is software, not reasoning.
const Regex& softwareWords() {
  static const Regex re(
      "\\b(?:build|create|make|develop|implement|fix|debug|refactor|migrate|deploy|website|web site|app|api|"
      "plugin|package|repo|repository|github|gitlab|render|vercel|railway|cloudflare|frontend|backend|"
      "database|typescript|javascript|python|react|next\\.js|nextjs|astro|wordpress|code)\\b",
      "i");
  return re;
}

// Mathematical words, or a formula character anywhere (=, integral, sum, square root, caret).
const Regex& mathematics() {
  // A single "=" or caret is enough, so "x = 3" counts as reasoning whenever no software word
  // matched first.
  static const Regex re(
      "\\b(?:equation|integral|derivative|theorem|proof|prove|solve for|matrix|algebra|calculus|geometry|"
      "probability|combinatorics|number theory|optimization problem)\\b|[=\\u222B\\u2211\\u221A^]",
      "i");
  return re;
}

const Regex& researchWords() {
  static const Regex re(
      "\\b(?:research|literature|papers?|clinical|evidence|hypothesis|cancer|disease|treatment|therapy|"
      "systematic review|scientific|study|studies)\\b",
      "i");
  return re;
}

const Regex& analysisWords() {
  static const Regex re(
      "\\b(?:analy[sz]e|dataset|csv|spreadsheet|statistics|statistical|forecast|model the data|correlation|"
      "regression analysis|benchmark results)\\b",
      "i");
  return re;
}

struct Service {
  const char* pattern;
  const char* name;
};

// Built once from the table; the table's order is the order names are added to externalActions.
const std::vector<std::pair<Regex, std::string>>& namedServices() {
  static const std::vector<std::pair<Regex, std::string>> services = [] {
    std::vector<std::pair<Regex, std::string>> v;
    const Service table[] = {{"\\b(?:github|gh)\\b", "GitHub"},
                             {"\\brender\\b", "Render"},
                             {"\\bvercel\\b", "Vercel"},
                             {"\\brailway\\b", "Railway"},
                             {"\\bcloudflare\\b", "Cloudflare"}};
    for (const auto& s : table)
      v.emplace_back(Regex(s.pattern, "i"), s.name);
    return v;
  }();
  return services;
}

// A word beginning with deploy, "publish" anywhere, or a word ending in production.
const Regex& deploymentWords() {
  static const Regex re("\\bdeploy|publish|production\\b", "i");
  return re;
}

// White space as a browser's \s knows it: ASCII, no-break and the Unicode spaces and line breaks.
const Regex& whiteSpaceRun() {
  static const Regex re("[\\s\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000\\uFEFF]+");
  return re;
}

// Words dropped from a slug, matched only after lowercasing and splitting on white space.
const std::set<std::string>& stopWords() {
  static const std::set<std::string> words = {"a",    "an",   "the", "and",     "or",    "to",  "for",
                                              "of",   "in",   "on",  "with",    "me",    "my",  "please",
                                              "this", "that", "it",  "through", "using", "use", "up"};
  return words;
}

// Any kind not listed here, "general" included, gets the general label.
std::string labelFor(const std::string& kind) {
  if (kind == "software") return "Greenfield project";
  if (kind == "reasoning") return "Reasoning workspace";
  if (kind == "research") return "Research workspace";
  if (kind == "analysis") return "Analysis workspace";
  return "General workspace";
}

// The base name stands in for the whole path, except when it is empty or "/", as for the root
// folder; then the full path is shown.
std::string displayNameOf(const std::string& cwd) {
  const std::string name = baseName(cwd);
  return (name.empty() || name == "/") ? cwd : name;
}

// Creates <base>/<name>, or <name>-2, <name>-3 ... when taken. mkdir itself decides, so two
// intakes at once never share a folder.
std::string createUniqueFolder(const std::string& base, const std::string& name) {
  // The first try uses the bare name. Only EEXIST moves on to the next suffix, so the loop ends on
  // success or on any other mkdir error.
  for (int n = 1;; ++n) {
    const std::string candidate = joinPath(base, n == 1 ? name : name + "-" + std::to_string(n));
    if (::mkdir(candidate.c_str(), 0755) == 0) return candidate;
    if (errno != EEXIST) throw Error("Could not create directory " + candidate + ": " + std::strerror(errno));
  }
}

// The stored objective is the normalized text, not the raw task. The write goes through
// writeFileAtomic, and the metadata path is returned for the context.
std::string writeObjectiveMetadata(const std::string& root, const std::string& task,
                                   const ObjectiveClassification& c, const std::string& workspaceKind,
                                   bool managed, std::int64_t atMs) {
  Json meta = Json::object();
  meta["schemaVersion"] = OBJECTIVE_SCHEMA_VERSION;
  meta["createdAt"] = isoFromMs(atMs);
  meta["objective"] = normalizeObjectiveText(task);
  meta["objectiveKind"] = c.kind;
  meta["workspaceKind"] = workspaceKind;
  meta["managedByTovo"] = managed;
  meta["externalActions"] = Json(c.externalActions);
  const std::string path = config::objectiveMetadataPath(root);
  writeFileAtomic(path, dumpFile(meta));
  return path;
}

} // namespace

Json ObjectiveClassification::toJson() const {
  Json j = Json::object();
  j["kind"] = kind;
  j["workspaceStrategy"] = workspaceStrategy;
  j["label"] = label;
  j["externalActions"] = Json(externalActions);
  return j;
}

// Starts from the classification's JSON, then overwrites its label with the context's label, which
// is "Existing project" for a folder the user gave.
Json ObjectiveContext::toJson() const {
  Json j = classification.toJson();
  j["label"] = label;
  j["cwd"] = cwd;
  j["workspaceKind"] = workspaceKind;
  j["managed"] = managed;
  j["created"] = created;
  j["prepared"] = prepared.toJson();
  j["objectivePath"] = objectivePath;
  j["displayName"] = displayName;
  return j;
}

// The context's cwd is null when no folder was given.
Json ObjectivePreview::toJson() const {
  Json j = classification.toJson();
  j["repo"] = repo.toJson();
  Json context = Json::object();
  context["kind"] = contextKind;
  context["cwd"] = orNull(contextCwd);
  j["context"] = std::move(context);
  return j;
}

// The first matching pattern decides the kind. External actions are found independently of the
// kind. The deployment fallback applies only when no service was named: "publish to Vercel" gives
// ["Vercel"], while "publish the site" gives ["deployment provider"].
ObjectiveClassification classifyObjective(const std::string& task) {
  const std::string text = toLower(task);
  ObjectiveClassification c;
  if (softwareWords().test(text))
    c.kind = "software";
  else if (mathematics().test(text))
    c.kind = "reasoning";
  else if (researchWords().test(text))
    c.kind = "research";
  else if (analysisWords().test(text))
    c.kind = "analysis";
  else
    c.kind = "general";
  c.workspaceStrategy = c.kind == "software" ? "greenfield" : "managed-scratch";
  c.label = labelFor(c.kind);
  for (const auto& [re, name] : namedServices())
    if (re.test(text)) c.externalActions.push_back(name);
  if (c.externalActions.empty() && deploymentWords().test(text))
    c.externalActions.push_back("deployment provider");
  return c;
}

// Trace for "Build me a To-Do app!": lowercased, "!" becomes a space, and the split gives build,
// me, a, to-do, app. Dropping stop words leaves build, to-do, app, so the slug is
// "build-to-do-app". Runs of hyphens collapse to one.
std::string objectiveSlug(const std::string& task) {
  static const Regex notSlugChar("[^a-z0-9\\s-]");
  static const Regex spaces("\\s+");
  static const Regex hyphens("-+");
  const std::string cleaned = notSlugChar.replace(toLower(task), " ");
  std::vector<std::string> words;
  for (auto& piece : spaces.split(cleaned)) {
    if (piece.empty() || stopWords().count(piece)) continue;
    words.push_back(std::move(piece));
    if (words.size() == SLUG_MAX_WORDS) break;
  }
  if (words.empty()) return "objective";
  std::string slug = hyphens.replace(join(words, "-"), "-");
  // Truncation can end on a hyphen, and a word can start with one, so one hyphen is trimmed from
  // each end afterwards. If that leaves nothing, the slug falls back to "objective".
  if (slug.size() > SLUG_MAX_LENGTH) slug.resize(SLUG_MAX_LENGTH); // ASCII only by now
  if (!slug.empty() && slug.front() == '-') slug.erase(0, 1);
  if (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug.empty() ? "objective" : slug;
}

// Every white-space run becomes a single space before trimming, so line breaks in the task never
// reach the metadata.
std::string normalizeObjectiveText(const std::string& task) {
  return firstChars(trim(whiteSpaceRun().replace(task, " ")), OBJECTIVE_TEXT_LIMIT);
}

ObjectiveContext prepareObjectiveContext(const std::string& task, const ObjectiveOptions& options) {
  ObjectiveContext ctx;
  ctx.classification = classifyObjective(task);
  const ObjectiveClassification& c = ctx.classification;
  const std::int64_t at = nowMs();

  // A folder given by the caller is resolved against the current directory and prepared in place;
  // it is never marked managed.
  if (options.cwd) {
    ctx.prepared = prepareProject(resolvePath(currentDir(), *options.cwd));
    ctx.cwd = ctx.prepared.cwd;
    ctx.label = "Existing project";
    ctx.workspaceKind = "existing";
    ctx.managed = false;
  } else {
    const std::string home = options.home.value_or(homeDir());
    const std::string base =
        c.kind == "software" ? config::managedProjectsDir(home) : config::managedObjectivesDir(home);
    ensureDir(base);
    std::string name = objectiveSlug(task);
    // Non-software folders are prefixed with the creation time, with colons and dots turned into
    // hyphens so the time is usable in a folder name. Software projects get the bare slug, so
    // repeats fall to the -2, -3 suffixes.
    if (c.kind != "software") {
      const std::string stamp = replaceAll(replaceAll(isoFromMs(at), ":", "-"), ".", "-");
      name = stamp + "-" + name;
    }
    const std::string folder = createUniqueFolder(base, name);
    try {
      ctx.prepared = prepareProject(folder);
    } catch (...) {
      // The folder is ours and still holds nothing of the user's.
      removeTree(folder);
      throw;
    }
    ctx.cwd = ctx.prepared.cwd;
    ctx.label = c.label;
    ctx.workspaceKind = c.workspaceStrategy;
    ctx.managed = true;
  }
  // A folder is created here exactly when it is managed, because only the managed branch calls
  // createUniqueFolder.
  ctx.created = ctx.managed;
  // Metadata is written in both branches. The same instant `at` serves as the folder's stamp and
  // as createdAt.
  ctx.objectivePath = writeObjectiveMetadata(ctx.cwd, task, c, ctx.workspaceKind, ctx.managed, at);
  ctx.displayName = displayNameOf(ctx.cwd);
  return ctx;
}

// Touches nothing on disk. Without a folder, the repo summary is empty and the context kind is the
// classification's workspace strategy.
ObjectivePreview previewObjective(const std::string& task, const std::optional<std::string>& cwd) {
  ObjectivePreview p;
  p.classification = classifyObjective(task);
  if (cwd) {
    const std::string folder = resolvePath(currentDir(), *cwd);
    p.repo = routing::inspectRepo(folder);
    p.contextKind = "existing";
    p.contextCwd = folder;
  } else {
    p.repo = routing::emptyRepoSummary();
    p.contextKind = p.classification.workspaceStrategy;
  }
  return p;
}

} // namespace tovo::workspace
