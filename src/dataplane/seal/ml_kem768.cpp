// ML-KEM-768 as FIPS 203 writes it: K-PKE (algorithms 13-15) under the Fujisaki-Okamoto
// style wrapper with implicit rejection (algorithms 16-18), plus the input checks of
// sections 7.2 and 7.3. Coefficients are kept reduced in [0, q) as uint16_t; every
// reduction is branch-free (Barrett estimate plus a masked subtraction), so the time
// taken never depends on secret values. The SHA3 family, randomness, wiping and the
// constant-time comparison come from the crypto adapter.
#include "dataplane/seal/ml_kem768.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/crypto/crypto.h"

namespace tavelo::dataplane::mlkem768 {
namespace {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr uint32_t kQ = 3329;
constexpr int kDu = 10;
constexpr int kDv = 4;
// eta1 = eta2 = 2 for ML-KEM-768: every noise polynomial takes 64 * 2 bytes of PRF output.
constexpr size_t kCbdBytes = 128;

constexpr size_t kPolyBytes = 384;             // ByteEncode_12 of one polynomial
constexpr size_t kVecBytes = kK * kPolyBytes;  // t-hat in ek, s-hat in dk
constexpr size_t kUBytes = 32 * kDu;           // one compressed polynomial of u
constexpr size_t kVBytes = 32 * kDv;
constexpr size_t kHashOffset = kVecBytes + kEncapsulationKeySize;  // H(ek) inside dk
constexpr size_t kZOffset = kHashOffset + 32;

static_assert(kEncapsulationKeySize == kVecBytes + 32);
static_assert(kDecapsulationKeySize == kZOffset + 32);
static_assert(kCiphertextSize == kK * kUBytes + kVBytes);

using Poly = std::array<uint16_t, kN>;
using PolyVec = std::array<Poly, kK>;
using Bytes32 = std::array<uint8_t, 32>;

// A failure that leaves no safe result (a stream the sampler cannot exhaust did).
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "ml-kem-768: %s\n", what);
  std::abort();
}

void Wipe(void* p, size_t n) { base::SecureZero({static_cast<uint8_t*>(p), n}); }

// H, G and J of FIPS 203 section 4.1.
void H(base::ByteParts in, std::span<uint8_t, 32> out) { base::Sha3_256(in, out); }
void G(base::ByteParts in, std::span<uint8_t, 64> out) { base::Sha3_512(in, out); }
void J(base::ByteParts in, std::span<uint8_t, 32> out) { base::Shake256(in, out); }
// PRF_2(s, b): SHAKE256(s || b) cut to 128 bytes.
void Prf(std::span<const uint8_t, 32> s, uint8_t b, std::span<uint8_t, kCbdBytes> out) {
  base::Shake256({s, std::span<const uint8_t>(&b, 1)}, out);
}

// ---- Arithmetic modulo q ------------------------------------------------------------------

// r - q when r >= q, else r; for r < 2q, without a branch.
constexpr uint16_t CondSubQ(uint32_t r) {
  uint32_t s = r - kQ;
  uint32_t keep = 0u - (s >> 31);  // all ones when r < q (s wrapped)
  return static_cast<uint16_t>(s + (kQ & keep));
}

// x mod q for any 32-bit x: the Barrett quotient estimate is at most one short.
constexpr uint32_t kBarrett = static_cast<uint32_t>((uint64_t{1} << 32) / kQ);
constexpr uint16_t Reduce(uint32_t x) {
  uint32_t t = static_cast<uint32_t>((uint64_t{x} * kBarrett) >> 32);
  return CondSubQ(x - t * kQ);
}

constexpr uint16_t Add(uint16_t a, uint16_t b) { return CondSubQ(uint32_t{a} + b); }
constexpr uint16_t Sub(uint16_t a, uint16_t b) { return CondSubQ(uint32_t{a} + kQ - b); }
constexpr uint16_t Mul(uint16_t a, uint16_t b) { return Reduce(uint32_t{a} * b); }

