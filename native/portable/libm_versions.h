// Force-included in portable builds: glibc 2.29 gave log, exp, pow, exp2 and
// log2 new symbol versions, and glibc 2.27 logf, expf, powf, exp2f and log2f,
// which would tie the modules to those releases. The directives bind the calls
// the modules make (log, and logf for float32 probabilities) to the versions
// every x86_64 glibc has.
#ifndef VEMRA_PORTABLE_LIBM_VERSIONS_H
#define VEMRA_PORTABLE_LIBM_VERSIONS_H

#if defined(__x86_64__) && defined(__linux__)
__asm__(".symver log,log@GLIBC_2.2.5");
__asm__(".symver logf,logf@GLIBC_2.2.5");
#endif

#endif
