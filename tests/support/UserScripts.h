#pragma once

#include <QString>

class PackageWriter;

// Adds the three scripts every user package carries (pre.sh, clean.sh,
// post.sh), each an ordinary script that does nothing and succeeds. False,
// with `error` set, when a payload cannot be made.
bool addQuietUserScripts(PackageWriter &writer, QString *error = nullptr);
