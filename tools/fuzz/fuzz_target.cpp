// The libFuzzer entry points, the same for every target: the harness
// function a target runs comes from its build (OZM_FUZZ_RUN, CMakeLists.txt).
#include "tools/fuzz/FuzzHarness.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzHarness::quietMessages();
    FuzzHarness::sysroot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    // A broken promise is a finding like a crash: stop here so that
    // libFuzzer keeps the input.
    if (!FuzzHarness::OZM_FUZZ_RUN(input))
        std::abort();
    return 0;
}
