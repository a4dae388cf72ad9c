#pragma once

#include <QtGlobal>

// Sanitizer builds run slower (scripts/sanitize.sh sets OZM_TEST_TIME_SCALE);
// a test's hang limits stretch with them.
inline int timeScaled(int limit)
{
    const int scale = qEnvironmentVariableIntValue("OZM_TEST_TIME_SCALE");
    return scale > 1 ? limit * scale : limit;
}
