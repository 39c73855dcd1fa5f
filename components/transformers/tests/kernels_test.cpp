// The products of the linear layers against libtorch's in double precision:
// every edge of the blocking (rows, columns and depth that are not multiples
// of the tiles, one row, a depth past one block), both layouts of B, the
// epilogue, and the same bits whether the pool splits the work or not.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "kernels.hpp"
#include "kernels/attention.hpp"
#include "kernels/matmul.hpp"
#include "kernels/rows.hpp"
#include "kernels/vector_math.hpp"

using namespace transformers;

namespace {

struct Case {
  int64_t m, n, k;
};

// Products of rows × columns × depth: the streaming rows (1 … 8) around
// their slice of weight rows (64) and span of depth (512), the packed product
// around its tiles (6 × 16, and 12 × 32 with 512-bit vectors), its row block
// (48) and its depth block (1024).
const Case kCases[] = {{1, 1, 1},     {1, 37, 300},    {3, 64, 17},     {8, 100, 1024}, {9, 16, 256},
                       {13, 33, 257}, {6, 16, 8},      {150, 70, 600},  {145, 17, 7},   {300, 1000, 64},
                       {64, 4096, 33}, {1, 2048, 1024}, {30, 80, 2100}, {4, 48, 1030}, {2, 20, 77},
                       {3, 150, 700}};

class Products : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { kernels::set_threads(4); }
};

TEST_P(Products, AgreeWithLibtorchInDouble) {
  const Case c = GetParam();
  at::manual_seed(c.m * 131 + c.n * 7 + c.k);
  at::Tensor x = at::randn({c.m, c.k}), w = at::randn({c.n, c.k}), b = at::randn({c.n});
  at::Tensor r = at::randn({c.m, c.n});
  at::Tensor sum = at::addmm(b.to(at::kDouble), x.to(at::kDouble), w.to(at::kDouble).t());
  const double tolerance = 1e-5 * std::sqrt(static_cast<double>(c.k)) * 4;
  // bias, then the activation, then the residual
  const std::pair<kernels::Activation, at::Tensor> activations[] = {
      {kernels::Activation::Relu, at::relu(sum)},
      {kernels::Activation::Gelu, at::gelu(sum)},
      {kernels::Activation::GeluTanh, at::gelu(sum, "tanh")}};
  for (const auto& [activation, activated] : activations) {
    kernels::LinearOptions o;
    o.activation = activation;
    o.residual = r;
    at::Tensor got = kernels::linear(x, w, b, o);
    EXPECT_LT((got.to(at::kDouble) - (activated + r.to(at::kDouble))).abs().max().item<double>(), tolerance)
        << static_cast<int>(activation);
  }
  at::Tensor plain = kernels::linear(x, w, {});
  EXPECT_LT((plain.to(at::kDouble) - x.to(at::kDouble).mm(w.to(at::kDouble).t())).abs().max().item<double>(),
            tolerance);
}

TEST_P(Products, SameBitsOnOneThreadOrMany) {
  const Case c = GetParam();
  at::manual_seed(c.k * 17 + c.n);
  at::Tensor x = at::randn({c.m, c.k}), w = at::randn({c.n, c.k}), b = at::randn({c.n});
  kernels::set_threads(1);
  at::Tensor one = kernels::linear(x, w, b);
  kernels::set_threads(4);
  at::Tensor many = kernels::linear(x, w, b);
  EXPECT_EQ(std::memcmp(one.data_ptr<float>(), many.data_ptr<float>(), one.numel() * sizeof(float)), 0);
}

TEST_P(Products, KeyMajorLayoutOfB) {
  const Case c = GetParam();
  at::manual_seed(c.m + c.n + c.k);
  at::Tensor a = at::randn({c.m, c.k}), bkn = at::randn({c.k, c.n});
  at::Tensor out = at::empty({c.m, c.n});
  kernels::gemm(c.m, c.n, c.k, a.data_ptr<float>(), c.k, {bkn.data_ptr<float>(), c.n, kernels::BLayout::KN},
                out.data_ptr<float>(), c.n, {}, false);
  at::Tensor want = a.to(at::kDouble).mm(bkn.to(at::kDouble));
  EXPECT_LT((out.to(at::kDouble) - want).abs().max().item<double>(), 1e-5 * std::sqrt(double(c.k)) * 4);
}

