// SPDX-License-Identifier: MIT
#pragma once
// The processor features the wide search and checksum loops need, asked of
// the processor itself the first time a loop wants them.
//
// The compiler's own feature check (__builtin_cpu_supports) links a
// constructor that surveys every feature before main, in every run, even one
// that never searches a file or computes a checksum. Under a hypervisor each
// CPUID instruction traps to the host, and that survey took about a fifth of
// the user time of a short scanner run (one floppy image): a collection runs
// the scanner once per item. Here only the leaves these loops read are asked,
// once, when first wanted; runs that never get there never ask.
//
// AVX-512 counts only when the operating system saves its registers (the
// opmask and both upper ZMM halves in XCR0, besides the SSE and AVX state),
// as the compiler's check also demands.

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace common::cpu {

/// The features the program's vector loops choose by; all false off x86-64.
struct Features {
  bool ssse3 = false;
  bool pclmul = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512vbmi = false;
  bool vpclmulqdq = false;
};

#if defined(__x86_64__) && defined(__GNUC__)
namespace detail {

inline unsigned long long ExtendedControlRegister0() {
  unsigned low = 0, high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (static_cast<unsigned long long>(high) << 32) | low;
}

inline Features AskProcessor() {
  Features f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return f;
  f.ssse3 = (c & bit_SSSE3) != 0;
  f.pclmul = (c & bit_PCLMUL) != 0;
  const bool savedByTheSystem = (c & bit_OSXSAVE) != 0;
  // SSE, AVX, opmask, ZMM 0-15 upper halves, ZMM 16-31.
  constexpr unsigned long long Avx512State = 0xE6;
  const bool wideState = savedByTheSystem && (ExtendedControlRegister0() & Avx512State) == Avx512State;
  if (!wideState || __get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return f;
  f.avx512f = (b & bit_AVX512F) != 0;
  f.avx512bw = (b & bit_AVX512BW) != 0;
  f.avx512vbmi = (c & bit_AVX512VBMI) != 0;
  f.vpclmulqdq = (c & bit_VPCLMULQDQ) != 0;
  return f;
}

}  // namespace detail

/// The features of the processor this runs on, asked once (thread-safe).
inline const Features& Processor() {
  static const Features features = detail::AskProcessor();
  return features;
}
#else
/// No x86-64 vector loops here: nothing to ask.
inline const Features& Processor() {
  static const Features none;
  return none;
}
#endif

}  // namespace common::cpu
