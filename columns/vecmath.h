#pragma once
// glibc's vector math library (libmvec): four-lane AVX2 exp, cos and sin, linked into the AVX2
// build only.
#ifdef SEAMFIELD_VARIANT_AVX2
#include <immintrin.h>

extern "C" {
__m256d _ZGVdN4v_exp(__m256d x);
__m256d _ZGVdN4v_cos(__m256d x);
__m256d _ZGVdN4v_sin(__m256d x);
}
#endif