TEST_P(Products, SameBitsWith512BitTiles) {
  if (!kernels::has_avx512()) GTEST_SKIP() << "no AVX-512 here";
  const Case c = GetParam();
  at::manual_seed(c.m * 5 + c.k);
  at::Tensor x = at::randn({c.m, c.k}), w = at::randn({c.n, c.k}), b = at::randn({c.n});
  kernels::LinearOptions o;
  o.activation = kernels::Activation::Gelu;
  o.residual = at::randn({c.m, c.n});
  kernels::allow_avx512(false);
  at::Tensor narrow = kernels::linear(x, w, b, o);
  kernels::allow_avx512(true);
  at::Tensor wide = kernels::linear(x, w, b, o);
  EXPECT_EQ(std::memcmp(narrow.data_ptr<float>(), wide.data_ptr<float>(), wide.numel() * sizeof(float)), 0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, Products, ::testing::ValuesIn(kCases), [](const auto& info) {
  return std::to_string(info.param.m) + "x" + std::to_string(info.param.n) + "x" + std::to_string(info.param.k);
});

TEST(Products, SeveralWeightsInOneJobGiveEachOnesOwnBits) {
  // One input against three weights (a layer's query, key and value), for a
  // few rows and for many: the same bits as three products one by one.
  kernels::set_threads(4);
  for (int64_t rows : {1, 4, 9, 150}) {
    SCOPED_TRACE(rows);
    at::manual_seed(rows);
    at::Tensor x = at::randn({rows, 96});
    std::vector<kernels::Product> products = {
        {at::randn({64, 96}), at::randn({64})}, {at::randn({17, 96}), {}}, {at::randn({200, 96}), at::randn({200})}};
    std::vector<at::Tensor> all = kernels::linear_all(x, products);
    ASSERT_EQ(all.size(), products.size());
    for (std::size_t i = 0; i < products.size(); ++i) {
      at::Tensor one = kernels::linear(x, products[i].weight, products[i].bias);
      ASSERT_EQ(all[i].sizes(), one.sizes());
      EXPECT_EQ(std::memcmp(all[i].data_ptr<float>(), one.data_ptr<float>(), one.numel() * sizeof(float)), 0) << i;
    }
  }
}

TEST(Products, ResultsAskedIntoACacheLandInItsHeadsAndNowhereElse) {
  // A step's keys written by heads into the room of a cache [rows, heads,
  // room, d], beside a product of its own in the same job: the bits of the
  // plain product, every other place of the cache untouched. Several steps
  // and many rows take the way of a copy; the result is the same.
  kernels::set_threads(4);
  const int64_t heads = 4, d = 16, room = 5, at = 2;
  for (int64_t rows : {1, 4, 9}) {
    for (int64_t t : {1, 2}) {
      SCOPED_TRACE(std::to_string(rows) + " rows, " + std::to_string(t) + " steps");
      at::manual_seed(rows * 10 + t);
      at::Tensor x = at::randn({rows, t, 96}), wq = at::randn({48, 96}), wk = at::randn({heads * d, 96}),
                 bk = at::randn({heads * d});
      at::Tensor cache = at::full({rows, heads, room, d}, -7.0f);
      at::Tensor slot = cache.narrow(2, at, t);
      std::vector<at::Tensor> all = kernels::linear_all(x, {{wq, {}}, {wk, bk, kernels::Activation::None, slot}});
      EXPECT_TRUE(all[1].is_same(slot));
      at::Tensor q = kernels::linear(x, wq, {}), k = kernels::linear(x, wk, bk);
      EXPECT_TRUE(at::equal(all[0], q));
      at::Tensor expected = at::full({rows, heads, room, d}, -7.0f);
      expected.narrow(2, at, t).copy_(k.view({rows, t, heads, d}).transpose(1, 2));
      EXPECT_TRUE(at::equal(cache, expected));
    }
  }
}

TEST(Products, AnAttentionBlockInOneJobHasTheBitsOfItsPartsApart) {
  // A step's queries (and for self-attention its keys and values, into the
  // cache's room), the attention over them and the output product with the
  // residual in one job, against the products, kernels::attention and the
  // output product one after the other: self-attention with
  // a cache of its own per row, and cross-attention whose beams share one
  // input's keys and values and attend as more queries, on 1 to 8 rows. Nine
  // rows, or two steps, are not a step: nothing is done. At a layer's real
  // size the products take many parts, and threads start on the heads while
  // others still stream.
  kernels::set_threads(4);
  const int64_t room = 7, past = 5, S = 11;
  const double scale = 0.25;
  auto same = [](const at::Tensor& a, const at::Tensor& b) {
    return a.sizes() == b.sizes() &&
           std::memcmp(a.data_ptr<float>(), b.data_ptr<float>(), a.numel() * sizeof(float)) == 0;
  };
  for (auto [heads, d, in] : {std::tuple<int64_t, int64_t, int64_t>{4, 16, 96}, {16, 64, 1024}}) {
    for (bool self : {true, false}) {
      for (int64_t rows : {1, 2, 4, 8, 9}) {
        SCOPED_TRACE(std::string(self ? "self" : "cross") + ", " + std::to_string(rows) + " rows, " +
                     std::to_string(in) + " wide");
        at::manual_seed(rows * 10 + self);
        at::Tensor x = at::randn({rows, 1, in}), wq = at::randn({heads * d, in}), bq = at::randn({heads * d});
        at::Tensor wk = at::randn({heads * d, in}), bk = at::randn({heads * d}), wv = at::randn({heads * d, in});
        at::Tensor wo = at::randn({in - 16, heads * d}), bo = at::randn({in - 16});
        at::Tensor residual = at::randn({rows, 1, in - 16});
        at::Tensor before = at::randn({self ? rows : 1, heads, self ? room : S, d});
        at::Tensor keys = before.clone(), values = before.clone() * 2;
        std::vector<kernels::Product> ps{{wq, bq}};
        at::Tensor k = keys, v = values, bias;
        if (self) {
          ps.push_back({wk, bk, kernels::Activation::None, keys.narrow(2, past, 1)});
          ps.push_back({wv, {}, kernels::Activation::None, values.narrow(2, past, 1)});
          k = keys.narrow(2, 0, past + 1);
          v = values.narrow(2, 0, past + 1);
        } else {
          bias = at::zeros({1, 1, 1, S});
          bias.narrow(3, S - 3, 3).fill_(std::numeric_limits<float>::lowest());
        }
        const kernels::Product output{wo, bo};
        at::Tensor out = kernels::attention_block(x, ps, heads, k, v, bias, scale, output, residual);
        // Again, as the threads' order varies: each time the same bits.
        for (int again = 0; again < 3 && out.defined(); ++again) {
          at::Tensor next = kernels::attention_block(x, ps, heads, k, v, bias, scale, output, residual);
          EXPECT_TRUE(same(next, out));
        }
        at::Tensor q = kernels::linear(x, wq, bq);
        at::Tensor ek = before.clone(), ev = before.clone() * 2;
        if (self) {
          ek.narrow(2, past, 1).copy_(kernels::linear(x, wk, bk).view({rows, 1, heads, d}).transpose(1, 2));
          ev.narrow(2, past, 1).copy_(kernels::linear(x, wv, {}).view({rows, 1, heads, d}).transpose(1, 2));
        }
        if (rows > kernels::kStreamRows) {
          EXPECT_FALSE(out.defined());
          EXPECT_TRUE(at::equal(keys, before));
          continue;
        }
        ASSERT_TRUE(out.defined());
        EXPECT_TRUE(at::equal(keys, ek));
        EXPECT_TRUE(at::equal(values, ev));
        at::Tensor attended = kernels::attention(q.view({rows, 1, heads, d}).transpose(1, 2),
                                                 self ? ek.narrow(2, 0, past + 1) : ek,
                                                 self ? ev.narrow(2, 0, past + 1) : ev, bias, scale);
        kernels::LinearOptions o;
        o.residual = residual;
        EXPECT_TRUE(same(out, kernels::linear(attended, wo, bo, o)));
      }
    }
  }
  at::Tensor two = at::randn({2, 2, 96}), w = at::randn({64, 96}), kv = at::randn({2, 4, S, 16});
  EXPECT_FALSE(kernels::attention_block(two, {{w, {}}}, 4, kv, kv, {}, 1.0, {at::randn({96, 64}), {}}).defined());
}

TEST(Products, AFeedForwardBlockHasTheBitsOfItsTwoProducts) {
  // The hidden layer written in the order the second pass reads it (for one
  // row, as it lies), for a few rows, against the two products one after the
  // other; a hidden width that is no multiple of 8, and many rows, take the
  // two products.
  kernels::set_threads(4);
  for (int64_t hidden : {200, 204}) {
    for (int64_t rows : {1, 2, 3, 4, 8, 9}) {
      SCOPED_TRACE(std::to_string(hidden) + " wide, " + std::to_string(rows) + " rows");
      at::manual_seed(rows * 1000 + hidden);
      at::Tensor x = at::randn({rows, 1, 96}), w1 = at::randn({hidden, 96}), b1 = at::randn({hidden}),
                 w2 = at::randn({80, hidden}), b2 = at::randn({80}), residual = at::randn({rows, 1, 80});
      at::Tensor y = kernels::feed_forward(x, {w1, b1, kernels::Activation::Gelu}, {w2, b2}, residual);
      kernels::LinearOptions first, second;
      first.activation = kernels::Activation::Gelu;
      second.residual = residual;
      at::Tensor expected = kernels::linear(kernels::linear(x, w1, b1, first), w2, b2, second);
      ASSERT_EQ(y.sizes(), expected.sizes());
      EXPECT_EQ(std::memcmp(y.data_ptr<float>(), expected.data_ptr<float>(), y.numel() * sizeof(float)), 0);
    }
  }
}

TEST(Products, ActivationsKeepTheirDigitsInBothTails) {
  // Products whose sums are exactly the given values (a depth of one against
  // ones), on the streaming rows and on the packed tiles: each activation
  // against its double-precision value, relative to it, far into the tails.
  std::vector<float> values;
  for (double v = -14.0; v <= 14.0; v += 0.0625) values.push_back(static_cast<float>(v));
  const float inf = std::numeric_limits<float>::infinity();
  for (float v : {0.0f, 1e-7f, -1e-7f, 1e-3f, -1e-3f, 30.0f, 100.0f, -100.0f, 1e20f, -1e20f, inf, -inf}) {
    values.push_back(v);
  }
  while (values.size() % 6 != 0) values.push_back(0.5f);
  const int64_t n = static_cast<int64_t>(values.size());
  at::Tensor column = at::from_blob(values.data(), {n, 1}).clone();
  struct Form {
    kernels::Activation activation;
    double (*want)(double);
    double (*exponent)(double);  // a of the tail's e^(−a), below 0
  };
  const Form forms[] = {
      {kernels::Activation::Gelu, [](double v) { return 0.5 * v * std::erfc(-v / std::sqrt(2.0)); },
       [](double v) { return v * v / 2; }},
      {kernels::Activation::GeluTanh,
       // 0.5·v·(1 + tanh u), which cancels in double too below −6
       [](double v) { return v / (1.0 + std::exp(-2.0 * std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v))); },
       [](double v) { return -2.0 * std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v); }},
      {kernels::Activation::Relu, [](double v) { return v > 0 ? v : 0.0; }, [](double) { return 0.0; }}};
  kernels::set_threads(4);
  for (const Form& f : forms) {
    kernels::LinearOptions o;
    o.activation = f.activation;
    // one row against n weight rows (the stream), n rows against 16 (the tiles)
    at::Tensor streamed = kernels::linear(at::ones({1, 1}), column, {}, o).view({n});
    at::Tensor tiled = kernels::linear(column, at::ones({16, 1}), {}, o);
    for (int64_t i = 0; i < n; ++i) {
      const double x = values[i], want = f.want(x);
      const float got[] = {streamed[i].item<float>(), tiled[i][0].item<float>(), tiled[i][15].item<float>()};
      if (!std::isfinite(want)) {
        // ±∞ in, ∞ or NaN out, as libtorch gives
        for (float g : got) EXPECT_TRUE(std::isnan(want) ? std::isnan(g) : g == want) << "x = " << x << ": " << g;
        continue;
      }
      // Far into the negative tail the value is e^(−a) for an a computed in
      // float, so it is off by about a·ε relatively.
      const double slack = (x < 0 ? 2e-6 + 1.2e-7 * f.exponent(x) : 4e-7) * std::abs(want) + 1e-30;
      for (float g : got) EXPECT_NEAR(g, want, slack) << "x = " << x;
    }
  }
}

