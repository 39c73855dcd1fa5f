#pragma once
// The matrix product of a linear layer, y = x·wᵀ + bias for x [..., in] and
// w [out, in] (fp32 weights read in place) into y [..., out], and the pool it
// runs on.
#include <ATen/core/Tensor.h>

#include <functional>
#include <vector>

#include "kernels/activation.hpp"

namespace transformers::kernels {

// What the product's own pass adds to y before it is written.
struct LinearOptions {
  Activation activation = Activation::None;  // after the bias
  at::Tensor residual;   // y's shape (or its rows flattened), added last
};

at::Tensor linear(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias,
                  const LinearOptions& options = {});

// Products of one input x [..., in] with several weights [out_i, in] in one
// job on the pool: for a few rows one pass over all the weights, for many
// rows x packed once for all of them.
struct Product {
  at::Tensor weight, bias;
  Activation activation = Activation::None;  // after the bias
  // Where y goes instead of a tensor of its own, split by heads: [B, heads,
  // T, d] (heads·d = out) for x [B, T, in], such as the next step's room in
  // a key/value cache. It is then the product's result.
  at::Tensor into = {};
};
std::vector<at::Tensor> linear_all(const at::Tensor& x, const std::vector<Product>& products);

// A decoding step's attention block in one job: the products that make its
// queries (and for self-attention the step's keys and values, written into
// the cache's room by their `into`), the attention, and the output product
// with its bias and the residual added. Each head's attention starts as
// soon as its rows of the first products are written, and the output
// product as soon as every head is done, instead of after a join and a job
// of its own each. x is [B, 1, in] with up to 8 rows; products[0] makes the
// queries, the others have an `into`; k and v [inputs, heads, S, d] are what
// the queries attend to (the cache through this step, or the input's keys
// and values), bias as kernels::attention takes it. Returns the block's
// output [B, 1, out], the same bits as the products, kernels::attention and
// the output product one after the other; or, having done nothing, an
// undefined tensor when the inputs are not such a step.
at::Tensor attention_block(const at::Tensor& x, const std::vector<Product>& products, int64_t heads,
                           const at::Tensor& k, const at::Tensor& v, const at::Tensor& bias, double scale,
                           const Product& output, const at::Tensor& residual = {});

// A feed-forward block, down(act(up(x))) + residual, with each product's
// bias and `up`'s activation in its pass. For a few rows the hidden layer is
// written in the order the second pass reads it, so it is not rearranged
// between the two on the calling thread.
at::Tensor feed_forward(const at::Tensor& x, const Product& up, const Product& down, const at::Tensor& residual = {});

// The threads the products run on (the caller's included); 1 at first.
void set_threads(int n);
int threads();

// f(begin, end) over [0, n) in chunks of at least `grain`, on the same pool
// (the caller takes chunks too). f runs outside the caller's InferenceMode.
void parallel_for(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& f);

}  // namespace transformers::kernels
