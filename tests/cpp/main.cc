#include <gtest/gtest.h>

// The AVX2 variant of the test binary exits with ctest's skip code on a processor without
// AVX2 and FMA, before any test code has run.
int main(int argc, char** argv) {
#ifdef SEAMFIELD_NEEDS_AVX2
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return 77;
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
