#pragma once
// Scaled dot-product attention in one pass per (input, head) on the pool:
// the scores, their softmax and the weighted values stay in the thread's
// buffers, and the result lands with the heads merged.
#include <ATen/core/Tensor.h>

namespace transformers::kernels {

// softmax(scale·q·kᵀ + bias)·v for q [rows, heads, T, d] and k, v
// [inputs, heads, S, d] (rows = inputs × beams; any strides, the last
// dimension contiguous), fp32 on the CPU. With beams, the beams of input i
// (rows i·beams … i·beams + beams − 1) are more queries of that input, and
// bias broadcasts to [inputs, heads, beams·T, S]; else to [rows, heads, T, S].
// Returns [rows, T, heads·d].
at::Tensor attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& bias,
                     double scale);

// q as attention() reads it: [rows, heads, T, d], the last stride 1.
struct Heads {
  const float* data;
  int64_t size[4], stride[4];
};

// An attention's tasks, one per (input, head), each writing its head of the
// result: run on a job of their own (attention()) or on the job of the
// products that make q (attention_block). k, v and bias are as above.
class AttentionTasks {
 public:
  // The result goes to `into` (rows·T·heads·dv floats) when given, else to a
  // tensor of its own, `out`.
  AttentionTasks(const Heads& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& bias, double scale,
                 float* into = nullptr);
  int64_t count() const;
  int64_t work() const;  // multiply-adds of the scores
  void run(int64_t t0, int64_t t1) const;
  at::Tensor out;  // [rows, T, heads·dv], unless written `into`
  // out's rows·T rows interleaved by eight instead (as stream_rows_all reads
  // an interleaved A), for a product that takes it as it is.
  bool interleaved = false;

 private:
  Heads q_, k_, v_;
  at::Tensor bias_;
  float scale_;
  float* into_;
};

// Whether attention() takes these (fp32 CPU tensors, last dimension contiguous).
bool attention_fits(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& bias);
// The same for a q of `rows` rows, `heads` heads of d.
bool attention_fits(int64_t rows, int64_t heads, int64_t d, const at::Tensor& k, const at::Tensor& v,
                    const at::Tensor& bias);

// softmax over each of `rows` rows of n floats, in place.
void softmax_rows(float* x, int64_t rows, int64_t n, int64_t ld);

}  // namespace transformers::kernels