TEST(Products, StridedRowsOfA) {
  // Rows of A that are not contiguous (one head of a [T, heads·d] tensor).
  at::manual_seed(5);
  at::Tensor whole = at::randn({40, 3 * 24}), w = at::randn({29, 24});
  at::Tensor head = whole.narrow(1, 24, 24);
  at::Tensor out = at::empty({40, 29});
  kernels::gemm(40, 29, 24, head.data_ptr<float>(), 3 * 24, {w.data_ptr<float>(), 24, kernels::BLayout::NK},
                out.data_ptr<float>(), 29, {}, false);
  EXPECT_TRUE(at::allclose(out, head.mm(w.t()), 1e-5, 1e-5));
}

TEST(Products, WeightedRowsTakeTheirTermsInOrderAtEitherWidth) {
  // C = P·V for a few rows of P (attention's weights against its values):
  // each output the fused sum of its terms in order, whatever the rows and
  // columns left past the tiles, with 256- and 512-bit vectors.
  if (!kernels::has_avx2()) GTEST_SKIP() << "the plain loop does not fuse its multiply-adds";
  const std::tuple<int64_t, int64_t, int64_t> cases[] = {{1, 1, 8},   {4, 128, 64}, {3, 33, 70},
                                                         {8, 17, 64}, {5, 2, 100},  {7, 40, 9}};
  for (bool wide : {false, true}) {
    if (wide && !kernels::has_avx512()) continue;
    kernels::allow_avx512(wide);
    for (const auto& [m, s, n] : cases) {
      SCOPED_TRACE(std::to_string(m) + "x" + std::to_string(s) + "x" + std::to_string(n) + (wide ? " wide" : ""));
      at::manual_seed(m * 100 + s + n);
      const int64_t ldv = n + 3, ldc = n + 5;
      at::Tensor p = at::rand({m, s}), v = at::randn({s, ldv}), c = at::full({m, ldc}, 7.0f);
      kernels::weighted_rows(m, s, n, p.data_ptr<float>(), v.data_ptr<float>(), ldv, c.data_ptr<float>(), ldc);
      const float* pp = p.data_ptr<float>();
      const float* vp = v.data_ptr<float>();
      const float* cp = c.data_ptr<float>();
      int wrong = 0;
      for (int64_t i = 0; i < m; ++i) {
        for (int64_t j = 0; j < ldc; ++j) {
          float want = 7.0f;  // past the n columns, untouched
          if (j < n) {
            want = 0.0f;
            for (int64_t k = 0; k < s; ++k) want = std::fma(pp[i * s + k], vp[k * ldv + j], want);
          }
          wrong += std::memcmp(&want, cp + i * ldc + j, sizeof(float)) != 0;
        }
      }
      EXPECT_EQ(wrong, 0);
    }
  }
  kernels::allow_avx512(true);
}

