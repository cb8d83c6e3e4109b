// A pinned npm package for a test peer: installed by npm ci from its
// package.json and lockfile into the build tree, once per process.
#ifndef NVRKIT_TESTS_SUPPORT_NPM_PEER_H
#define NVRKIT_TESTS_SUPPORT_NPM_PEER_H

#include <string>
#include <vector>

namespace nvrtest {

/// Copies package.json, package-lock.json and `scripts` from `source_dir`
/// into `build_dir` and runs npm ci there (at most 120 s). Returns
/// `build_dir`, or "" with the reason in *why when node or npm is missing
/// or the install failed (the registry unavailable): the caller skips.
std::string npm_peer_dir(const std::string& source_dir, const std::string& build_dir,
                         const std::vector<std::string>& scripts, std::string* why);

}  // namespace nvrtest

#endif
