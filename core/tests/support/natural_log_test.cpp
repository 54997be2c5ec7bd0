#include "support/natural_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "graph/layout/multipole/expansion/engine.hpp"
#include "test_util.hpp"

namespace quorvane::support {
namespace {

// The expected results of all 2^32 inputs, as one hash per block of 2^24 consecutive input bit
// patterns: FNV-1a-64 over 32-bit words, each result's bit pattern in input order, every NaN
// counted as 0x7fc00000 (its payload is not fixed). scripts/natural_log_hashes.c prints this
// table from a C library's logf; glibc's (2.36, through its FMA code and its SSE2 code alike) and
// musl's give the same one. A fixed table rather than the local logf: a correct build must pass
// against a C library whose logf rounds differently.
// clang-format off
inline constexpr std::uint64_t k_block_hashes[256] = {
    0x76d78b2b3b9ddfca, 0x48fb960e9186161d, 0xd4f184f7e96048b9, 0x48b844dc3c296c7f,
    0xadd17bc70a3ac38e, 0x26913ccdff9fb326, 0xc8d1ba7bd98c7374, 0xa5a7141df9659c1f,
    0x854aebc4be0bd7b2, 0x4a54f1ead83c953b, 0x0e53a40f6da8ccbf, 0x4b82b8eb9232b72b,
    0x14e71645704e1f2b, 0x2d04498757254bcd, 0x9da8f49e73130758, 0x26128443662169a9,
    0x2886451892136eb1, 0xa09946ff7ddb1e9f, 0xc31bee36c583bf4e, 0xc495352cccb248b8,
    0x53f7ec7fbd761bd3, 0x3f61919f4b164e53, 0x399327f55602ad04, 0xaf18366a7efe7b05,
    0x3f1bf6b51e6f7c51, 0x5f508b14efe4ea54, 0xa85f4d392eaac39b, 0x020b1b6ff075d06e,
    0xbb6cbe5ec7d5de6b, 0x899c80e55cd36c7e, 0x4f714cab2eaee2e5, 0xa9d92fffeeb67dd9,
    0xd9946afdec0a09f4, 0xd73f58ef3bd4f2b7, 0x274dee8a29b9e476, 0xfa701d41b0f3617a,
    0xbd03aa271b8b8de5, 0xd7030dad2af7a5dd, 0xc8335ca311faf22c, 0xebe82ac92e6aa121,
    0x5b850d6d46c76ef2, 0xf43ec5ef775f15f1, 0x6a3a7ba55c3f25df, 0x008d6de338fffed3,
    0x7a589dddd2974f77, 0x77022da4e738f703, 0x1ed297dc560e0d35, 0x0388e16431699737,
    0x113184e60eeb75a2, 0x2e34ce5af8b4c395, 0xd9d7d76429ad77a7, 0x0325f6aafcc5ebb3,
    0x97c0e8b1119dafa2, 0x2d438ab5934c4396, 0x1966ba205e515c41, 0xddd82962c7b20648,
    0x4a7a1f8883e9f554, 0x13b8467d688343a8, 0x268e5a2839631b5c, 0x0edcec64bed0326e,
    0x55efcfe3679c52af, 0x4f0bd08d7e9adb69, 0x292ba9827761a3ad, 0xd34f30e095575da3,
    0xb3de0c2e12e66d6b, 0x6ea4e91ec0388960, 0x3072e557a39c5be0, 0x2f279ada7cd6641a,
    0xaaf9bda0e1bb5728, 0xb2f63fe20776984c, 0xe7d51074a2f0dd27, 0x932ee82e5fa5268b,
    0x9fafc96331439419, 0x45f832804207121c, 0xadc9a717717a4913, 0x74a9659e2a973cfd,
    0x27999cec9a65e3a5, 0x5f868dc5b57fa127, 0x769b70a493c389f9, 0x73070777e16290ea,
    0xb85312153d0b3c4d, 0x620b109888867d29, 0x5efc81e1d333ade6, 0x96bc15e3d2ee47f1,
    0x3f681824439c75f1, 0x3f4785d6428266e9, 0x8ee188b531352bfa, 0xe186e41522543f1b,
    0x6f3db717c542a3a2, 0x99c73da54660390b, 0x176a6fad90df6557, 0x405ceae19791c4ea,
    0xe94a1f1f2049ebfa, 0x9f47821e96f9eb24, 0xefbe72423ff2254d, 0xc0f6428fdb01a1ae,
    0xc54f443db707601e, 0x28ae510339b235da, 0x96954cc5fb8f78cf, 0xbfacc602d4fe87e7,
    0x8a7d46d719786866, 0x1391ab13d4c52a02, 0xf1f6abf0143da207, 0x17e295087d007315,
    0xa5462d2202edb73f, 0x82715500929ae89d, 0xea03a815ec86eaca, 0xde047daae7608388,
    0xf621e7065027f1cb, 0x5b42acaf031ccbec, 0xf34037fb6b8f3faf, 0x4b60c561ecc05a7c,
    0x024856c4a5cd3068, 0x8d39ba3421c90bab, 0x6b7ef279d5736df8, 0xe5e8eb5c660bceed,
    0x350d59174e914bed, 0x6299ae40865081ae, 0xf62e261f159a3511, 0x5b4c0e68872daa3a,
    0xc047a676a9b3ee93, 0xa256a8d972925bc6, 0x5bb2caf8297f4dd0, 0x58dccdf7e7707c29,
    0xa7846a1858d80a27, 0x570256e75b4192e0, 0xf050674298917c66, 0xa4485245ffa427e6,
    0xb5759ec688622325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
    0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325, 0xddb1c09008222325,
};
// clang-format on

constexpr std::uint32_t k_block_size = 1u << 24;
// Inputs handed to a form at a time: a multiple of 8, so that every form takes it whole.
constexpr std::uint32_t k_chunk = 1u << 12;

std::uint64_t fnv1a_step(std::uint64_t hash, float result) {
  const std::uint32_t word = std::isnan(result) ? 0x7fc00000u : testing::bits(result);
  return (hash ^ word) * 0x100000001b3u;
}
constexpr std::uint64_t k_fnv_basis = 0xcbf29ce484222325u;

// One way the library computes the logarithm: out[i] = log(in[i]) for i in [0, n), n a multiple
// of 8.
struct Form {
  std::string name;
  std::function<void(const std::uint32_t* in, std::size_t n, float* out)> run;
  // The plain function, whose hint on a mismatch is the local C library's logf.
  bool plain = false;
};

void scalar_logs(const std::uint32_t* in, std::size_t n, float* out) {
  for (std::size_t i = 0; i < n; ++i)
    out[i] = natural_log(std::bit_cast<float>(in[i]));
}

// Every form this build has and this processor runs: the plain function, and each supported
// set's logarithm over its lane layer, which its springs take.
std::vector<Form> forms() {
  using graph::layout::multipole::expansion::engine;
  std::vector<Form> all = {{"natural_log", scalar_logs, true}};
  for (const InstructionSet set : testing::supported_sets()) {
    all.push_back(
        {testing::name_of(set), [set](const std::uint32_t* in, std::size_t n, float* out) {
           engine(set).logs(reinterpret_cast<const float*>(in), n, out);
         }});
  }
  return all;
}

// A block whose hash is wrong: the first inputs where the form differs from the scalar one, or,
// for the scalar form itself, from the local C library's logf. That reference is only a hint;
// the hash alone decides.
void explain(const Form& form, std::uint32_t block) {
  const bool scalar = form.plain;
  int shown = 0;
  alignas(16) std::uint32_t inputs[k_chunk];
  alignas(16) float results[k_chunk];
  for (std::uint32_t first = 0; first < k_block_size && shown < 10; first += k_chunk) {
    for (std::uint32_t i = 0; i < k_chunk; ++i)
      inputs[i] = block * k_block_size + first + i;
    form.run(inputs, k_chunk, results);
    for (std::uint32_t i = 0; i < k_chunk && shown < 10; ++i) {
      const float x = std::bit_cast<float>(inputs[i]);
      const float reference = scalar ? std::log(x) : natural_log(x);
      if (testing::bits(results[i]) == testing::bits(reference) ||
          (std::isnan(results[i]) && std::isnan(reference)))
        continue;
      ++shown;
      ADD_FAILURE() << std::hex << form.name << " of input bits 0x" << inputs[i] << ": 0x"
                    << testing::bits(results[i]) << ", "
                    << (scalar ? "the local C library's logf 0x" : "natural_log 0x")
                    << testing::bits(reference);
    }
  }
  if (shown == 0) {
    ADD_FAILURE() << form.name << " agrees with "
                  << (scalar ? "the local C library's logf" : "natural_log")
                  << " throughout the block";
  }
}

// Every one of the 2^32 inputs through every form, hashed block by block against the table.
TEST(NaturalLog, GivesTheLibraryResultForEveryInput) {
  const std::vector<Form> all = forms();
  alignas(16) std::uint32_t inputs[k_chunk];
  alignas(16) float results[k_chunk];
  std::vector<std::uint64_t> hashes(all.size());
  for (std::uint32_t block = 0; block < 256; ++block) {
    std::fill(hashes.begin(), hashes.end(), k_fnv_basis);
    for (std::uint32_t first = 0; first < k_block_size; first += k_chunk) {
      for (std::uint32_t i = 0; i < k_chunk; ++i)
        inputs[i] = block * k_block_size + first + i;
      for (std::size_t f = 0; f < all.size(); ++f) {
        all[f].run(inputs, k_chunk, results);
        std::uint64_t hash = hashes[f];
        for (std::uint32_t i = 0; i < k_chunk; ++i)
          hash = fnv1a_step(hash, results[i]);
        hashes[f] = hash;
      }
    }
    for (std::size_t f = 0; f < all.size(); ++f) {
      if (hashes[f] == k_block_hashes[block]) continue;
      ADD_FAILURE() << std::hex << all[f].name << ": wrong results for inputs 0x"
                    << block * k_block_size << " to 0x" << (block + 1) * k_block_size - 1
                    << " (block " << std::dec << block << ")";
      explain(all[f], block);
    }
  }
}

// Every set's logarithm against the plain function, fast enough for an emulator: 2^24 inputs
// strided across all 2^32 (every sign, exponent and subinterval, with varied low bits), and each
// special class in every lane of a register among normal inputs, so that a patched lane must
// leave its neighbours alone. The inputs go through in runs of 1 to 15, so that every run length
// meets the eight-lane, four-lane and one-value steps in each combination.
TEST(NaturalLog, EverySetGivesThePlainResultOnASampleAndEverySpecialInput) {
  const std::uint32_t specials[] = {
      0x00000000, 0x80000000,              // zeros
      0x7f800000, 0xff800000,              // infinities
      0x7fc00000, 0xffc00000, 0x7f800001,  // NaNs: quiet, negative, signalling
      0x7fbfffff, 0xffffffff,              //
      0x00000001, 0x007fffff, 0x80000001,  // subnormals, the last negative
      0x00800000, 0x00800001, 0x80800000,  // the smallest normals, and a negative one
      0x7f7fffff, 0xbf800000, 0x3f800000,  // the largest finite, -1, 1
      0x3f7fffff, 0x3f800001,              // around 1
      0x3f32ffff, 0x3f330000,              // around the start of the reduced range
  };
  std::vector<std::uint32_t> inputs;
  for (std::uint32_t i = 0; i < (1u << 24); ++i)
    inputs.push_back(i << 8 | ((i * 97) & 0xff));
  for (const std::uint32_t special : specials) {
    for (std::uint32_t lane = 0; lane < 8; ++lane) {
      for (std::uint32_t k = 0; k < 8; ++k)
        inputs.push_back(k == lane ? special : 0x3fc00000 + k);
    }
  }
  for (const std::uint32_t special : specials)
    inputs.push_back(special);
  for (const InstructionSet set : testing::supported_sets()) {
    SCOPED_TRACE(testing::name_of(set));
    const auto& logs = graph::layout::multipole::expansion::engine(set).logs;
    std::vector<float> results(inputs.size());
    const auto* in = reinterpret_cast<const float*>(inputs.data());
    for (std::size_t start = 0, run = 1; start < inputs.size(); start += run, run = run % 15 + 1)
      logs(in + start, std::min(run, inputs.size() - start), results.data() + start);
    int shown = 0;
    for (std::size_t i = 0; i < inputs.size() && shown < 10; ++i) {
      const float expected = natural_log(in[i]);
      if (testing::bits(results[i]) == testing::bits(expected) ||
          (std::isnan(results[i]) && std::isnan(expected)))
        continue;
      ++shown;
      ADD_FAILURE() << std::hex << "input bits 0x" << inputs[i] << " at " << std::dec << i << ": 0x"
                    << std::hex << testing::bits(results[i]) << ", natural_log 0x"
                    << testing::bits(expected);
    }
  }
}

}  // namespace
}  // namespace quorvane::support