// A vocabulary's log-softmax in parts on the pool, against libtorch's in
// double: rows past one part and not a multiple of the vector width, parts
// that are all −∞, and a NaN, which makes its row NaN.
TEST(Rows, LogSoftmaxOfLongRowsAgreesWithLibtorch) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    int64_t rows, n;
    std::vector<std::pair<int64_t, float>> set;  // (index, value) over every row
  };
  const Row cases[] = {{1, 7, {}},
                       {3, 50265, {}},
                       {2, 256206, {{5, -inf}, {200000, 40.0f}}},
                       {1, 40000, {}},  // its first part −∞ below
                       {2, 33000, {{32999, nan}}}};
  for (int threads : {1, 4}) {
    kernels::set_threads(threads);
    for (std::size_t ci = 0; ci < std::size(cases); ++ci) {
      const Row& c = cases[ci];
      at::manual_seed(static_cast<int64_t>(ci));
      at::Tensor x = at::randn({c.rows, c.n}) * 8;
      for (auto [i, v] : c.set) x.select(1, i).fill_(v);
      if (ci == 3) x.narrow(1, 0, 16384).fill_(-inf);
      at::Tensor want = at::log_softmax(x.to(at::kDouble), -1);
      at::Tensor got = x.clone();
      kernels::log_softmax_rows(got.data_ptr<float>(), c.rows, c.n, c.n);
      SCOPED_TRACE("case " + std::to_string(ci) + ", threads " + std::to_string(threads));
      if (ci == 4) {
        EXPECT_TRUE(got.isnan().all().item<bool>());
        continue;
      }
      at::Tensor finite = want.isfinite();
      EXPECT_TRUE(at::equal(finite, got.isfinite()));
      EXPECT_TRUE(at::equal(want.isneginf(), got.isneginf()));
      const double err = (got.to(at::kDouble) - want).masked_fill(finite.logical_not(), 0).abs().max().item<double>();
      EXPECT_LT(err, 2e-5);
    }
  }
  // The same bits on one thread or several.
  at::manual_seed(9);
  at::Tensor x = at::randn({4, 100000});
  at::Tensor one = x.clone(), many = x.clone();
  kernels::set_threads(1);
  kernels::log_softmax_rows(one.data_ptr<float>(), 4, 100000, 100000);
  kernels::set_threads(4);
  kernels::log_softmax_rows(many.data_ptr<float>(), 4, 100000, 100000);
  EXPECT_TRUE(at::equal(one, many));
}

