// Threads ended by the interpreter at shutdown.
//
// When the interpreter finalizes, a thread that asks for the GIL is ended
// with pthread_exit, which on glibc unwinds the thread's stack by a forced
// unwind. Native frames must stay out of its way: their cleanups would drop
// references without the GIL while the main thread tears the interpreter
// down, and a catch-all would swallow the unwind (the process then aborts).
//
// With VEMRA_WRAP_PERSONALITY (CMakeLists.txt), which also adds the link
// option, every module links with -Wl,--wrap=__gxx_personality_v0, so the
// frames compiled into it reach the C++ personality through this function.
// For a forced unwind it passes the frame by, as the unwinder passes C frames;
// the thread ends as a thread of plain Python code ends, its references left
// to the exiting process. Every other exception is handled as usual.
//
// pthread_cancel from an embedding program is a forced unwind too: it acts at
// the next cancellation point (a GIL wait is one) and skips every native
// cleanup on the thread's stack, so references and locks held there stay
// held. Regions that must not be left that way, such as one holding a lock
// that other threads wait for, run under rt::NoCancel, which defers the cancel
// to the first cancellation point after them.
#if defined(VEMRA_WRAP_PERSONALITY)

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
