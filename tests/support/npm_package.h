// A package.json and its lockfile installed by `npm ci` into a build-tree
// folder, once per test process, for tests that use npm packages as real
// peers or as data; the reason when it cannot be (no npm, no registry).
#ifndef NVRKIT_TESTS_SUPPORT_NPM_PACKAGE_H
#define NVRKIT_TESTS_SUPPORT_NPM_PACKAGE_H

#include <string>

namespace nvrtest {

/// Copies `source_dir`'s package.json and package-lock.json to `build_dir`
/// and runs npm ci there (at most 120 s). Returns `build_dir` when the
/// packages are installed; else "" with `why` set. A second call with the
/// same `build_dir` gives the first call's answer without running npm.
/// npm ci first empties `build_dir`'s node_modules, so test processes that
/// install into the same folder must not run at once: give their tests one
/// RESOURCE_LOCK.
std::string npm_ci(const std::string& source_dir, const std::string& build_dir, std::string* why);

}  // namespace nvrtest

#endif