constexpr uint32_t PowMod(uint32_t base, uint32_t e) {
  uint32_t r = 1;
  for (; e; e >>= 1, base = base * base % kQ)
    if (e & 1) r = r * base % kQ;
  return r;
}

constexpr uint32_t BitRev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// zeta^BitRev7(i) for the butterflies, zeta^(2 BitRev7(i) + 1) for the base-case products;
// zeta = 17 is a primitive 256th root of unity modulo q.
constexpr auto kZetas = [] {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; ++i) z[i] = static_cast<uint16_t>(PowMod(17, BitRev7(i)));
  return z;
}();
constexpr auto kGammas = [] {
  std::array<uint16_t, 128> g{};
  for (uint32_t i = 0; i < 128; ++i) g[i] = static_cast<uint16_t>(PowMod(17, 2 * BitRev7(i) + 1));
  return g;
}();
constexpr uint16_t kInv128 = 3303;  // 128^-1 mod q
static_assert(128 * kInv128 % kQ == 1);
static_assert(PowMod(17, 128) == kQ - 1);

// Algorithm 9.
void Ntt(Poly& f) {
  int k = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = Mul(zeta, f[j + len]);
        f[j + len] = Sub(f[j], t);
        f[j] = Add(f[j], t);
      }
    }
  }
}

// Algorithm 10.
void InvNtt(Poly& f) {
  int k = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = f[j];
        f[j] = Add(t, f[j + len]);
        f[j + len] = Mul(zeta, Sub(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = Mul(c, kInv128);
}

// out = sum over j of a[j] * b[j] in the NTT domain (algorithms 11 and 12). Sums are kept
// unreduced: three terms of at most 2 (q-1)^2 each stay below 2^32.
void InnerProductNtt(const PolyVec& a, const PolyVec& b, Poly& out) {
  for (int i = 0; i < kN / 2; ++i) {
    uint32_t c0 = 0, c1 = 0;
    for (int j = 0; j < kK; ++j) {
      uint32_t a0 = a[j][2 * i], a1 = a[j][2 * i + 1];
      uint32_t b0 = b[j][2 * i], b1 = b[j][2 * i + 1];
      c0 += a0 * b0 + uint32_t{Reduce(a1 * b1)} * kGammas[i];
      c1 += a0 * b1 + a1 * b0;
    }
    out[2 * i] = Reduce(c0);
    out[2 * i + 1] = Reduce(c1);
  }
}

void AddTo(Poly& f, const Poly& g) {
  for (int i = 0; i < kN; ++i) f[i] = Add(f[i], g[i]);
}

// ---- Encoding and compression (section 4.2.1) ---------------------------------------------

// ByteEncode_d: coefficients as d-bit little-endian fields, 32 d bytes in all.
template <int D>
void Encode(const Poly& f, uint8_t* out) {
  uint64_t acc = 0;
  int bits = 0;
  for (uint16_t c : f) {
    acc |= uint64_t{c} << bits;
    for (bits += D; bits >= 8; bits -= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
    }
  }
}

// ByteDecode_d without the reduction modulo q that d = 12 adds (see Decode12).
template <int D>
void Decode(const uint8_t* in, Poly& f) {
  uint64_t acc = 0;
  int bits = 0;
  for (auto& c : f) {
    for (; bits < D; bits += 8) acc |= uint64_t{*in++} << bits;
    c = static_cast<uint16_t>(acc & ((1u << D) - 1));
    acc >>= D;
    bits -= D;
  }
}

void Decode12(const uint8_t* in, Poly& f) {
  Decode<12>(in, f);
  for (auto& c : f) c = CondSubQ(c);  // 12-bit values are below 2q
}

// Compress_d: round(2^d x / q) mod 2^d. q is odd, so no exact half occurs and adding
// floor(q/2) before the (constant-divisor, hence multiply-based) division rounds.
template <int D>
void Compress(Poly& f) {
  for (auto& c : f)
    c = static_cast<uint16_t>((((uint32_t{c} << D) + kQ / 2) / kQ) & ((1u << D) - 1));
}

// Decompress_d: round(q y / 2^d), halves rounded up.
template <int D>
void Decompress(Poly& f) {
  for (auto& c : f) c = static_cast<uint16_t>((uint32_t{c} * kQ + (1u << (D - 1))) >> D);
}

// ---- Sampling (section 4.2.2) --------------------------------------------------------------

// Algorithm 7: SampleNTT(rho || x || y). OpenSSL 3.0 squeezes SHAKE128 only once, so the
// stream is squeezed at a fixed length and, in the rare case that rejection uses it all
// up, squeezed again longer from the start (an XOF's output is a prefix of any longer one).
// Three blocks suffice for about 99% of polynomials; 24 blocks fail to with probability
// far below 2^-1000.
void SampleNtt(std::span<const uint8_t, 32> rho, uint8_t x, uint8_t y, Poly& a) {
  constexpr size_t kBlock = 168;
  constexpr size_t kMaxLen = 24 * kBlock;
  uint8_t buf[kMaxLen];
  const uint8_t suffix[2] = {x, y};
  int j = 0;
  size_t pos = 0;
  for (size_t len = 3 * kBlock; j < kN; len *= 2) {
    if (len > kMaxLen) Fatal("SampleNTT exhausted its stream");
    base::Shake128({rho, suffix}, std::span(buf, len));
    for (; pos + 3 <= len && j < kN; pos += 3) {
      uint16_t d1 = static_cast<uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0f) << 8));
      uint16_t d2 = static_cast<uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
      if (d1 < kQ) a[j++] = d1;
      if (d2 < kQ && j < kN) a[j++] = d2;
    }
  }
}

