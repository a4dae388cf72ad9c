#pragma once

// Program constants shown by -v and -h.
namespace Version {
inline constexpr const char *programName = "ozm-pkg-install";
// The build sets the version from the project (CMakeLists.txt).
inline constexpr const char *application = OZM_VERSION;

// Package library versions: the launcher's and the installer's; the package
// header carries the installer one, which opening a package checks.
inline constexpr int launcherPkgLibMajor = 3;
inline constexpr int launcherPkgLibMinor = 16;
inline constexpr int installerPkgLibMajor = 7;
inline constexpr int installerPkgLibMinor = 9;
} // namespace Version
