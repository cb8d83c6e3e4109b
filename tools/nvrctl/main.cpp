// nvrctl: the library's main jobs in an engineer's hands.
#include <nvrkit/version.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common.h"

namespace {

// The first argument that is not an option, when it names no subcommand.
const char* unknown_subcommand(const CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
      if (sub->check_name(argv[i])) return nullptr;
    return argv[i];
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any library call: its log lines stay off standard error unless -v.
  nvrctl::install_log_sink();
  CLI::App app{"nvrctl: talk to cameras and check a recorder's network the way the recorder does"};
  app.name("nvrctl");
  app.require_subcommand(1);
  // Options given before the subcommand and after it both count.
  app.fallthrough();
  // Every option's help shows its default.
  app.option_defaults()->always_capture_default();
  nvrctl::Globals& globals = nvrctl::globals();
  app.add_flag("--json", globals.json, "print results as JSON");
  app.add_flag("-v,--verbose", globals.verbose, "show the library's log lines on standard error");
  app.add_flag("-q,--quiet", globals.quiet, "print nothing on standard error, only the result");
  app.set_help_all_flag("--help-all", "print the help of every subcommand");
  app.set_version_flag("--version",
                       std::string("nvrctl ") + NVRKIT_VERSION + " (libnvrkit " + nvrkit_version() + ")",
                       "print nvrctl's and the library's versions");
  nvrctl::Action action;
  auto areas = nvrctl::registered_areas();
  std::sort(areas.begin(), areas.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& area : areas) area.second(app, globals, action);
  // After the subcommands, which would otherwise each inherit it: the table
  // shows once, at the end of --help and --help-all.
  app.footer(nvrctl::exit_table_text());
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // The parse stopped before it may have seen --json: look for it.
    for (int i = 1; i < argc; ++i)
      if (std::strcmp(argv[i], "--json") == 0) globals.json = true;
    if (globals.json) return nvrctl::fail(nvrctl::kUsage, e.what());
    if (const char* unknown = unknown_subcommand(app, argc, argv)) {
      return nvrctl::fail(nvrctl::kUsage,
                          "unknown subcommand \"" + nvrctl::printable(unknown) + "\" (see nvrctl --help)");
    }
    if (!globals.quiet) app.exit(e);
    return nvrctl::kUsage;
  }
  if (!action) return nvrctl::fail(nvrctl::kUsage, "no subcommand chosen (see --help)");
  return action();
}