// Row i of A (entries A[i][j] = SampleNTT(rho || j || i)), or of A transposed.
void SampleMatrixRow(std::span<const uint8_t, 32> rho, int i, bool transposed, PolyVec& row) {
  for (int j = 0; j < kK; ++j) {
    auto [x, y] = transposed ? std::pair(i, j) : std::pair(j, i);
    SampleNtt(rho, static_cast<uint8_t>(x), static_cast<uint8_t>(y), row[j]);
  }
}

// Algorithm 8 for eta = 2 on PRF_2(s, b): each coefficient is the difference of two
// 2-bit popcounts, computed without branches.
void SampleCbd(std::span<const uint8_t, 32> s, uint8_t b, Poly& f) {
  uint8_t buf[kCbdBytes];
  Prf(s, b, buf);
  for (int i = 0; i < kN; ++i) {
    uint32_t bits = buf[i / 2] >> (4 * (i % 2));
    uint32_t x = (bits & 1) + ((bits >> 1) & 1);
    uint32_t y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
    f[i] = CondSubQ(x + kQ - y);
  }
  Wipe(buf, sizeof buf);
}

// ---- K-PKE (section 5) ---------------------------------------------------------------------

// Algorithm 13. Writes ek_PKE (kEncapsulationKeySize bytes) and dk_PKE (kVecBytes bytes).
void PkeKeyGen(std::span<const uint8_t, 32> d, uint8_t* ek, uint8_t* dk_pke) {
  uint8_t rho_sigma[64];
  const uint8_t k = kK;
  G({d, std::span<const uint8_t>(&k, 1)}, rho_sigma);
  std::span<const uint8_t, 32> rho(rho_sigma, 32), sigma(rho_sigma + 32, 32);

  PolyVec s, e;
  for (int i = 0; i < kK; ++i) {
    SampleCbd(sigma, static_cast<uint8_t>(i), s[i]);
    Ntt(s[i]);
  }
  for (int i = 0; i < kK; ++i) {
    SampleCbd(sigma, static_cast<uint8_t>(kK + i), e[i]);
    Ntt(e[i]);
  }
  PolyVec row;
  Poly t;
  for (int i = 0; i < kK; ++i) {
    SampleMatrixRow(rho, i, false, row);
    InnerProductNtt(row, s, t);
    AddTo(t, e[i]);
    Encode<12>(t, ek + i * kPolyBytes);
    Encode<12>(s[i], dk_pke + i * kPolyBytes);
  }
  std::memcpy(ek + kVecBytes, rho.data(), 32);
  Wipe(rho_sigma, sizeof rho_sigma);
  Wipe(s.data(), sizeof s);
  Wipe(e.data(), sizeof e);
}

