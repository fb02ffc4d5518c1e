// Throughput of one secure connection over loopback TCP, against libsodium's raw
// ChaCha20-Poly1305 on one thread, measured in the same run.
//
//   secure_channel_bench [--bytes N[K|M|G]] [--runs N] [--only NAME]
//
// Each run sends N bytes (default 1 GiB) over one Yamux substream of a fresh connection,
// written by the dialer and read and counted by the listener, timed from the first byte
// written until the last byte read. The connection is set up (TCP, Noise XX with fresh
// identities, Yamux on both sides) before the clock starts. Two lesser stacks run the same
// transfer so that it shows where the time goes: raw TCP, and Yamux over TCP without Noise.
// The reference seals and opens the same number of bytes in place, in frames of the size
// that our Noise transport sends. Every figure is the best of --runs runs. --only runs one of
// them (tcp, yamux, secure, reference), for a profiler.

#include "bench/channel_transfer.hpp"
#include "common/async/runtime.hpp"
#include "p2p/transport/noise/noise_stream.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace quibex::bench;

constexpr std::size_t kDefaultBytes = std::size_t{1} << 30;

struct Options {
  std::size_t bytes = kDefaultBytes;
  int runs = 5;
  std::string only;
};

std::size_t parse_size(const std::string& text) {
  std::size_t end = 0;
  const unsigned long long value = std::stoull(text, &end);
  std::size_t scale = 1;
  if (end < text.size()) {
    switch (text[end]) {
      case 'K': case 'k': scale = std::size_t{1} << 10; break;
      case 'M': case 'm': scale = std::size_t{1} << 20; break;
      case 'G': case 'g': scale = std::size_t{1} << 30; break;
      default: throw std::invalid_argument("bad size: " + text);
    }
  }
  return static_cast<std::size_t>(value) * scale;
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bytes" && i + 1 < argc) {
      options.bytes = parse_size(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc) {
      options.runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--only" && i + 1 < argc) {
      options.only = argv[++i];
    } else {
      throw std::invalid_argument("usage: secure_channel_bench [--bytes N[K|M|G]] [--runs N] [--only NAME]");
    }
  }
  return options;
}

// ---- the reference ----------------------------------------------------------------------

Clock::duration sodium_reference(std::size_t total) {
  constexpr std::size_t kFrame = p2p::noise::kMaxPlaintextSize;
  std::vector<std::uint8_t> buffer(kFrame + crypto_aead_chacha20poly1305_ietf_ABYTES);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 131 + 7);
  std::uint8_t key[crypto_aead_chacha20poly1305_ietf_KEYBYTES];
  crypto_aead_chacha20poly1305_ietf_keygen(key);
  std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
  std::uint64_t counter = 0;
  const auto started = Clock::now();
  for (std::size_t done = 0; done < total;) {
    const std::size_t n = std::min(kFrame, total - done);
    std::memcpy(nonce + 4, &counter, sizeof counter);
    ++counter;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buffer.data(), buffer.data() + n, nullptr, buffer.data(), n,
                                                       nullptr, 0, nullptr, nonce, key);
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(buffer.data(), nullptr, buffer.data(), n,
                                                           buffer.data() + n, nullptr, 0, nonce, key) != 0) {
      throw std::runtime_error("reference frame failed to open");
    }
    done += n;
  }
  return Clock::now() - started;
}

// ---- the report -------------------------------------------------------------------------

struct Figure {
  const char* key;
  const char* name;
  std::function<Clock::duration()> run;
  double best = 0;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse_options(argc, argv);
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
    quibex::async::Runtime runtime;
    const std::size_t total = options.bytes;
    auto over = [&](Stack stack) { return [&runtime, stack, total] { return runtime.block_on(transfer(stack, total)); }; };
    std::vector<Figure> figures = {
        {"tcp", "raw TCP", over(Stack::Tcp)},
        {"yamux", "Yamux over TCP", over(Stack::Yamux)},
        {"secure", "Noise + Yamux over TCP", over(Stack::NoiseYamux)},
        {"reference", "ChaCha20-Poly1305 seal+open, 1 thread", [total] { return sodium_reference(total); }},
    };
    if (!options.only.empty()) {
      std::erase_if(figures, [&](const Figure& figure) { return options.only != figure.key; });
      if (figures.empty()) throw std::invalid_argument("--only takes tcp, yamux, secure or reference");
    }
    std::printf("%zu bytes per run, best of %d runs\n", total, options.runs);
    // The contenders take turns, so a burst of load elsewhere on the machine hurts them alike.
    for (int run = 0; run < options.runs; ++run) {
      for (auto& figure : figures) figure.best = std::max(figure.best, megabytes_per_second(total, figure.run()));
    }
    for (const auto& figure : figures) std::printf("%-40s %10.1f MB/s\n", figure.name, figure.best);
    if (figures.size() == 4) {
      std::printf("%-40s %10.3f\n", "ratio (secure connection / reference)", figures[2].best / figures[3].best);
      std::printf("RESULT secure_channel_vs_sodium %.3f ratio\n", figures[2].best / figures[3].best);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "secure_channel_bench: %s\n", e.what());
    return 1;
  }
}
