// Threads ended by the interpreter at shutdown.
//
// When the interpreter finalizes, a thread that asks for the GIL is ended
// with pthread_exit, which on glibc unwinds the thread's stack by a forced
// unwind. Native frames must stay out of its way: their cleanups would drop
// references without the GIL while the main thread tears the interpreter
// down, and a catch-all would swallow the unwind (the process then aborts).
//
// Every module links with -Wl,--wrap=__gxx_personality_v0, so the frames
// compiled into it reach the C++ personality through this function. For a
// forced unwind it passes the frame by, as the unwinder passes C frames; the
// thread ends as a thread of plain Python code ends, its references left to
// the exiting process. Every other exception is handled as usual.
#if defined(__GLIBC__) || defined(__linux__)

#include <unwind.h>

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions,
                                                _Unwind_Exception_Class exception_class,
                                                _Unwind_Exception* exception,
                                                _Unwind_Context* context);

__attribute__((visibility("hidden"))) _Unwind_Reason_Code __wrap___gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class exception_class,
    _Unwind_Exception* exception, _Unwind_Context* context) {
    if (actions & _UA_FORCE_UNWIND) return _URC_CONTINUE_UNWIND;
    return __real___gxx_personality_v0(version, actions, exception_class, exception, context);
}

}  // extern "C"

#endif