// Algorithm 14. `ek` must have passed the modulus check (or come from our own KeyGen).
void PkeEncrypt(const uint8_t* ek, std::span<const uint8_t, 32> m, std::span<const uint8_t, 32> r,
                uint8_t* ct) {
  std::span<const uint8_t, 32> rho(ek + kVecBytes, 32);
  PolyVec y;
  for (int i = 0; i < kK; ++i) {
    SampleCbd(r, static_cast<uint8_t>(i), y[i]);
    Ntt(y[i]);
  }
  PolyVec row;
  Poly u, noise;
  for (int i = 0; i < kK; ++i) {
    SampleMatrixRow(rho, i, true, row);
    InnerProductNtt(row, y, u);
    InvNtt(u);
    SampleCbd(r, static_cast<uint8_t>(kK + i), noise);
    AddTo(u, noise);
    Compress<kDu>(u);
    Encode<kDu>(u, ct + i * kUBytes);
  }
  PolyVec t;
  for (int i = 0; i < kK; ++i) Decode12(ek + i * kPolyBytes, t[i]);
  Poly v, mu;
  InnerProductNtt(t, y, v);
  InvNtt(v);
  SampleCbd(r, static_cast<uint8_t>(2 * kK), noise);
  AddTo(v, noise);
  Decode<1>(m.data(), mu);
  Decompress<1>(mu);
  AddTo(v, mu);
  Compress<kDv>(v);
  Encode<kDv>(v, ct + kK * kUBytes);
  Wipe(y.data(), sizeof y);
  Wipe(noise.data(), sizeof noise);
  Wipe(mu.data(), sizeof mu);
}

// Algorithm 15.
void PkeDecrypt(const uint8_t* dk_pke, const uint8_t* ct, std::span<uint8_t, 32> m) {
  PolyVec u, s;
  for (int i = 0; i < kK; ++i) {
    Decode<kDu>(ct + i * kUBytes, u[i]);
    Decompress<kDu>(u[i]);
    Ntt(u[i]);
    Decode12(dk_pke + i * kPolyBytes, s[i]);
  }
  Poly w, v;
  InnerProductNtt(s, u, w);
  InvNtt(w);
  Decode<kDv>(ct + kK * kUBytes, v);
  Decompress<kDv>(v);
  for (int i = 0; i < kN; ++i) w[i] = Sub(v[i], w[i]);
  Compress<1>(w);
  Encode<1>(w, m.data());
  Wipe(s.data(), sizeof s);
  Wipe(w.data(), sizeof w);
}

// Section 7.2: every 12-bit field of t-hat must already be reduced modulo q, which is
// what ByteEncode_12(ByteDecode_12(ek)) == ek says.
bool ModulusCheck(std::span<const uint8_t> ek) {
  for (size_t i = 0; i < kVecBytes; i += 3) {
    uint32_t d1 = ek[i] | ((ek[i + 1] & 0x0fu) << 8);
    uint32_t d2 = (ek[i + 1] >> 4) | (uint32_t{ek[i + 2]} << 4);
    if (d1 >= kQ || d2 >= kQ) return false;
  }
  return true;
}

// All ones when the two byte strings are equal, else zero, in time independent of both.
uint8_t EqualMask(const uint8_t* a, const uint8_t* b, size_t n) {
  uint32_t diff = 1u - static_cast<uint32_t>(base::ConstantTimeEqual({a, n}, {b, n}));
  uint32_t mask = diff - 1;
  __asm__("" : "+r"(mask));  // keep the compiler from turning the select into a branch
  return static_cast<uint8_t>(mask);
}

}  // namespace

