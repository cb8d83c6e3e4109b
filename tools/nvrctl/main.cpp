// nvrctl: the library's main jobs in an engineer's hands.
#include <cstdlib>
#include <iostream>

#include "common.h"

int main(int argc, char** argv) {
  CLI::App app{"nvrctl: talk to cameras and check a recorder's network the way the recorder does"};
  app.require_subcommand(1);
  nvrctl::Globals globals;
  app.add_flag("--json", globals.json, "print results as JSON");
  nvrctl::Action action;
  nvrctl::add_demo_command(app, globals, action);
  nvrctl::add_net_commands(app, globals, action);
  nvrctl::add_codec_commands(app, globals, action);
  nvrctl::add_diag_commands(app, globals, action);
  nvrctl::add_camera_commands(app, globals, action);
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
