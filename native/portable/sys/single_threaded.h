// Stands in for glibc's <sys/single_threaded.h> (glibc 2.32+) in portable
// builds. libstdc++'s reference counting reads __libc_single_threaded from
// that header, which ties the modules to glibc 2.32. A constant false keeps
// every count atomic, as on older glibc, and needs no symbol from the C library.
#ifndef VEMRA_PORTABLE_SINGLE_THREADED_H
#define VEMRA_PORTABLE_SINGLE_THREADED_H

static constexpr char __libc_single_threaded = 0;

#endif