// Algorithm 16 (ML-KEM.KeyGen_internal): dk = dk_PKE || ek || H(ek) || z.
KeyPair KeyGenDeterministic(std::span<const uint8_t, kSeedSize> d,
                            std::span<const uint8_t, kSeedSize> z) {
  KeyPair kp;
  PkeKeyGen(d, kp.ek.data(), kp.dk.data());
  std::memcpy(kp.dk.data() + kVecBytes, kp.ek.data(), kEncapsulationKeySize);
  H({kp.ek}, std::span<uint8_t, 32>(kp.dk.data() + kHashOffset, 32));
  std::memcpy(kp.dk.data() + kZOffset, z.data(), kSeedSize);
  return kp;
}

KeyPair::~KeyPair() { Wipe(dk.data(), dk.size()); }

Result<KeyPair> KeyGen(base::RandomSource& random) {
  uint8_t seeds[2 * kSeedSize];
  if (auto r = random.Fill(seeds); !r) return std::unexpected(r.error());
  Result<KeyPair> kp =
      KeyGenDeterministic(std::span<const uint8_t, kSeedSize>(seeds, kSeedSize),
                          std::span<const uint8_t, kSeedSize>(seeds + kSeedSize, kSeedSize));
  Wipe(seeds, sizeof seeds);
  return kp;
}

// Algorithm 17 (ML-KEM.Encaps_internal) behind the checks of section 7.2.
Result<Encapsulation> EncapsulateDeterministic(std::span<const uint8_t> ek,
                                               std::span<const uint8_t, kSeedSize> m) {
  if (ek.size() != kEncapsulationKeySize) return fail("invalid ML-KEM-768 encapsulation key size");
  if (!ModulusCheck(ek))
    return fail("invalid ML-KEM-768 encapsulation key: coefficient out of range");
  uint8_t h[32], k_r[64];
  H({ek}, h);
  G({m, h}, k_r);
  Encapsulation out;
  PkeEncrypt(ek.data(), m, std::span<const uint8_t, 32>(k_r + 32, 32), out.ciphertext.data());
  std::memcpy(out.shared_secret.data(), k_r, kSharedSecretSize);
  Wipe(k_r, sizeof k_r);
  return out;
}

Result<Encapsulation> Encapsulate(std::span<const uint8_t> ek, base::RandomSource& random) {
  Bytes32 m;
  if (auto r = random.Fill(m); !r) return std::unexpected(r.error());
  auto out = EncapsulateDeterministic(ek, m);
  Wipe(m.data(), m.size());
  return out;
}

// Algorithm 18 (ML-KEM.Decaps_internal) behind the checks of section 7.3. From the
// decryption on, nothing branches on secret data: the re-encryption is compared and the
// result selected with masks.
Result<std::array<uint8_t, kSharedSecretSize>> Decapsulate(std::span<const uint8_t> dk,
                                                           std::span<const uint8_t> ct) {
  if (ct.size() != kCiphertextSize) return fail("invalid ML-KEM-768 ciphertext size");
  if (dk.size() != kDecapsulationKeySize) return fail("invalid ML-KEM-768 decapsulation key size");
  const uint8_t* ek = dk.data() + kVecBytes;
  uint8_t h[32];
  H({std::span(ek, kEncapsulationKeySize)}, h);
  if (!base::ConstantTimeEqual(h, dk.subspan(kHashOffset, 32)))
    return fail("invalid ML-KEM-768 decapsulation key: hash check failed");

  Bytes32 m;
  PkeDecrypt(dk.data(), ct.data(), m);
  uint8_t k_r[64];
  G({m, std::span(dk.data() + kHashOffset, 32)}, k_r);
  Bytes32 k_bar;
  J({dk.subspan(kZOffset, 32), ct}, k_bar);
  uint8_t ct2[kCiphertextSize];
  PkeEncrypt(ek, m, std::span<const uint8_t, 32>(k_r + 32, 32), ct2);

  uint8_t equal = EqualMask(ct.data(), ct2, kCiphertextSize);
  std::array<uint8_t, kSharedSecretSize> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = k_bar[i] ^ (equal & (k_r[i] ^ k_bar[i]));
  Wipe(m.data(), m.size());
  Wipe(k_r, sizeof k_r);
  Wipe(k_bar.data(), k_bar.size());
  Wipe(ct2, sizeof ct2);
  return key;
}

}  // namespace tavelo::dataplane::mlkem768
