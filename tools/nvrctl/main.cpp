// nvrctl: the library's main jobs in an engineer's hands.
#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "common.h"

int main(int argc, char** argv) {
  CLI::App app{"nvrctl: talk to cameras and check a recorder's network the way the recorder does"};
  app.require_subcommand(1);
  nvrctl::Globals globals;
  app.add_flag("--json", globals.json, "print results as JSON");
  nvrctl::Action action;
  auto areas = nvrctl::registered_areas();
  std::sort(areas.begin(), areas.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& area : areas) area.second(app, globals, action);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return nvrctl::kUsage;
  }
  if (!action) return nvrctl::fail(nvrctl::kUsage, "no subcommand chosen (see --help)");
  return action();
}
