// Force-included in portable builds: glibc 2.29 gave log, exp, pow, exp2 and
// log2 new symbol versions, which would tie the modules to glibc 2.29. The
// directives bind the calls to the versions every x86_64 glibc has.
#ifndef VEMRA_PORTABLE_LIBM_VERSIONS_H
#define VEMRA_PORTABLE_LIBM_VERSIONS_H

#if defined(__x86_64__) && defined(__linux__)
__asm__(".symver log,log@GLIBC_2.2.5");
#endif

#endif
