// Which kernel runs: asked of the processor once, at first use.

#include "engine/hash/blake3_kernels.hpp"

namespace quibex::engine::hash {
namespace {

using detail::Kernels;

// Maps a backend choice to two function pointers, one that compresses a single block and one that
// hashes a batch. Processor features are probed once into a function-local static, and both the
// search for the best backend and the table lookup test against them through processor_has. A
// request the processor cannot serve yields the portable table rather than an error, so a caller
// who must know asks blake3_backend_supported first.
constexpr Kernels kPortable{detail::compress_portable, detail::hash_many_portable};
#if QUIBEX_BLAKE3_X86
// The wider kernels batch only; one block at a time they are no faster than SSE4.1.
constexpr Kernels kSse41{detail::compress_sse41, detail::hash_many_sse41};
constexpr Kernels kAvx2{detail::compress_sse41, detail::hash_many_avx2};
constexpr Kernels kAvx512{detail::compress_sse41, detail::hash_many_avx512};

struct Features {
  bool sse41;
  bool avx2;
  bool avx512;
};

// Each kernel falls back on the narrower ones for its remainders, so each needs theirs too.
const Features& features() {
  static const Features found = [] {
    // Needed in case the first call comes during static initialisation, before the runtime has
    // filled in its processor data; repeating it does no harm.
    __builtin_cpu_init();
    Features f{};
    f.sse41 = __builtin_cpu_supports("sse4.1");
    f.avx2 = f.sse41 && __builtin_cpu_supports("avx2");
    f.avx512 = f.avx2 && __builtin_cpu_supports("avx512f");
    return f;
  }();
  return found;
}
#endif

bool processor_has(Blake3Backend backend) {
  switch (backend) {
    case Blake3Backend::automatic:
    case Blake3Backend::portable:
      return true;
#if QUIBEX_BLAKE3_X86
    case Blake3Backend::sse41:
      return features().sse41;
    case Blake3Backend::avx2:
      return features().avx2;
    case Blake3Backend::avx512:
      return features().avx512;
#endif
    // Off x86 the vector cases above are compiled out, so those backends land here and count as
    // unsupported.
    default:
      return false;
  }
}

}  // namespace

std::string_view to_string(Blake3Backend backend) {
  switch (backend) {
    case Blake3Backend::automatic:
      return "automatic";
    case Blake3Backend::portable:
      return "portable";
    case Blake3Backend::sse41:
      return "sse41";
    case Blake3Backend::avx2:
      return "avx2";
    case Blake3Backend::avx512:
      return "avx512";
  }
  return "unknown";
}

bool blake3_backend_supported(Blake3Backend backend) { return processor_has(backend); }

Blake3Backend blake3_best_backend() {
  static const Blake3Backend best = [] {
    // Widest first, since the first supported entry wins.
    for (auto backend : {Blake3Backend::avx512, Blake3Backend::avx2, Blake3Backend::sse41}) {
      if (processor_has(backend)) return backend;
    }
    return Blake3Backend::portable;
  }();
  return best;
}

namespace detail {

const Kernels& kernels_for(Blake3Backend backend) {
  // Resolved before the switch, which has no case for automatic and would send it to the portable
  // default.
  if (backend == Blake3Backend::automatic) backend = blake3_best_backend();
  if (!processor_has(backend)) return kPortable;
  switch (backend) {
#if QUIBEX_BLAKE3_X86
    case Blake3Backend::sse41:
      return kSse41;
    case Blake3Backend::avx2:
      return kAvx2;
    case Blake3Backend::avx512:
      return kAvx512;
#endif
    default:
      return kPortable;
  }
}

}  // namespace detail
}  // namespace quibex::engine::hash
