/*
 * Serves forecast and go alike. It requires an objective, lets the objective intake choose or
 * create the workspace, and loads a configuration tuned with the intake's objective and workspace
 * kinds. It then forecasts the whole job there and prints the forecast as a report or as one JSON
 * document. Nothing is executed.
 */
#include "cli/commands.hpp"
#include "cli/job_reports.hpp"
#include "config/config.hpp"
#include "core/errors.hpp"
#include "forecast/forecast.hpp"
#include "server/routes.hpp"
#include "workspace/objective.hpp"

#include <iostream>

namespace tovo::cli {

int forecastCommand(const ParsedArgs& args) {
  if (args.task.empty())
    throw Error(
        "An objective is required. Example: tovo-ai forecast \"Build and deploy an Astro site, connect "
        "GitHub and verify production\"");
  workspace::ObjectiveOptions intake;
  // Only an explicit --cwd is passed on; otherwise the intake is left to choose an existing
  // context or prepare a new workspace.
  if (args.cwdExplicit) intake.cwd = args.cwd;
  const workspace::ObjectiveContext context = workspace::prepareObjectiveContext(args.task, intake);
  // With --json the one document below is all that reaches standard output.
  if (!args.json)
    std::cout << "\nObjective intake → " << context.label << "\n"
              << (context.created ? "Workspace prepared" : "Context selected") << ": " << context.cwd << "\n"
              << std::flush;

  // The configuration is loaded only after intake, because it needs the intake's classification
  // and workspace kind.
  const config::Config config =
      config::loadConfig(configFor(args, {{"objectiveMode", true},
                                          {"objectiveKind", context.classification.kind},
                                          {"workspaceKind", context.workspaceKind},
                                          {"skipGitRepoCheck", false}}));
  forecast::ForecastOptions options;
  options.objectiveKind = context.classification.kind;
  options.workspaceKind = context.workspaceKind;
  // Forecasts in context.cwd rather than args.cwd, so a workspace the intake created is the one
  // analysed.
  const Json record = forecast::forecastJob(args.task, context.cwd, config, options);
  if (args.json)
    std::cout << dumpPretty(Json{{"context", server::routes::runContextOf(context)},
                                 {"forecast", server::routes::publicForecast(record)}})
              << "\n";
  else
    printForecast(record, std::cout);
  return 0;
}

} // namespace tovo::cli
