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