TEST(Rows, FirstMaxIsMaxElementsAnswer) {
  kernels::set_threads(4);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // (length, [(index, value)]): ties within and across parts, a NaN first
  // (max_element then keeps index 0) and a NaN at a part's start.
  const std::pair<int64_t, std::vector<std::pair<int64_t, float>>> cases[] = {
      {5, {}},
      {100000, {{70000, 9.0f}, {20000, 9.0f}, {20001, 9.0f}}},
      {100000, {{0, nan}, {50000, 9.0f}}},
      {100000, {{16384, nan}, {16385, 9.0f}, {99999, 9.0f}}},
      {256206, {}}};
  for (const auto& [n, set] : cases) {
    at::manual_seed(n);
    at::Tensor x = at::randn({n});
    for (auto [i, v] : set) x[i] = v;
    const float* p = x.data_ptr<float>();
    EXPECT_EQ(kernels::first_max(p, n), std::max_element(p, p + n) - p) << "length " << n;
  }
}

TEST(Pool, EveryPartRunsOnceUnderContention) {
  kernels::set_threads(4);
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        std::vector<std::atomic<int>> seen(1000);
        kernels::parallel_for(1000, 10, [&](int64_t a, int64_t b) {
          for (int64_t i = a; i < b; ++i) seen[i].fetch_add(1);
        });
        for (auto& s : seen) wrong += s.load() != 1;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
