// Counts the bytes in use on the C++ heap and libcrypto's: the memory
// tests' binary replaces the global operator new and operator delete with
// these, and hands libcrypto the same before it allocates anything (a
// parsed certificate is libcrypto's memory), so it is a program of its
// own.

#include "memory/heap_count.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Each block carries its requested size in front of it, so that every
// delete, sized or not, knows how many bytes it gives back.
constexpr std::size_t kHeader = alignof(std::max_align_t);

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* Allocate(std::size_t size) {
  void* raw = std::malloc(size + kHeader);
  if (raw == nullptr) return nullptr;
  *static_cast<std::size_t*>(raw) = size;
  const std::size_t live = g_live.fetch_add(size) + size;
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(raw) + kHeader;
}

void* AllocateOrThrow(std::size_t size) {
  void* block = Allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void Release(void* pointer) noexcept {
  if (pointer == nullptr) return;
  char* raw = static_cast<char*>(pointer) - kHeader;
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(raw));
  std::free(raw);
}

void* CryptoMalloc(std::size_t size, const char*, int) {
  return Allocate(size);
}
void* CryptoRealloc(void* pointer, std::size_t size, const char*, int) {
  if (pointer == nullptr) return Allocate(size);
  if (size == 0) {
    Release(pointer);
    return nullptr;
  }
  const std::size_t old =
      *reinterpret_cast<std::size_t*>(static_cast<char*>(pointer) - kHeader);
  void* grown = Allocate(size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, pointer, old < size ? old : size);
  Release(pointer);
  return grown;
}
void CryptoFree(void* pointer, const char*, int) { Release(pointer); }

// Before any other static initialiser, so before libcrypto's first
// allocation: libcrypto refuses the functions once it has allocated, and
// then nothing of it is counted.
bool g_crypto_counted = false;
__attribute__((constructor(101))) void CountLibcrypto() {
  g_crypto_counted =
      CRYPTO_set_mem_functions(&CryptoMalloc, &CryptoRealloc, &CryptoFree) ==
      1;
}

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Release(p);
}

namespace ossimar::testing::heap {

std::size_t Live() { return g_live.load(); }
bool CountsLibcrypto() { return g_crypto_counted; }
std::size_t Peak() { return g_peak.load(); }
void ResetPeak() { g_peak = g_live.load(); }

}  // namespace ossimar::testing::heap
