// Portable builds: libstdc++ 11 and later throw std::bad_array_new_length
// from an allocator through this function, first exported with
// GLIBCXX_3.4.29 (GCC 11). Defined here, hidden, it binds inside each module,
// and the exception class it throws is as old as C++11's libstdc++.
#include <new>

namespace std {

[[noreturn]] __attribute__((visibility("hidden"))) void __throw_bad_array_new_length() {
    throw std::bad_array_new_length();
}

}  // namespace std
