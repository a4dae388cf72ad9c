#pragma once

#include <QString>

// Whether linkPath is a symbolic link (its target may be missing) that
// resolves to expectedTarget (not checked when empty), and, when
// targetMustExist, whether that target exists. Logs why not. What a link
// chunk checks after making its link and what a tar's listing check asks of
// a listed link.
bool verifyLink(const QString &linkPath, const QString &expectedTarget, bool targetMustExist);
