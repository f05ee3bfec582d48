// The programs' own allocation operators.  They stand in for libstdc++'s,
// whose throwing operator new would pull the exception machinery (and the
// library itself) into every program.  Code that must survive a failed
// allocation uses new (std::nothrow); a plain new that fails ends the
// process, as an uncaught bad_alloc would.
#include <cstdlib>
#include <new>

// The tag object itself lives in libstdc++; defining it here keeps a program
// that uses new (std::nothrow) from needing that library at run time.
// NOLINTNEXTLINE(cert-dcl58-cpp): the definition libstdc++ would otherwise provide
namespace std {
const nothrow_t nothrow{};
}

void* operator new(std::size_t size) {
  void* block = std::malloc(size != 0 ? size : 1);
  if (block == nullptr) std::abort();
  return block;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size != 0 ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size != 0 ? size : 1);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

#ifdef _LIBCPP_VERSION
// libc++ (zig's toolchain) reports a failed internal check through this,
// which the C++ library would otherwise bring in.
#include <cstdio>
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): libc++'s own name
void std::__libcpp_verbose_abort(const char* format, ...) {
  std::fputs("libc++ check failed: ", stderr);
  std::fputs(format, stderr);
  std::abort();
}
#endif

#if defined(__arm__) && defined(__ARM_EABI__)
// The ARM EABI registers the destructor of an object with static storage
// through __aeabi_atexit, which libstdc++ defines; it is the C library's
// __cxa_atexit with the first two arguments swapped.
extern "C" int __cxa_atexit(void (*destructor)(void*), void* object, void* dso_handle);
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the EABI's own name
extern "C" int __aeabi_atexit(void* object, void (*destructor)(void*), void* dso_handle) {
  return __cxa_atexit(destructor, object, dso_handle);
}
#endif
